// The compact text list: its store, its bound and what the view shows.
#include "rbframework/controls.h"
#include "rbframework/textlistbox.h"
#include "rbframework/plaintext.h"
#include "tests/support/harness.h"
#include "tests/support/textfit.h"

#include <QTableView>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTreeView>
#include <QTreeWidget>

#include <string>
#include <vector>

namespace {

class TextListWin : public rb::Window {
public:
    rb::TextListbox list{this};
    rb::Listbox reference{this};
    TextListWin() {
        Width(700);
        Height(300);
        list.SetBounds(10, 10, 320, 200);
        reference.SetBounds(360, 10, 320, 200);
        for (auto* l : {&list}) {
            l->ColumnWidths("1200");
            l->ScrollBarHorizontal(true);
        }
        reference.ColumnWidths("1200");
        reference.ScrollBarHorizontal(true);
    }
};

std::string line(int i) { return "2024-06-05 10:00:00[7] Source file[/data/f" + std::to_string(i) + ".dat] no change, skipped"; }

// What the view shows in a row.
std::string shown(rb::TextListbox& l, int row) {
    return l.view()->model()->index(row, 0).data().toString().toStdString();
}

TEST(TextRowsTest, TextsAcrossChunksAndDroppedFronts) {
    rb::TextRows rows;
    std::vector<std::string> all;
    for (int i = 0; i < 5000; ++i) {
        // Lengths vary, one text larger than a chunk.
        std::string t = i == 1234 ? std::string(70000, 'L') : line(i) + std::string(static_cast<std::size_t>(i % 37), '.');
        rows.push(t);
        all.push_back(t);
    }
    rows.push("");
    all.push_back("");
    ASSERT_EQ(rows.size(), all.size());
    for (std::size_t i = 0; i < all.size(); i += 7) ASSERT_EQ(rows.at(i), all[i]) << i;
    EXPECT_EQ(rows.at(all.size() - 1), "");
    const std::size_t before = rows.bytesHeld();
    rows.dropFront(3000);
    ASSERT_EQ(rows.size(), all.size() - 3000);
    for (std::size_t i = 0; i < rows.size(); i += 5) ASSERT_EQ(rows.at(i), all[i + 3000]) << i;
    EXPECT_LT(rows.bytesHeld(), before);  // whole chunks went
    EXPECT_EQ(rows.at(rows.size()), "");  // past the end: nothing
    rows.dropFront(1u << 30);
    EXPECT_EQ(rows.size(), 0u);
    rows.push("again");
    EXPECT_EQ(rows.at(0), "again");
}

class TextListboxTest : public rbtest::AppTest {};

TEST_F(TextListboxTest, AtItsBoundTheNewestLinesStay) {
    TextListWin w;
    w.Show();
    auto& l = w.list;
    l.MaxRows(1000);
    int changes = 0;
    l.Change = [&] { ++changes; };
    for (int i = 0; i < 1000; ++i) l.AddRow(line(i));
    l.ListIndex(995);
    changes = 0;
    EXPECT_EQ(l.ListCount(), 1000);
    for (int i = 1000; i < 2500; ++i) {
        l.AddRow(line(i));
        ASSERT_LE(l.ListCount(), 1000);
    }
    // The newest line is last, and what is kept is the newest run of lines.
    const int n = l.ListCount();
    EXPECT_GE(n, 990);
    EXPECT_EQ(l.Cell(n - 1, 0), line(2499));
    EXPECT_EQ(l.LastIndex(), n - 1);
    for (int r = 0; r < n; r += 97) EXPECT_EQ(l.Cell(r, 0), line(2500 - n + r));
    // The view follows in batches; once synchronised it shows the same.
    l.SyncView();
    EXPECT_EQ(l.view()->model()->rowCount(), n);
    EXPECT_EQ(shown(l, n - 1), line(2499));
    EXPECT_EQ(shown(l, 0), l.Cell(0, 0));
    // The selected line went with the oldest ones: no selection, one Change.
    EXPECT_EQ(l.ListIndex(), -1);
    EXPECT_EQ(changes, 1);

    // A selection that stays moves with its line.
    l.ListIndex(n - 1);
    l.AddRow(line(2500));
    EXPECT_EQ(l.Cell(l.ListIndex(), 0), line(2499));
    EXPECT_THROW(l.Cell(l.ListCount(), 0), rb::OutOfBoundsException);

    // A smaller bound cuts at once.
    l.MaxRows(10);
    EXPECT_EQ(l.ListCount(), 10);
    EXPECT_EQ(l.Cell(9, 0), line(2500));
}

TEST_F(TextListboxTest, LooksAndAnswersLikeAOneColumnListbox) {
    TextListWin w;
    w.Show();
    for (const std::string& t : {std::string("first line"), std::string("Bob's <b>second</b> line"), line(3) + line(4)}) {
        w.list.AddRow(t);
        w.reference.AddRow(t);
    }
    EXPECT_EQ(w.list.Cell(1, 0), "Bob's <b>second</b> line");  // plain text, kept as given
    EXPECT_EQ(w.list.Cell(1, -1), w.list.Cell(1, 0));
    EXPECT_EQ(w.list.Cell(1, 3), "");
    // A picture taken at once shows every line: the view catches up before
    // it draws.
    QImage first = rbtest::grab(w);
    ASSERT_EQ(w.list.view()->model()->rowCount(), 3);
    rbtest::pump(100);
    // Same rows, same heights, same column width, same horizontal scroll.
    auto* v = w.list.view();
    auto* r = w.reference.view();
    EXPECT_EQ(v->visualRect(v->model()->index(1, 0)).height(), r->visualItemRect(r->topLevelItem(1)).height());
    EXPECT_EQ(v->columnWidth(0), 1200);
    EXPECT_EQ(v->horizontalScrollBar()->isVisible(), r->horizontalScrollBar()->isVisible());
    QImage pic = rbtest::grab(w, "textlistbox");
    ASSERT_FALSE(pic.isNull());

    // A click on a row selects it, a click below the rows clears it.
    int changes = 0;
    w.list.Change = [&] { ++changes; };
    QPoint p = v->visualRect(v->model()->index(2, 0)).center();
    p.setX(20);
    QMouseEvent press(QEvent::MouseButtonPress, p, v->viewport()->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(v->viewport(), &press);
    EXPECT_EQ(w.list.ListIndex(), 2);
    QPoint below(20, v->viewport()->height() - 3);
    QMouseEvent press2(QEvent::MouseButtonPress, below, v->viewport()->mapToGlobal(below), Qt::LeftButton,
                       Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(v->viewport(), &press2);
    EXPECT_EQ(w.list.ListIndex(), -1);
    EXPECT_EQ(changes, 2);
    w.list.DeleteAllRows();
    EXPECT_EQ(w.list.ListCount(), 0);
    EXPECT_EQ(w.list.LastIndex(), -1);
}

// Keys that move to a row the list already shows as chosen (Ctrl+End a
// second time, Home on the first row) leave it chosen and highlighted.
TEST_F(TextListboxTest, AKeyThatStaysOnTheChosenRowKeepsItChosen) {
    TextListWin w;
    w.Show();
    auto& l = w.list;
    // Two columns: a key such as Ctrl+End lands on the last cell of a row,
    // which the list chooses by its first.
    l.ColumnCount(2);
    l.ColumnWidths("100,1100");
    for (int i = 0; i < 50; ++i) {
        l.AddRow("t" + std::to_string(i));
        l.Cell(i, 1, line(i));
    }
    rbtest::grab(w);
    int changes = 0;
    l.Change = [&] { ++changes; };
    auto* v = l.view();
    v->setFocus();
    auto press = [&](Qt::Key key, Qt::KeyboardModifiers mods) {
        QKeyEvent down(QEvent::KeyPress, key, mods);
        QKeyEvent up(QEvent::KeyRelease, key, mods);
        QApplication::sendEvent(v, &down);
        QApplication::sendEvent(v, &up);
        rbtest::grab(w);
    };
    auto highlighted = [&] {
        std::vector<int> rows;
        for (const QModelIndex& i : v->selectionModel()->selectedRows()) rows.push_back(i.row());
        return rows;
    };
    struct Case {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers mods;
        int row;
    } cases[] = {
        {"Ctrl+End", Qt::Key_End, Qt::ControlModifier, 49},
        {"Ctrl+Home", Qt::Key_Home, Qt::ControlModifier, 0},
        {"Down on the last row", Qt::Key_Down, Qt::NoModifier, 49},
        {"Up on the first row", Qt::Key_Up, Qt::NoModifier, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        l.ListIndex(c.row == 0 ? 10 : 40);
        changes = 0;
        if (c.key == Qt::Key_Down) press(Qt::Key_End, Qt::ControlModifier);
        if (c.key == Qt::Key_Up) press(Qt::Key_Home, Qt::ControlModifier);
        for (int i = 0; i < 2; ++i) {
            press(c.key, c.mods);
            EXPECT_EQ(l.ListIndex(), c.row) << i;
            EXPECT_EQ(highlighted(), std::vector<int>{c.row}) << i;
        }
        EXPECT_EQ(changes, 1);
    }
}

// A row wider than its column is cut where the column ends; resting the
// mouse on it shows the whole row, as plain text (markup and blanks as they
// stand), wrapped inside a tooltip that fits the screen: a long path breaks
// after its slashes, a name without any break where it reaches the edge.
TEST_F(TextListboxTest, ATooltipShowsTheWholeRowThatTheColumnCuts) {
    TextListWin w;
    w.Show();
    std::string path = "/Volumes/NAS";
    for (int i = 0; i < 12; ++i) path += "/folder number " + std::to_string(i) + " of a deep tree";
    const std::vector<std::string> rows = {
        "2024-06-05 10:00:00 [7] Output file[" + path + "/" + std::string(250, 'n') +
            "] write error, error code=36, the name or the path is too long for the destination",
        "Bob's <b>bold</b> &amp; a row   with   blanks",
    };
    for (const auto& r : rows) w.list.AddRow(r);
    w.list.SyncView();
    auto* v = w.list.view();
    EXPECT_GT(v->fontMetrics().horizontalAdvance(QString::fromStdString(rows[0])), v->columnWidth(0));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        QLabel* tip = rbtest::showToolTip(v, v->model()->index(i, 0));
        ASSERT_NE(tip, nullptr);
        EXPECT_EQ(rb::ToolTipPlainText(tip->text()).toStdString(), rows[static_cast<std::size_t>(i)]);
        EXPECT_TRUE(rbtest::toolTipInside(tip));
        if (i == 0) {
            EXPECT_GT(tip->height(), 3 * tip->fontMetrics().height()) << "the row is wrapped, not cut";
            tip->grab().save(QString::fromStdString((rbtest::binaryDir() / "test-pictures" / "textlistbox_tooltip.png").string()));
        }
    }
    EXPECT_TRUE(rbtest::captionsInside(w, rbtest::grab(w)));
}

} // namespace

namespace {

// Rows made from their number, as many as asked, counting what is read.
class CountingSource : public rb::RowSource {
public:
    explicit CountingSource(std::size_t n) : n_(n) {}
    std::size_t Count() const override {
        ++counts;
        return n_;
    }
    mutable int counts = 0;
    bool Fetch(std::size_t first, std::size_t n, const RowSink& row) override {
        ++fetches;
        if (failing) return false;
        for (std::size_t i = first; i < std::min(first + n, n_); ++i) {
            const std::string time = "t" + std::to_string(i), text = line(static_cast<int>(i));
            row({time, text});
            ++fetched;
        }
        return true;
    }
    std::size_t fetched = 0, fetches = 0;
    bool failing = false;

private:
    std::size_t n_;
};

// The text the view draws at the top of its viewport.
std::string topShown(rb::TextListbox& l, int col) {
    auto* v = l.view();
    return v->indexAt(QPoint(5, 2)).siblingAtColumn(col).data().toString().toStdString();
}

// Counts away from the event loop: the test says when it has counted.
class LaterSource : public CountingSource {
public:
    using CountingSource::CountingSource;
    bool Counted() const override { return counted; }
    void CountLater(std::function<void()> d) override {
        ++asked;
        done = std::move(d);
    }
    bool counted = false;
    int asked = 0;
    std::function<void()> done;
};

class SourceListTest : public rbtest::AppTest {};

TEST_F(SourceListTest, AMillionRowsAreShownAndAnsweredFromAFewWindows) {
    TextListWin w;
    w.list.ColumnCount(2);
    w.list.ColumnWidths("20%,80%");
    w.list.HasHeading(true);
    w.list.Heading(-1, "Time\tMessage");
    auto owned = std::make_unique<CountingSource>(1000000);
    CountingSource& src = *owned;
    w.list.SetSource(std::move(owned));
    // Hidden, the list neither counts nor reads the source until asked.
    EXPECT_EQ(src.counts, 0);
    EXPECT_EQ(w.list.view()->model()->rowCount(), 0);
    EXPECT_EQ(w.list.ListCount(), 1000000);
    EXPECT_EQ(w.list.LastIndex(), 999999);
    EXPECT_EQ(src.counts, 1);
    EXPECT_EQ(src.fetched, 0u);
    // Shown, the view is told of every row at once.
    w.Show();
    rbtest::grab(w);
    EXPECT_EQ(w.list.view()->model()->rowCount(), 1000000);
    EXPECT_EQ(src.counts, 1);

    // Top, middle and end, as the view draws them and as Cell answers.
    for (int asked : {0, 500123, 999999}) {
        w.list.ScrollPosition(asked);
        QImage pic = rbtest::grab(w, asked == 0 ? "textlistbox_source" : "");
        ASSERT_FALSE(pic.isNull());
        // At the end the last row stands at the foot of the list.
        const int row = w.list.view()->indexAt(QPoint(5, 2)).row();
        if (asked < 999999) {
            EXPECT_EQ(row, asked);
        } else {
            auto* v = w.list.view();
            EXPECT_EQ(v->indexAt(QPoint(5, v->viewport()->height() - 2)).row(), 999999);
        }
        EXPECT_EQ(topShown(w.list, 0), "t" + std::to_string(row));
        EXPECT_EQ(topShown(w.list, 1), line(row));
        EXPECT_EQ(w.list.Cell(row + 1, 1), line(row + 1));
        EXPECT_EQ(w.list.Cell(row + 1, -1), "t" + std::to_string(row + 1) + "\t" + line(row + 1));
    }
    EXPECT_EQ(w.list.Cell(999999, 0), "t999999");
    EXPECT_THROW(w.list.Cell(1000000, 0), rb::OutOfBoundsException);
    // Three places read a few windows, never the whole list.
    EXPECT_LE(src.fetched, 12 * rb::TextListbox::kPageRows);

    // A window still kept is not read again; one dropped for newer ones is.
    const std::size_t before = src.fetches;
    EXPECT_EQ(w.list.Cell(999999, 1), line(999999));
    EXPECT_EQ(src.fetches, before);
    for (std::size_t p = 0; p <= rb::TextListbox::kPagesKept; ++p)
        (void)w.list.Cell(static_cast<int>((100 + p) * rb::TextListbox::kPageRows), 0);
    const std::size_t afterSweep = src.fetches;
    EXPECT_EQ(w.list.Cell(999999, 1), line(999999));
    EXPECT_EQ(src.fetches, afterSweep + 1);

    // A click selects a row of the source.
    int changes = 0;
    w.list.Change = [&] { ++changes; };
    w.list.ScrollPosition(500000);
    rbtest::grab(w);
    auto* v = w.list.view();
    QPoint p = v->visualRect(v->model()->index(500002, 0)).center();
    QMouseEvent press(QEvent::MouseButtonPress, p, v->viewport()->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(v->viewport(), &press);
    EXPECT_EQ(w.list.ListIndex(), 500002);
    EXPECT_EQ(changes, 1);

    // The source's rows are not added to; DeleteAllRows lets it go.
    EXPECT_THROW(w.list.AddRow("more"), std::logic_error);
    w.list.DeleteAllRows();
    EXPECT_EQ(w.list.ListCount(), 0);
    EXPECT_EQ(w.list.ListIndex(), -1);
    EXPECT_EQ(changes, 2);
    w.list.AddRow("own row");
    EXPECT_EQ(w.list.Cell(0, 0), "own row");
}

// A source that counts away from the event loop is drawn at once with its
// first window, without being counted there; the other rows follow when it
// has counted, below the rows shown, the scroll position and the selection.
TEST_F(SourceListTest, ASourceCountedLaterIsDrawnAtOnceWithItsFirstWindow) {
    TextListWin w;
    w.list.ColumnCount(2);
    w.list.ColumnWidths("20%,80%");
    auto owned = std::make_unique<LaterSource>(1000000);
    LaterSource& src = *owned;
    w.list.SetSource(std::move(owned));
    w.Show();
    rbtest::grab(w);
    auto* v = w.list.view();
    // Asked to count once the view is drawn.
    ASSERT_TRUE(rbtest::waitFor([&] { return src.asked == 1; }));
    EXPECT_EQ(src.counts, 0);
    EXPECT_EQ(v->model()->rowCount(), static_cast<int>(rb::TextListbox::kPageRows));
    EXPECT_EQ(src.fetched, rb::TextListbox::kPageRows);
    EXPECT_EQ(topShown(w.list, 1), line(0));

    // The user scrolls within those rows and chooses one; drawn again, the
    // list asks nothing more.
    w.list.view()->verticalScrollBar()->setValue(100);
    rbtest::grab(w);
    QPoint p = v->visualRect(v->model()->index(103, 0)).center();
    QMouseEvent press(QEvent::MouseButtonPress, p, v->viewport()->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(v->viewport(), &press);
    EXPECT_EQ(w.list.ListIndex(), 103);
    rbtest::grab(w);
    EXPECT_EQ(src.counts, 0);
    EXPECT_EQ(src.asked, 1);

    // Counted: every row is in the view, the user's place and choice kept.
    src.counted = true;
    src.done();
    EXPECT_EQ(src.counts, 1);
    EXPECT_EQ(v->model()->rowCount(), 1000000);
    rbtest::grab(w);
    EXPECT_EQ(topShown(w.list, 1), line(100));
    EXPECT_EQ(w.list.ListIndex(), 103);
    EXPECT_EQ(v->selectionModel()->currentIndex().row(), 103);
    w.list.ScrollPosition(999999);
    rbtest::grab(w);
    EXPECT_EQ(v->indexAt(QPoint(5, v->viewport()->height() - 2)).row(), 999999);
    EXPECT_EQ(w.list.Cell(999999, 1), line(999999));

    // Rows that end within the first window are counted by it.
    auto shortOne = std::make_unique<LaterSource>(10);
    LaterSource& few = *shortOne;
    w.list.SetSource(std::move(shortOne));
    rbtest::grab(w);
    EXPECT_EQ(v->model()->rowCount(), 10);
    EXPECT_EQ(few.asked, 0);
    EXPECT_EQ(w.list.ListCount(), 10);
    EXPECT_EQ(few.counts, 0);

    // The program asks for the rows before they are counted: Count()
    // answers there and then, and the view takes them all.
    auto asked = std::make_unique<LaterSource>(5000);
    LaterSource& early = *asked;
    w.list.SetSource(std::move(asked));
    rbtest::grab(w);
    EXPECT_EQ(v->model()->rowCount(), static_cast<int>(rb::TextListbox::kPageRows));
    EXPECT_EQ(w.list.ListCount(), 5000);
    EXPECT_EQ(w.list.Cell(4999, 1), line(4999));
    w.list.ScrollPosition(4000);
    EXPECT_EQ(v->model()->rowCount(), 5000);
    rbtest::pump(20);
    EXPECT_EQ(early.asked, 0);  // counted already: not asked again
    EXPECT_EQ(early.counts, 1);
}

TEST_F(SourceListTest, RowsThatCannotBeReadNowShowEmptyAndAreReadLater) {
    TextListWin w;
    auto owned = std::make_unique<CountingSource>(1000);
    CountingSource& src = *owned;
    src.failing = true;
    w.list.SetSource(std::move(owned));
    EXPECT_EQ(w.list.Cell(3, 0), "");
    src.failing = false;
    EXPECT_EQ(w.list.Cell(3, 1), line(3));
}

} // namespace
