// The list box: its own rows are the truth, the Qt view follows them.
#include "rbframework/controls.h"
#include "tests/support/harness.h"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTreeWidget>

#include <cctype>
#include <string>
#include <vector>

namespace {

class ListWin : public rb::Window {
public:
    rb::Listbox list{this};
    ListWin() {
        Width(400);
        Height(300);
        list.SetBounds(10, 10, 300, 200);
    }
};

// Sends a left press and release straight to the widget with sendEvent, so the handlers have run
// before click returns. With dbl it then adds a double-click event and a second release, the order
// a real double click reaches a widget. The global point is mapped from the same local point, so
// handlers that read either one agree.
void click(QWidget* w, QPoint p, bool dbl = false) {
    QMouseEvent press(QEvent::MouseButtonPress, p, w->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, p, w->mapToGlobal(p), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(w, &press);
    QApplication::sendEvent(w, &release);
    if (dbl) {
        QMouseEvent d(QEvent::MouseButtonDblClick, p, w->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(w, &d);
        QApplication::sendEvent(w, &release);
    }
}

// A click in the middle of a cell, as the user does it.
void clickCell(rb::Listbox& l, int row, int col, bool dbl = false) {
    // The point is in the viewport's coordinates, because the tree view takes its mouse events on
    // its viewport. The center of the cell rectangle keeps the click clear of the cell's edges.
    click(l.view()->viewport(), l.cellRect(row, col).center(), dbl);
}

void clickHeading(rb::Listbox& l, int col) {
    QHeaderView* h = l.view()->header();
    // sectionViewportPosition gives the left edge of the section in the header's viewport, and
    // half its size is added to reach its middle. For example, a section at 100 that is 100 wide
    // is clicked at x 150, half way down the header.
    click(h->viewport(), QPoint(h->sectionViewportPosition(col) + h->sectionSize(col) / 2, h->height() / 2));
}

// Reads a column through the list box's own Cell accessor, so it shows the stored rows. shown
// below reads the Qt items instead, and tests compare the two to check that the view follows the
// rows.
std::vector<std::string> column(const rb::Listbox& l, int col) {
    std::vector<std::string> v;
    for (int r = 0; r < l.ListCount(); ++r) v.push_back(l.Cell(r, col));
    return v;
}

// What the Qt view shows in a column.
std::vector<std::string> shown(const rb::Listbox& l, int col) {
    std::vector<std::string> v;
    // One entry per top-level item, in the order the view holds them.
    for (int r = 0; r < l.view()->topLevelItemCount(); ++r) v.push_back(l.view()->topLevelItem(r)->text(col).toStdString());
    return v;
}

// Each test gets a new window, built with Construct and then shown, so the view has real geometry
// for the width and click checks.
class ListboxTest : public rbtest::AppTest {
protected:
    void SetUp() override {
        rbtest::AppTest::SetUp();
        w = new ListWin();
        w->Construct();
        w->Show();
    }
    ListWin* w = nullptr;
    rb::Listbox& l() { return w->list; }
};

// Only three columns are shown, but a row keeps every cell it was given. The heading keeps all
// four texts, and later widening reveals what was kept.
TEST_F(ListboxTest, CellsBeyondTheColumnsAreKeptAndHidden) {
    l().ColumnCount(3);
    l().HasHeading(true);
    l().Heading(-1, "No\tHost Name\tIP\tIP Value");
    l().AddRow({"1", "alpha", "10.0.0.2", "010000000002", "extra"});
    EXPECT_EQ(l().LastIndex(), 0);
    // A single string fills only column 0 of the new row. LastIndex follows the row just added.
    l().AddRow("2");
    EXPECT_EQ(l().LastIndex(), 1);
    // Writing column 4 of a row that holds one cell leaves columns 1 to 3 reading as empty, as
    // checked below for column 2.
    l().Cell(1, 4, "far");

    EXPECT_EQ(l().view()->columnCount(), 3);
    EXPECT_EQ(l().Cell(0, 3), "010000000002");
    EXPECT_EQ(l().Cell(0, 4), "extra");
    EXPECT_EQ(l().Cell(1, 4), "far");
    EXPECT_EQ(l().Cell(1, 2), "");
    // Column -1 joins every stored cell with tabs, the hidden fifth one included.
    EXPECT_EQ(l().Cell(0, -1), "1\talpha\t10.0.0.2\t010000000002\textra");
    EXPECT_EQ(l().Heading(3), "IP Value");
    EXPECT_EQ(l().Heading(-1), "No\tHost Name\tIP\tIP Value");
    EXPECT_EQ(l().view()->headerItem()->text(2).toStdString(), "IP");
    // Row 1 never had a cell 1 set, so its item shows an empty text.
    EXPECT_EQ(shown(l(), 1), (std::vector<std::string>{"alpha", ""}));

    // Widening the list shows the kept cells.
    l().ColumnCount(5);
    // The view's new columns 3 and 4 are filled from the cells kept earlier, for both rows.
    EXPECT_EQ(shown(l(), 4), (std::vector<std::string>{"extra", "far"}));
    EXPECT_EQ(l().view()->headerItem()->text(3).toStdString(), "IP Value");

    // With two rows, row 2 is out of range. Column -1 is the only negative column accepted, so -2
    // throws.
    EXPECT_THROW(l().Cell(2, 0), rb::OutOfBoundsException);
    EXPECT_THROW(l().Cell(0, -2), rb::OutOfBoundsException);
}

TEST_F(ListboxTest, InitialValueGivesHeadingsThenRows) {
    l().ColumnCount(2);
    // The text before \r is the headings, split at tabs. The rest is rows split at \n, with their
    // cells split at tabs: "a\t1" and "b\t2" give column 1 the values "1" and "2".
    l().InitialValue("Name\tValue\ra\t1\nb\t2");
    EXPECT_EQ(l().Heading(0), "Name");
    EXPECT_EQ(l().Heading(1), "Value");
    EXPECT_EQ(column(l(), 1), (std::vector<std::string>{"1", "2"}));
}

TEST_F(ListboxTest, ColumnWidthsText) {
    // The viewport width the view would have with no scroll bars. Every percentage and share below
    // is taken from it.
    int avail = l().view()->maximumViewportSize().width();
    struct Case {
        int columns;
        std::string widths;
        std::vector<int> expect;
    } cases[] = {
        {5, "30, 50,0, 20 ,10", {30, 50, 0, 20, 10}},
        // Missing widths share what is left.
        {3, "40", {40, (avail - 40) / 2, (avail - 40) / 2}},
        {3, "50%,*,2*", {avail / 2, (avail - avail / 2) / 3, (avail - avail / 2) * 2 / 3}},
        {2, "", {avail / 2, avail / 2}},
        {2, "20%,80%", {avail / 5, avail * 4 / 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.widths);
        l().ColumnCount(c.columns);
        l().ColumnWidths(c.widths);
        // The text reads back exactly as it was set, spacing included.
        EXPECT_EQ(l().ColumnWidths(), c.widths);
        for (int i = 0; i < c.columns; ++i) {
            // A tolerance of 1 pixel allows for the rounding of integer division.
            EXPECT_NEAR(l().ColumnWidthActual(i), c.expect[static_cast<std::size_t>(i)], 1) << "column " << i;
            // Every column with width 0 is hidden in the view, and every other column is shown.
            EXPECT_EQ(l().view()->isColumnHidden(i), c.expect[static_cast<std::size_t>(i)] == 0);
        }
    }
    // Percentages follow the list's width.
    l().ColumnCount(2);
    l().ColumnWidths("50%,50%");
    // After the list is narrowed, the 50% is worked out again from the new viewport width, so
    // percentages are kept as percentages and not as the pixels they first gave.
    l().Width(200);
    int avail2 = l().view()->maximumViewportSize().width();
    EXPECT_NEAR(l().ColumnWidthActual(0), avail2 / 2, 1);
}

TEST_F(ListboxTest, PercentWidthsLeaveRoomForTheVerticalScrollBar) {
    // Rows that overflow call a vertical bar; columns sized over it would call
    // a horizontal bar as well, and the last row would stay hidden under it.
    l().ScrollBarVertical(true);
    l().ScrollBarHorizontal(true);
    l().ColumnCount(2);
    l().ColumnWidths("40%,60%");
    // Forty rows overflow a list 200 high, so the vertical bar appears.
    for (int i = 0; i < 40; ++i) l().AddRow({"row " + std::to_string(i), "value"});
    // Lets layout and scroll-bar visibility settle before geometry is read.
    QApplication::processEvents();
    auto* v = l().view();
    EXPECT_TRUE(v->verticalScrollBar()->isVisible());
    // The columns must fit the viewport as narrowed by the vertical bar, not maximumViewportSize.
    EXPECT_LE(l().ColumnWidthActual(0) + l().ColumnWidthActual(1), v->viewport()->width());
    EXPECT_FALSE(v->horizontalScrollBar()->isVisible());
    // With the rows gone the columns take the whole width again.
    l().DeleteAllRows();
    QApplication::processEvents();
    // With no rows the vertical bar goes away, and the two columns again sum to the full width,
    // within rounding.
    EXPECT_NEAR(l().ColumnWidthActual(0) + l().ColumnWidthActual(1), v->maximumViewportSize().width(), 1);
}

TEST_F(ListboxTest, SortMovesWholeRowsAndTheSelectionStaysWithItsRow) {
    int changes = 0;
    // Counts Change events, which are raised when the selected row changes.
    l().Change = [&] { ++changes; };
    l().ColumnCount(2);
    const char* names[] = {"beta", "Alpha", "gamma", "alpha"};
    for (int i = 0; i < 4; ++i) {
        l().AddRow({names[i], std::to_string(i)});
        // Tags of 0, 10, 20 and 30 mark where each row came from. "beta" has tag 0.
        l().RowTag(i, i * 10);
    }
    // A bold cell on "beta" that must travel with its row.
    l().CellBold(0, 1, true);
    l().ListIndex(0);  // "beta"
    EXPECT_EQ(changes, 1);

    // Sort uses the column set here. With no direction set, the order is ascending, as the result
    // below shows.
    l().SortedColumn(0);
    l().Sort();
    // Text without regard to case; equal texts keep their order.
    EXPECT_EQ(column(l(), 0), (std::vector<std::string>{"Alpha", "alpha", "beta", "gamma"}));
    EXPECT_EQ(shown(l(), 0), column(l(), 0));
    EXPECT_EQ(l().ListIndex(), 2);
    EXPECT_EQ(l().Cell(l().ListIndex(), 0), "beta");
    // Tag 0 was "beta"'s, so the tag moved with the row to index 2.
    EXPECT_EQ(l().RowTag(2).IntegerValue(), 0);
    EXPECT_TRUE(l().CellBold(2, 1));
    EXPECT_FALSE(l().CellBold(0, 1));
    // The view's current item follows the moved row as well.
    EXPECT_EQ(l().view()->currentItem(), l().view()->topLevelItem(2));
    EXPECT_EQ(changes, 1) << "the selected row did not change";

    l().ColumnSortDirection(0, rb::Listbox::SortDescending);
    l().Sort();
    // Descending order puts "gamma" first, but "Alpha" still comes before "alpha". Texts equal
    // without regard to case keep their earlier order instead of being reversed.
    EXPECT_EQ(column(l(), 0), (std::vector<std::string>{"gamma", "beta", "Alpha", "alpha"}));
    EXPECT_EQ(l().Cell(l().ListIndex(), 0), "beta");

    // Direction 0: no sorting.
    l().ColumnSortDirection(0, 0);
    l().SortedColumn(1);
    l().ColumnSortDirection(1, 0);
    l().Sort();
    // With direction 0 on the sorted column, Sort leaves the rows as they are.
    EXPECT_EQ(column(l(), 0), (std::vector<std::string>{"gamma", "beta", "Alpha", "alpha"}));
}

TEST_F(ListboxTest, CompareRowsDecidesWhereItAnswers) {
    l().ColumnCount(2);
    const char* values[] = {"10", "9", "100", "x", "y"};
    for (auto v : values) l().AddRow({"r", v});
    std::vector<std::pair<int, int>> asked;
    // The handler gives the order for pairs where both texts start with a digit, and returns false
    // for all others, so the list compares those itself.
    l().CompareRows = [&](int a, int b, int col, int& result) {
        EXPECT_EQ(col, 1);
        std::string x = l().Cell(a, 1), y = l().Cell(b, 1);
        if (!std::isdigit(static_cast<unsigned char>(x[0])) || !std::isdigit(static_cast<unsigned char>(y[0])))
            return false;  // the list's own text order
        // result is -1, 0 or 1 for less, equal or greater, so "9" against "10" gives -1.
        result = std::stoi(x) < std::stoi(y) ? -1 : std::stoi(x) > std::stoi(y) ? 1 : 0;
        return true;
    };
    l().SortedColumn(1);
    l().Sort();
    // The numbers are in numeric order, 9 before 10 before 100. The pairs the handler declined
    // fall back to text order, which puts the digit texts before "x" and "y".
    EXPECT_EQ(column(l(), 1), (std::vector<std::string>{"9", "10", "100", "x", "y"}));
    l().ColumnSortDirection(1, -1);
    l().Sort();
    // Direction -1 reverses the whole order, including the handler's answers. The handler always
    // answers in ascending order, and the list flips it.
    EXPECT_EQ(column(l(), 1), (std::vector<std::string>{"y", "x", "100", "10", "9"}));
}

TEST_F(ListboxTest, HeadingClickSortsTogglesAndCanBeRefused) {
    l().ColumnCount(2);
    l().HasHeading(true);
    l().Heading(-1, "Name\tValue");
    l().ColumnWidths("100,100");
    for (auto v : {"b", "c", "a"}) l().AddRow({v, v});
    // Lets the shown window lay out, so the header sections have their positions before they are
    // clicked.
    rbtest::pump(20);

    // The first click on a heading makes its column the sorted one, in ascending order.
    clickHeading(l(), 0);
    EXPECT_EQ(l().SortedColumn(), 0);
    EXPECT_EQ(column(l(), 0), (std::vector<std::string>{"a", "b", "c"}));
    // A second click on the same heading turns the direction to -1 and sorts again.
    clickHeading(l(), 0);
    EXPECT_EQ(l().ColumnSortDirection(0), -1);
    EXPECT_EQ(column(l(), 0), (std::vector<std::string>{"c", "b", "a"}));

    std::vector<int> pressed;
    // Returning true from HeaderPressed refuses the click, so the sorted column and the order stay
    // as they were.
    l().HeaderPressed = [&](int col) {
        pressed.push_back(col);
        return col == 1;  // refuse column 1
    };
    clickHeading(l(), 1);
    EXPECT_EQ(pressed, (std::vector<int>{1}));
    EXPECT_EQ(l().SortedColumn(), 0);
    EXPECT_EQ(column(l(), 0), (std::vector<std::string>{"c", "b", "a"}));
    // The handler is asked about column 0 as well and returns false, so this click goes ahead and
    // turns the direction back to ascending.
    clickHeading(l(), 0);
    EXPECT_EQ(column(l(), 0), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(ListboxTest, CellClickTrueKeepsTheSelection) {
    l().ColumnCount(2);
    l().ColumnWidths("100,100");
    for (int i = 0; i < 5; ++i) l().AddRow({"row" + std::to_string(i), "x"});
    int changes = 0, doubles = 0;
    l().Change = [&] { ++changes; };
    l().DoubleClick = [&] { ++doubles; };
    l().ListIndex(0);
    // Resets the counter after the setup selection, so only the clicks below are counted.
    changes = 0;
    rbtest::pump(20);

    std::vector<std::vector<int>> clicks;
    bool keep = true;
    // Gets the row and column of the cell, and x and y, which must not be negative. Returning true
    // keeps the click from changing the selection, so no Change is raised.
    l().CellClick = [&](int row, int col, int x, int y) {
        clicks.push_back({row, col});
        EXPECT_GE(x, 0);
        EXPECT_GE(y, 0);
        return keep;
    };
    clickCell(l(), 2, 1);
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_EQ(clicks[0], (std::vector<int>{2, 1}));
    EXPECT_EQ(l().ListIndex(), 0);
    EXPECT_EQ(changes, 0);

    keep = false;
    // With false returned, the click selects row 3 and raises Change once.
    clickCell(l(), 3, 0);
    EXPECT_EQ(l().ListIndex(), 3);
    EXPECT_TRUE(l().Selected(3));
    EXPECT_EQ(changes, 1);

    // The keyboard moves the selection, with Change.
    QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
    // The key goes to the view, and the selection moves from 3 to 4 with one more Change.
    QApplication::sendEvent(l().view(), &down);
    EXPECT_EQ(l().ListIndex(), 4);
    EXPECT_EQ(changes, 2);

    // KeyDown can swallow a key.
    l().KeyDown = [](const std::string& key) { return key == std::string(1, char(30)); };
    QKeyEvent up(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier);
    QApplication::sendEvent(l().view(), &up);
    EXPECT_EQ(l().ListIndex(), 4);

    // keep is still false, so the double click selects row 1 and raises DoubleClick once.
    clickCell(l(), 1, 0, true);
    EXPECT_EQ(l().ListIndex(), 1);
    EXPECT_EQ(doubles, 1);

    // A click below the rows clears the selection unless one is required.
    l().RequiresSelection(true);
    // Three pixels above the bottom of the viewport lies below the five rows, so this click hits
    // no row.
    click(l().view()->viewport(), QPoint(5, l().view()->viewport()->height() - 3));
    EXPECT_EQ(l().ListIndex(), 1);
    l().RequiresSelection(false);
    click(l().view()->viewport(), QPoint(5, l().view()->viewport()->height() - 3));
    EXPECT_EQ(l().ListIndex(), -1);
}

TEST_F(ListboxTest, CheckboxCellsFollowTheModelAndTheUser) {
    l().ColumnCount(2);
    l().AddRow({"a", "x"});
    l().AddRow({"b", "y"});
    std::vector<std::pair<int, int>> actions;
    l().CellAction = [&](int r, int c) { actions.push_back({r, c}); };
    // The cell type set here reads back as 2. Cells that were never set read 0.
    l().CellType(0, 1, rb::Listbox::TypeCheckbox);
    l().CellCheck(0, 1, true);
    EXPECT_EQ(l().CellType(0, 1), 2);
    EXPECT_EQ(l().CellType(1, 1), 0);
    auto* item = l().view()->topLevelItem(0);
    EXPECT_EQ(item->checkState(1), Qt::Checked);
    // A cell that is not a checkbox carries no check state, so the view draws no box for it.
    EXPECT_FALSE(l().view()->topLevelItem(1)->data(1, Qt::CheckStateRole).isValid());
    EXPECT_TRUE(actions.empty()) << "the program's own setting raises no CellAction";

    // The view unchecks it as a click on the box does.
    item->setCheckState(1, Qt::Unchecked);
    EXPECT_FALSE(l().CellCheck(0, 1));
    EXPECT_EQ(actions, (std::vector<std::pair<int, int>>{{0, 1}}));

    // A whole checkbox column.
    l().ColumnType(0, rb::Listbox::TypeCheckbox);
    EXPECT_EQ(l().CellType(1, 0), 2);
    EXPECT_EQ(l().view()->topLevelItem(1)->checkState(0), Qt::Unchecked);
}

TEST_F(ListboxTest, RemoveRowAdjustsListIndex) {
    for (int i = 0; i < 5; ++i) l().AddRow(std::to_string(i));
    int changes = 0;
    l().Change = [&] { ++changes; };
    l().ListIndex(3);
    changes = 0;

    l().RemoveRow(1);  // above the selection: it moves up with its row
    EXPECT_EQ(l().ListIndex(), 2);
    // The row holding "3" is now at index 2.
    EXPECT_EQ(l().List(2), "3");
    // The same row stays selected, so no Change is raised.
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(l().view()->currentItem(), l().view()->topLevelItem(2));

    l().RemoveRow(3);  // below it: nothing moves
    EXPECT_EQ(l().ListIndex(), 2);

    // Removing the selected row clears the selection to -1 and raises one Change.
    l().RemoveRow(2);  // the selected row itself
    EXPECT_EQ(l().ListIndex(), -1);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(shown(l(), 0), (std::vector<std::string>{"0", "2"}));

    // Inserting also sets LastIndex, here to 0, the row just inserted.
    l().InsertRow(0, "new");
    EXPECT_EQ(l().LastIndex(), 0);
    EXPECT_EQ(l().List(0), "new");
    EXPECT_EQ(shown(l(), 0), (std::vector<std::string>{"new", "0", "2"}));

    // With three rows, index 3 is out of range for both removing and selecting. Row 5 is out of
    // range for CellBold.
    EXPECT_THROW(l().RemoveRow(3), rb::OutOfBoundsException);
    EXPECT_THROW(l().ListIndex(3), rb::OutOfBoundsException);
    EXPECT_THROW(l().CellBold(5, 0, true), rb::OutOfBoundsException);

    l().ListIndex(1);
    changes = 0;
    // Clears the rows, the selection and LastIndex. Since row 1 was selected, one Change is
    // raised.
    l().DeleteAllRows();
    EXPECT_EQ(l().ListCount(), 0);
    EXPECT_EQ(l().ListIndex(), -1);
    EXPECT_EQ(l().LastIndex(), -1);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(l().view()->topLevelItemCount(), 0);
}

TEST_F(ListboxTest, BoldAndAlignmentReachTheView) {
    l().ColumnCount(2);
    l().AddRow({"a", "b"});
    l().CellBold(0, 1, true);
    // The column alignment reaches the column's cells, and the cell alignment reaches only cell
    // (0, 1).
    l().ColumnAlignment(0, rb::Listbox::AlignCenter);
    l().CellAlignment(0, 1, rb::Listbox::AlignRight);
    auto* item = l().view()->topLevelItem(0);
    EXPECT_TRUE(item->font(1).bold());
    EXPECT_FALSE(item->font(0).bold());
    EXPECT_TRUE(item->textAlignment(0) & Qt::AlignHCenter);
    EXPECT_TRUE(item->textAlignment(1) & Qt::AlignRight);
    l().CellBold(0, 1, false);
    EXPECT_FALSE(item->font(1).bold());
    // Bold, checkbox and hidden columns as the view draws them.
    l().ColumnCount(4);
    l().HasHeading(true);
    l().Heading(-1, "A\tB\tCheck\tHidden");
    // The fourth column has width 0, so it is hidden.
    l().ColumnWidths("60,60,60,0");
    l().CellBold(0, 0, true);
    l().AddRow({"plain", "row", "", "secret"});
    l().CellType(1, 2, rb::Listbox::TypeCheckbox);
    l().CellCheck(1, 2, true);
    l().ListIndex(1);
    // The window is grabbed once the bold cell, the checked box, the selection and the hidden
    // column are all in place.
    rbtest::grab(*w, "listbox-cells");
    EXPECT_TRUE(l().view()->isColumnHidden(3));
    // A cell tag can be set on column 7, well past the four columns, and it is kept. A tag that
    // was never set reads as null.
    l().CellTag(0, 7, "hidden tag");
    EXPECT_EQ(l().CellTag(0, 7).StringValue(), "hidden tag");
    EXPECT_TRUE(l().CellTag(0, 0).IsNull());
}

} // namespace
