// The program's host of the backup engine: the engine it makes reports to
// it, the views that joined hear the reports, and no window is made to
// hear them.
#include "app/app_quorin.h"
#include "engine/engine.h"
#include "windows/tasks/main_backup.h"
#include "tests/support/windows/program_test.h"

#include <memory>
#include <string>
#include <vector>

namespace {

// Recorder turns each report into one text line in heard, in arrival order, so a test can compare
// a whole sequence of reports against a single vector.
class Recorder : public EngineObserver {
public:
    std::vector<std::string> heard;
    // Optional callback run after a row is recorded, so a test can act from inside a report that
    // is still being delivered.
    std::function<void()> onRow;
    void RowShown(const std::string& line) override {
        heard.push_back("row " + line);
        if (onRow) onRow();
    }
    void TaskBegins(const std::string& name, int32_t t_id) override {
        heard.push_back("begins " + name + " " + std::to_string(t_id));
    }
    void TaskEnds() override { heard.push_back("ends"); }
    void FileShown(const std::string& text) override { heard.push_back("file " + text); }
    // The redraw flag only adds " now", so Progress(40, true) records "progress 40 now" and
    // Progress(10, false) records "progress 10".
    void Progress(int percent, bool redraw) override {
        heard.push_back("progress " + std::to_string(percent) + (redraw ? " now" : ""));
    }
};

class EngineReportsTest : public rbtest::ProgramTest {};

TEST_F(EngineReportsTest, TheProgramsEngineReportsToTheApplicationsHost) {
    // Compares addresses, so the engine's host must be the app's own engine_reports object and not
    // some other host.
    EXPECT_EQ(&app->backup_engine().host(), static_cast<backup::EngineHost*>(&app->engine_reports()));
}

TEST_F(EngineReportsTest, ObserversHearEveryReportWhileTheyHaveJoined) {
    EngineReports& r = app->engine_reports();
    Recorder a, b;
    r.Join(a);
    r.Join(a);  // once is enough
    r.Join(b);
    r.TaskBegins("Photos", 4);
    r.FileShown("/src/a.jpg");
    r.Progress(40, true);
    r.RowShown("2024-01-01 10:00:00[4] copied");
    // b leaves before TaskEnds, so it should hear the first four reports only; the second Leave of
    // an observer that is no longer joined must change nothing.
    r.Leave(b);
    r.Leave(b);
    r.TaskEnds();
    const std::vector<std::string> all = {"begins Photos 4", "file /src/a.jpg", "progress 40 now",
                                          "row 2024-01-01 10:00:00[4] copied", "ends"};
    EXPECT_EQ(a.heard, all);
    EXPECT_EQ(b.heard, std::vector<std::string>(all.begin(), all.end() - 1));
    // a is a local object, so it leaves here and no joined observer outlives this scope.
    r.Leave(a);
}

TEST_F(EngineReportsTest, AnObserverThatLeavesWhileItHearsIsNotToldAgain) {
    EngineReports& r = app->engine_reports();
    Recorder first, second;
    // first's row callback removes second while the same row is still being delivered; second is
    // expected to hear nothing.
    first.onRow = [&] { r.Leave(second); };
    r.Join(first);
    r.Join(second);
    r.RowShown("one");
    EXPECT_EQ(first.heard, std::vector<std::string>{"row one"});
    EXPECT_TRUE(second.heard.empty());
    r.Leave(first);
}

TEST_F(EngineReportsTest, NoWindowIsMadeToHearTheEngine) {
    EngineReports& r = app->engine_reports();
    r.TaskBegins("Nightly", 7);
    r.RowShown("2024-01-01 10:00:00[7] a row");
    r.FileShown("/src/x");
    r.Progress(10, false);
    // Reports alone must not create the backup window; the app keeps the running task and its
    // title itself, and "Nightly" becomes "Task: Nightly".
    EXPECT_EQ(main_backup_if_open(), nullptr);
    EXPECT_TRUE(app->task_running());
    EXPECT_EQ(app->running_task_title(), "Task: Nightly");
    r.TaskEnds();
    EXPECT_FALSE(app->task_running());
    EXPECT_EQ(main_backup_if_open(), nullptr);
}

}  // namespace
