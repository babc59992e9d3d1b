#pragma once
// One clock for every timer, sleep and time-out of the program.
//
// All framework durations are given in milliseconds of "program time". The
// environment variable PELLORA_CLOCK_SPEED (a number, default 1) makes program
// time run that many times faster than real time, so a test can run a
// 120-second time-out in about a second through the same logic.
#include <chrono>
#include <cstdint>

namespace rb {

class Clock {
public:
    // Speed factor (>= 1 in practice); read once from the environment.
    static double speed();
    // Overrides the speed factor (tests). Program time goes on from where it
    // stands at the new speed; timers and sleeps already under way keep the
    // real duration they were given.
    static void setSpeed(double factor);
    // Real milliseconds for a duration in program milliseconds (at least 0).
    static int64_t realMs(int64_t programMs);
    // Program milliseconds elapsed since the clock's start (monotonic, also
    // across changes of speed).
    static double programMs();
};

} // namespace rb
