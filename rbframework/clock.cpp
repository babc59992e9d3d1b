#include "rbframework/clock.h"

#include <cstdlib>
#include <string>

namespace rb {
namespace {
double g_speed = -1;
const auto g_start = std::chrono::steady_clock::now();
} // namespace

double Clock::speed() {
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

void Clock::setSpeed(double factor) { g_speed = factor > 0 ? factor : 1; }

int64_t Clock::realMs(int64_t programMs) {
    if (programMs <= 0) return 0;
    double r = static_cast<double>(programMs) / speed();
    auto v = static_cast<int64_t>(r);
    return v < 1 ? 1 : v;
}

double Clock::programMs() {
    auto d = std::chrono::steady_clock::now() - g_start;
    return std::chrono::duration<double, std::milli>(d).count() * speed();
}

double Microseconds() { return Clock::programMs() * 1000.0; }
int64_t Ticks() { return static_cast<int64_t>(Clock::programMs() * 60.0 / 1000.0); }

} // namespace rb
