#pragma once
// The observers of a model: any number, each told in the order it joined.
#include <algorithm>
#include <vector>

template <class O>
class Observers {
public:
    // Joining twice, or leaving without having joined, is harmless.
    void Join(O& o) {
        if (std::find(list_.begin(), list_.end(), &o) == list_.end()) list_.push_back(&o);
    }
    void Leave(O& o) { list_.erase(std::remove(list_.begin(), list_.end(), &o), list_.end()); }
    // Calls f on each observer. One may leave, or another join, while one is
    // told (a yield): each observer still joined when its turn comes hears
    // once, and one that joined meanwhile waits for the next news.
    template <class F>
    void Tell(F f) const {
        const std::vector<O*> now = list_;
        for (O* o : now)
            if (std::find(list_.begin(), list_.end(), o) != list_.end()) f(*o);
    }

private:
    std::vector<O*> list_;
};
