/*
 * Checks rb::PostToEventLoop. Calls posted from another thread run on the event loop's thread in
 * the order they were posted. A posted call also keeps its place among events queued on the
 * application object between two posts. Both tests finish the queue with rbtest::waitFor.
 */
#include "rbframework/eventloop_post.h"
#include "tests/support/harness.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(PostToEventLoop, CallsFromAnotherThreadRunOnTheEventLoopInTheirOrder) {
    const auto loopThread = std::this_thread::get_id();
    std::vector<int> seen;
    bool onLoop = true;
    // All 100 posts are made before join returns, so the order seen can only come from the queue.
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i)
            rb::PostToEventLoop([&, i] {
                seen.push_back(i);
                onLoop = onLoop && std::this_thread::get_id() == loopThread;
            });
    });
    poster.join();
    ASSERT_TRUE(rbtest::waitFor([&] { return seen.size() == 100; }));
    for (int i = 0; i < 100; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], i);
    EXPECT_TRUE(onLoop);
}

// If the posted calls were queued apart from Qt's queue, the middle entry would move.
TEST(PostToEventLoop, ACallKeepsItsPlaceAmongTheEventsPostedAroundIt) {
    std::vector<std::string> seen;
    rb::PostToEventLoop([&] { seen.push_back("first post"); });
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { seen.push_back("queued call"); }, Qt::QueuedConnection);
    rb::PostToEventLoop([&] { seen.push_back("second post"); });
    ASSERT_TRUE(rbtest::waitFor([&] { return seen.size() == 3; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"first post", "queued call", "second post"}));
}

} // namespace
