// The backup engine without any window: a host of the test's own receives
// what it reports, and the queue runs on a thread of the test's own.
#include "backup/engine/engine.h"
#include "engine_base_fixture.h"
#include "fake_host.h"
#include "rbframework/window.h"

#include <stdexcept>
#include <utility>

namespace enginetest {
namespace {

class EngineAloneTest : public EngineBaseTest {
protected:
    FakeHost host;
    rb::Thread queueThread;
    std::unique_ptr<backup::Engine> engine;
    void SetUp() override {
        EngineBaseTest::SetUp();
        engine = std::make_unique<backup::Engine>(host, queueThread);
        queueThread.RunHandler = [this] { engine->RunQueue(); };
    }
    void TearDown() override {
        queueThread.Kill();
        engine.reset();
        EngineBaseTest::TearDown();
    }
    void runQueueAlone() {
        ASSERT_TRUE(engine->StartQueue());
        ASSERT_TRUE(rbtest::waitFor([&] { return queueThread.State() == rb::Thread::NotRunning; }, 20000));
    }
};

TEST_F(EngineAloneTest, ARunReportsItsRowsPanelAndFilesToItsHost) {
    rb::Date::SetNowForTesting(rb::Date::FromSQL("2024-06-05 10:00:05")->unixTime());
    const fs::path src = dir("S"), out = dir("out");
    write(src / "a", "alpha");
    write(src / "sub" / "b", "beta");
    addTask(4, "Alone", src, out);
    queueRun(4);
    runQueueAlone();

    EXPECT_TRUE(rb::Window::OpenWindows().empty()) << "the engine built a window";
    EXPECT_EQ(read(out / "S" / "a"), "alpha");
    EXPECT_EQ(read(out / "S" / "sub" / "b"), "beta");
    const std::string t = "2024-06-05 10:00:05";
    EXPECT_EQ(host.rows, (std::vector<std::string>{
                             t + "[0] Task: Alone starting",
                             t + "[4] Task: Alone backup successed at " + t,
                             t + "[4] Total 9.00 Bytes transfered, 2 files success, 0 files failed, 0 files skipped",
                             t + "[0] Task: Alone stopped",
                         }));
    EXPECT_EQ(host.panel, (std::vector<std::string>{"begins Alone 4", "ends"}));
    EXPECT_FALSE(host.files.empty());
    EXPECT_GT(host.progressCalls, 0);
    EXPECT_TRUE(host.notices.empty());
    EXPECT_EQ(scalar("select count(*) from task_queue"), "0");
}

// An exception that escapes the copy ends the task as failed with a row that
// says why, and the queue goes on with its next row.
TEST_F(EngineAloneTest, AnExceptionEscapingACopyLeavesARowSayingWhy) {
    rb::Date::SetNowForTesting(rb::Date::FromSQL("2024-06-05 10:00:05")->unixTime());
    const fs::path src = dir("S"), out = dir("out");
    write(src / "one.txt", "one");
    addTask(4, "Broken", src / "one.txt", out);
    addTask(5, "Next", src, out);
    queueRun(4);
    queueRun(5);
    host.throwOnFile = "the panel is gone";
    runQueueAlone();

    const std::string t = "2024-06-05 10:00:05";
    auto rows = logRows();
    std::vector<std::tuple<int64_t, std::string, int64_t>> got;
    for (auto& r : rows) got.emplace_back(r.t_id, r.mesg, r.err);
    const std::vector<std::tuple<int64_t, std::string, int64_t>> firstTask = {
        {0, "Task: Broken starting", 0},
        {4, "Task: Broken copy stopped by an unexpected error: the panel is gone", -1},
        {4, "Task: Broken backup failed at " + t, 0},
    };
    ASSERT_GE(got.size(), firstTask.size());
    EXPECT_EQ(std::vector(got.begin(), got.begin() + 3), firstTask);
    EXPECT_EQ(scalar("select Last_state from task where t_id=4"), "Failed");
    // No copy and no temporary file of the failed task.
    EXPECT_EQ(listTree(out), (std::vector<std::string>{"S/", "S/one.txt"}));
    EXPECT_EQ(host.panel.front(), "begins Broken 4");
    EXPECT_EQ(host.panel[1], "ends");
    // The next row ran.
    EXPECT_EQ(scalar("select count(*) from t_log where mesg='Task: Next starting'"), "1");
    EXPECT_EQ(scalar("select count(*) from task_queue"), "0");
}

}  // namespace
}  // namespace enginetest
