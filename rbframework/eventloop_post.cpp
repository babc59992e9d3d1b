#include "rbframework/eventloop_post.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>

#include <deque>
#include <mutex>

namespace rb {

namespace {

// The calls wait in a queue of their own, under a lock of the standard
// library, and each post asks the event loop for one turn of it by name
// (a queued call Qt makes whole inside itself). So the hand-off is one
// ThreadSanitizer sees: Qt's own queue lock is invisible to it, Qt being
// built without it, and a queued functor (invokeMethod with a lambda) is
// made on the posting thread and freed by whichever thread lets go of it
// last, through counts it cannot see either.
std::mutex g_lock;
std::deque<std::function<void()>> g_calls;

// Under g_lock too: a worker that outlives the application object posts to
// nothing rather than to a dispatcher being destroyed.
class Dispatcher;
Dispatcher* g_dispatcher = nullptr;

// Lives on the event loop's thread, a child of the application object.
class Dispatcher : public QObject {
    Q_OBJECT
public:
    ~Dispatcher() override {
        // Their turns went with this object.
        std::deque<std::function<void()>> dropped;
        std::lock_guard<std::mutex> lock(g_lock);
        if (g_dispatcher == this) g_dispatcher = nullptr;
        dropped.swap(g_calls);
    }

    // One turn per post, oldest first, so each call keeps its place among
    // the other events posted around it.
    Q_INVOKABLE void runOne() {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> lock(g_lock);
            if (g_calls.empty()) return;
            fn = std::move(g_calls.front());
            g_calls.pop_front();
        }
        fn();
    }
};

// Made with every application object, on its thread, before any worker
// could post.
void makeDispatcher() {
    auto* d = new Dispatcher;
    d->setParent(QCoreApplication::instance());
    std::lock_guard<std::mutex> lock(g_lock);
    g_dispatcher = d;
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(makeDispatcher)

void PostToEventLoop(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_dispatcher) return;
    g_calls.push_back(std::move(fn));
    QMetaObject::invokeMethod(g_dispatcher, "runOne", Qt::QueuedConnection);
}

} // namespace rb

#include "eventloop_post.moc"
