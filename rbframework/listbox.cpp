// The list box: our own rows are the truth, a QTreeWidget shows them.
#include "rbframework/controls.h"
#include "rbframework/eventgate.h"
#include "rbframework/controls_p.h"
#include "rbframework/plaintext.h"
#include "rbframework/qtutil.h"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <QTreeWidget>

#include <algorithm>
#include <numeric>

namespace rb {

// ------------------------------------------------------------------ the view

class ListboxView : public QTreeWidget {
public:
    // Back pointer set last in the Listbox constructor and cleared in its destructor; every
    // handler checks it before use.
    Listbox* lb = nullptr;

protected:
    // A left press goes to the Listbox first. swallowed_ records a press kept from the tree
    // widget, so that its release and any drag after it are dropped as well.
    void mousePressEvent(QMouseEvent* e) override {
        swallowed_ = false;
        if (!lb || e->button() != Qt::LeftButton) {
            QTreeWidget::mousePressEvent(e);
            return;
        }
        QPoint pos = e->position().toPoint();
        QModelIndex idx = indexAt(pos);
        // A press below the last row sends -1, which clears the selection unless userSelected
        // keeps it because one is required.
        if (!idx.isValid()) {
            // Below the rows: the selection goes unless one is required.
            setFocus();
            swallowed_ = true;
            lb->userSelected(-1);
            return;
        }
        QRect r = visualRect(idx);
        bool swallow = false;
        // x and y are given relative to the clicked cell's top-left corner. A true result from
        // CellClick keeps the press from the tree, so the row is not selected by it.
        lb->userClicked(idx.row(), idx.column(), pos.x() - r.x(), pos.y() - r.y(), swallow);
        if (swallow) {
            swallowed_ = true;
            setFocus();
            return;
        }
        QTreeWidget::mousePressEvent(e);
    }
    void mouseReleaseEvent(QMouseEvent* e) override {
        if (swallowed_) {
            swallowed_ = false;
            return;
        }
        QTreeWidget::mouseReleaseEvent(e);
    }
    void mouseMoveEvent(QMouseEvent* e) override {
        // No drag selection: a row is chosen by its click.
        if (swallowed_ || (e->buttons() & Qt::LeftButton)) return;
        QTreeWidget::mouseMoveEvent(e);
    }
    // DoubleClick is raised even on the empty area below the rows; only a double click on a row
    // also goes to the tree widget.
    void mouseDoubleClickEvent(QMouseEvent* e) override {
        QModelIndex idx = indexAt(e->position().toPoint());
        if (idx.isValid()) {
            // The first click of the pair went through CellClick already.
            QTreeWidget::mouseDoubleClickEvent(e);
        }
        if (lb) lb->userDoubleClicked();
    }
    void keyPressEvent(QKeyEvent* e) override {
        // A KeyDown handler that returns true consumes the key, so the tree never moves the
        // current row for it.
        if (lb && lb->userKey(keyText(e))) return;
        QTreeWidget::keyPressEvent(e);
    }
    void resizeEvent(QResizeEvent* e) override {
        QTreeWidget::resizeEvent(e);
        // Percent and share widths depend on the viewport's width, so they are worked out again at
        // each resize.
        if (lb) lb->applyWidths();
    }

private:
    // Set only by a left press that the tree never saw; cleared by the next press or release.
    bool swallowed_ = false;
};

namespace {

class ListboxDelegate : public QStyledItemDelegate {
public:
    ListboxDelegate(Listbox* lb, QObject* parent) : QStyledItemDelegate(parent), lb_(lb) {}

    // A positive DefaultRowHeight replaces the style's height for every row.
    QSize sizeHint(const QStyleOptionViewItem& opt, const QModelIndex& idx) const override {
        QSize s = QStyledItemDelegate::sizeHint(opt, idx);
        if (lb_->DefaultRowHeight() > 0) s.setHeight(lb_->DefaultRowHeight());
        return s;
    }

    // With a CellTextPaint handler, the style draws the background and the selection with the text
    // removed. The handler then draws in cell-local coordinates through a Graphics that borrows
    // this painter. When it returns false, the text is drawn here instead.
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& idx) const override {
        if (!lb_->CellTextPaint) {
            QStyledItemDelegate::paint(p, option, idx);
        } else {
            QStyleOptionViewItem opt = option;
            initStyleOption(&opt, idx);
            QString text = opt.text;
            opt.text.clear();
            const QWidget* w = opt.widget;
            QStyle* style = w ? w->style() : QApplication::style();
            style->drawControl(QStyle::CE_ItemViewItem, &opt, p, w);
            QRect tr = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, w);
            p->save();
            p->translate(opt.rect.topLeft());
            p->setFont(opt.font);
            Graphics g(p, opt.rect.width(), opt.rect.height());
            bool selected = opt.state & QStyle::State_Selected;
            QColor fc = opt.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
            // The palette color is packed as 0xRRGGBB, so the handler starts with the color the
            // style would use for this row's text.
            g.ForeColor((static_cast<Color>(fc.red()) << 16) | (fc.green() << 8) | fc.blue());
            QFontMetrics fm(opt.font);
            // x is the style's text left edge inside the cell plus 2. y is a baseline that centers
            // the text: a row of 20 with ascent 12 and descent 3 gives (20+12-3)/2 = 14.
            int x = tr.x() - opt.rect.x() + 2;
            int y = (opt.rect.height() + fm.ascent() - fm.descent()) / 2;
            bool drawn = lb_->CellTextPaint(g, idx.row(), idx.column(), x, y);
            if (!drawn) {
                // As the list draws a cell itself: a text too long for its
                // column ends in an ellipsis rather than a cut letter.
                const QRect box(tr.x() - opt.rect.x() + 2, 0, tr.width() - 4, opt.rect.height());
                p->setPen(qcolor(g.ForeColor()));
                p->drawText(box, static_cast<int>(opt.displayAlignment),
                            fm.elidedText(text, opt.textElideMode, box.width()));
            }
            p->restore();
        }
        // Grid lines are drawn over every cell on either path. A horizontal style of 2 makes
        // dotted lines; vertical lines are always solid, hence the style reset before them.
        if (lb_->GridLinesHorizontal() || lb_->GridLinesVertical()) {
            p->save();
            QPen pen(QColor(0xC8, 0xC8, 0xC8));
            if (lb_->GridLinesHorizontal() == 2) pen.setStyle(Qt::DotLine);
            p->setPen(pen);
            const QRect& r = option.rect;
            if (lb_->GridLinesHorizontal()) p->drawLine(r.bottomLeft(), r.bottomRight());
            pen.setStyle(Qt::SolidLine);
            p->setPen(pen);
            if (lb_->GridLinesVertical()) p->drawLine(r.topRight(), r.bottomRight());
            p->restore();
        }
    }

private:
    Listbox* lb_;
};

// The result always has at least one field and one more than the tab count: "" gives {""}, and
// "a\t" gives {"a",""}.
std::vector<std::string> splitTabs(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t t = s.find('\t', start);
        if (t == std::string::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, t - start));
        start = t + 1;
    }
}

std::string joinTabs(const std::vector<std::string>& v) {
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) s += '\t';
        s += v[i];
    }
    return s;
}

// AlignDecimal is shown right-aligned; any unknown value falls back to left.
Qt::Alignment qtAlign(int a) {
    switch (a) {
    case Listbox::AlignCenter: return Qt::AlignHCenter | Qt::AlignVCenter;
    case Listbox::AlignRight:
    case Listbox::AlignDecimal: return Qt::AlignRight | Qt::AlignVCenter;
    default: return Qt::AlignLeft | Qt::AlignVCenter;
    }
}

// A negative or out-of-range index returns dflt, so properties never set read as their defaults.
template <class T>
T at(const std::vector<T>& v, int i, T dflt) {
    return i >= 0 && i < static_cast<int>(v.size()) ? v[static_cast<std::size_t>(i)] : dflt;
}

// A negative index is ignored. Growing fills the new slots with dflt, so setting column 3 alone
// leaves columns 0 to 2 at their defaults.
template <class T>
void put(std::vector<T>& v, int i, T value, T dflt) {
    if (i < 0) return;
    if (i >= static_cast<int>(v.size())) v.resize(static_cast<std::size_t>(i) + 1, dflt);
    v[static_cast<std::size_t>(i)] = value;
}

} // namespace

// ------------------------------------------------------------------ Listbox

Listbox::Listbox(Window* owner) : Control(owner, new ListboxView()) {
    auto* v = static_cast<ListboxView*>(widget());
    view_ = v;
    v->setRootIsDecorated(false);
    v->setItemsExpandable(false);
    v->setUniformRowHeights(false);
    v->setSelectionMode(QAbstractItemView::SingleSelection);
    v->setSelectionBehavior(QAbstractItemView::SelectRows);
    v->setEditTriggers(QAbstractItemView::NoEditTriggers);
    v->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    v->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    // The columns are fitted to the width by applyWidths, so no horizontal bar is wanted until
    // ScrollBarHorizontal asks for one.
    v->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    v->setAllColumnsShowFocus(true);
    v->setItemDelegate(new ListboxDelegate(this, v));
    v->setColumnCount(1);
    v->header()->setStretchLastSection(false);
    v->header()->setMinimumSectionSize(1);
    v->header()->setSectionsMovable(false);
    v->header()->setSectionsClickable(true);
    v->header()->setSectionResizeMode(QHeaderView::Fixed);
    v->header()->setVisible(false);
    // Header clicks reach PressHeader through RunHandler, as the other user actions do.
    QObject::connect(v->header(), &QHeaderView::sectionClicked, [this](int col) {
        RunHandler(HandlerName(this, "HeaderPressed"), [&] { PressHeader(col); });
    });
    QObject::connect(v, &QTreeWidget::itemSelectionChanged, [this] {
        // While syncing_ is set, the selection is being pushed from listIndex_ to the view, so the
        // change must not come back as a user selection.
        if (syncing_) return;
        auto sel = view_->selectedItems();
        userSelected(sel.isEmpty() ? -1 : view_->indexOfTopLevelItem(sel.front()));
    });
    // Only checkbox cells react, and only when the view's state differs from the stored one. A
    // sync that writes the same state, or a text change, therefore never raises CellAction.
    QObject::connect(v, &QTreeWidget::itemChanged, [this](QTreeWidgetItem* item, int col) {
        if (syncing_) return;
        int row = view_->indexOfTopLevelItem(item);
        if (row < 0 || CellType(row, col) != TypeCheckbox) return;
        bool on = item->checkState(col) == Qt::Checked;
        if (on != CellCheck(row, col)) userChecked(row, col, on);
    });
    // Widths given in percent or shares follow the room the rows leave: a
    // vertical scroll bar that comes or goes changes it.
    QObject::connect(v->verticalScrollBar(), &QScrollBar::rangeChanged, [this](int, int) { applyWidths(); });
    v->lb = this;
    applyWidths();
}

Listbox::~Listbox() {
    // After this, view events no longer reach the Listbox being destroyed, and the blocked signals
    // no longer run the lambdas that capture this.
    static_cast<ListboxView*>(view_)->lb = nullptr;
    view_->blockSignals(true);
    view_->header()->blockSignals(true);
}

// Throws OutOfBoundsException with the member's name for any row outside 0 to ListCount()-1.
void Listbox::checkRow(int row, const char* what) const {
    if (row < 0 || row >= ListCount()) throw OutOfBoundsException(std::string("Listbox.") + what);
}

const Listbox::Row* Listbox::row(int r) const {
    return r >= 0 && r < ListCount() ? &rows_[static_cast<std::size_t>(r)] : nullptr;
}

// There is no row check here, so callers run checkRow first. A negative column throws; with
// create, the row's cells grow up to col with default cells.
Listbox::CellData* Listbox::cell(int r, int col, bool create) {
    if (col < 0) throw OutOfBoundsException("Listbox.Cell");
    auto& cells = rows_[static_cast<std::size_t>(r)].cells;
    if (col >= static_cast<int>(cells.size())) {
        if (!create) return nullptr;
        cells.resize(static_cast<std::size_t>(col) + 1);
    }
    return &cells[static_cast<std::size_t>(col)];
}

// nullptr for a column past the stored cells: such a cell reads as every default.
const Listbox::CellData* Listbox::cellc(int r, int col) const {
    if (col < 0) throw OutOfBoundsException("Listbox.Cell");
    auto& cells = rows_[static_cast<std::size_t>(r)].cells;
    return col < static_cast<int>(cells.size()) ? &cells[static_cast<std::size_t>(col)] : nullptr;
}

// ------------------------------------------------------------- view syncing

int Listbox::effectiveAlign(int r, int col) const {
    // The cell's own alignment wins unless it is AlignDefault, in which case the column's is used.
    const CellData* c = cellc(r, col);
    if (c && c->align != AlignDefault) return c->align;
    return ColumnAlignment(col);
}

QTreeWidgetItem* Listbox::makeItem(const Row&) {
    auto* item = new QTreeWidgetItem();
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    return item;
}

void Listbox::syncCell(int r, int col) {
    // Cells past columnCount_ are stored and readable but not shown.
    if (col >= columnCount_) return;
    QTreeWidgetItem* item = view_->topLevelItem(r);
    if (!item) return;
    const CellData* c = cellc(r, col);
    // One default cell stands in for cells never stored, so they show blank text with default
    // looks.
    static const CellData empty;
    if (!c) c = &empty;
    // Shown as one line of plain text: a line break or control character
    // of the cell (a device's host name, say) is a blank.
    item->setText(col, OneLine(qs(c->text)));
    QFont f = view_->font();
    f.setBold(c->bold);
    f.setItalic(c->italic);
    item->setFont(col, f);
    item->setTextAlignment(col, qtAlign(effectiveAlign(r, col)));
    if (CellType(r, col) == TypeCheckbox) {
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(col, c->checked ? Qt::Checked : Qt::Unchecked);
    } else if (item->data(col, Qt::CheckStateRole).isValid()) {
        item->setData(col, Qt::CheckStateRole, QVariant());
    }
}

void Listbox::syncItem(int r) {
    // The old flag is restored rather than cleared, so a call nested inside another guarded step
    // leaves the guard on for the rest of that step.
    bool was = syncing_;
    syncing_ = true;
    for (int c = 0; c < columnCount_; ++c) syncCell(r, c);
    syncing_ = was;
}

void Listbox::rebuildView() {
    bool was = syncing_;
    syncing_ = true;
    // clear() resets the scroll bar, so the position is put back after the items are rebuilt.
    int scroll = view_->verticalScrollBar()->value();
    view_->clear();
    QList<QTreeWidgetItem*> items;
    items.reserve(ListCount());
    for (auto& r : rows_) items.push_back(makeItem(r));
    view_->addTopLevelItems(items);
    for (int r = 0; r < ListCount(); ++r) syncItem(r);
    applySelection();
    view_->verticalScrollBar()->setValue(scroll);
    syncing_ = was;
}

void Listbox::syncHeadings() {
    QStringList labels;
    for (int c = 0; c < columnCount_; ++c) labels << OneLine(qs(at<std::string>(headings_, c, "")));
    view_->setHeaderLabels(labels);
}

void Listbox::applySelection() {
    bool was = syncing_;
    syncing_ = true;
    view_->clearSelection();
    if (QTreeWidgetItem* item = listIndex_ >= 0 ? view_->topLevelItem(listIndex_) : nullptr) {
        view_->setCurrentItem(item, 0, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    syncing_ = was;
}

// Example: with ColumnWidths "100,20%,*,2*" and 500 pixels available, the fixed widths take 100
// and 100, leaving 300 for shares totalling 3. The share columns then get 100 and 200. An empty or
// missing spec counts as one share, and a column whose width comes to 0 or less is hidden.
void Listbox::applyWidths() {
    auto* hdr = view_->header();
    // The width the columns share: the whole inside, less the vertical
    // scroll bar while the rows need it (columns sized over the bar would
    // call a horizontal bar, which hides the last row for good).
    int avail = view_->maximumViewportSize().width();
    QScrollBar* vbar = view_->verticalScrollBar();
    const Qt::ScrollBarPolicy vpolicy = view_->verticalScrollBarPolicy();
    if (vpolicy == Qt::ScrollBarAlwaysOn || (vpolicy != Qt::ScrollBarAlwaysOff && vbar->maximum() > 0))
        avail -= vbar->sizeHint().width();
    avail = std::max(0, avail);
    QStringList parts = qs(columnWidths_).split(',');
    std::vector<int> widths(static_cast<std::size_t>(columnCount_), 0);
    std::vector<double> stars(static_cast<std::size_t>(columnCount_), 0);
    int fixed = 0;
    double starTotal = 0;
    for (int c = 0; c < columnCount_; ++c) {
        QString spec = c < parts.size() && !columnWidths_.empty() ? parts[c].trimmed() : QString();
        auto i = static_cast<std::size_t>(c);
        if (spec.isEmpty() || spec == "*") {
            stars[i] = 1;
        } else if (spec.endsWith('*')) {
            stars[i] = std::max(0.0, spec.chopped(1).trimmed().toDouble());
        } else if (spec.endsWith('%')) {
            widths[i] = static_cast<int>(avail * spec.chopped(1).trimmed().toDouble() / 100.0 + 0.5);
            fixed += widths[i];
        } else {
            widths[i] = std::max(0, static_cast<int>(spec.toDouble() + 0.5));
            fixed += widths[i];
        }
        starTotal += stars[i];
    }
    // left is never negative, so share columns get 0 and hide when the fixed widths already take
    // the whole room.
    int left = std::max(0, avail - fixed);
    for (int c = 0; c < columnCount_; ++c) {
        auto i = static_cast<std::size_t>(c);
        if (stars[i] > 0) widths[i] = static_cast<int>(left * stars[i] / starTotal);
        bool hide = widths[i] <= 0;
        view_->setColumnHidden(c, hide);
        if (!hide) hdr->resizeSection(c, widths[i]);
    }
}

// ---------------------------------------------------------------- columns

void Listbox::ColumnCount(int n) {
    // There is always at least one column. The rebuild fills the cells of new columns from the
    // stored rows.
    n = std::max(1, n);
    columnCount_ = n;
    view_->setColumnCount(n);
    for (int c = 0; c < n; ++c)
        view_->header()->setSectionResizeMode(c, ColumnUserResizable(c) ? QHeaderView::Interactive : QHeaderView::Fixed);
    syncHeadings();
    rebuildView();
    applyWidths();
}

void Listbox::ColumnWidths(const std::string& w) {
    columnWidths_ = w;
    applyWidths();
}

int Listbox::ColumnWidthActual(int col) const {
    if (col < 0 || col >= columnCount_ || view_->isColumnHidden(col)) return 0;
    return view_->header()->sectionSize(col);
}

void Listbox::HasHeading(bool h) {
    hasHeading_ = h;
    view_->header()->setVisible(h);
}

std::string Listbox::Heading(int col) const {
    // -1 gives every heading joined by tabs, covering whichever is longer: the column count or the
    // stored headings.
    if (col == -1) {
        std::vector<std::string> v;
        for (int c = 0; c < std::max<int>(columnCount_, static_cast<int>(headings_.size())); ++c)
            v.push_back(at<std::string>(headings_, c, ""));
        return joinTabs(v);
    }
    if (col < -1) throw OutOfBoundsException("Listbox.Heading");
    return at<std::string>(headings_, col, "");
}

void Listbox::Heading(int col, const std::string& text) {
    // -1 replaces all headings with the tab-separated fields; a heading past them is dropped.
    if (col == -1) headings_ = splitTabs(text);
    else if (col < -1) throw OutOfBoundsException("Listbox.Heading");
    else put<std::string>(headings_, col, text, "");
    syncHeadings();
}

// The first line gives the headings, and each later line is a row split at tabs: "A\tB\nx\ty"
// gives headings A and B and one row with x and y.
void Listbox::InitialValue(const std::string& v) {
    initialValue_ = v;
    QStringList lines = qs(v).split(QRegularExpression("\r\n|\r|\n"));
    if (lines.isEmpty()) return;
    Heading(-1, ss(lines.front()));
    for (int i = 1; i < lines.size(); ++i) AddRow(splitTabs(ss(lines[i])));
}

int Listbox::ColumnAlignment(int col) const { return at<int>(columnAlign_, col, AlignDefault); }

void Listbox::ColumnAlignment(int col, int a) {
    if (col < 0) throw OutOfBoundsException("Listbox.ColumnAlignment");
    put<int>(columnAlign_, col, a, AlignDefault);
    // Stored for any column, but only a shown column's heading is aligned in the view.
    if (col < columnCount_) view_->headerItem()->setTextAlignment(col, qtAlign(a));
    bool was = syncing_;
    syncing_ = true;
    for (int r = 0; r < ListCount(); ++r) syncCell(r, col);
    syncing_ = was;
}

bool Listbox::ColumnUserResizable(int col) const {
    // ColumnsResizable on makes every column resizable, whatever the column's own setting.
    return columnsResizable_ || at<bool>(columnResizable_, col, false);
}

void Listbox::ColumnUserResizable(int col, bool r) {
    if (col < 0) throw OutOfBoundsException("Listbox.ColumnUserResizable");
    put<bool>(columnResizable_, col, r, false);
    if (col < columnCount_)
        view_->header()->setSectionResizeMode(col, ColumnUserResizable(col) ? QHeaderView::Interactive : QHeaderView::Fixed);
}

void Listbox::ColumnsResizable(bool r) {
    columnsResizable_ = r;
    for (int c = 0; c < columnCount_; ++c)
        view_->header()->setSectionResizeMode(c, ColumnUserResizable(c) ? QHeaderView::Interactive : QHeaderView::Fixed);
}

// ------------------------------------------------------------------- rows

void Listbox::AddRow(const std::string& text) { AddRow(std::vector<std::string>{text}); }

// The new row is added to the view at once. lastIndex_ then points at it, and the selection is
// left unchanged.
void Listbox::AddRow(const std::vector<std::string>& cells) {
    Row r;
    r.cells.resize(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) r.cells[i].text = cells[i];
    rows_.push_back(std::move(r));
    int n = ListCount() - 1;
    bool was = syncing_;
    syncing_ = true;
    view_->addTopLevelItem(makeItem(rows_.back()));
    syncItem(n);
    syncing_ = was;
    lastIndex_ = n;
}

void Listbox::InsertRow(int row, const std::string& text) {
    // The row is clamped into range: -5 inserts first and any row past the end appends.
    row = std::clamp(row, 0, ListCount());
    Row r;
    r.cells.resize(1);
    r.cells[0].text = text;
    rows_.insert(rows_.begin() + row, std::move(r));
    // The selection moves down with its row and no Change is raised, since the selected row is the
    // same.
    if (listIndex_ >= row) ++listIndex_;
    bool was = syncing_;
    syncing_ = true;
    view_->insertTopLevelItem(row, makeItem(rows_[static_cast<std::size_t>(row)]));
    syncItem(row);
    applySelection();
    syncing_ = was;
    lastIndex_ = row;
}

void Listbox::RemoveRow(int row) {
    checkRow(row, "RemoveRow");
    // Removing the selected row clears the selection and raises Change once the view is updated. A
    // row after it moves up by one, and lastIndex_ follows the same rule.
    bool lost = row == listIndex_;
    rows_.erase(rows_.begin() + row);
    if (lost) listIndex_ = -1;
    else if (listIndex_ > row) --listIndex_;
    if (lastIndex_ == row) lastIndex_ = -1;
    else if (lastIndex_ > row) --lastIndex_;
    bool was = syncing_;
    syncing_ = true;
    delete view_->takeTopLevelItem(row);
    applySelection();
    syncing_ = was;
    if (lost) raiseChange();
}

void Listbox::DeleteAllRows() {
    // Change is raised only when a row had been selected.
    bool lost = listIndex_ >= 0;
    rows_.clear();
    listIndex_ = -1;
    lastIndex_ = -1;
    bool was = syncing_;
    syncing_ = true;
    view_->clear();
    syncing_ = was;
    if (lost) raiseChange();
}

// -------------------------------------------------------------- selection

void Listbox::raiseChange() {
    if (Change) Change();
}

void Listbox::ListIndex(int row) {
    if (row < -1 || row >= ListCount()) throw OutOfBoundsException("Listbox.ListIndex");
    // Setting the same row only pushes it to the view again and raises no Change.
    if (row == listIndex_) {
        applySelection();
        return;
    }
    listIndex_ = row;
    applySelection();
    if (row >= 0)
        if (QTreeWidgetItem* item = view_->topLevelItem(row)) view_->scrollToItem(item);
    // Unlike a user's selection, this raises Change directly rather than through RunHandler.
    raiseChange();
}

void Listbox::Selected(int row, bool s) {
    checkRow(row, "Selected");
    // Deselecting a row that is not the selected one does nothing.
    if (s) ListIndex(row);
    else if (row == listIndex_) ListIndex(-1);
}

// ------------------------------------------------------------------ cells

std::string Listbox::Cell(int r, int col) const {
    checkRow(r, "Cell");
    // -1 gives the row's fields joined by tabs, as many as the longer of the column count and the
    // stored cells.
    if (col == -1) {
        const auto& cells = rows_[static_cast<std::size_t>(r)].cells;
        std::vector<std::string> v;
        int n = std::max<int>(columnCount_, static_cast<int>(cells.size()));
        for (int c = 0; c < n; ++c) v.push_back(c < static_cast<int>(cells.size()) ? cells[static_cast<std::size_t>(c)].text : "");
        return joinTabs(v);
    }
    const CellData* c = cellc(r, col);
    return c ? c->text : "";
}

void Listbox::Cell(int r, int col, const std::string& text) {
    checkRow(r, "Cell");
    // -1 sets only as many cells as the text has fields; cells after those keep their text.
    if (col == -1) {
        auto parts = splitTabs(text);
        for (std::size_t i = 0; i < parts.size(); ++i) cell(r, static_cast<int>(i), true)->text = parts[i];
        syncItem(r);
        return;
    }
    cell(r, col, true)->text = text;
    bool was = syncing_;
    syncing_ = true;
    syncCell(r, col);
    syncing_ = was;
}

// Body of each cell getter: checks the row, then returns the stored field or the default for a
// cell never stored.
#define RB_CELL_GET(field, dflt)        \
    checkRow(r, #field);                \
    const CellData* c = cellc(r, col);  \
    return c ? c->field : dflt;

// Body of each cell setter: creates the cell if needed, stores the value, then syncs under the
// guard so itemChanged ignores the view's update.
#define RB_CELL_SET(field, value)           \
    checkRow(r, #field);                    \
    cell(r, col, true)->field = value;      \
    bool was = syncing_;                    \
    syncing_ = true;                        \
    syncCell(r, col);                       \
    syncing_ = was;

bool Listbox::CellBold(int r, int col) const { RB_CELL_GET(bold, false) }
void Listbox::CellBold(int r, int col, bool b) { RB_CELL_SET(bold, b) }
int Listbox::CellBorderBottom(int r, int col) const { RB_CELL_GET(borderBottom, 0) }
void Listbox::CellBorderBottom(int r, int col, int style) { RB_CELL_SET(borderBottom, style) }
int Listbox::CellBorderRight(int r, int col) const { RB_CELL_GET(borderRight, 0) }
void Listbox::CellBorderRight(int r, int col, int style) { RB_CELL_SET(borderRight, style) }
bool Listbox::CellItalic(int r, int col) const { RB_CELL_GET(italic, false) }
void Listbox::CellItalic(int r, int col, bool i) { RB_CELL_SET(italic, i) }
bool Listbox::CellCheck(int r, int col) const { RB_CELL_GET(checked, false) }
void Listbox::CellCheck(int r, int col, bool ch) { RB_CELL_SET(checked, ch) }
int Listbox::CellAlignment(int r, int col) const { RB_CELL_GET(align, AlignDefault) }
void Listbox::CellAlignment(int r, int col, int a) { RB_CELL_SET(align, a) }
Tag Listbox::CellTag(int r, int col) const {
    // The tag is not shown, so setting it needs no sync.
    checkRow(r, "CellTag");
    const CellData* c = cellc(r, col);
    if (!c) return Tag();
    return c->tag;
}
void Listbox::CellTag(int r, int col, const Tag& t) {
    checkRow(r, "CellTag");
    cell(r, col, true)->tag = t;
}

int Listbox::CellType(int r, int col) const {
    checkRow(r, "CellType");
    const CellData* c = cellc(r, col);
    // The cell's own type wins unless it is TypeDefault, in which case the column's type is used.
    if (c && c->type != TypeDefault) return c->type;
    return ColumnType(col);
}

void Listbox::CellType(int r, int col, int type) { RB_CELL_SET(type, type) }

#undef RB_CELL_GET
#undef RB_CELL_SET

int Listbox::ColumnType(int col) const { return at<int>(columnType_, col, TypeDefault); }

void Listbox::ColumnType(int col, int type) {
    if (col < 0) throw OutOfBoundsException("Listbox.ColumnType");
    put<int>(columnType_, col, type, TypeDefault);
    bool was = syncing_;
    syncing_ = true;
    for (int r = 0; r < ListCount(); ++r) syncCell(r, col);
    syncing_ = was;
}

Tag Listbox::RowTag(int r) const {
    checkRow(r, "RowTag");
    return rows_[static_cast<std::size_t>(r)].tag;
}

void Listbox::RowTag(int r, const Tag& t) {
    checkRow(r, "RowTag");
    rows_[static_cast<std::size_t>(r)].tag = t;
}

// ---------------------------------------------------------------- sorting

int Listbox::ColumnSortDirection(int col) const { return at<int>(sortDir_, col, SortAscending); }

void Listbox::ColumnSortDirection(int col, int dir) {
    if (col < 0) throw OutOfBoundsException("Listbox.ColumnSortDirection");
    // The direction is normalized to its sign: negative is descending, positive ascending, 0 none;
    // a column never set sorts ascending.
    put<int>(sortDir_, col, dir < 0 ? SortDescending : dir > 0 ? SortAscending : SortNone, SortAscending);
}

void Listbox::Sort() {
    int col = sortedColumn_;
    // sortedColumn_ stays negative until a header is pressed, so Sort does nothing before then, or
    // with fewer than two rows.
    if (col < 0 || ListCount() < 2) return;
    int dir = ColumnSortDirection(col);
    if (dir == SortNone) return;
    std::vector<int> order(static_cast<std::size_t>(ListCount()));
    std::iota(order.begin(), order.end(), 0);
    std::vector<QString> keys;
    keys.reserve(order.size());
    // Keys are read once per row instead of at every comparison.
    for (int r = 0; r < ListCount(); ++r) keys.push_back(qs(Cell(r, col)));
    auto compare = [&](int a, int b) {
        int result = 0;
        // A CompareRows handler that returns true decides the order with its result; otherwise the
        // texts are compared ignoring case.
        if (!(CompareRows && CompareRows(a, b, col, result)))
            result = QString::compare(keys[static_cast<std::size_t>(a)], keys[static_cast<std::size_t>(b)], Qt::CaseInsensitive);
        // Ascending puts a before b when the result is negative: "A" and "b" compare negative, so
        // "A" comes first.
        return dir > 0 ? result < 0 : result > 0;
    };
    // A stable sort keeps rows with equal keys in their present order.
    std::stable_sort(order.begin(), order.end(), compare);
    std::vector<Row> sorted;
    sorted.reserve(rows_.size());
    int newIndex = -1, newLast = -1;
    for (std::size_t i = 0; i < order.size(); ++i) {
        sorted.push_back(std::move(rows_[static_cast<std::size_t>(order[i])]));
        if (order[i] == listIndex_) newIndex = static_cast<int>(i);
        if (order[i] == lastIndex_) newLast = static_cast<int>(i);
    }
    rows_ = std::move(sorted);
    // The selection stays with its row.
    listIndex_ = newIndex;
    lastIndex_ = newLast;
    rebuildView();
    // A column past the shown ones can be sorted on but gets no sort indicator.
    if (col < columnCount_) {
        view_->header()->setSortIndicatorShown(true);
        view_->header()->setSortIndicator(col, dir > 0 ? Qt::AscendingOrder : Qt::DescendingOrder);
    } else {
        view_->header()->setSortIndicatorShown(false);
    }
}

void Listbox::PressHeader(int col) {
    // A SortColumn or HeaderPressed handler that returns true replaces the built-in sort. A column
    // set to SortNone never sorts.
    if (SortColumn && SortColumn(col)) return;
    if (HeaderPressed && HeaderPressed(col)) return;
    if (ColumnSortDirection(col) == SortNone) return;
    // Pressing the sorted column again flips its direction (ascending 1 becomes -1, descending). A
    // newly pressed column keeps its own direction.
    if (col == sortedColumn_) ColumnSortDirection(col, -ColumnSortDirection(col));
    else sortedColumn_ = col;
    Sort();
}

// ---------------------------------------------------------------- scrolling

int Listbox::ScrollPosition() const { return view_->verticalScrollBar()->value(); }
// The vertical bar scrolls per item, so the value counts rows; a negative row becomes 0.
void Listbox::ScrollPosition(int row) { view_->verticalScrollBar()->setValue(std::max(0, row)); }

// ----------------------------------------------------------------- looks

void Listbox::GridLinesHorizontal(int s) {
    gridH_ = s;
    view_->viewport()->update();
}

void Listbox::GridLinesVertical(int s) {
    gridV_ = s;
    view_->viewport()->update();
}

void Listbox::ScrollBarHorizontal(bool s) {
    scrollH_ = s;
    applyScrollBars();
}

void Listbox::ScrollBarVertical(bool s) {
    scrollV_ = s;
    applyScrollBars();
}

void Listbox::ScrollBarsAlwaysShown(bool a) {
    scrollAlways_ = a;
    applyScrollBars();
}

void Listbox::applyScrollBars() {
    // Without ScrollBarsAlwaysShown, an enabled bar appears only when needed; a disabled bar never
    // shows. Widths are redone since the vertical bar changes the room left.
    const Qt::ScrollBarPolicy on = scrollAlways_ ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAsNeeded;
    view_->setHorizontalScrollBarPolicy(scrollH_ ? on : Qt::ScrollBarAlwaysOff);
    view_->setVerticalScrollBarPolicy(scrollV_ ? on : Qt::ScrollBarAlwaysOff);
    applyWidths();
}

void Listbox::DefaultRowHeight(int h) {
    rowHeight_ = h;
    // A fixed height lets the view assume uniform rows. The rebuild makes the delegate's new size
    // hint take effect for every row.
    view_->setUniformRowHeights(h > 0);
    rebuildView();
}

// The row's rectangle cut to the column's horizontal span; the very tall band leaves the height
// alone. A missing row gives an empty rectangle.
QRect Listbox::cellRect(int r, int col) const {
    QTreeWidgetItem* item = view_->topLevelItem(r);
    if (!item) return {};
    return view_->visualItemRect(item).intersected(QRect(view_->header()->sectionViewportPosition(col), 0,
                                                         view_->header()->sectionSize(col), 1 << 20));
}

void Listbox::applyFont() {
    Control::applyFont();
    // syncCell copies the view's font into every cell, so the rows are rebuilt to pick up the new
    // one.
    rebuildView();
}

// ------------------------------------------------------- the user's actions

void Listbox::userClicked(int r, int col, int x, int y, bool& swallow) {
    // The press is kept from the tree only when a CellClick handler exists and returns true.
    swallow = CellClick && RunHandlerBool(HandlerName(this, "CellClick"), [&] { return CellClick(r, col, x, y); });
}

void Listbox::userSelected(int r) {
    // When a selection is required, a try to clear it is undone by showing the current row again.
    if (r < 0 && requiresSelection_ && listIndex_ >= 0) {
        applySelection();
        return;
    }
    // Reselecting the same row raises no Change.
    if (r == listIndex_) return;
    listIndex_ = r;
    applySelection();
    RunHandler(HandlerName(this, "Change"), [this] { raiseChange(); });
}

void Listbox::userChecked(int r, int col, bool checked) {
    // The new state is stored before CellAction runs, so the handler reads it with CellCheck.
    cell(r, col, true)->checked = checked;
    if (CellAction) RunHandler(HandlerName(this, "CellAction"), [&] { CellAction(r, col); });
}

void Listbox::userDoubleClicked() { RunHandler(HandlerName(this, "DoubleClick"), DoubleClick); }

bool Listbox::userKey(const std::string& key) {
    return KeyDown && RunHandlerBool(HandlerName(this, "KeyDown"), [&] { return KeyDown(key); });
}

} // namespace rb
