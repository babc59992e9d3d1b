// Where windows and dialogs open, and the keyboard order of a window's
// controls.
#include "rbframework/controls.h"
#include "rbframework/dialogs.h"
#include "rbframework/modalwindow.h"
#include "rbframework/window.h"
#include "tests/support/harness.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QWindow>

#include <string>
#include <vector>

namespace {

// A 400 by 300 window at 100,120; the tests below use its geometry as the outer rectangle that
// other windows open over.
class Parent : public rb::Window {
public:
    void Layout() override {
        Width(400);
        Height(300);
        Left(100);
        Top(120);
    }
};

// The test below expects Placement(1) to centre this window over the window in front, so over
// Parent it opens (400 - 200) / 2 = 100 pixels right of Parent's left edge.
class Child : public rb::Window {
public:
    void Layout() override {
        Width(200);
        Height(100);
        Placement(1);
    }
};

// Sets only its size, so where it opens is left to ShowModalWithin.
class Sheet : public rb::Window {
public:
    void Layout() override {
        Width(240);
        Height(80);
    }
};

// Controls made in one order and given another keyboard order, one of them
// inside a group box with its own order.
class Keys : public rb::Window {
public:
    // Declared in an order other than their TabIndex order, so a Tab order that followed creation
    // would fail.
    rb::PushButton a{this};
    rb::TextField b{this};
    rb::GroupBox g{this};
    rb::PushButton c{this};
    rb::PushButton d{this};
    rb::StaticText label{this};
    rb::PushButton e{this};
    void CreateControls() override {
        a.Name("a");
        a.SetBounds(10, 10, 60, 22);
        a.TabIndex(3);
        b.Name("b");
        b.SetBounds(10, 40, 60, 22);
        b.TabIndex(0);
        g.Name("g");
        g.SetBounds(100, 10, 200, 100);
        g.TabIndex(1);
        c.Name("c");
        c.Parent(&g);
        c.SetBounds(110, 30, 60, 22);
        c.TabIndex(1);
        d.Name("d");
        d.Parent(&g);
        d.SetBounds(110, 60, 60, 22);
        d.TabIndex(0);
        label.Name("label");
        label.SetBounds(10, 80, 60, 20);
        // The label shares index 2 with e but is absent from the expected orders, since tabOrder
        // counts only widgets that take Tab focus.
        label.TabIndex(2);
        e.Name("e");
        e.SetBounds(10, 110, 60, 22);
        e.TabIndex(2);
    }
};

// The controls in the order Tab visits them, from the first one.
std::vector<std::string> tabOrder(rb::Window& w, rb::Control& first) {
    // Walks Qt's focus chain from the first control's widget and skips widgets without Tab focus.
    // It stops back at the start, or after 20 names so a chain that never returns cannot loop
    // forever.
    std::vector<std::string> names;
    QWidget* start = first.widget();
    QWidget* at = start;
    do {
        // A control counts when the widget reached is its own widget or that widget's focus proxy.
        for (rb::Control* c : w.Controls())
            if (c->widget() == at || c->widget()->focusProxy() == at) names.push_back(c->Name());
        at = at->nextInFocusChain();
        while (at != start && (at->focusPolicy() & Qt::TabFocus) == 0) at = at->nextInFocusChain();
    } while (at != start && names.size() < 20);
    return names;
}

class Placement : public rbtest::AppTest {
protected:
    // Closes every window before the base teardown, so a window shown by one test is not on screen
    // during the next.
    void TearDown() override {
        rbtest::closeAllWindows();
        rbtest::AppTest::TearDown();
    }
    // The content area of `inner` centred on that of `outer`, to the pixel.
    static ::testing::AssertionResult centredOver(const QWidget* inner, const QWidget* outer) {
        const QRect i = inner->geometry(), o = outer->geometry();
        // Uses integer halves of the size difference: outer at x 100 and 400 wide, inner 200 wide,
        // gives x = 100 + 100 = 200.
        const QPoint want(o.x() + (o.width() - i.width()) / 2, o.y() + (o.height() - i.height()) / 2);
        if (i.topLeft() == want) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "at " << i.x() << "," << i.y() << ", want " << want.x() << ","
                                             << want.y();
    }
};

TEST_F(Placement, TabFollowsTabIndexWithinEachContainer) {
    Keys& w = rb::ImplicitInstance<Keys>::get();
    // b (0), then group g (1) with its own d (0) and c (1), then e (2), then a (3).
    EXPECT_EQ(tabOrder(w, w.b), (std::vector<std::string>{"b", "d", "c", "e", "a"}));
    // A later change of the order takes effect too.
    w.a.TabIndex(0);
    w.b.TabIndex(3);
    // With a and b swapped, a leads and b comes last; the group's inner order is unchanged.
    EXPECT_EQ(tabOrder(w, w.a), (std::vector<std::string>{"a", "d", "c", "e", "b"}));
}

TEST_F(Placement, AWindowPlacedOverItsParentOpensCentredOverTheWindowInFront) {
    Parent& p = rb::ImplicitInstance<Parent>::get();
    p.Show();
    Child& c = rb::ImplicitInstance<Child>::get();
    c.Show();
    EXPECT_TRUE(centredOver(c.widget(), p.widget()));
    EXPECT_EQ(c.widget()->geometry().x(), p.widget()->geometry().x() + (400 - 200) / 2);
}

TEST_F(Placement, AModalWindowWithinAParentOpensOverIt) {
    Parent& p = rb::ImplicitInstance<Parent>::get();
    p.Show();
    Sheet& s = rb::ImplicitInstance<Sheet>::get();
    ::testing::AssertionResult over = ::testing::AssertionFailure() << "not shown";
    bool modal = false;
    // ShowModalWithin does not return while the sheet is shown. The checks run from a zero-delay
    // timer on the loop it runs, record their results, and hide the sheet so the call returns.
    QTimer::singleShot(0, [&] {
        over = centredOver(s.widget(), p.widget());
        modal = s.widget()->isModal();
        s.Hide();
    });
    rb::ShowModalWithin(s, &p);
    EXPECT_TRUE(modal);
    EXPECT_TRUE(over);
    ASSERT_NE(s.widget()->windowHandle(), nullptr);
    // The sheet's native window is transient for Parent's, so it is tied to the parent and not
    // only placed over it.
    EXPECT_EQ(s.widget()->windowHandle()->transientParent(), p.widget()->windowHandle());
}

TEST_F(Placement, AMessageBoxOpensOverTheWindowThatShowsItWithABlankTitle) {
    Parent& p = rb::ImplicitInstance<Parent>::get();
    p.Show();
    rb::DialogRecord r;
    r.kind = "MsgBox";
    r.message = "Please make sure";
    r.buttons = {"OK"};
    auto box = rb::MakeMessageBox(r);
    box->show();
    EXPECT_TRUE(centredOver(box.get(), p.widget()));
    // An empty title would be replaced by the program's name: a message box
    // has no title of its own.
    ASSERT_FALSE(box->windowTitle().isEmpty());
    // The title is not empty but holds only blanks.
    EXPECT_TRUE(box->windowTitle().trimmed().isEmpty());
    box->hide();

    // A dialog's own title stays.
    r.kind = "MessageDialog";
    r.title = "No NAS found witin LAN!";
    box = rb::MakeMessageBox(r);
    EXPECT_EQ(box->windowTitle().toStdString(), "No NAS found witin LAN!");
}

}  // namespace
