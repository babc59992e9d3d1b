/*
 * Uniform integers from a Mersenne Twister seeded once per instance from std::random_device.
 */
#include "rbframework/random.h"

#include <utility>

namespace rb {

Random::Random() : gen_(std::random_device{}()) {}

int Random::InRange(int lo, int hi) {
    if (lo > hi) std::swap(lo, hi);
    return std::uniform_int_distribution<int>(lo, hi)(gen_);
}

} // namespace rb
