#pragma once
// A list box of one-line texts kept compactly: the texts live end to end in
// a store of the list's own (a few bytes per line beside the text itself)
// and a Qt item view draws only the rows it shows, through a model over that
// store. It looks and answers like a one-column Listbox without per-cell
// settings, for lists that only grow, such as a run log. MaxRows bounds it:
// when it is full, its oldest lines make room for new ones. A list can also
// show the rows of a RowSource, which it reads as they are shown or asked
// for, a window at a time, instead of holding them.
#include "rbframework/window.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class QTableView;

namespace rb {

// The store: texts end to end in chunks of about 64 KiB, each chunk with the
// end offsets of its texts. Dropping the oldest texts frees whole chunks.
class TextRows {
public:
    void push(std::string_view text);
    // Replaces the newest text.
    void replaceLast(std::string_view text);
    // Drops the n oldest texts (all when n is larger than the count).
    void dropFront(std::size_t n);
    void clear();
    std::size_t size() const { return end_ - first_; }
    // Absolute numbers: of the oldest text kept and one past the newest.
    std::size_t firstNumber() const { return first_; }
    std::size_t endNumber() const { return end_; }
    std::string_view at(std::size_t i) const;
    // Bytes held (texts, offsets and chunk headers), for tests and benchmarks.
    std::size_t bytesHeld() const;

private:
    struct Chunk {
        std::size_t firstRow = 0;  // absolute number of its first text
        std::string bytes;
        std::vector<uint32_t> ends;
    };
    std::deque<Chunk> chunks_;
    std::size_t first_ = 0, end_ = 0;  // absolute numbers of the live texts
};

// Rows kept elsewhere (a database, say) that a TextListbox reads as it
// shows them. The number of rows is fixed for the source's life.
class RowSource {
public:
    using RowSink = std::function<void(const std::vector<std::string_view>& cells)>;
    virtual ~RowSource() = default;
    virtual std::size_t Count() const = 0;
    // Asked for only when the rows' number is needed: when the program asks
    // a list that shows the source about its rows, or when the list is drawn
    // and the source is Counted().
    //
    // A source may count its rows away from the event loop instead. Until it
    // is Counted(), a list that is drawn shows the rows of the source's first
    // window only, and asks it once to CountLater; the source runs `done` on
    // the event loop when it has counted (or could not: the list then asks
    // Count(), which always answers, counting there and then if it must).
    // `done` never runs after the source is gone.
    virtual bool Counted() const { return true; }
    virtual void CountLater(std::function<void()> done) { (void)done; }
    //
    // Hands rows [first, first + n) to `row`, in order, each as its cells
    // (first + n is at most Count(); before the source is Counted(), the
    // first window may be asked for with more rows than there are, and fewer
    // handed over mean that the rows end there). False when they cannot be
    // read now: the list then shows them empty and asks again when it next
    // needs them. A row that is no longer there (fewer rows handed over)
    // reads as empty.
    virtual bool Fetch(std::size_t first, std::size_t n, const RowSink& row) = 0;
};

class TextListbox : public Control {
public:
    explicit TextListbox(Window* owner);
    ~TextListbox() override;

    // Look settings, as Listbox's. ColumnCount columns are shown.
    int ColumnCount() const { return columnCount_; }
    void ColumnCount(int n);
    // The columns' widths, separated by commas: pixels, "n%" of the list's
    // width, "*" or nothing (a share of the rest).
    std::string ColumnWidths() const { return columnWidths_; }
    void ColumnWidths(const std::string& w);
    bool HasHeading() const { return hasHeading_; }
    void HasHeading(bool h);
    std::string Heading(int col) const;
    void Heading(int col, const std::string& text);
    bool ScrollBarHorizontal() const { return scrollH_; }
    void ScrollBarHorizontal(bool s);
    bool ScrollBarVertical() const { return scrollV_; }
    void ScrollBarVertical(bool s);
    // Row height in pixels, -1 automatic.
    int DefaultRowHeight() const { return rowHeight_; }
    void DefaultRowHeight(int h);
    int RowHeight() const { return rowHeight_; }
    void RowHeight(int h) { DefaultRowHeight(h); }
    // Kept without effect, as in Listbox.
    bool UseFocusRing() const { return focusRing_; }
    void UseFocusRing(bool f) { focusRing_ = f; }
    int SelectionType() const { return selectionType_; }
    void SelectionType(int t) { selectionType_ = t; }
    bool RequiresSelection() const { return requiresSelection_; }
    void RequiresSelection(bool r) { requiresSelection_ = r; }
    int GridLinesHorizontal() const { return gridH_; }
    void GridLinesHorizontal(int s) { gridH_ = s; }
    int GridLinesVertical() const { return gridV_; }
    void GridLinesVertical(int s) { gridV_ = s; }
    bool ColumnsResizable() const { return columnsResizable_; }
    void ColumnsResizable(bool r) { columnsResizable_ = r; }
    int HeadingIndex() const { return headingIndex_; }
    void HeadingIndex(int i) { headingIndex_ = i; }

    // The most lines kept; 0 (the default) for no bound. When a line is
    // added to a full list, its oldest hundredth (at least one line) goes.
    int MaxRows() const { return maxRows_; }
    void MaxRows(int n);

    // Rows. A row is added with its first cell, or with all its cells.
    void AddRow(const std::string& text);
    void AddRow(const std::vector<std::string_view>& cells);
    void DeleteAllRows();
    int ListCount() const { return source_ ? static_cast<int>(sourceCount()) : static_cast<int>(rows_.size()); }

    // Shows the rows of `source` in place of the list's own (which go, with
    // the selection). The source is counted when the list is drawn or
    // asked about its rows, so a hidden list costs nothing; a source that
    // counts away from the event loop is drawn at once with its first
    // window, and the view takes the rest when they are counted. The list
    // keeps only a few windows of kPageRows rows around those it shows or is
    // asked for. AddRow and the setting of a cell are for lists without a
    // source; DeleteAllRows drops the source.
    static constexpr std::size_t kPageRows = 256;
    static constexpr std::size_t kPagesKept = 8;
    void SetSource(std::unique_ptr<RowSource> source);
    // The row last added, -1 when none (or when it was dropped).
    int LastIndex() const { return source_ ? ListCount() - 1 : lastIndex_; }
    // The text of a cell; column -1 is the whole row, its cells separated
    // by tabs. A column the row does not have is empty.
    std::string Cell(int row, int col) const;
    // Sets a cell of the row last added (the rows lie end to end: earlier
    // rows are kept as they are).
    void Cell(int row, int col, const std::string& text);
    std::string List(int row) const { return Cell(row, 0); }

    // Selection. ListIndex -1 = none; setting it raises Change when it differs.
    int ListIndex() const { return listIndex_; }
    void ListIndex(int row);
    bool Selected(int row) const { return row >= 0 && row == listIndex_; }

    // The first visible row.
    int ScrollPosition() const;
    void ScrollPosition(int row);

    std::function<void()> Change;
    std::function<void()> DoubleClick;

    // The view follows the rows in batches (a view lays a long list out anew
    // for each change it is told of): about 30 times a second, a few times a
    // second once the list is long, and before it is drawn, so a hidden
    // view costs nothing; SyncView brings it up to date at once.
    void SyncView();
    // Before the view is drawn: SyncView, except that a source still being
    // counted away from the event loop is shown with its first window.
    void SyncViewToDraw();

    QTableView* view() const { return view_; }
    const TextRows& rows() const { return rows_; }

    // Used by the view (a row of the view, which may lag behind the rows).
    void userSelected(int viewRow);
    void userDoubleClicked();
    void applyWidths();

private:
    class Model;
    void applySelection();
    void scheduleSync();
    // The rows the view has been told of, by absolute number.
    std::size_t shownFirst_ = 0, shownEnd_ = 0;
    bool syncPending_ = false;
    QObject* syncTimer_ = nullptr;
    QObject* syncFilter_ = nullptr;
    void checkRow(int row, const char* what) const;
    void addRaw(std::string_view row);
    // The text of row i (its cells end to end), from the store or the source.
    std::string_view rowText(std::size_t i) const;
    // Windows of a source's rows, the least recently used dropped first.
    struct Page {
        std::size_t first = 0;
        TextRows rows;
        uint64_t used = 0;
    };
    std::unique_ptr<RowSource> source_;
    std::size_t sourceCount() const;
    mutable std::size_t sourceCount_ = 0;
    mutable bool sourceCounted_ = false;
    // The source's first window is shown while it counts away from the
    // event loop (asked once per source).
    bool countAsked_ = false;
    uint64_t sourceNumber_ = 0;  // moves on with each source (and its end)
    void sourceCountedLater();
    // Tells the view that the source has n rows (it may show the first ones).
    void showSourceRows(std::size_t n);
    // The window of a source's rows that starts at `first` (read when it is
    // not kept); nullptr when it cannot be read. n: the rows asked for.
    const Page* sourcePage(std::size_t first, std::size_t n) const;
    mutable std::vector<Page> pages_;
    mutable uint64_t pageClock_ = 0;
    std::string rowBuffer_;

    QTableView* view_;
    Model* model_;
    TextRows rows_;
    std::vector<std::string> headings_;
    std::string columnWidths_;
    int columnCount_ = 1, maxRows_ = 0;
    int listIndex_ = -1, lastIndex_ = -1;
    int selectionType_ = 0, gridH_ = 0, gridV_ = 0, rowHeight_ = -1, headingIndex_ = -1;
    bool hasHeading_ = false, scrollH_ = false, scrollV_ = true, focusRing_ = true;
    bool requiresSelection_ = false, columnsResizable_ = false;
    bool syncing_ = false;
};

} // namespace rb
