// A task database whose first bytes are damaged, met at start-up: one
// message, then the quit question; Exit ends the program, Back lets it go on
// without a task database. The file is never written either way.
#include "windows/devices/browse_window.h"
#include "engine/schema.h"
#include "windows/tasks/main_backup.h"
#include "rbframework/clock.h"
#include "rbframework/database.h"
#include "tests/app/shell_fixture.h"

#include <fstream>

using apptest::ShellTest;

namespace {

const char* const kQuitQuestion = "If you want to quit Pellora then click [Exit]";
const char* const kCannotCreate = "DB file [malvor_backup.db] cannot be created!\nError: file is not a database";
// The setup wizard's discovery finds no device in the test's namespace.
const char* const kNoDevice = "Operation timeout! Please try again or check your firewall  setting.";

struct Answer {
    const char* button;
    bool quits;
};

void PrintTo(const Answer& a, std::ostream* os) { *os << a.button; }

class DamagedDatabase : public ShellTest, public ::testing::WithParamInterface<Answer> {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        dialogs.hook = [](const rb::DialogRecord& r, rb::DialogAnswer& a) {
            if (r.message != kQuitQuestion) return false;
            a.button = GetParam().button;
            return true;
        };
    }
    void TearDown() override {
        rb::Clock::setSpeed(1);
        ShellTest::TearDown();
    }

    // Every dialog but the discovery's notice, in order.
    std::vector<std::string> databaseDialogs() const {
        std::vector<std::string> out;
        for (const auto& d : dialogs.shown())
            if (d.message != kNoDevice) out.push_back(d.message);
        return out;
    }
};

TEST_P(DamagedDatabase, OneMessageThenTheQuitQuestionAndTheFileIsKept) {
    REQUIRE_ISOLATION();
    // A task database of the program's own, with a task scheduled every
    // hour of every day, and then its header overwritten.
    {
        rb::REALSQLDatabase db;
        db.DatabaseFile = rb::GetFolderItem(kTaskDatabaseName);
        ASSERT_TRUE(db.CreateDatabaseFile());
        ASSERT_TRUE(CreateTaskTables(db));
        db.SQLExecute("insert into task(t_id, t_name, t_src, t_dst) values(1, 'Photos', '/home/a', '/mnt/b')");
        for (int hour = 0; hour < 24; ++hour)
            for (int weekday = 0; weekday < 7; ++weekday)
                db.SQLExecute("insert into schedule values(1, -1, ?, ?, 1)", {weekday, hour});
        db.SQLExecute("insert into task_queue values(1, '2026-01-01 00:00:00', 'RUN')");
        db.Commit();
        ASSERT_FALSE(db.Error()) << db.ErrorMessage();
    }
    {
        std::fstream f(appDir / kTaskDatabaseName, std::ios::in | std::ios::out | std::ios::binary);
        f.write("not a header any", 16);
    }
    const std::string before = readFile(appDir / kTaskDatabaseName);

    rbtest::runBackgroundTimers(true);
    startUp();

    EXPECT_EQ(databaseDialogs(), (std::vector<std::string>{kCannotCreate, kQuitQuestion}));
    EXPECT_EQ(app->HasQuit(), GetParam().quits);
    if (!GetParam().quits) {
        EXPECT_TRUE(Browse_Window().Visible());
        // Nothing opened the task window, and with it its scheduler and queue.
        EXPECT_EQ(main_backup_if_open(), nullptr);
        // Half a minute of program time, ten scheduler ticks had the task
        // window been there: nothing more is asked or shown.
        rb::Clock::setSpeed(50);
        const double from = rb::Clock::programMs();
        rbtest::waitFor([&] { return rb::Clock::programMs() - from >= 30000; }, 120000);
        EXPECT_EQ(databaseDialogs(), (std::vector<std::string>{kCannotCreate, kQuitQuestion}));
        EXPECT_FALSE(app->HasQuit());
    }
    EXPECT_EQ(readFile(appDir / kTaskDatabaseName), before);
    for (const char* side : {"-journal", "-wal", "-shm"})
        EXPECT_FALSE(std::filesystem::exists(appDir / (std::string(kTaskDatabaseName) + side))) << side;
}

INSTANTIATE_TEST_SUITE_P(Answers, DamagedDatabase,
                         ::testing::Values(Answer{"Back", false}, Answer{"Exit", true}),
                         [](const auto& info) { return std::string(info.param.button); });

}  // namespace
