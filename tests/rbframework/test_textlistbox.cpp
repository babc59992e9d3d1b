// The compact text list: its store, its bound and what the view shows.
#include "rbframework/controls.h"
#include "rbframework/textlistbox.h"
#include "tests/support/harness.h"

#include <QApplication>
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

} // namespace
