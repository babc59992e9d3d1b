#pragma once
// Timer: Mode 0 off, 1 single, 2 multiple; Period in program milliseconds
// (see Clock); Action runs on the event loop.
#include <functional>

class QTimer;

namespace rb {

class Window;

class Timer {
public:
    enum { ModeOff = 0, ModeSingle = 1, ModeMultiple = 2 };

    explicit Timer(Window* owner = nullptr);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    int Mode() const { return mode_; }
    void Mode(int m);
    int Period() const { return period_; }
    void Period(int ms);
    bool Enabled() const { return enabled_; }
    void Enabled(bool e);
    // Starts the period anew.
    void Reset();
    bool running() const;

    std::function<void()> Action;
    // Fires the timer now, as if its period had run out (tests).
    void fire();

private:
    void rearm();
    QTimer* t_;
    int mode_ = ModeMultiple;
    int period_ = 1000;
    bool enabled_ = true;
};

} // namespace rb
