#pragma once
// The one way a worker thread hands something to the event loop's thread.

#include <functional>

namespace rb {

// Runs fn on the event loop's thread, as an event of its own, after the
// events posted before it; callable from any thread. Without an application
// object, or once it is gone, fn is dropped.
void PostToEventLoop(std::function<void()> fn);

} // namespace rb
