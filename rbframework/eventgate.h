#pragma once
// One action at a time.
//
// Handlers run on the event loop. When a handler yields or waits there
// (YieldPoint, SleepCurrent, RunBlocking, a shell command), the loop turns
// inside it so that cooperative threads, timers, sockets and paints go on;
// the user's input (mouse, wheel, keys, shortcuts, close boxes) is held
// meanwhile and delivered in the order it came once the handler has
// returned. A modal dialog or modal window is the one place where the user
// acts inside a handler, and only in that dialog: its own loop takes input
// for it, until one of its handlers yields in turn.
//
// Paints at a yield are bounded: a window is repainted at most every
// kYieldPaintMs while a handler yields, never once per row of a loop.
//
// Why a gate and not QEventLoop::ExcludeUserInputEvents: that flag belongs
// to one processEvents call, and the input it leaves is delivered by the
// next call made without it. Under a handler that yields, many loops run
// without it: a message box or modal window that a thread, timer or socket
// opens meanwhile, Qt's own dialogs and menus. The click would then run its
// handler inside the one that waits. And a yield is a fiber switch, resumed
// from whichever loop turns, so there is no one call to give the flag to.
// The gate keeps the rule as state (how many waits are in progress, and at
// which of them each modal level began), whatever loop is turning.
//
// An exception that escapes a handler is caught where the framework raises
// the handler, written to the handler error log with the handler's name,
// and the program goes on.
#include "rbframework/nestedloop.h"

#include <functional>
#include <string>
#include <typeinfo>

namespace rb {

class Control;

// The shortest time between two paints of one window inside a yield.
constexpr int kYieldPaintMs = 40;

// Marks a yield or a wait on the event loop's own stack while it lives. Like
// every nested loop, it unwinds its handler when the program closed meanwhile.
class EventLoopWait : public NestedLoop {
public:
    EventLoopWait();
    ~EventLoopWait();
    EventLoopWait(const EventLoopWait&) = delete;
    EventLoopWait& operator=(const EventLoopWait&) = delete;
};

// Marks a modal dialog or window while it lives: input is taken at the
// level where it began (and only by it: the platform blocks the others).
// Like every nested loop, it unwinds its handler when the program closed
// meanwhile.
class ModalScope : public NestedLoop {
public:
    ModalScope();
    ~ModalScope();
    ModalScope(const ModalScope&) = delete;
    ModalScope& operator=(const ModalScope&) = delete;
};

// True while the user's input is held (a handler yields outside a dialog).
bool InputHeld();
// The number of yields and waits on the event loop in progress.
int EventLoopWaitDepth();
// The input events held now, not yet delivered.
int HeldInputCount();

// Where handler errors are written (the program sends them to its log
// file); an empty function writes them to stderr.
void SetHandlerErrorLog(std::function<void(const std::string&)> log);

// Runs a handler, catching what escapes it. A killed thread's unwinding is
// passed on untouched; a handler unwound after the program closed
// (ProgramEnded) ends here quietly. An empty handler (a control nobody
// handles) is no handler: nothing runs and nothing is logged
// (RunHandlerBool gives false).
void RunHandler(const std::string& name, const std::function<void()>& fn);
bool RunHandlerBool(const std::string& name, const std::function<bool()>& fn);

// "window.control.Event" for a control's handler (the control's Name, or
// its class when it has none).
std::string HandlerName(const Control* c, const char* event);
// "class.Event" for an object of the program (a window, a socket, a timer),
// given its dynamic type (typeid(*this)).
std::string HandlerName(const std::type_info& type, const char* event);

} // namespace rb
