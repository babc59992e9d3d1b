#include "rbframework/nestedloop.h"

#include "rbframework/application.h"
#include "rbframework/thread.h"

namespace rb {

namespace {
// Both live on the event loop's thread and follow its stack: a loop saves the
// handler count of the level it interrupts and gives it back when it returns.
int g_loops = 0;
int g_handlers = 0;
} // namespace

NestedLoop::NestedLoop() : handlersOutside_(g_handlers) {
    ++g_loops;
    g_handlers = 0;
}

NestedLoop::~NestedLoop() noexcept(false) {
    --g_loops;
    g_handlers = handlersOutside_;
    EndHandlerIfProgramClosed();
}

HandlerScope::HandlerScope() : counted_(!InThread()) {
    if (counted_) ++g_handlers;
}

HandlerScope::~HandlerScope() {
    if (counted_ && g_handlers > 0) --g_handlers;
}

int NestedLoopDepth() { return g_loops; }
int HandlerDepth() { return g_handlers; }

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
