// The single-task quick backup window: layout, Run rule, recent records,
// folder choosers and language texts.
#include "tests/quick/quick_fixture.h"
#include "tests/support/task_store_access.h"

#include "rbframework/folderitem.h"

#include <QComboBox>
#include <QStyle>
#include <QStyleOptionComboBox>

namespace quicktest {
namespace {

class QuickWindow : public QuickTest {};

TEST_F(QuickWindow, PictureShowsEveryControlWithItsCaptionInside) {
    REQUIRE_WINDOWS();
    win::QuickBackup& q = openQuickBackup();
    EXPECT_EQ(q.Width(), 520);
    EXPECT_EQ(q.Height(), 200);
    EXPECT_EQ(q.Title(), "Single Task Quick Backup");
    EXPECT_EQ(q.qbs(0).Text(), "Recent Records:");
    EXPECT_EQ(q.RB_Default.Caption(), "Default (Stored on //Selected NAS IP Address/NAS_Public)");
    EXPECT_TRUE(q.RB_Default.Value());
    EXPECT_FALSE(q.But_Run.Enabled());
    EXPECT_FALSE(q.But_Cancel.Visible());
    EXPECT_EQ(q.Current_t_id, -1);
    ASSERT_EQ(q.Pop_Record.ListCount(), 1);
    EXPECT_EQ(q.Pop_Record.List(0), "No record");
    EXPECT_TRUE(App().home().singleQBon);
    EXPECT_EQ(app->CurrentWindow, &q);
    q.Edit_Src.Text("/home/me/Documents");
    QImage img = rbtest::grab(q, "quickbackup");
    EXPECT_EQ(img.width(), 520);
    EXPECT_TRUE(rbtest::captionsInside(q, img));
}

TEST_F(QuickWindow, RunRuleFollowsSourceDestinationAndRadioChoice) {
    REQUIRE_WINDOWS();
    win::QuickBackup& q = openQuickBackup();
    struct Case {
        const char* src;
        bool user;
        const char* dst;
        bool enabled;
    } cases[] = {
        {"", false, "", false},          {"/a", false, "", true},   {"   ", false, "", false},
        {"/a", true, "", false},         {"/a", true, "/b", true},  {"/a", true, "  ", false},
        {"", true, "/b", false},         {" /a ", true, "x", true},
    };
    for (const Case& c : cases) {
        q.Edit_Src.Text("");
        q.Edit_Dest.Text("");
        (c.user ? q.RB_User : q.RB_Default).Value(true);
        q.Edit_Src.Text(c.src);
        q.Edit_Dest.Text(c.dst);
        EXPECT_EQ(q.But_Run.Enabled(), c.enabled)
            << "src '" << c.src << "' " << (c.user ? "user" : "default") << " dst '" << c.dst << "'";
    }
    // Switching back to the default share enables Run without a destination.
    q.Edit_Src.Text("/a");
    q.RB_User.Value(true);
    q.Edit_Dest.Text("");
    EXPECT_FALSE(q.But_Run.Enabled());
    q.RB_Default.Value(true);
    EXPECT_TRUE(q.But_Run.Enabled());
}

// A record's whole name, seconds included, shows in the popup's width, so
// two records of one minute tell apart; the widest digits make the test.
TEST_F(QuickWindow, ARecordsWholeNameShowsInThePopup) {
    REQUIRE_WINDOWS();
    addTask(1, "2008-08-08 08:08:08", "/s", "/d");
    addTask(2, "2008-08-08 08:08:09", "/s", "/d");
    win::QuickBackup& q = openQuickBackup();
    ASSERT_EQ(q.Pop_Record.ListCount(), 2);
    EXPECT_EQ(q.Pop_Record.Width(), 122);
    QComboBox* box = q.Pop_Record.combo();
    QStyleOptionComboBox opt;
    opt.initFrom(box);
    opt.editable = false;
    opt.frame = true;
    // The label is drawn one pixel in from each side of the edit field.
    const QRect field =
        box->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, box).adjusted(1, 0, -1, 0);
    const QFontMetrics fm(box->font());
    for (int i = 0; i < q.Pop_Record.ListCount(); ++i)
        EXPECT_LE(fm.horizontalAdvance(QString::fromStdString(q.Pop_Record.List(i))), field.width()) << q.Pop_Record.List(i);
}

TEST_F(QuickWindow, RecordsAreListedOldestFirstAndRestoreTheirFields) {
    REQUIRE_WINDOWS();
    App().home().Default_Dest = (volumes() / "02-00-00-0A-1B-2C").string();
    addTask(2, "2026-01-03 10:00:00", "/src/newest", "/backup/here");
    addTask(3, "2026-01-01 08:00:00", "/src/oldest", App().home().Default_Dest);
    addTask(1, "2026-01-02 09:00:00", "/src/it's middle", "/backup/x");
    addTask(7, "2025-01-01 00:00:00", "/editor/task", "/backup/y");
    win::QuickBackup& q = openQuickBackup();
    ASSERT_EQ(q.Pop_Record.ListCount(), 3);
    EXPECT_EQ(q.Pop_Record.List(0), "2026-01-01 08:00:00");
    EXPECT_EQ(q.Pop_Record.List(1), "2026-01-02 09:00:00");
    EXPECT_EQ(q.Pop_Record.List(2), "2026-01-03 10:00:00");
    EXPECT_EQ(q.Pop_Record.ListIndex(), -1);
    EXPECT_EQ(q.Current_t_id, 2);

    // A record of the default share comes back as the default destination.
    q.Pop_Record.ListIndex(0);
    EXPECT_EQ(q.Edit_Src.Text(), "/src/oldest");
    EXPECT_TRUE(q.RB_Default.Value());
    EXPECT_EQ(q.Edit_Dest.Text(), "");
    EXPECT_TRUE(q.But_Run.Enabled());
    // Any other as the user's folder; a quote in a path is kept.
    q.Pop_Record.ListIndex(1);
    EXPECT_EQ(q.Edit_Src.Text(), "/src/it's middle");
    EXPECT_TRUE(q.RB_User.Value());
    EXPECT_EQ(q.Edit_Dest.Text(), "/backup/x");
    EXPECT_TRUE(q.But_Run.Enabled());

    // Reopened after the records went: "No record", and the fields stay.
    exec("delete from task");
    win::QuickBackup::load_pop_record();
    ASSERT_EQ(q.Pop_Record.ListCount(), 1);
    EXPECT_EQ(q.Pop_Record.List(0), "No record");
    q.Pop_Record.ListIndex(0);
    EXPECT_EQ(q.Edit_Src.Text(), "/src/it's middle");
    EXPECT_EQ(q.Current_t_id, 2);
}

TEST_F(QuickWindow, LanguageSectionOneRelabelsOrFallsBackWithItsMessage) {
    REQUIRE_WINDOWS();
    std::string section = "1\nQB title\nRecords\nFrom\nTo\nDefault share\nMine\nGo\nStop\nNothing yet\n2\nx\n";
    write(appDir / "lang.txt", "0\n" + section);
    // Made at start-up, before a language is chosen (the home window's
    // choice of the stored language is announced to the quick window).
    ::QuickBackup2().Hide();
    ::main_backup().Hide();
    ::Wizard().Hide();
    rbtest::setLanguage(App().tasks(), rb::GetFolderItem((appDir / "lang.txt").string()));
    win::QuickBackup& q = openQuickBackup();
    EXPECT_EQ(q.Title(), "QB title");
    EXPECT_EQ(q.qbs(2).Text(), "To");
    EXPECT_EQ(q.RB_User.Caption(), "Mine");
    EXPECT_EQ(q.But_Run.Caption(), "Go");
    EXPECT_EQ(q.Pop_Record.List(0), "Nothing yet");
    for (const std::string& m : dialogs.messages()) ADD_FAILURE() << "shown: " << m;

    // One line short: the message on every opening, English texts.
    rbtest::closeAllWindows();
    rbtest::setLanguage(App().tasks(), nullptr);
    ::QuickBackup2().Hide();
    write(appDir / "lang2.txt", "1\nA\nB\nC\nD\nE\nF\nG\nH\n2\n");
    rbtest::setLanguage(App().tasks(), rb::GetFolderItem((appDir / "lang2.txt").string()));
    win::QuickBackup& q2 = openQuickBackup();
    EXPECT_TRUE(dialogs.saw("language file is incorrect with this window, default is English"));
    EXPECT_EQ(q2.Title(), "Single Task Quick Backup");
    EXPECT_EQ(q2.Pop_Record.List(0), "No record");
}

TEST_F(QuickWindow, FolderChoosersFillTheFieldsAndWarnOfTwoSharesOfOneName) {
    REQUIRE_WINDOWS();
    win::QuickBackup& q = openQuickBackup();
    const fs::path a = dir("Volumes/02-00-00-0A-1B-2C"), b = dir("Volumes/02-00-00-0A-1B-2D");
    addMount(a.string(), "//10.0.0.2/NAS_Public");
    addMount(b.string(), "//10.0.0.3/NAS_Public");
    const fs::path inside = dir("Volumes/02-00-00-0A-1B-2C/photos");

    // Source: a folder inside a volume, no check.
    dialogs.answer("Select", inside.string());
    q.browse_BTN1.Push();
    EXPECT_EQ(q.Edit_Src.Text(), inside.string());
    EXPECT_TRUE(dialogs.messages().size() == 1);  // the chooser only
    EXPECT_EQ(dialogs.shown().back().message, "Please select the source directory");

    // Destination: the root of a volume whose share name is mounted twice.
    dialogs.answer("Select", a.string());
    q.browse_BTN2.Push();
    EXPECT_TRUE(q.RB_User.Value());
    EXPECT_EQ(q.Edit_Dest.Text(), a.string());
    EXPECT_TRUE(dialogs.saw("Please make sure your sharepoint NAS_Public was correctly mounted and no other device "
                            "was mounted with the same name."));
    EXPECT_TRUE(q.But_Run.Enabled());

    // Cancelled destination chooser: the user radio is chosen, the field stays empty.
    q.Edit_Dest.Text("");
    q.RB_Default.Value(true);
    EXPECT_TRUE(q.But_Run.Enabled());
    dialogs.answer("", "");
    q.browse_BTN2.Push();
    EXPECT_TRUE(q.RB_User.Value());
    EXPECT_FALSE(q.But_Run.Enabled());
}

}  // namespace
}  // namespace quicktest
