#include "rbframework/clock.h"

#include <cstdlib>
#include <mutex>
#include <string>

namespace rb {
namespace {
double g_speed = -1;
const auto g_start = std::chrono::steady_clock::now();
// Program time and real time at the last change of speed: program time runs
// on from there at the new speed, so it never jumps.
double g_baseProgramMs = 0;
auto g_baseReal = g_start;
// Worker threads (the share writer's pool) read the clock while a test
// changes its speed on the main thread.
std::mutex g_lock;

double speedLocked() {
    if (g_speed < 0) {
        g_speed = 1;
        if (const char* s = std::getenv("PELLORA_CLOCK_SPEED")) {
            char* end = nullptr;
            double v = std::strtod(s, &end);
            if (end != s && v > 0) g_speed = v;
        }
    }
    return g_speed;
}
} // namespace

double Clock::speed() {
    std::lock_guard<std::mutex> lk(g_lock);
    return speedLocked();
}

void Clock::setSpeed(double factor) {
    std::lock_guard<std::mutex> lk(g_lock);
    const auto now = std::chrono::steady_clock::now();
    g_baseProgramMs += std::chrono::duration<double, std::milli>(now - g_baseReal).count() * speedLocked();
    g_baseReal = now;
    g_speed = factor > 0 ? factor : 1;
}

int64_t Clock::realMs(int64_t programMs) {
    if (programMs <= 0) return 0;
    double r = static_cast<double>(programMs) / speed();
    auto v = static_cast<int64_t>(r);
    return v < 1 ? 1 : v;
}

double Clock::programMs() {
    std::lock_guard<std::mutex> lk(g_lock);
    auto d = std::chrono::steady_clock::now() - g_baseReal;
    return g_baseProgramMs + std::chrono::duration<double, std::milli>(d).count() * speedLocked();
}


} // namespace rb
