/*
 * Shows, hides and closes windows through the place table, tells place observers of openings and
 * closings, and ends the program on an unanswered request.
 */
#include "model/navigation.h"

#include "rbframework/window.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

void Navigation::show(Place p) const {
    // open makes the window when none exists, whereas hide and close act only on an existing one.
    if (rb::Window* w = open(p)) w->Show();
}
void Navigation::hide(Place p) const {
    if (rb::Window* w = if_open(p)) w->Hide();
}
void Navigation::close(Place p) const {
    if (rb::Window* w = if_open(p)) w->Close();
}

void Navigation::Announce(Place p, bool open) const {
    // An observer may leave while it hears: each one still joined hears once.
    const std::vector<PlaceObserver*> now = observers_;
    for (PlaceObserver* o : now)
        if (std::find(observers_.begin(), observers_.end(), o) != observers_.end()) o->PlaceChanged(p, open);
}

void Navigation::Join(PlaceObserver& o) {
    if (std::find(observers_.begin(), observers_.end(), &o) == observers_.end()) observers_.push_back(&o);
}

void Navigation::Leave(PlaceObserver& o) {
    observers_.erase(std::remove(observers_.begin(), observers_.end(), &o), observers_.end());
}

void Navigation::Unanswered(const char* name) {
    // The request's name goes to stderr before abort, so the missing answer can be identified.
    std::fprintf(stderr, "Navigation: no window answers the request %s\n", name);
    std::abort();
}
