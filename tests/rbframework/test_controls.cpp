// Containers, text entry, buttons, pictures, menus and window resizing.
#include "rbframework/controls.h"
#include "rbframework/menu.h"
#include "rbframework/picture.h"
#include "tests/support/harness.h"

#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QRadioButton>
#include <QTabWidget>

#include <memory>
#include <string>
#include <vector>

namespace {

class Win : public rb::Window {
public:
    rb::TabPanel tabs{this};
    rb::GroupBox group{this};
    rb::StaticText inGroup{this};
    rb::GroupBox nested{this};
    rb::PushButton inNested{this};
    rb::StaticText onPage1{this};
    rb::StaticText onPage2{this};
    rb::TextField field{this};
    rb::RadioButton r1{this}, r2{this}, r3{this};
    rb::Canvas canvas{this};
    rb::StaticText label{this};
    rb::PopupMenu popup{this};
    rb::ComboBox combo{this};

    // Builds one window holding one of each control the tests need. Most controls get fixed
    // bounds, and the Parent calls set up the containers. inGroup and nested sit in group, and
    // inNested sits in nested, so it is two levels deep. onPage1 and onPage2 go on the tab panel's
    // pages 1 and 2. r1 and r2 share group as their container, while r3 has a null parent, which
    // puts it in a different radio group from them.
    Win() {
        Width(500);
        Height(400);
        tabs.SetBounds(0, 0, 300, 200);
        // CR separates the tab captions, so this definition gives two panels, with Caption(0)
        // "Tasks" and Caption(1) "Log".
        tabs.TabDefinition("Tasks\rLog");
        group.SetBounds(10, 220, 200, 100);
        inGroup.SetBounds(20, 240, 100, 20);
        inGroup.Parent(&group);
        nested.SetBounds(20, 260, 150, 50);
        nested.Parent(&group);
        inNested.SetBounds(30, 275, 60, 20);
        inNested.Parent(&nested);
        onPage1.SetBounds(20, 40, 100, 20);
        onPage1.Parent(&tabs, 1);
        onPage2.SetBounds(20, 70, 100, 20);
        onPage2.Parent(&tabs, 2);
        field.SetBounds(320, 10, 150, 22);
        r1.Parent(&group);
        r2.Parent(&group);
        r3.Parent(nullptr);
        canvas.SetBounds(320, 100, 60, 60);
        label.SetBounds(320, 200, 150, 40);
        popup.SetBounds(320, 250, 120, 22);
        combo.SetBounds(320, 280, 120, 22);
    }
};

class ControlsTest : public rbtest::AppTest {
protected:
    // Construct runs before Show, so every control already exists with its bounds and parents when
    // the window first appears.
    void SetUp() override {
        rbtest::AppTest::SetUp();
        w = new Win();
        w->Construct();
        w->Show();
    }
    Win* w = nullptr;
};

TEST_F(ControlsTest, GroupBoxHidesAndMovesItsChildren) {
    EXPECT_TRUE(w->inNested.widget()->isVisible());
    // Hiding the group must hide its direct child and also the grandchild inside nested.
    w->group.Visible(false);
    EXPECT_FALSE(w->inGroup.widget()->isVisible());
    EXPECT_FALSE(w->inNested.widget()->isVisible());
    // Visible() reports the child's own flag, not what is on screen, so showing the group again
    // can tell which children were hidden by themselves.
    EXPECT_TRUE(w->inGroup.Visible()) << "the child's own setting is kept";
    w->inGroup.Visible(false);
    w->group.Visible(true);
    EXPECT_FALSE(w->inGroup.widget()->isVisible());
    EXPECT_TRUE(w->inNested.widget()->isVisible());

    // Children move with their container. The group moves by +15 and -5, so inNested goes from
    // (30, 275) to (45, 270), both as stored bounds and as the widget's geometry.
    w->group.Left(w->group.Left() + 15);
    w->group.Top(w->group.Top() - 5);
    EXPECT_EQ(w->inNested.Left(), 45);
    EXPECT_EQ(w->inNested.Top(), 270);
    EXPECT_EQ(w->inNested.widget()->geometry(), QRect(45, 270, 60, 20));
}

TEST_F(ControlsTest, TabPanelShowsOnlyItsCurrentPage) {
    int changes = 0;
    w->tabs.Change = [&] { ++changes; };
    EXPECT_EQ(w->tabs.PanelCount(), 2);
    EXPECT_EQ(w->tabs.Caption(1), "Log");
    EXPECT_EQ(w->tabs.Value(), 0);
    // Page argument 1 is the page shown while Value() is 0, so Parent pages count from 1 and Value
    // counts from 0.
    EXPECT_TRUE(w->onPage1.widget()->isVisible());
    EXPECT_FALSE(w->onPage2.widget()->isVisible());

    // Change fires both for a program call to Value and for the user's tab click, which is why the
    // count reaches 2 below.
    w->tabs.Value(1);
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(w->onPage1.widget()->isVisible());
    EXPECT_TRUE(w->onPage2.widget()->isVisible());
    EXPECT_EQ(w->tabs.tabs()->currentIndex(), 1);

    // The user's tab click.
    w->tabs.tabs()->setCurrentIndex(0);
    EXPECT_EQ(w->tabs.Value(), 0);
    EXPECT_EQ(changes, 2);
    EXPECT_TRUE(w->onPage1.widget()->isVisible());

    // Hiding the panel hides every page's controls.
    w->tabs.Visible(false);
    EXPECT_FALSE(w->onPage1.widget()->isVisible());
    w->tabs.Visible(true);
    EXPECT_TRUE(w->onPage1.widget()->isVisible());
    EXPECT_FALSE(w->onPage2.widget()->isVisible());
}

TEST_F(ControlsTest, TextFieldTextChangeForProgramAndUser) {
    std::vector<std::string> seen;
    // TextChange fires both for a program Text call and for a typed key, and Text() is already
    // updated when the handler runs.
    w->field.TextChange = [&] { seen.push_back(w->field.Text()); };
    w->field.Text("abc");
    EXPECT_EQ(seen, (std::vector<std::string>{"abc"}));

    w->field.SelStart(3);
    QKeyEvent d(QEvent::KeyPress, Qt::Key_D, Qt::NoModifier, "d");
    QApplication::sendEvent(w->field.edit(), &d);
    EXPECT_EQ(w->field.Text(), "abcd");
    EXPECT_EQ(seen.back(), "abcd");

    std::vector<std::string> keys;
    w->field.KeyDown = [&](const std::string& k) {
        keys.push_back(k);
        // A KeyDown handler that returns true consumes the key. Here "x" is dropped, while Return
        // is passed on but adds nothing to a one-line field, so the text stays "abcd".
        return k == "x";
    };
    QKeyEvent x(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, "x");
    QApplication::sendEvent(w->field.edit(), &x);
    QKeyEvent ret(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
    QApplication::sendEvent(w->field.edit(), &ret);
    EXPECT_EQ(w->field.Text(), "abcd");
    EXPECT_EQ(keys, (std::vector<std::string>{"x", "\r"}));

    // The limit also cuts text that the program sets: "hello" becomes "he".
    w->field.LimitText(2);
    w->field.Text("hello");
    EXPECT_EQ(w->field.Text(), "he");
    w->field.Password(true);
    EXPECT_EQ(w->field.edit()->echoMode(), QLineEdit::Password);
    w->field.SelStart(0);
    w->field.SelLength(1);
    EXPECT_EQ(w->field.SelText(), "h");
}

TEST_F(ControlsTest, RadioButtonsGroupByContainer) {
    std::vector<int> actions;
    w->r1.Action = [&] { actions.push_back(1); };
    w->r2.Action = [&] { actions.push_back(2); };
    w->r3.Action = [&] { actions.push_back(3); };
    // The program setting Value(true) raises Action too. That is why 1 and 3 come before the
    // user's click on r2.
    w->r1.Value(true);
    w->r3.Value(true);  // another group: r1 stays on
    EXPECT_TRUE(w->r1.Value());
    EXPECT_TRUE(w->r3.Value());

    // r1 and r2 are in the same group, so clicking r2 turns r1 off, both in Value and in the Qt
    // button.
    w->r2.button()->click();  // the user
    EXPECT_FALSE(w->r1.Value());
    EXPECT_FALSE(w->r1.button()->isChecked());
    EXPECT_TRUE(w->r2.Value());
    // Clicking the button that is on keeps it on and raises nothing.
    w->r2.button()->click();
    EXPECT_TRUE(w->r2.Value());
    EXPECT_TRUE(w->r2.button()->isChecked());
    // The sequence {1, 3, 2} shows that the second click on r2, which was already on, raised no
    // Action.
    EXPECT_EQ(actions, (std::vector<int>{1, 3, 2}));
}

TEST_F(ControlsTest, PopupMenuAndComboBoxRows) {
    int changes = 0, texts = 0;
    w->popup.Change = [&] { ++changes; };
    w->combo.TextChanged = [&] { ++texts; };
    w->popup.AddRow("one");
    // The second argument is the row tag, read back below through RowTag(1).IntegerValue().
    w->popup.AddRow("two", 2);
    w->popup.AddRow("three");
    EXPECT_EQ(w->popup.ListIndex(), -1) << "adding rows chooses none";
    EXPECT_EQ(w->popup.Text(), "");
    w->popup.ListIndex(1);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(w->popup.Text(), "two");
    EXPECT_EQ(w->popup.RowTag(1).IntegerValue(), 2);
    // Removing row 0 moves the chosen row "two" from index 1 to 0, and it raises no Change, since
    // the count is still 1 until the user's choice.
    w->popup.RemoveRow(0);
    EXPECT_EQ(w->popup.ListIndex(), 0);
    EXPECT_EQ(w->popup.combo()->currentIndex(), 0);
    w->popup.ListIndex(7);  // outside the rows: ignored
    EXPECT_EQ(w->popup.ListIndex(), 0);
    w->popup.combo()->setCurrentIndex(1);  // the user
    EXPECT_EQ(w->popup.ListIndex(), 1);
    EXPECT_EQ(changes, 2);

    // The combo box has no rows here, so index 0 is out of range and ignored. AddRow does not
    // raise TextChanged either.
    w->combo.ListIndex(0);  // no rows: ignored, no event
    w->combo.AddRow("alpha");
    EXPECT_EQ(texts, 0);
    w->combo.Text("typed");
    EXPECT_EQ(texts, 1);
    EXPECT_EQ(w->combo.Text(), "typed");
    EXPECT_EQ(w->combo.ListCount(), 1);
    // Choosing a row copies its text into the field and counts as a text change.
    w->combo.ListIndex(0);
    EXPECT_EQ(w->combo.Text(), "alpha");
    EXPECT_EQ(texts, 2);
}

// rb::Color is read as 0xRRGGBB. Each channel must lie within tol of the pixel's channel, and a
// tol of 0 asks for an exact match.
bool near(QRgb px, rb::Color c, int tol = 40) {
    return std::abs(qRed(px) - int((c >> 16) & 0xFF)) <= tol && std::abs(qGreen(px) - int((c >> 8) & 0xFF)) <= tol &&
           std::abs(qBlue(px) - int(c & 0xFF)) <= tol;
}

// Pixel checks rely on the canvas being at (320, 100) with a size of 60 by 60. Paint fills x 0–29
// with green, so x 335 is green and x 365 shows the yellow backdrop. The 2-pixel blue frame
// crosses y 101.
TEST_F(ControlsTest, PicturesOfBackdropsCanvasAndColouredLabel) {
    auto back = std::make_shared<rb::Picture>(500, 400);
    back->image().fill(QColor(0xFF, 0x00, 0x00));
    w->Backdrop(back);
    auto canvasBack = std::make_shared<rb::Picture>(60, 60);
    canvasBack->image().fill(QColor(0xFF, 0xFF, 0x00));
    w->canvas.Backdrop(canvasBack);
    w->canvas.Paint = [](rb::Graphics& g) {
        g.ForeColor(0x00FF00);
        g.FillRect(0, 0, g.Width() / 2, g.Height());
        g.ForeColor(0x0000FF);
        g.PenWidth(2);
        g.DrawRoundRect(0, 0, g.Width(), g.Height(), 15, 15);
    };
    w->label.Text("WWWWWW");
    w->label.TextSize(28);
    w->label.Bold(true);
    w->label.TextColor(0x0000FF);

    QImage img = rbtest::grab(*w, "controls-pictures");
    // (490, 390) is covered by no control, so only the red window backdrop can show there.
    EXPECT_TRUE(near(img.pixel(490, 390), 0xFF0000, 0)) << "window backdrop";
    EXPECT_TRUE(near(img.pixel(320 + 15, 100 + 30), 0x00FF00, 0)) << "canvas paint";
    EXPECT_TRUE(near(img.pixel(320 + 45, 100 + 30), 0xFFFF00, 0)) << "canvas backdrop";
    EXPECT_TRUE(near(img.pixel(320 + 45, 101), 0x0000FF, 60)) << "rounded frame";
    // The label: blue glyphs on the red backdrop, nothing else.
    int blue = 0, other = 0;
    // This scans the label's bounds (320, 200, 150, 40). Any pixel that is neither near blue nor
    // exactly red counts as "other".
    for (int y = 200; y < 240; ++y)
        for (int x = 320; x < 470; ++x) {
            QRgb px = img.pixel(x, y);
            if (near(px, 0x0000FF, 60)) ++blue;
            else if (!near(px, 0xFF0000, 0)) ++other;
        }
    EXPECT_GT(blue, 100);
    EXPECT_LT(other, blue) << "only antialiased edges between blue and red";

    // Drawing into a picture through its graphics, scaled.
    auto pic = std::make_shared<rb::Picture>(40, 40, 16);
    {
        rb::Graphics g = pic->Graphics();
        // This draws the whole 60 by 60 source scaled into the 40 by 40 picture, so even the far
        // corner (39, 39) is yellow.
        g.DrawPicture(canvasBack, 0, 0, 40, 40, 0, 0, 60, 60);
    }
    EXPECT_TRUE(near(pic->image().pixel(39, 39), 0xFFFF00, 0));
}

TEST_F(ControlsTest, CanvasAndLabelMouseDown) {
    std::vector<std::pair<int, int>> downs;
    w->label.MouseDown = [&](int x, int y) {
        downs.push_back({x, y});
        return true;
    };
    QPoint p(7, 5);
    // The position is local to the label, and MouseDown receives it unchanged as (7, 5).
    QMouseEvent press(QEvent::MouseButtonPress, p, w->label.widget()->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(w->label.widget(), &press);
    EXPECT_EQ(downs, (std::vector<std::pair<int, int>>{{7, 5}}));
}

class LockWin : public rb::Window {
public:
    rb::Listbox grow{this};
    rb::BevelButton corner{this};
    rb::StaticText stay{this};
    // Layout sets the starting size and makes that same size the minimum, 700 by 455.
    void Layout() override {
        Width(700);
        Height(455);
        MinWidth(700);
        MinHeight(455);
    }
    LockWin() {
        grow.SetBounds(24, 83, 655, 261);
        // grow is locked on all four sides, so it stretches with the window. corner is locked
        // right and bottom, so it moves with the window. stay has no locks set and keeps its
        // place.
        grow.LockLeft(true), grow.LockTop(true), grow.LockRight(true), grow.LockBottom(true);
        corner.SetBounds(312, 407, 60, 22);
        corner.LockRight(true), corner.LockBottom(true);
        stay.SetBounds(27, 392, 606, 20);
    }
    int resized = 0, minimized = 0, restored = 0;
    void Event_Resized() override { ++resized; }
    void Event_Minimize() override { ++minimized; }
    void Event_Restore() override { ++restored; }
};

TEST_F(ControlsTest, WindowResizeFollowsLocksAndLimits) {
    auto* lw = new LockWin();
    lw->Construct();
    lw->Show();
    // The window grows by 100 in each direction. grow's size becomes 655+100=755 by 261+100=361,
    // and corner moves from (312, 407) to (412, 507).
    lw->Width(800);
    lw->Height(555);
    EXPECT_EQ(lw->grow.Width(), 755);
    EXPECT_EQ(lw->grow.Height(), 361);
    EXPECT_EQ(lw->corner.Left(), 412);
    EXPECT_EQ(lw->corner.Top(), 507);
    EXPECT_EQ(lw->stay.Left(), 27);
    EXPECT_EQ(lw->stay.Top(), 392);
    EXPECT_EQ(lw->corner.widget()->geometry().topLeft(), QPoint(412, 507));
    EXPECT_GE(lw->resized, 2);
    // 500 is below the minimum of 700, so the width is held at 700 and grow goes back to 655.
    lw->Width(500);  // below the minimum
    EXPECT_EQ(lw->Width(), 700);
    EXPECT_EQ(lw->grow.Width(), 655);
    // Exactly three Resized events come from the 800 width, the 555 height and the clamp, so the
    // size calls made in Layout raised none.
    EXPECT_EQ(lw->resized, 3) << "none while the window was laid out";

    lw->Minimize();
    EXPECT_EQ(lw->minimized, 1);
    lw->Restore();
    EXPECT_EQ(lw->restored, 1);
    EXPECT_FALSE(lw->Minimized());
}

TEST_F(ControlsTest, PopUpMenuIsAnsweredByTheChooser) {
    rb::MenuItem menu;
    int exits = 0;
    menu.Append("Re&scan device");
    menu.Append("-");
    // Append returns the new item, so its Action can be set right away. A "-" text makes a
    // separator.
    menu.Append("E&xit").Action = [&] {
        ++exits;
        return true;
    };
    EXPECT_EQ(menu.Count(), 3);
    EXPECT_TRUE(menu.Item(1).IsSeparator());
    // shownMenus keeps the item texts of each menu that PopUp showed. Clearing it first lets the
    // test expect exactly two entries after two PopUps.
    rb::MenuItem::shownMenus().clear();
    // The chooser stands in for the user. Whatever item it returns is what PopUp returns, and that
    // item's Action runs.
    rb::MenuItem::setChooser([](rb::MenuItem& m) { return &m.Item(2); });
    rb::MenuItem* chosen = menu.PopUp();
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->Text(), "E&xit");
    EXPECT_EQ(exits, 1);
    rb::MenuItem::setChooser(nullptr);
    // Headless without a chooser: dismissed.
    EXPECT_EQ(menu.PopUp(), nullptr);
    ASSERT_EQ(rb::MenuItem::shownMenus().size(), 2u);
    EXPECT_EQ(rb::MenuItem::shownMenus()[0], (std::vector<std::string>{"Re&scan device", "-", "E&xit"}));
}

} // namespace
