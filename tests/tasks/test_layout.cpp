// The task window's layout, Open, language captions and picture.
#include "model/pictures.h"
#include "tests/support/task_store_access.h"
#include "tests/tasks/tasks_fixture.h"
#include "tests/engine/engine_entries.h"
#include "rbframework/plaintext.h"
#include "tests/support/textfit.h"

#include <QTableView>
#include <QHeaderView>
#include <QLabel>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QTreeWidget>

#include <climits>
#include <tuple>

namespace taskstest {
namespace {

using Rect = std::tuple<int, int, int, int>;
Rect rect(const rb::Control& c) { return {c.Left(), c.Top(), c.Width(), c.Height()}; }

struct Place {
    const char* name;
    Rect at700;
    Rect at800;  // after growing the window by 100 x 100
};

rb::Control& byName(win::main_backup& w, const std::string& name) {
    for (rb::Control* c : w.Controls())
        if (c->Name() == name) return *c;
    throw std::runtime_error("no control " + name);
}

class TaskLayoutTest : public TaskWindowTest {};

TEST_F(TaskLayoutTest, GeometryFollowsTheLocksWhenTheWindowGrows) {
    auto& w = window();
    ASSERT_EQ(w.Width(), 700);
    ASSERT_EQ(w.Height(), 455);
    // The logo strip is fitted to its 28-pixel text by Open.
    const Place places[] = {
        {"MainTab", {9, 41, 682, 403}, {9, 41, 782, 503}},
        {"task_list", {21, 73, 163, 217}, {21, 73, 163, 217}},
        {"Add_BTN", {312, 407, 60, 22}, {412, 507, 60, 22}},
        {"Edit_BTN", {398, 407, 60, 22}, {498, 507, 60, 22}},
        {"Run_BTN", {569, 407, 60, 22}, {669, 507, 60, 22}},
        {"Log_list", {24, 83, 655, 261}, {24, 83, 755, 361}},
        {"Del_BTN", {480, 407, 60, 22}, {580, 507, 60, 22}},
        {"State_group", {23, 369, 656, 75}, {23, 469, 756, 75}},
        {"File_progress", {29, 417, 644, 20}, {29, 517, 744, 20}},
        {"current_processing_file", {27, 392, 606, 20}, {27, 392, 606, 20}},
        {"Stop_now_BTN", {303, 369, 96, 17}, {303, 469, 96, 17}},
        {"hidden_tid", {622, 393, 50, 20}, {722, 493, 50, 20}},
        {"version_text", {574, 41, 126, 20}, {674, 41, 126, 20}},
        {"info_list", {196, 73, 483, 217}, {196, 73, 583, 217}},
        {"clickinfo", {270, 150, 348, 63}, {270, 150, 448, 63}},
        {"log_histry", {21, 296, 658, 99}, {21, 296, 758, 199}},
        {"State_task_name", {24, 350, 234, 20}, {24, 450, 234, 20}},
        {"clear_btn", {21, 395, 55, 18}, {21, 495, 55, 18}},
        {"Back_BTN", {230, 408, 60, 22}, {330, 508, 60, 22}},
        {"busy_wheel", {630, 8, 32, 36}, {730, 8, 32, 36}},
        {"Logo_back", {1, 1, 345, 30}, {1, 1, 345, 30}},
        {"Logo_text", {9, 1, 415, 30}, {9, 1, 415, 30}},
    };
    for (const auto& p : places) EXPECT_EQ(rect(byName(w, p.name)), p.at700) << p.name;
    w.Width(800);
    w.Height(555);
    for (const auto& p : places) EXPECT_EQ(rect(byName(w, p.name)), p.at800) << p.name;
    // The window only grows.
    w.Width(600);
    w.Height(300);
    EXPECT_EQ(w.Width(), 700);
    EXPECT_EQ(w.Height(), 455);
}

TEST_F(TaskLayoutTest, ControlsInCreationOrderWithTheirStartStates) {
    auto& w = window();
    std::vector<std::string> names;
    for (rb::Control* c : w.Controls()) names.push_back(c->Name());
    EXPECT_EQ(names, (std::vector<std::string>{
                         "MainTab", "task_list", "Add_BTN", "Edit_BTN", "Run_BTN", "Log_list", "Del_BTN",
                         "State_group", "File_progress", "current_processing_file", "Stop_now_BTN", "hidden_tid",
                         "version_text", "info_list", "clickinfo", "log_histry", "State_task_name", "clear_btn",
                         "Back_BTN", "busy_wheel", "Logo_back", "Logo_text"}));
    // Tasks page 1, Log page 2; the panel's controls sit in State_group.
    for (rb::Control* c : std::vector<rb::Control*>{&w.task_list, &w.Add_BTN, &w.Edit_BTN, &w.Run_BTN, &w.Del_BTN,
                                                    &w.version_text, &w.info_list, &w.log_histry, &w.clear_btn,
                                                    &w.Back_BTN}) {
        EXPECT_EQ(c->Parent(), &w.MainTab) << c->Name();
        EXPECT_EQ(c->PanelIndex(), 1) << c->Name();
    }
    for (rb::Control* c : std::vector<rb::Control*>{&w.Log_list, &w.State_group, &w.State_task_name}) {
        EXPECT_EQ(c->Parent(), &w.MainTab) << c->Name();
        EXPECT_EQ(c->PanelIndex(), 2) << c->Name();
    }
    EXPECT_EQ(w.clickinfo.Parent(), &w.info_list);
    EXPECT_EQ(w.Stop_now_BTN.Parent(), &w.State_group);
    EXPECT_EQ(w.Add_BTN.TabIndex(), 1);
    EXPECT_EQ(w.clear_btn.TabIndex(), 8);
    EXPECT_EQ(w.Back_BTN.TabIndex(), 9);
    EXPECT_EQ(w.info_list.TabIndex(), 6);

    // After Open on an empty database: nothing selected, hint shown, commands off.
    EXPECT_EQ(w.MainTab.Value(), 0);
    EXPECT_EQ(w.MainTab.TabDefinition(), "Tasks\rLog");
    EXPECT_TRUE(w.clickinfo.Visible());
    EXPECT_FALSE(w.busy_wheel.Visible());
    EXPECT_FALSE(w.hidden_tid.Visible());
    EXPECT_FALSE(w.State_group.Visible());
    EXPECT_FALSE(w.State_task_name.Visible());
    EXPECT_FALSE(w.Run_BTN.Enabled());
    EXPECT_FALSE(w.Edit_BTN.Enabled());
    EXPECT_FALSE(w.Del_BTN.Enabled());
    EXPECT_FALSE(w.clear_btn.Enabled());
    EXPECT_TRUE(w.Add_BTN.Enabled());
    EXPECT_EQ(w.Current_selection, -1);
    EXPECT_EQ(w.Current_task_id, -1);
    EXPECT_EQ(w.Logo_text.Text(), "Quorin Pellora");
    EXPECT_TRUE(w.Logo_text.Bold());
    EXPECT_EQ(w.version_text.Text().rfind("Version: ", 0), 0u);
    EXPECT_GT(w.version_text.Text().size(), std::string("Version: ").size());

    // The lists as Open leaves them.
    EXPECT_EQ(w.info_list.ColumnCount(), 2);
    EXPECT_EQ(w.info_list.ColumnWidths(), "40%,60%");
    EXPECT_TRUE(w.info_list.HasHeading());
    EXPECT_TRUE(w.info_list.RequiresSelection());
    EXPECT_EQ(w.log_histry.ColumnCount(), 2);
    EXPECT_EQ(w.log_histry.ColumnWidths(), "20%,80%");
    EXPECT_EQ(w.log_histry.GridLinesVertical(), 3);
    EXPECT_EQ(w.log_histry.GridLinesHorizontal(), 2);
    EXPECT_EQ(w.task_list.GridLinesHorizontal(), 2);
    EXPECT_EQ(w.task_list.DefaultRowHeight(), 20);
    EXPECT_EQ(w.Log_list.ColumnWidths(), "1200");
    EXPECT_EQ(w.info_list.Heading(-1), "Factors\tValues");
    EXPECT_EQ(w.task_list.Heading(0), "Task");
    EXPECT_EQ(w.log_histry.Heading(-1), "Time\tMessage");

    // The Log page hides the Tasks page's controls.
    w.MainTab.Value(1);
    EXPECT_FALSE(w.task_list.widget()->isVisible());
    EXPECT_FALSE(w.Add_BTN.widget()->isVisible());
}

TEST_F(TaskLayoutTest, Section7RelabelsTheWindow) {
    std::vector<std::string> lines;
    for (int i = 1; i <= 15; ++i) lines.push_back("L" + std::to_string(i));
    struct Case {
        int count;
        bool relabelled;
    };
    for (const Case c : {Case{15, true}, Case{14, false}, Case{16, false}}) {
        SCOPED_TRACE(c.count);
        std::vector<std::string> sec(lines.begin(), lines.begin() + std::min(c.count, 15));
        if (c.count == 16) sec.push_back("L16");
        language(sectionText(7, sec) + "8\nnext\n");
        rb::Dialogs::clearShown();
        auto& w = window();
        const bool message = dialogs.saw("language file is incorrect with this window, default is English");
        EXPECT_EQ(message, !c.relabelled);
        if (c.relabelled) {
            EXPECT_EQ(w.clickinfo.Text(), "L1");
            EXPECT_EQ(w.Stop_now_BTN.Caption(), "L2");
            EXPECT_EQ(w.info_list.Heading(-1), "L3\tL4");
            EXPECT_EQ(w.task_list.Heading(0), "L5");
            EXPECT_EQ(w.log_histry.Heading(-1), "L6\tL7");
            EXPECT_EQ(w.MainTab.Caption(0), "L8");
            EXPECT_EQ(w.MainTab.Caption(1), "L9");
            EXPECT_EQ(w.clear_btn.Caption(), "L10");
            EXPECT_EQ(w.Add_BTN.Caption(), "L11");
            EXPECT_EQ(w.Edit_BTN.Caption(), "L12");
            EXPECT_EQ(w.Del_BTN.Caption(), "L13");
            EXPECT_EQ(w.Run_BTN.Caption(), "L14");
        } else {
            EXPECT_EQ(w.info_list.Heading(-1), "Factors\tValues");
            EXPECT_EQ(w.task_list.Heading(0), "Task");
            EXPECT_EQ(w.log_histry.Heading(-1), "Time\tMessage");
            EXPECT_EQ(w.Add_BTN.Caption(), "Add");
            EXPECT_EQ(w.MainTab.Caption(1), "Log");
            EXPECT_EQ(w.clickinfo.Text(), "Please click the task to show the information");
        }
        rbtest::closeAllWindows();
    }
    // No language file: English, silently.
    rbtest::setLanguage(App().tasks(), nullptr);
    rb::Dialogs::clearShown();
    auto& w = window();
    EXPECT_TRUE(dialogs.shown().empty());
    EXPECT_EQ(w.Del_BTN.Caption(), "Delete");
    EXPECT_EQ(w.task_list.Heading(0), "Task");
    // The home window's language choice relabels through the same member,
    // with its own message.
    language(sectionText(7, {"a"}) + "8\n");
    w.Relabel_from_language("language file is incorrect task list window, default is English");
    EXPECT_TRUE(dialogs.saw("language file is incorrect task list window, default is English"));
}

TEST_F(TaskLayoutTest, StartupRowOnlyOnTheFirstOpen) {
    rb::Date::SetNowForTesting(rb::Date::FromSQL("2024-06-05 10:00:05")->unixTime());
    window();
    rbtest::closeAllWindows();
    window();
    auto rows = logRows("where mesg like 'Pellora startup at %'");
    // The engine fixture's earlier tests may already have opened the window in
    // this program run; at most one row is written by this one.
    EXPECT_LE(rows.size(), 1u);
    for (auto& r : rows) {
        EXPECT_EQ(r.mesg, "Pellora startup at 2024-06-05 10:00:05");
        EXPECT_EQ(r.t_id, 0);
        EXPECT_EQ(r.err, 0);
    }
}

// The picture of the window with a task selected, its captions whole inside
// their controls, and the backdrop stretched over the whole window after a
// resize.
TEST_F(TaskLayoutTest, PictureCaptionsAndBackdrop) {
    seed();
    auto& w = window();
    ASSERT_EQ(w.task_list.ListCount(), 4);
    w.Show();
    QImage shot = rbtest::grab(w, "task_window.png");
    ASSERT_FALSE(shot.isNull());

    std::vector<std::string> problems;
    auto check = [&](rb::Control& c, const std::string& text, int margin, Line line) {
        std::string p = textOutside(c.widget(), text, margin, line);
        if (!p.empty()) problems.push_back(c.Name() + ": " + p);
    };
    // Button captions with the bevel's room on each side.
    for (rb::BevelButton* b : {&w.Add_BTN, &w.Edit_BTN, &w.Run_BTN, &w.Del_BTN, &w.clear_btn, &w.Back_BTN})
        check(*b, b->Caption(), 1, Line::Centred);
    check(w.Stop_now_BTN, w.Stop_now_BTN.Caption(), 4, Line::Centred);
    check(w.version_text, w.version_text.Text(), 0, Line::Top);
    check(w.State_task_name, w.State_task_name.Text(), 0, Line::Top);
    // The logo's bold 28-pixel text at the foot of its 30-pixel strip.
    check(w.Logo_text, w.Logo_text.Text(), 0, Line::Bottom);
    // The hint wraps inside its box.
    {
        QFontMetrics fm(w.clickinfo.widget()->font());
        QRect r = fm.boundingRect(QRect(0, 0, w.clickinfo.Width(), INT_MAX), Qt::TextWordWrap,
                                  QString::fromStdString(w.clickinfo.Text()));
        EXPECT_LE(r.height(), w.clickinfo.Height()) << "clickinfo needs " << r.height();
    }
    // Headings inside their columns, tab captions inside their tabs.
    auto headingsFit = [&](auto* l, QHeaderView* header) {
        QFontMetrics fm(header->font());
        for (int c = 0; c < l->ColumnCount(); ++c) {
            int need = fm.horizontalAdvance(QString::fromStdString(l->Heading(c))) + 8;
            if (need > header->sectionSize(c))
                problems.push_back(l->Name() + " heading " + l->Heading(c) + " needs " + std::to_string(need));
        }
    };
    for (rb::Listbox* l : {&w.info_list, &w.task_list}) headingsFit(l, l->view()->header());
    headingsFit(&w.log_histry, w.log_histry.view()->horizontalHeader());
    QTabBar* bar = w.MainTab.tabs()->tabBar();
    for (int i = 0; i < bar->count(); ++i) {
        QFontMetrics fm(bar->font());
        if (fm.horizontalAdvance(bar->tabText(i)) > bar->tabRect(i).width())
            problems.push_back("tab " + bar->tabText(i).toStdString());
    }
    for (auto& p : problems) ADD_FAILURE() << p;
    // The shared check: every caption's ink, as drawn, inside its control.
    EXPECT_TRUE(rbtest::captionsInside(w, shot));
    EXPECT_TRUE(rbtest::headingsInside(w.info_list, true));

    // The selected task is bold and shown in the details pane.
    EXPECT_TRUE(w.task_list.CellBold(0, 0));
    EXPECT_EQ(w.info_list.ListCount(), 10);

    // The backdrop: the picture stretched to the window after a resize.
    rb::PicturePtr bg = Macbackground();
    ASSERT_TRUE(bg);
    w.Width(800);
    w.Height(555);
    ASSERT_TRUE(w.Backdrop());
    EXPECT_EQ(w.Backdrop()->Width(), 800);
    EXPECT_EQ(w.Backdrop()->Height(), 555);
    QImage big = rbtest::grab(w, "task_window_800x555.png");
    QImage expected = bg->image().scaled(800, 555, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // A corner that no control covers, beyond the picture's own 640 pixels.
    for (QPoint p : {QPoint(790, 10), QPoint(720, 30), QPoint(795, 550)}) {
        QColor a = big.pixelColor(p), b = expected.pixelColor(p);
        EXPECT_NEAR(a.red(), b.red(), 24) << p.x() << "," << p.y();
        EXPECT_NEAR(a.green(), b.green(), 24) << p.x() << "," << p.y();
        EXPECT_NEAR(a.blue(), b.blue(), 24) << p.x() << "," << p.y();
    }
    // Back to the minimum size: stretched to that size.
    w.Width(700);
    w.Height(455);
    EXPECT_EQ(w.Backdrop()->Width(), 700);
    EXPECT_EQ(w.Backdrop()->Height(), 455);
}

// The empty window with its hint, and the Log page with the running-task
// panel, as pictures.
TEST_F(TaskLayoutTest, PicturesOfTheHintAndTheLogPage) {
    auto& w = window();
    w.Show();
    ASSERT_TRUE(w.clickinfo.Visible());
    QImage empty = rbtest::grab(w, "task_window_empty");
    // The hint is multi-line: it wraps inside its box (checked with the
    // window picture above); every other caption by the shared check.
    for (rb::Control* c : w.Controls())
        if (c != &w.clickinfo && c->effectivelyVisible() && !rbtest::captionOf(*c).empty())
            EXPECT_TRUE(rbtest::captionInside(*c, empty));
    w.MainTab.Value(1);
    w.State_group.Visible(true);
    w.State_task_name.Visible(true);
    w.State_task_name.Text("Task: Photos");
    w.current_processing_file.Text("/src/4/picture.jpg");
    w.File_progress.Value(40);
    QImage shot = rbtest::grab(w, "task_window_log");
    EXPECT_TRUE(rbtest::captionsInside(w, shot));
    EXPECT_EQ(textOutside(w.Stop_now_BTN.widget(), w.Stop_now_BTN.Caption(), 4, Line::Centred), "");
    EXPECT_EQ(textOutside(w.State_task_name.widget(), w.State_task_name.Text(), 0, Line::Top), "");
    w.State_group.Visible(false);
    w.State_task_name.Visible(false);
}

// The Log tab is the only place where a quick backup's rows are read: a row
// longer than its column (a deep path, then its code and cause) is cut
// where the column ends, and resting the mouse on it shows the whole row in
// its tooltip, wrapped inside it. The details pane's message cells alike.
TEST_F(TaskLayoutTest, ALongRowIsReadWholeInItsTooltip) {
    seed();
    auto& w = window();
    w.Show();
    w.MainTab.Value(1);
    // A run whose row names a deep folder with a long name (no blank in
    // it): a file stands in its place.
    const fs::path src = dir("Photos"), dst = dir("Backup");
    fs::path rel;
    for (int i = 0; i < 4; ++i) rel /= "a folder with a long name to make the path deep " + std::to_string(i);
    std::string x;
    for (int i = 0; i < 20; ++i) x += "Holiday" + std::to_string(2000 + i);
    write(src / rel / x / "1.jpg", "1");
    write(src / rel / x / "2.jpg", "2");
    write(dst / "Photos" / rel / x, "in the way");
    enginetest::CopyFileorFolder(w.engine(), rb::GetFolderItem(src.string()), rb::GetFolderItem(dst.string()), 4,
                                 std::nullopt);
    const std::string mesg = "Output folder[" + (dst / "Photos" / rel / x).string() +
                             "] write error, error code=20, a file stands where a folder should be, 2 files not copied";
    ASSERT_GE(w.Log_list.ListCount(), 1);
    const int last = w.Log_list.ListCount() - 1;
    const std::string line = w.Log_list.Cell(last, 0);
    ASSERT_GT(line.size(), mesg.size());
    EXPECT_EQ(line.substr(line.size() - mesg.size()), mesg);
    w.Log_list.SyncView();
    auto* v = w.Log_list.view();
    EXPECT_EQ(w.Log_list.ColumnWidths(), "1200");
    EXPECT_GT(v->fontMetrics().horizontalAdvance(QString::fromStdString(line)), v->columnWidth(0));
    QLabel* tip = rbtest::showToolTip(v, v->model()->index(last, 0));
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(rb::ToolTipPlainText(tip->text()).toStdString(), line);
    EXPECT_TRUE(rbtest::toolTipInside(tip));
    tip->grab().save(QString::fromStdString((rbtest::binaryDir() / "test-pictures" / "task_window_log_tooltip.png").string()));
    EXPECT_TRUE(rbtest::captionsInside(w, rbtest::grab(w, "task_window_log_long_row")));

    // The task's details: its log's message cell.
    w.MainTab.Value(0);
    int photos = -1;
    for (int r = 0; r < w.task_list.ListCount(); ++r)
        if (w.task_list.Cell(r, 5) == "4") photos = r;
    ASSERT_GE(photos, 0);
    rbtest::clickCell(w.task_list, photos, 0);
    ASSERT_EQ(w.Current_task_id, 4);
    w.log_histry.SyncView();
    int row = -1;
    for (int r = 0; r < w.log_histry.ListCount(); ++r)
        if (w.log_histry.Cell(r, 1) == mesg) row = r;
    ASSERT_GE(row, 0);
    auto* details = w.log_histry.view();
    tip = rbtest::showToolTip(details, details->model()->index(row, 1));
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(rb::ToolTipPlainText(tip->text()).toStdString(), mesg);
    EXPECT_TRUE(rbtest::toolTipInside(tip));
    EXPECT_TRUE(rbtest::captionsInside(w, rbtest::grab(w, "task_window_details_long_row")));
}

TEST_F(TaskLayoutTest, RestoreShowsTheWindow) {
    auto& w = window();
    w.Hide();
    w.Event_Restore();
    EXPECT_TRUE(w.Visible());
}

}  // namespace
}  // namespace taskstest
