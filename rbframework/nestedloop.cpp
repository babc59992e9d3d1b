#include "rbframework/nestedloop.h"

#include "rbframework/application.h"
#include "rbframework/thread.h"

#include <vector>

namespace rb {

namespace {
// Both live on the event loop's thread and follow its stack: a loop saves the
// handler count of the level it interrupts and gives it back when it returns.
int g_loops = 0;
int g_handlers = 0;

std::vector<std::function<void()>>& afterLoops() {
    static std::vector<std::function<void()>> v;
    return v;
}
} // namespace

NestedLoop::NestedLoop() : handlersOutside_(g_handlers) {
    ++g_loops;
    g_handlers = 0;
}

NestedLoop::~NestedLoop() noexcept(false) {
    --g_loops;
    g_handlers = handlersOutside_;
    if (g_loops == 0 && !afterLoops().empty()) {
        auto due = std::move(afterLoops());
        afterLoops().clear();
        for (auto& fn : due) fn();
    }
    EndHandlerIfProgramClosed();
}

HandlerScope::HandlerScope() : counted_(!InThread()) {
    if (counted_) ++g_handlers;
}

HandlerScope::~HandlerScope() {
    if (counted_ && g_handlers > 0) --g_handlers;
}

int NestedLoopDepth() { return g_loops; }

void AfterNestedLoops(std::function<void()> fn) {
    if (g_loops == 0) fn();
    else afterLoops().push_back(std::move(fn));
}

bool CanEndHandler() {
    if (std::uncaught_exceptions() != 0) return false;
    return InThread() || g_handlers > 0;
}

void EndHandlerIfProgramClosed() {
    if (!ProgramClosed() || !CanEndHandler()) return;
    if (InThread()) {
        if (Thread* t = Thread::Current()) t->Kill();  // unwinds this thread; does not return
        return;
    }
    throw ProgramEnded{};
}

} // namespace rb
