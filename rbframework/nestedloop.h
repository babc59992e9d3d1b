#pragma once
// Nested event loops and the end of the program.
//
// A handler may wait inside a nested loop: a modal window, a message box, a
// folder chooser, a menu, a yield, a sleep, a wait for a command or a
// worker. The program can end while it waits (a signal, a logout, the tray,
// a button). Once the application's Close event has run, a nested loop that
// returns into a handler unwinds that handler with ProgramEnded instead of
// letting it go on with windows that are closed; the handler's RunHandler
// frame stops the unwinding quietly, one level at a time. Nothing after the
// loop runs: no window is built, nothing is written, queued, shown or sent.
//
// Every nested loop on the event loop's own stack is marked by one
// NestedLoop while it runs (EventLoopWait and ModalScope are the two kinds).
// A closed window is deleted only when no nested loop and no handler runs,
// so code that returns from a loop never finds its window freed.
//
// The unwinding only starts where a handler frame catches it with nothing
// of the platform in between: on the event loop's stack, inside a handler
// run by RunHandler at the current loop level, and not while another
// exception unwinds the stack (a destructor that waits). Elsewhere the loop
// just returns, and what follows checks ProgramClosed() itself. A
// cooperative thread is unwound as a killed thread is (ThreadKilled).
#include <exception>
#include <functional>

namespace rb {

// Raised on the event loop's stack to unwind a handler after the program
// closed. Not a std::exception: only a handler frame catches it.
struct ProgramEnded {};

class NestedLoop {
public:
    NestedLoop();
    // Unwinds the handler that the loop returns into when the program closed
    // meanwhile (see above).
    ~NestedLoop() noexcept(false);
    NestedLoop(const NestedLoop&) = delete;
    NestedLoop& operator=(const NestedLoop&) = delete;

private:
    int handlersOutside_;
};

// Marks a handler's frame on the event loop's stack (RunHandler); a nested
// loop begins a new level, in which no handler frame is open yet.
class HandlerScope {
public:
    HandlerScope();
    ~HandlerScope();
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;

private:
    bool counted_;
};

// The number of nested loops running on the event loop's stack.
int NestedLoopDepth();
// Runs fn now when no nested loop runs, else as soon as the outermost one
// has returned (before its handler goes on or unwinds).
void AfterNestedLoops(std::function<void()> fn);

// True when the program closed and the caller may be unwound: inside a
// handler frame of the current loop level, or in a cooperative thread, and
// no other exception is in flight.
bool CanEndHandler();
// Unwinds the calling handler when the program closed (ProgramEnded, or
// ThreadKilled in a cooperative thread) and CanEndHandler(); else returns.
void EndHandlerIfProgramClosed();

} // namespace rb
