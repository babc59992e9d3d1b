#pragma once
#include <random>

namespace rb {

class Random {
public:
    Random();
    // A number from lo to hi, both included (the bounds may come in either order).
    int InRange(int lo, int hi);

private:
    std::mt19937 gen_;
};

} // namespace rb
