// The backup engine without any window: a host of the test's own receives
// what it reports, and the queue runs on a thread of the test's own.
#include "engine_entries.h"
#include "engine_fixture.h"
#include "rbframework/window.h"

#include <stdexcept>
#include <utility>

namespace enginetest {
namespace {

class EngineAloneTest : public EngineTest {
protected:
    void runQueueAlone() {
        ASSERT_TRUE(engine().StartQueue());
        ASSERT_TRUE(queueEnded());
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

// A host that, at the first file it is shown, holds its run until the other
// run has shown one too (or has ended): both runs are then under way at once.
class MeetingHost : public FakeHost {
public:
    const MeetingHost* other = nullptr;
    bool ended = false;
    bool met = false;  // the other run was under way when this one showed a file
    void FileShown(const std::string& text) override {
        FakeHost::FileShown(text);
        if (files.size() != 1) return;
        for (int i = 0; i < 20000 && other->files.empty() && !other->ended; ++i) rb::SleepCurrent(1);
        met = !other->files.empty() && !other->ended;
    }
};

// Two engines of one program keep their runs apart, also while both runs are
// under way at once: each run's rows (and their lines) reach its own
// engine's host, and each engine counts its own files and sums them up.
TEST_F(EngineAloneTest, TwoEnginesRunningAtOnceReportAndCountTheirOwnRuns) {
    rb::Date::SetNowForTesting(rb::Date::FromSQL("2024-06-05 10:00:05")->unixTime());
    const fs::path srcA = dir("A"), srcB = dir("B"), out = dir("out");
    for (int i = 0; i < 3; ++i) write(srcA / ("a" + std::to_string(i)), "aa");
    for (int i = 0; i < 5; ++i) write(srcB / ("b" + std::to_string(i)), "bbb");
    write(srcB / "skip.tmp", "x");
    addTask(4, "First", srcA, out);
    queueRun(4);

    MeetingHost hostA, hostB;
    hostA.other = &hostB;
    hostB.other = &hostA;
    rb::Thread threadA, threadB;
    // B is made after A, as a later engine would take a host of the process.
    backup::Engine a(hostA, threadA);
    backup::Engine b(hostB, threadB);
    // A runs its queue; B copies a tree of its own at the same time.
    threadA.RunHandler = [&] {
        a.RunQueue();
        hostA.ended = true;
    };
    threadB.RunHandler = [&] {
        enginetest::CopyFileorFolder(b, rb::GetFolderItem(srcB.string()), rb::GetFolderItem(out.string()), 9,
                                     std::nullopt, "*.tmp");
        hostB.ended = true;
    };
    threadA.Run();
    threadB.Run();
    ASSERT_TRUE(rbtest::waitFor([&] { return hostA.ended && hostB.ended; }, 60000));
    ASSERT_TRUE(rbtest::waitFor([&] {
        return threadA.State() == rb::Thread::NotRunning && threadB.State() == rb::Thread::NotRunning;
    }));
    EXPECT_TRUE(hostA.met || hostB.met) << "the two runs were never under way at once";

    EXPECT_EQ(a.counts().file_count, 3u);
    EXPECT_EQ(a.counts().skipped_count, 0u);
    EXPECT_EQ(b.counts().file_count, 5u);
    EXPECT_EQ(b.counts().skipped_count, 1u);
    EXPECT_EQ(b.counts().copy_size, 15);
    const std::string t = "2024-06-05 10:00:05";
    EXPECT_EQ(hostA.rows, (std::vector<std::string>{
                              t + "[0] Task: First starting",
                              t + "[4] Task: First backup successed at " + t,
                              t + "[4] Total 6.00 Bytes transfered, 3 files success, 0 files failed, 0 files skipped",
                              t + "[0] Task: First stopped",
                          }));
    EXPECT_EQ(hostB.rows,
              (std::vector<std::string>{t + "[9] Source file[" + (srcB / "skip.tmp").string() +
                                        "] in excluded extensions list, skipped"}));
    EXPECT_EQ(hostA.panel, (std::vector<std::string>{"begins First 4", "ends"}));
    EXPECT_TRUE(hostB.panel.empty());
    EXPECT_TRUE(hostA.notices.empty() && hostB.notices.empty());
    EXPECT_EQ(listTree(out / "A").size(), 3u);
    EXPECT_EQ(listTree(out / "B").size(), 5u);
}

}  // namespace
}  // namespace enginetest
