/*
 * Window actions by place: show, hide and close make the window when there is none and do nothing
 * where no window stands, while close_if_open never makes one.
 */
#include "app/shared/navigation.h"

#include "rbframework/window.h"

#include <cstdio>
#include <cstdlib>

void Navigation::show(Place p) const {
    if (rb::Window* w = open(p)) w->Show();
}
void Navigation::hide(Place p) const {
    if (rb::Window* w = open(p)) w->Hide();
}
void Navigation::close(Place p) const {
    if (rb::Window* w = open(p)) w->Close();
}
void Navigation::close_if_open(Place p) const {
    if (rb::Window* w = if_open(p)) w->Close();
}

// A request that no window registered for names itself on stderr and ends the program.
void Navigation::Unanswered(const char* name) {
    std::fprintf(stderr, "Navigation: no window answers the request %s\n", name);
    std::abort();
}
