#pragma once
// Showing a window modally over another one.
namespace rb {

class Window;

// Shows `w` as a modal window over `parent` (nullptr: over the whole
// application) and returns when `w` has been hidden or closed. The event loop,
// the timers and the cooperative threads keep running meanwhile. From a
// cooperative thread the thread yields until then.
void ShowModalWithin(Window& w, Window* parent);

}  // namespace rb
