// The backup side's start-up: the task database, the stored language and
// the task window created hidden.
#include "tests/home/home_fixture.h"
#include "tests/support/task_store_access.h"

#include "windows/quick/quickbackup2.h"

#include <algorithm>

namespace hometest {
namespace {

// Each creation-failure message starts with this prefix and then the database engine's reason.
const char* const kCannotCreate = "DB file [malvor_backup.db] cannot be created!\nError: ";

// With no database file, start-up creates every table, fills Language and leaves the home window
// and the task window hidden.
TEST_F(HomeTest, FirstStartCreatesTheDatabaseStoresEnglishAndHidesTheTaskWindow) {
    withLanguageFiles();
    win::Wizard& w = Wizard();

    // On failure the first dialog message is printed, which names the reason start-up went wrong.
    EXPECT_TRUE(dialogs.shown().empty()) << dialogs.messages().front();
    // Ordering by rowid lists tables in the order they were created, so the expected vector pins
    // the creation order too.
    auto tables = column("select name from sqlite_master where type='table' order by rowid");
    EXPECT_EQ(tables, (std::vector<std::string>{"schedule", "t_log", "task", "task_queue", "Config", "Language"}));
    EXPECT_EQ(scalar("select count(*) from pragma_table_info('task') where name='QB'"), "1");
    // The select found no row, inserted 0 and read it in the second pass.
    EXPECT_EQ(column("select lan_id from Language"), (std::vector<std::string>{"0"}));

    EXPECT_EQ(w.ComboBox1.ListCount(), 2);
    EXPECT_EQ(w.ComboBox1.List(0), "English");
    EXPECT_EQ(w.ComboBox1.List(1), "Chinese");
    EXPECT_EQ(w.ComboBox1.ListIndex(), 0);
    EXPECT_TRUE(w.ComboBox1.Enabled());
    // Index 0 of the combo box maps to en.txt in the language folder.
    EXPECT_EQ(App().tasks().Language().select, 0);
    ASSERT_NE(App().tasks().Language().file, nullptr);
    EXPECT_EQ(App().tasks().Language().file->path(), (appDir / "language" / "en.txt").string());
    EXPECT_TRUE(App().home().wizardOpen);
    EXPECT_FALSE(w.Visible());

    // The minimize-at-start and startup controls and their labels (ws 9 and 10) start hidden.
    for (rb::Control* c : {static_cast<rb::Control*>(&w.min_check), static_cast<rb::Control*>(&w.ws(9)),
                           static_cast<rb::Control*>(&w.startup_check), static_cast<rb::Control*>(&w.ws(10))})
        EXPECT_FALSE(c->Visible());
    EXPECT_EQ(w.VersionText.Text(), "Version: " + app->ShortVersion());
    // A starts-with check: the help tag begins with "Build ", and its length must match the fixed
    // build-tag form.
    EXPECT_EQ(w.VersionText.HelpTag().rfind("Build ", 0), 0u);
    EXPECT_EQ(w.VersionText.HelpTag().size(), std::string("Build 2010-08-10").size());

    ASSERT_NE(main_backup_if_open(), nullptr);
    EXPECT_FALSE(main_backup().Visible());
    // Exactly one start-up line is logged, under task id 0.
    auto startLines = column("select mesg from t_log where t_id=0 and mesg like 'Pellora startup at %'");
    EXPECT_EQ(startLines.size(), 1u);
    EXPECT_FALSE(app->HasQuit());
}

TEST_F(HomeTest, StoredChineseSelectsTheChineseFileAndStaysStored) {
    // Stores lan_id 1 before start-up reads it.
    makeDatabase(1);
    withLanguageFiles();
    win::Wizard& w = Wizard();

    EXPECT_TRUE(dialogs.shown().empty());
    EXPECT_EQ(w.ComboBox1.ListIndex(), 1);
    EXPECT_EQ(App().tasks().Language().select, 1);
    ASSERT_NE(App().tasks().Language().file, nullptr);
    EXPECT_EQ(App().tasks().Language().file->Name(), "ch.txt");
    // The labels are the leading section of ch.txt, read as Big5.
    auto lines = shippedLines("ch.txt");
    // The first ten labels are the first ten lines of the shipped file, converted from
    // MacChineseTrad; ws(10) is not among them and keeps its built-in text.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(w.ws(i).Text(), rb::ConvertToUTF8(lines[static_cast<std::size_t>(i)], rb::Encoding::MacChineseTrad));
    EXPECT_EQ(w.ws(1).Text(), "單一工作快速備份 --");
    EXPECT_EQ(w.ws(10).Text(), "startup");
    EXPECT_EQ(column("select lan_id from Language"), (std::vector<std::string>{"1"}));
}

TEST_F(HomeTest, StoredLanguageThatNamesNoRowMeansEnglish) {
    struct Case {
        int stored;
        int index;
    };
    // Only 0 and 1 name an entry in the two-item list; 7 and -1 fall back to English (index 0).
    for (Case c : {Case{0, 0}, Case{1, 1}, Case{7, 0}, Case{-1, 0}}) {
        SCOPED_TRACE(c.stored);
        // Each pass deletes the database, starts a new run, closes every window and makes a fresh
        // application object, so the next start reads the stored value anew.
        std::filesystem::remove(dbPath());
        newRun();
        makeDatabase(c.stored);
        win::Wizard& w = Wizard();
        EXPECT_EQ(w.ComboBox1.ListIndex(), c.index);
        EXPECT_EQ(App().tasks().Language().select, c.index);
        app->CurrentWindow = nullptr;
        rbtest::closeAllWindows();
        app = std::make_unique<App_QUORIN>();
    }
}

TEST_F(HomeTest, LanguageTableThatTakesNoRowEndsInEnglishAfterTwoPasses) {
    // A view in the table's place: the select finds nothing and the insert fails.
    makeOldDatabase();
    {
        rb::REALSQLDatabase db;
        db.DatabaseFile = rb::GetFolderItem(kTaskDatabaseName);
        ASSERT_TRUE(db.Connect());
        // The view holds the name Language, so start-up cannot create the table, and its `where 0`
        // gives an empty select.
        db.SQLExecute("create view Language as select 1 as lan_id where 0");
        db.Commit();
    }
    win::Wizard& w = Wizard();
    EXPECT_EQ(w.ComboBox1.ListIndex(), 0);
    EXPECT_EQ(App().tasks().Language().select, 0);
    // The failed language setup does not stop start-up: the task window is still created and the
    // program keeps running.
    EXPECT_NE(main_backup_if_open(), nullptr);
    EXPECT_FALSE(app->HasQuit());
}

TEST_F(HomeTest, DatabaseThatCannotBeCreatedShowsTheReasonTwiceAndQuitsLeavingNoFile) {
    const fs::path missing = appDir / "no-such-folder";
    // The folder does not exist, so creating the file fails; the real folder is restored right
    // away for the checks that follow.
    rb::SetAppFolder(missing.string());
    Wizard();
    rb::SetAppFolder(appDir.string());

    auto m = dialogs.messages();
    ASSERT_EQ(m.size(), 2u);
    for (const auto& t : m) EXPECT_EQ(t.rfind(kCannotCreate, 0), 0u) << t;
    // The first message is longer than the prefix, so the engine's reason follows it.
    EXPECT_GT(m[0].size(), std::string(kCannotCreate).size());
    // The failed creation leaves no folder behind.
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_TRUE(app->HasQuit());
    EXPECT_EQ(main_backup_if_open(), nullptr);
    // No language file is loaded after a quit during start-up.
    EXPECT_EQ(App().tasks().Language().file, nullptr);
}

TEST_F(HomeTest, FailingTableStatementRollsBackAndRemovesTheNewFile) {
    // Something in the way of the task table: its statement fails.
    App().tasks().onNewDatabaseForTesting = [](rb::REALSQLDatabase& db) {
        db.SQLExecute("create view task as select 1");
        db.Commit();
    };
    Wizard();
    auto m = dialogs.messages();
    ASSERT_EQ(m.size(), 4u);  // code text and engine message, at each of the two opens
    EXPECT_EQ(m[0], "Wizard.Load_DB_wizard 51");
    EXPECT_NE(m[1].find("already exists"), std::string::npos) << m[1];
    EXPECT_EQ(m[2], "Wizard.Load_DB_wizard 51");
    // Neither the file nor its journal remains: the rollback finished and the new file was
    // deleted.
    EXPECT_FALSE(fs::exists(dbPath()));
    EXPECT_FALSE(fs::exists(appDir / "malvor_backup.db-journal"));
    EXPECT_TRUE(app->HasQuit());
    EXPECT_EQ(main_backup_if_open(), nullptr);
}

TEST_F(HomeTest, OldDatabaseGainsQbAndLanguageAndKeepsEveryRow) {
    makeOldDatabase();
    win::Wizard& w = Wizard();
    EXPECT_TRUE(dialogs.shown().empty()) << dialogs.messages().front();
    EXPECT_EQ(scalar("select count(*) from pragma_table_info('task') where name='QB'"), "1");
    EXPECT_EQ(column("select lan_id from Language"), (std::vector<std::string>{"0"}));
    // Rows and their column values survive the schema change unaltered.
    EXPECT_EQ(column("select t_name from task order by t_id"), (std::vector<std::string>{"Photos", "Mail"}));
    EXPECT_EQ(column("select t_src||'>'||t_dst||'>'||Last_state||'>'||incr from task order by t_id"),
              (std::vector<std::string>{"/home/a>/mnt/b>New>True", "/home/m>/mnt/m>Success>False"}));
    EXPECT_EQ(scalar("select count(*) from schedule where t_id=4 and weekday=2 and start_hour=13"), "1");
    EXPECT_EQ(w.ComboBox1.ListIndex(), 0);
    EXPECT_NE(main_backup_if_open(), nullptr);
    EXPECT_FALSE(app->HasQuit());
}

TEST_F(HomeTest, EmptyFileIsSetUpLikeANewDatabase) {
    // A zero-byte file is set up the same way as a missing one.
    std::ofstream(dbPath()).close();
    Wizard();
    EXPECT_TRUE(dialogs.shown().empty()) << dialogs.messages().front();
    EXPECT_EQ(column("select name from sqlite_master where type='table' order by rowid"),
              (std::vector<std::string>{"schedule", "t_log", "task", "task_queue", "Config", "Language"}));
    EXPECT_EQ(column("select lan_id from Language"), (std::vector<std::string>{"0"}));
    EXPECT_FALSE(app->HasQuit());
}

TEST_F(HomeTest, DatabaseWithoutTheTaskTablesIsRefusedAndKept) {
    {
        rb::REALSQLDatabase db;
        db.DatabaseFile = rb::GetFolderItem(kTaskDatabaseName);
        // A real database with one unrelated table and one row in it.
        ASSERT_TRUE(db.CreateDatabaseFile());
        db.SQLExecute("create table notes(x text)");
        db.SQLExecute("insert into notes values('keep me')");
        db.Commit();
    }
    Wizard();
    auto m = dialogs.messages();
    ASSERT_FALSE(m.empty());
    // Start-up reports the first task table it cannot find, then quits without touching the file.
    EXPECT_NE(m[0].find("no such table: schedule"), std::string::npos) << m[0];
    EXPECT_TRUE(app->HasQuit());
    EXPECT_EQ(scalar("select x from notes"), "keep me");
    // No task table was created inside the user's file.
    EXPECT_EQ(scalar("select count(*) from sqlite_master where name='task'"), "0");
}

TEST_F(HomeTest, FileThatIsNoDatabaseIsNeverReplaced) {
    const std::string junk = "this is not a database, and it is someone's file\n";
    // Bytes that are not a database: opening fails and the file must remain byte for byte.
    std::ofstream(dbPath(), std::ios::binary) << junk;
    Wizard();
    // Start-up opens the file twice; the reason is told once.
    EXPECT_EQ(dialogs.messages(), (std::vector<std::string>{std::string(kCannotCreate) + "file is not a database"}));
    EXPECT_TRUE(app->HasQuit());
    EXPECT_EQ(readFile(dbPath()), junk);
}

TEST_F(HomeTest, SecondLoadReplacesTheConnection) {
    win::Wizard& w = Wizard();
    // `storeDb` exposes the store's shared connection so the test can compare the pointers.
    auto first = rbtest::storeDb(App().tasks());
    // Calling the loader again on a running store must succeed and open a fresh connection.
    ASSERT_TRUE(w.Load_DB_wizard(kTaskDatabaseName));
    EXPECT_NE(rbtest::storeDb(App().tasks()), first);
    EXPECT_TRUE(rbtest::storeDb(App().tasks())->Connected());
    // A use count of 1 shows the store released its reference to the old connection.
    EXPECT_EQ(first.use_count(), 1);  // only the test holds the old one
    EXPECT_TRUE(dialogs.shown().empty());
}

} // namespace
} // namespace hometest
