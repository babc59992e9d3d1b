// The editor's window, its five pages, the step column and the buttons.
#include "tests/editor/editor_fixture.h"

#include "tests/support/textfit.h"

#include <QGroupBox>
#include <QImage>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <QComboBox>
#include <QStyleOptionComboBox>

using namespace editortest;

namespace {

struct PageState {
    int page;
    bool done, next, nextEnabled, back, backEnabled, run;
};

// What each page shows once move_to_page has shown it.
const PageState kPages[] = {
    {0, false, true, false, true, false, false},
    {1, false, true, true, true, true, false},
    {2, false, true, true, true, true, false},
    {3, false, true, true, true, true, false},
    {4, true, false, false, true, true, true},
};

}  // namespace

TEST_F(EditorTest, AddOpensOnTheFirstPageAsLaidOut) {
    auto& e = openAdd();
    EXPECT_EQ(e.Width(), 687);
    EXPECT_EQ(e.Height(), 349);
    EXPECT_EQ(e.Title(), "Add");
    EXPECT_FALSE(e.CloseButton());
    EXPECT_FALSE(e.Resizeable());
    EXPECT_TRUE(e.MinimizeButton());
    EXPECT_EQ(e.current_page, 0);
    EXPECT_EQ(e.Page1.Left(), 230);
    EXPECT_EQ(e.Page1.Top(), 18);
    EXPECT_TRUE(e.Page1.Visible());
    for (rb::Canvas* p : {&e.Page2, &e.Page3, &e.Page4, &e.Page5}) EXPECT_FALSE(p->Visible());
    EXPECT_EQ(e.task_name_field.Text(), "");
    EXPECT_EQ(e.src_field.Text(), "");
    EXPECT_EQ(e.dst_field.Text(), "");
    EXPECT_FALSE(e.src_field.ReadOnly());
    // The step column as laid out: the arrow at step 1, no tick, no bold label.
    EXPECT_TRUE(e.r1.Visible());
    for (rb::Canvas* r : {&e.r2, &e.r3, &e.r4, &e.r5, &e.d1, &e.d2, &e.d3, &e.d4}) EXPECT_FALSE(r->Visible());
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(e.ams(i).Bold()) << i;
    EXPECT_TRUE(e.Back_BTN.Visible());
    EXPECT_FALSE(e.Back_BTN.Enabled());
    EXPECT_TRUE(e.Next_BTN.Visible());
    EXPECT_FALSE(e.Next_BTN.Enabled());
    EXPECT_TRUE(e.Cancel_BTN.Enabled());
    EXPECT_FALSE(e.Done_BTN.Visible());
    EXPECT_FALSE(e.Page5_run.Visible());
    // Defaults of a new task.
    EXPECT_EQ(e.Excluded_extensions_field.Text(), "*.tmp\n*.ini");
    EXPECT_EQ(win::Add_Modify::StoredExtensions(e.Excluded_extensions_field.Text()), "*.tmp\r*.ini");
    EXPECT_TRUE(e.incre_type.Value());
    EXPECT_TRUE(e.QB_yes.Value());
    EXPECT_TRUE(e.RBut_None.Value());
    EXPECT_EQ(e.CBox_start_hour.Text(), "PM12:00");
    EXPECT_EQ(e.CBox_monthday.ListIndex(), -1);
    EXPECT_EQ(e.CBox_Weekly.ListIndex(), -1);
    EXPECT_FALSE(e.Clear_btn.Enabled());
    // The Open event widened the schedule page's lists.
    EXPECT_EQ(e.CBox_Weekly.Left() - e.Page2.Left(), 250);
    EXPECT_EQ(e.CBox_monthday.Left() - e.Page2.Left(), 250);
    EXPECT_EQ(e.RBut_Weekly.Width(), 150);
    EXPECT_EQ(e.RBut_Monthly.Width(), 150);
    EXPECT_TRUE(win::Wizard::addModOn());
    EXPECT_TRUE((App().navigation().if_open(Place::Editor) != nullptr));
}

TEST_F(EditorTest, EachPageShowsItsCanvasMarkersAndButtonsAndItsCaptionsFit) {
    auto& e = openAdd();
    e.Page5_run.Value(true);
    // Pages in a mixed order: each shows at the page place whatever came before.
    for (int page : {4, 0, 2, 1, 3, 4, 0, 1, 2, 3, 4}) {
        e.move_to_page(page);
        const PageState& s = kPages[page];
        SCOPED_TRACE("page " + std::to_string(page));
        rb::Canvas* canvases[] = {&e.Page1, &e.Page2, &e.Page3, &e.Page4, &e.Page5};
        for (int p = 0; p < 5; ++p) {
            EXPECT_EQ(canvases[p]->Visible(), p == page);
            EXPECT_EQ(canvases[p]->widget()->isVisibleTo(e.widget()), p == page);
        }
        EXPECT_EQ(canvases[page]->Left(), 230);
        EXPECT_EQ(canvases[page]->Top(), 18);
        rb::Canvas* arrows[] = {&e.r1, &e.r2, &e.r3, &e.r4, &e.r5};
        rb::Canvas* ticks[] = {&e.d1, &e.d2, &e.d3, &e.d4};
        for (int k = 0; k < 5; ++k) {
            EXPECT_EQ(arrows[k]->Visible(), k == page);
            EXPECT_EQ(e.ams(k).Bold(), k == page);
            if (k < 4) EXPECT_EQ(ticks[k]->Visible(), k < page);
        }
        EXPECT_EQ(e.Done_BTN.Visible(), s.done);
        EXPECT_EQ(e.Done_BTN.Enabled(), s.done);
        EXPECT_EQ(e.Next_BTN.Visible(), s.next);
        EXPECT_EQ(e.Next_BTN.Enabled(), s.nextEnabled);
        EXPECT_EQ(e.Back_BTN.Visible(), s.back);
        EXPECT_EQ(e.Back_BTN.Enabled(), s.backEnabled);
        EXPECT_TRUE(e.Cancel_BTN.Visible());
        EXPECT_TRUE(e.Cancel_BTN.Enabled());
        EXPECT_EQ(e.Page5_run.Visible(), s.run);
        EXPECT_EQ(e.Page5_run.Enabled(), s.run);
        EXPECT_TRUE(e.Page5_run.Value());  // a tick survives the other pages
        if (s.done) EXPECT_EQ(e.Done_BTN.Left(), 523);
        // Never shown on any page.
        EXPECT_FALSE(e.grs(4).widget()->isVisible());
        EXPECT_FALSE(e.des(1).widget()->isVisible());
        EXPECT_FALSE(e.Clear_btn.widget()->isVisible());
    }
}

TEST_F(EditorTest, PicturesOfTheFivePagesHoldTheirCaptionsWhole) {
    auto& e = openAdd();
    fillPage0(e, "Daily photos", "/home/user/Pictures", "/home/user/Volumes/NAS_Public/backup");
    e.RBut_Weekly.Value(true);
    e.CBox_Weekly.ListIndex(3);
    for (int page = 0; page <= 4; ++page) {
        if (page > 0) e.Next_BTN.Push();
        ASSERT_EQ(e.current_page, page);
        QImage img = rbtest::grab(e, "task_editor_page" + std::to_string(page));
        ASSERT_EQ(img.width(), 687);
        ASSERT_EQ(img.height(), 349);
        // Every visible caption, label and heading lies whole inside its
        // control, in the picture too (nothing hides or cuts it). The two
        // labels laid out beyond the content area are never seen and are
        // left out of the check.
        e.ams(11).Visible(false);
        e.ams(12).Visible(false);
        EXPECT_TRUE(rbtest::captionsInside(e, img)) << "page " << page;
        e.ams(11).Visible(true);
        e.ams(12).Visible(true);
        for (int k = 0; k < 5; ++k) EXPECT_TRUE(rbtest::captionInside(e.ams(k), img)) << k;
        if (page == 4) EXPECT_TRUE(rbtest::headingsInside(e.info_list));
        // The current step's arrow is drawn: its picture differs from the
        // plain window background behind the step column.
        rb::Canvas* arrows[] = {&e.r1, &e.r2, &e.r3, &e.r4, &e.r5};
        QImage marker = img.copy(arrows[page]->widget()->geometry());
        QImage blank = img.copy(QRect(20, 240, 31, 28));
        EXPECT_NE(marker, blank);
    }
    // The summary lists the seven rows below its headings.
    EXPECT_EQ(e.info_list.ListCount(), 7);
    EXPECT_EQ(e.info_list.Heading(0), "Factors");
}

TEST_F(EditorTest, MoveToAPageOutsideTheFiveOnlyStoresIt) {
    auto& e = openAdd();
    e.move_to_page(2);
    for (int bad : {5, -1}) {
        e.move_to_page(bad);
        EXPECT_EQ(e.current_page, bad);
        EXPECT_TRUE(e.Page3.Visible());
        EXPECT_TRUE(e.r3.Visible());
        EXPECT_TRUE(e.Next_BTN.Enabled());
        EXPECT_FALSE(e.Done_BTN.Visible());
    }
}

TEST_F(EditorTest, ControlButtonsLeavesAButtonAloneForValuesOtherThanZeroAndOne) {
    auto& e = openAdd();
    e.control_buttons(1, 2, -1, 0);
    EXPECT_TRUE(e.Done_BTN.Visible());
    EXPECT_TRUE(e.Done_BTN.Enabled());
    EXPECT_TRUE(e.Next_BTN.Visible());  // unchanged: visible, disabled
    EXPECT_FALSE(e.Next_BTN.Enabled());
    EXPECT_TRUE(e.Back_BTN.Visible());
    EXPECT_FALSE(e.Cancel_BTN.Visible());
    EXPECT_FALSE(e.Cancel_BTN.Enabled());
}

// The group boxes of the schedule and type pages draw their frame where the
// controls they hold lie inside it: no popup, label, radio button or inner
// group crosses a frame line. (The quick-backup group is never shown.)
TEST_F(EditorTest, ControlsOfAGroupBoxLieInsideItsFrame) {
    auto& e = openAdd();
    e.move_to_page(1);
    // The frame's top and bottom lines as the group box draws them (without
    // its children), found down and up a column right of its caption.
    auto frameOf = [&](rb::GroupBox& g) {
        QWidget* box = g.widget();
        QImage img(box->size(), QImage::Format_ARGB32);
        img.fill(Qt::white);
        box->render(&img, QPoint(), QRegion(), QWidget::DrawWindowBackground);
        const int x = box->width() - 20;
        const QRgb ground = img.pixel(x, box->height() / 2);
        auto line = [&](int y) { return qGray(img.pixel(x, y)) < qGray(ground) - 12; };
        int top = 0, bottom = box->height() - 1;
        while (top < box->height() && !line(top)) ++top;
        while (bottom > 0 && !line(bottom)) --bottom;
        const QPoint origin = box->mapTo(e.widget(), QPoint(0, 0));
        return QRect(origin.x(), origin.y() + top, box->width(), bottom - top + 1);
    };
    auto rectOf = [&](rb::Control& c) { return QRect(c.widget()->mapTo(e.widget(), QPoint(0, 0)), c.widget()->size()); };
    struct Group {
        rb::GroupBox& box;
        std::vector<rb::Control*> inside;
    };
    const Group groups[] = {
        {e.grs(0), {&e.grs(1), &e.grs(2)}},
        {e.grs(1), {&e.ams(10), &e.CBox_start_hour}},
        {e.grs(2), {&e.RBut_Daily, &e.RBut_Weekly, &e.RBut_Monthly, &e.RBut_None, &e.CBox_Weekly, &e.CBox_monthday}},
        {e.grs(3), {&e.incre_type, &e.full_type}},
    };
    for (const Group& g : groups) {
        // The frame's lines lie strictly outside what it holds.
        const QRect inner = frameOf(g.box).adjusted(1, 1, -1, -1);
        for (rb::Control* c : g.inside)
            EXPECT_TRUE(inner.contains(rectOf(*c))) << g.box.Caption() << " / " << c->Name() << ": frame "
                                                    << inner.y() << ".." << inner.bottom() << ", control "
                                                    << rectOf(*c).y() << ".." << rectOf(*c).bottom();
    }
}

// Every item of the three schedule lists shows whole in its popup, the
// longest weekday name ("Wednsday") included.
TEST_F(EditorTest, EveryItemOfTheScheduleListsShowsWholeInItsPopup) {
    auto& e = openAdd();
    e.move_to_page(1);
    for (rb::PopupMenu* p : {&e.CBox_start_hour, &e.CBox_Weekly, &e.CBox_monthday}) {
        QComboBox* box = p->combo();
        QStyleOptionComboBox opt;
        opt.initFrom(box);
        opt.editable = false;
        opt.frame = true;
        // The label is drawn one pixel in from each side of the edit field.
        const QRect field = box->style()
                                ->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, box)
                                .adjusted(1, 0, -1, 0);
        const QFontMetrics fm(box->font());
        for (int i = 0; i < p->ListCount(); ++i) {
            const QString text = QString::fromStdString(p->List(i));
            EXPECT_LE(fm.horizontalAdvance(text), field.width()) << p->Name() << ": " << p->List(i);
        }
    }
}
