// The compact text list: a store of its own and a model over it.
#include "rbframework/textlistbox.h"

#include "rbframework/eventgate.h"

#include "rbframework/controls.h"
#include "rbframework/plaintext.h"
#include "rbframework/qtutil.h"

#include <QAbstractTableModel>
#include <QEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMouseEvent>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QStyle>
#include <QTableView>

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace rb {

// ------------------------------------------------------------------ store

namespace {
constexpr std::size_t kChunkBytes = 64 * 1024;
}

void TextRows::push(std::string_view text) {
    if (chunks_.empty() || (!chunks_.back().ends.empty() && chunks_.back().bytes.size() + text.size() > kChunkBytes)) {
        if (!chunks_.empty()) {
            // A full chunk keeps exactly what it holds.
            chunks_.back().bytes.shrink_to_fit();
            chunks_.back().ends.shrink_to_fit();
        }
        Chunk c;
        c.firstRow = end_;
        c.bytes.reserve(std::max(kChunkBytes, text.size()));
        chunks_.push_back(std::move(c));
    }
    Chunk& c = chunks_.back();
    c.bytes.append(text.data(), text.size());
    c.ends.push_back(static_cast<uint32_t>(c.bytes.size()));
    ++end_;
}

void TextRows::replaceLast(std::string_view text) {
    if (size() == 0) return;
    Chunk& c = chunks_.back();
    const uint32_t from = c.ends.size() > 1 ? c.ends[c.ends.size() - 2] : 0;
    c.bytes.resize(from);
    c.bytes.append(text.data(), text.size());
    c.ends.back() = static_cast<uint32_t>(c.bytes.size());
}

void TextRows::dropFront(std::size_t n) {
    first_ = std::min(end_, first_ + n);
    while (!chunks_.empty() && chunks_.front().firstRow + chunks_.front().ends.size() <= first_) chunks_.pop_front();
    if (first_ == end_) clear();
}

void TextRows::clear() {
    chunks_.clear();
    first_ = end_ = 0;
}

std::string_view TextRows::at(std::size_t i) const {
    if (i >= size()) return {};
    const std::size_t abs = first_ + i;
    // The last chunk whose first row is not after abs.
    auto it = std::upper_bound(chunks_.begin(), chunks_.end(), abs,
                               [](std::size_t row, const Chunk& c) { return row < c.firstRow; });
    const Chunk& c = *(it - 1);
    const std::size_t k = abs - c.firstRow;
    const uint32_t from = k ? c.ends[k - 1] : 0;
    return std::string_view(c.bytes).substr(from, c.ends[k] - from);
}

std::size_t TextRows::bytesHeld() const {
    std::size_t n = 0;
    for (const auto& c : chunks_) n += sizeof c + c.bytes.capacity() + c.ends.capacity() * sizeof(uint32_t);
    return n;
}

// ------------------------------------------------------------------ model

namespace {
// A row's cells are kept end to end, each after the first behind a unit
// separator (a control character, which no shown text holds).
constexpr char kCellSep = '\x1f';

std::string_view cellOf(std::string_view row, int col) {
    for (int c = 0; c < col; ++c) {
        const auto sep = row.find(kCellSep);
        if (sep == std::string_view::npos) return {};
        row.remove_prefix(sep + 1);
    }
    return row.substr(0, row.find(kCellSep));
}

void appendCell(std::string& row, std::string_view text) {
    const std::size_t at = row.size();
    row.append(text.data(), text.size());
    // (Looked for first: a text rarely holds one.)
    if (text.find(kCellSep) != std::string_view::npos)
        std::replace(row.begin() + static_cast<std::ptrdiff_t>(at), row.end(), kCellSep, ' ');
}
} // namespace

class TextListbox::Model : public QAbstractTableModel {
public:
    explicit Model(TextListbox* lb) : lb_(lb) {}
    // The rows the view knows: those it was told of, a dropped one (until
    // the view is told) reading as empty.
    int rowCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : static_cast<int>(lb_->shownEnd_ - lb_->shownFirst_);
    }
    int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : lb_->columnCount_; }
    QVariant data(const QModelIndex& idx, int role) const override {
        if (!idx.isValid() || idx.row() >= rowCount(QModelIndex())) return {};
        if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
            std::string_view t;
            if (lb_->source_) {
                t = cellOf(lb_->rowText(static_cast<std::size_t>(idx.row())), idx.column());
            } else {
                const std::size_t abs = lb_->shownFirst_ + static_cast<std::size_t>(idx.row());
                if (abs < lb_->rows_.firstNumber()) return QString();
                t = cellOf(lb_->rows_.at(abs - lb_->rows_.firstNumber()), idx.column());
            }
            const QString text = QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size()));
            // The cell's whole text, which its column may cut, as plain text
            // wrapped to the tooltip's width.
            if (role == Qt::ToolTipRole) return WrappedToolTip(text);
            // One line each, whatever the text holds.
            return OneLine(text);
        }
        if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
        return {};
    }
    QVariant headerData(int section, Qt::Orientation o, int role) const override {
        if (o == Qt::Horizontal && role == Qt::DisplayRole && section >= 0)
            return qs(static_cast<std::size_t>(section) < lb_->headings_.size()
                          ? lb_->headings_[static_cast<std::size_t>(section)]
                          : std::string());
        return {};
    }
    Qt::ItemFlags flags(const QModelIndex& idx) const override {
        return idx.isValid() ? Qt::ItemIsSelectable | Qt::ItemIsEnabled : Qt::NoItemFlags;
    }
    void beginAdd(int first, int last) { beginInsertRows(QModelIndex(), first, last); }
    void endAdd() { endInsertRows(); }
    void beginDrop(int n) { beginRemoveRows(QModelIndex(), 0, n - 1); }
    void endDrop() { endRemoveRows(); }
    void beginClear() { beginResetModel(); }
    void endClear() { endResetModel(); }
    void headingChanged() { emit headerDataChanged(Qt::Horizontal, 0, std::max(0, lb_->columnCount_ - 1)); }

private:
    TextListbox* lb_;
};

// ------------------------------------------------------------------- view

namespace {

// A table view: it keeps a few bytes per row (its row heights), where a
// tree view keeps an item per row, so a list of a million rows costs the
// view little.
class TextListView : public QTableView {
public:
    TextListbox* lb = nullptr;
    // The height of a row in the view's font, as an item view lays out a
    // line of text.
    int naturalRowHeight() {
        QStyleOptionViewItem opt;
        initViewItemOption(&opt);
        opt.features |= QStyleOptionViewItem::HasDisplay;
        opt.text = QStringLiteral("Xg");
        return style()->sizeFromContents(QStyle::CT_ItemViewItem, &opt, QSize(), this).height();
    }
    void applyRowHeight(int fixed) {
        verticalHeader()->setDefaultSectionSize(fixed > 0 ? fixed : naturalRowHeight());
    }
    int fixedRowHeight = -1;

    // A row is chosen whole, so bringing one into view (a key such as
    // Ctrl+End, a click on a later column, ListIndex) moves the rows only:
    // the columns stay where the user left them, the first one not cut.
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override {
        const int x = horizontalScrollBar()->value();
        QTableView::scrollTo(index, hint);
        horizontalScrollBar()->setValue(x);
    }

protected:
    // A key moves the chosen row and never unchooses it: Ctrl+End on the last
    // row (the key lands on another cell of the chosen row, since the row is
    // chosen by its first cell) keeps it chosen, where the item view would
    // read the Ctrl of the key as Ctrl+click on a chosen row.
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                         const QEvent* e) const override {
        const auto flags = QTableView::selectionCommand(index, e);
        if (e && e->type() == QEvent::KeyPress && (flags & QItemSelectionModel::Deselect))
            return QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows;
        return flags;
    }
    void mousePressEvent(QMouseEvent* e) override {
        if (lb && e->button() == Qt::LeftButton && !indexAt(e->position().toPoint()).isValid()) {
            // Below the rows: the selection goes unless one is required.
            setFocus();
            lb->userSelected(-1);
            return;
        }
        QTableView::mousePressEvent(e);
    }
    void mouseMoveEvent(QMouseEvent* e) override {
        // No drag selection: a row is chosen by its click.
        if (e->buttons() & Qt::LeftButton) return;
        QTableView::mouseMoveEvent(e);
    }
    void mouseDoubleClickEvent(QMouseEvent* e) override {
        QTableView::mouseDoubleClickEvent(e);
        if (lb) lb->userDoubleClicked();
    }
    void resizeEvent(QResizeEvent* e) override {
        QTableView::resizeEvent(e);
        if (lb) lb->applyWidths();
    }
    void changeEvent(QEvent* e) override {
        QTableView::changeEvent(e);
        if (e->type() == QEvent::FontChange || e->type() == QEvent::StyleChange) applyRowHeight(fixedRowHeight);
    }
};

// Brings the view up to date before it draws, so that what it shows is
// never behind the rows when it is painted or grabbed.
class SyncBeforePaint : public QObject {
public:
    SyncBeforePaint(TextListbox* lb, QObject* parent) : QObject(parent), lb_(lb) {}
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint && lb_) lb_->SyncViewToDraw();
        return false;
    }
    TextListbox* lb_;
};

class RowHeightDelegate : public QStyledItemDelegate {
public:
    RowHeightDelegate(TextListbox* lb, QObject* parent) : QStyledItemDelegate(parent), lb_(lb) {}
    QSize sizeHint(const QStyleOptionViewItem& opt, const QModelIndex& idx) const override {
        QSize s = QStyledItemDelegate::sizeHint(opt, idx);
        if (lb_->DefaultRowHeight() > 0) s.setHeight(lb_->DefaultRowHeight());
        return s;
    }

private:
    TextListbox* lb_;
};

} // namespace

// ---------------------------------------------------------------- control

TextListbox::TextListbox(Window* owner) : Control(owner, new TextListView()) {
    auto* v = static_cast<TextListView*>(widget());
    view_ = v;
    model_ = new Model(this);
    model_->setParent(v);
    v->setModel(model_);
    v->setShowGrid(false);
    v->setWordWrap(false);
    v->setCornerButtonEnabled(false);
    v->verticalHeader()->setVisible(false);
    v->verticalHeader()->setMinimumSectionSize(1);
    v->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    v->applyRowHeight(-1);
    // Every row is one line in the list's font: the view need not measure
    // each row, which keeps a long list cheap to lay out.
    v->setSelectionMode(QAbstractItemView::SingleSelection);
    v->setSelectionBehavior(QAbstractItemView::SelectRows);
    v->setEditTriggers(QAbstractItemView::NoEditTriggers);
    v->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    v->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    v->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    v->setItemDelegate(new RowHeightDelegate(this, v));
    v->horizontalHeader()->setStretchLastSection(false);
    v->horizontalHeader()->setMinimumSectionSize(1);
    v->horizontalHeader()->setSectionsMovable(false);
    v->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    v->horizontalHeader()->setHighlightSections(false);
    v->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    v->horizontalHeader()->setVisible(false);
    QObject::connect(v->selectionModel(), &QItemSelectionModel::selectionChanged, [this] {
        if (syncing_) return;
        const auto rows = view_->selectionModel()->selectedRows();
        userSelected(rows.isEmpty() ? -1 : rows.front().row());
    });
    v->lb = this;
    syncTimer_ = new QObject(v);
    syncFilter_ = new SyncBeforePaint(this, v);
    v->viewport()->installEventFilter(syncFilter_);
    applyWidths();
}

TextListbox::~TextListbox() {
    static_cast<TextListView*>(view_)->lb = nullptr;
    static_cast<SyncBeforePaint*>(syncFilter_)->lb_ = nullptr;
    view_->blockSignals(true);
    view_->selectionModel()->blockSignals(true);
}

void TextListbox::checkRow(int row, const char* what) const {
    if (row < 0 || row >= ListCount()) throw OutOfBoundsException(std::string("Listbox.") + what);
}

void TextListbox::ColumnWidths(const std::string& w) {
    columnWidths_ = w;
    applyWidths();
}

void TextListbox::applyWidths() {
    const int avail = std::max(0, view_->maximumViewportSize().width());
    const QStringList specs = qs(columnWidths_).split(',');
    // Pixels and percentages first; columns without a width or with "*"
    // share what is left.
    std::vector<int> widths(static_cast<std::size_t>(columnCount_), -1);
    int used = 0, shared = 0;
    for (int c = 0; c < columnCount_; ++c) {
        const QString spec = specs.value(c).trimmed();
        int& w = widths[static_cast<std::size_t>(c)];
        if (spec.isEmpty() || spec.endsWith('*')) ++shared;
        else if (spec.endsWith('%')) w = static_cast<int>(avail * spec.chopped(1).trimmed().toDouble() / 100.0 + 0.5);
        else w = std::max(0, static_cast<int>(spec.toDouble() + 0.5));
        if (w >= 0) used += w;
    }
    for (int c = 0; c < columnCount_; ++c) {
        int w = widths[static_cast<std::size_t>(c)];
        if (w < 0) w = std::max(0, (avail - used) / std::max(1, shared));
        view_->setColumnHidden(c, w <= 0);
        if (w > 0) view_->horizontalHeader()->resizeSection(c, w);
    }
}

void TextListbox::ColumnCount(int n) {
    n = n < 1 ? 1 : n;
    if (n == columnCount_) return;
    model_->beginClear();
    columnCount_ = n;
    model_->endClear();
    applyWidths();
    applySelection();
}

void TextListbox::HasHeading(bool h) {
    hasHeading_ = h;
    view_->horizontalHeader()->setVisible(h);
}

std::string TextListbox::Heading(int col) const {
    if (col < -1) throw OutOfBoundsException("Listbox.Heading");
    if (col == -1) {
        std::string s;
        for (std::size_t i = 0; i < headings_.size(); ++i) s += (i ? "\t" : "") + headings_[i];
        return s;
    }
    return col < static_cast<int>(headings_.size()) ? headings_[static_cast<std::size_t>(col)] : std::string();
}

void TextListbox::Heading(int col, const std::string& text) {
    if (col < -1) throw OutOfBoundsException("Listbox.Heading");
    if (col == -1) {
        headings_.clear();
        std::size_t start = 0;
        for (;;) {
            std::size_t t = text.find('\t', start);
            headings_.push_back(text.substr(start, t == std::string::npos ? std::string::npos : t - start));
            if (t == std::string::npos) break;
            start = t + 1;
        }
    } else {
        if (col >= static_cast<int>(headings_.size())) headings_.resize(static_cast<std::size_t>(col) + 1);
        headings_[static_cast<std::size_t>(col)] = text;
    }
    model_->headingChanged();
}

void TextListbox::ScrollBarHorizontal(bool s) {
    scrollH_ = s;
    view_->setHorizontalScrollBarPolicy(s ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
}

void TextListbox::ScrollBarVertical(bool s) {
    scrollV_ = s;
    view_->setVerticalScrollBarPolicy(s ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
}

void TextListbox::DefaultRowHeight(int h) {
    rowHeight_ = h;
    auto* v = static_cast<TextListView*>(view_);
    v->fixedRowHeight = h;
    v->applyRowHeight(h);
}

void TextListbox::SyncView() {
    if (source_) {
        // A source's rows are told to the view all at once.
        syncPending_ = false;
        showSourceRows(sourceCount());
        return;
    }
    if (!syncPending_ && shownFirst_ == rows_.firstNumber() && shownEnd_ == rows_.endNumber()) return;
    syncPending_ = false;
    bool was = syncing_;
    syncing_ = true;
    const std::size_t first = rows_.firstNumber(), end = rows_.endNumber();
    if (first < shownFirst_ || end < shownEnd_) {
        // Cleared and filled anew.
        model_->beginClear();
        shownFirst_ = first;
        shownEnd_ = end;
        model_->endClear();
        syncing_ = was;
        applySelection();
        return;
    } else {
        if (first > shownFirst_) {
            const std::size_t gone = std::min(first, shownEnd_) - shownFirst_;
            if (gone > 0) {
                model_->beginDrop(static_cast<int>(gone));
                shownFirst_ += gone;
                model_->endDrop();
            }
            if (shownFirst_ < first) shownFirst_ = shownEnd_ = first;  // dropped before the view saw them
        }
        if (end > shownEnd_) {
            model_->beginAdd(static_cast<int>(shownEnd_ - shownFirst_), static_cast<int>(end - 1 - shownFirst_));
            shownEnd_ = end;
            model_->endAdd();
        }
    }
    syncing_ = was;
}

void TextListbox::SyncViewToDraw() {
    if (!source_ || sourceCounted_ || source_->Counted()) return SyncView();
    syncPending_ = false;
    if (countAsked_) return;  // its first window is shown; the rest comes when counted
    countAsked_ = true;
    const Page* first = sourcePage(0, kPageRows);
    const std::size_t n = first ? first->rows.size() : 0;
    if (first && n < kPageRows) {
        // The rows end within the first window: they are counted.
        sourceCount_ = n;
        sourceCounted_ = true;
        return showSourceRows(n);
    }
    showSourceRows(n);
    // Asked once the view is drawn: the count does not compete with the
    // drawing for the processor.
    QTimer::singleShot(0, syncTimer_, [this, asked = sourceNumber_] {
        if (source_ && sourceNumber_ == asked && !sourceCounted_)
            source_->CountLater([this] { sourceCountedLater(); });
    });
}

void TextListbox::sourceCountedLater() {
    if (source_) showSourceRows(sourceCount());
}

void TextListbox::showSourceRows(std::size_t n) {
    if (shownFirst_ == 0 && shownEnd_ == n) return;
    bool was = syncing_;
    syncing_ = true;
    if (shownFirst_ == 0 && shownEnd_ > 0 && n > shownEnd_) {
        // The rows shown stay where they are, with the view's scroll
        // position and selection; the others follow them.
        model_->beginAdd(static_cast<int>(shownEnd_), static_cast<int>(n - 1));
        shownEnd_ = n;
        model_->endAdd();
    } else {
        model_->beginClear();
        shownFirst_ = 0;
        shownEnd_ = n;
        model_->endClear();
    }
    syncing_ = was;
    applySelection();
}

void TextListbox::scheduleSync() {
    if (syncPending_) return;
    syncPending_ = true;
    // A hidden view is brought up to date when it is next drawn.
    if (!view_->isVisible()) return;
    // A short list follows at once; a long one, whose every change the view
    // lays out anew, a few times a second.
    const int delay = rows_.size() < 10000 ? 33 : 250;
    QTimer::singleShot(delay, syncTimer_, [this] {
        if (syncPending_) SyncView();
    });
}

void TextListbox::MaxRows(int n) {
    maxRows_ = std::max(0, n);
    if (!source_ && maxRows_ > 0 && ListCount() > maxRows_) {
        const int drop = ListCount() - maxRows_;
        rows_.dropFront(static_cast<std::size_t>(drop));
        SyncView();
        lastIndex_ = lastIndex_ >= drop ? lastIndex_ - drop : -1;
        const bool lost = listIndex_ >= 0 && listIndex_ < drop;
        listIndex_ = listIndex_ >= drop ? listIndex_ - drop : -1;
        if (lost && Change) Change();
    }
}

void TextListbox::AddRow(const std::string& text) {
    // A text with no separator in it is its row as it stands.
    if (text.find(kCellSep) == std::string::npos) return addRaw(text);
    rowBuffer_.clear();
    appendCell(rowBuffer_, text);
    addRaw(rowBuffer_);
}

void TextListbox::addRaw(std::string_view text) {
    if (source_) throw std::logic_error("TextListbox.AddRow on a list that shows a source");
    bool lost = false;
    if (maxRows_ > 0 && ListCount() >= maxRows_) {
        // Room in batches: the view lays the list out once per batch, not
        // once per line.
        const int drop = std::min(ListCount(), std::max(1, maxRows_ / 100) + (ListCount() - maxRows_));
        rows_.dropFront(static_cast<std::size_t>(drop));
        lastIndex_ = lastIndex_ >= drop ? lastIndex_ - drop : -1;
        lost = listIndex_ >= 0 && listIndex_ < drop;
        listIndex_ = listIndex_ >= drop ? listIndex_ - drop : -1;
    }
    const int row = ListCount();
    rows_.push(text);
    lastIndex_ = row;
    scheduleSync();
    if (lost) {
        SyncView();
        if (Change) Change();
    }
}

void TextListbox::DeleteAllRows() {
    const bool lost = listIndex_ >= 0;
    bool was = syncing_;
    syncing_ = true;
    model_->beginClear();
    rows_.clear();
    source_.reset();
    sourceCount_ = 0;
    sourceCounted_ = false;
    countAsked_ = false;
    ++sourceNumber_;
    pages_.clear();
    shownFirst_ = shownEnd_ = 0;
    syncPending_ = false;
    model_->endClear();
    syncing_ = was;
    listIndex_ = -1;
    lastIndex_ = -1;
    if (lost && Change) Change();
}

std::string TextListbox::Cell(int row, int col) const {
    checkRow(row, "Cell");
    if (col < -1) throw OutOfBoundsException("Listbox.Cell");
    const std::string_view r = rowText(static_cast<std::size_t>(row));
    if (col == -1) {
        // The whole row, its cells separated by tabs.
        std::string all(r);
        std::replace(all.begin(), all.end(), kCellSep, '\t');
        return all;
    }
    return std::string(cellOf(r, col));
}

void TextListbox::Cell(int row, int col, const std::string& text) {
    checkRow(row, "Cell");
    if (col < 0 || row != ListCount() - 1 || source_) throw OutOfBoundsException("Listbox.Cell");
    // Only the row just added takes new cells: the rows lie end to end.
    const std::string_view old = rows_.at(static_cast<std::size_t>(row));
    std::string r;
    for (int c = 0; c < std::max(col + 1, columnCount_); ++c) {
        if (c) r += kCellSep;
        appendCell(r, c == col ? std::string_view(text) : cellOf(old, c));
    }
    rows_.replaceLast(r);
    // The view may have drawn the row already.
    const std::size_t abs = rows_.firstNumber() + static_cast<std::size_t>(row);
    if (abs >= shownFirst_ && abs < shownEnd_) {
        const int vr = static_cast<int>(abs - shownFirst_);
        emit model_->dataChanged(model_->index(vr, 0), model_->index(vr, columnCount_ - 1));
    }
}

void TextListbox::AddRow(const std::vector<std::string_view>& cells) {
    rowBuffer_.clear();
    for (std::size_t c = 0; c < cells.size(); ++c) {
        if (c) rowBuffer_ += kCellSep;
        appendCell(rowBuffer_, cells[c]);
    }
    addRaw(rowBuffer_);
}

void TextListbox::SetSource(std::unique_ptr<RowSource> source) {
    const bool lost = listIndex_ >= 0;
    bool was = syncing_;
    syncing_ = true;
    model_->beginClear();
    rows_.clear();
    pages_.clear();
    source_ = std::move(source);
    sourceCount_ = 0;
    sourceCounted_ = false;
    countAsked_ = false;
    ++sourceNumber_;
    // The view is told of the rows when it is next drawn, or when the
    // program asks about them.
    shownFirst_ = shownEnd_ = 0;
    syncPending_ = source_ != nullptr;
    model_->endClear();
    syncing_ = was;
    listIndex_ = -1;
    lastIndex_ = -1;
    if (lost && Change) Change();
}

std::size_t TextListbox::sourceCount() const {
    if (!source_) return 0;
    if (!sourceCounted_) {
        sourceCount_ = std::min<std::size_t>(source_->Count(), INT_MAX);
        sourceCounted_ = true;
    }
    return sourceCount_;
}

std::string_view TextListbox::rowText(std::size_t i) const {
    if (!source_) return rows_.at(i);
    const std::size_t first = i / kPageRows * kPageRows;
    if (!sourceCounted_ && countAsked_ && first == 0) {
        // Drawn while the source is counted elsewhere: its first window.
        const Page* p = sourcePage(0, kPageRows);
        return p ? p->rows.at(i) : std::string_view();
    }
    if (i >= sourceCount()) return {};
    const Page* p = sourcePage(first, std::min(kPageRows, sourceCount_ - first));
    return p ? p->rows.at(i - first) : std::string_view();
}

const TextListbox::Page* TextListbox::sourcePage(std::size_t first, std::size_t n) const {
    for (Page& p : pages_)
        if (p.first == first) {
            p.used = ++pageClock_;
            return &p;
        }
    // Read the window; nothing is kept when it cannot be read.
    Page page;
    page.first = first;
    std::string text;
    const bool ok = source_->Fetch(first, n, [&](const std::vector<std::string_view>& cells) {
        if (page.rows.size() >= n) return;
        text.clear();
        for (std::size_t c = 0; c < cells.size(); ++c) {
            if (c) text += kCellSep;
            appendCell(text, cells[c]);
        }
        page.rows.push(text);
    });
    if (!ok) return nullptr;
    if (pages_.size() >= kPagesKept)
        pages_.erase(std::min_element(pages_.begin(), pages_.end(),
                                      [](const Page& a, const Page& b) { return a.used < b.used; }));
    page.used = ++pageClock_;
    pages_.push_back(std::move(page));
    return &pages_.back();
}

void TextListbox::applySelection() {
    bool was = syncing_;
    syncing_ = true;
    view_->selectionModel()->clearSelection();
    const std::size_t abs = rows_.firstNumber() + static_cast<std::size_t>(listIndex_);
    if (listIndex_ >= 0 && abs >= shownFirst_ && abs < shownEnd_) {
        QModelIndex idx = model_->index(static_cast<int>(abs - shownFirst_), 0);
        view_->selectionModel()->setCurrentIndex(idx, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    syncing_ = was;
}

void TextListbox::ListIndex(int row) {
    if (row < -1 || row >= ListCount()) throw OutOfBoundsException("Listbox.ListIndex");
    SyncView();
    if (row == listIndex_) {
        applySelection();
        return;
    }
    listIndex_ = row;
    applySelection();
    if (row >= 0) view_->scrollTo(view_->selectionModel()->currentIndex());
    if (Change) Change();
}

void TextListbox::userSelected(int viewRow) {
    // A row of the view, which may lag behind the rows.
    int row = -1;
    if (source_) {
        if (viewRow >= 0 && static_cast<std::size_t>(viewRow) < shownEnd_) row = viewRow;
    } else if (viewRow >= 0) {
        const std::size_t abs = shownFirst_ + static_cast<std::size_t>(viewRow);
        if (abs >= rows_.firstNumber() && abs < rows_.endNumber()) row = static_cast<int>(abs - rows_.firstNumber());
    }
    if (row < 0 && requiresSelection_ && listIndex_ >= 0) {
        applySelection();
        return;
    }
    if (row == listIndex_) return;
    listIndex_ = row;
    applySelection();
    RunHandler(HandlerName(this, "Change"), Change);
}

void TextListbox::userDoubleClicked() { RunHandler(HandlerName(this, "DoubleClick"), DoubleClick); }

int TextListbox::ScrollPosition() const { return view_->verticalScrollBar()->value(); }
void TextListbox::ScrollPosition(int row) {
    SyncView();
    view_->verticalScrollBar()->setValue(std::max(0, row));
}

} // namespace rb
