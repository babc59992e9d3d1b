#include "rbframework/timer.h"

#include "rbframework/clock.h"
#include "rbframework/eventgate.h"

#include <QTimer>

namespace rb {

Timer::Timer(Window*) : t_(new QTimer()) {
    t_->setSingleShot(true);
    // Time-outs are exact: coarse timers may fire up to 5% early.
    t_->setTimerType(Qt::PreciseTimer);
    QObject::connect(t_, &QTimer::timeout, [this] { fire(); });
    // A timer created with the window starts with the window's settings,
    // applied by the window before the event loop turns.
    rearm();
}

Timer::~Timer() { delete t_; }

void Timer::Mode(int m) {
    mode_ = m;
    rearm();
}

void Timer::Period(int ms) {
    period_ = ms;
    rearm();
}

void Timer::Enabled(bool e) {
    enabled_ = e;
    rearm();
}

void Timer::Reset() { rearm(); }

bool Timer::running() const { return t_->isActive(); }

void Timer::rearm() {
    t_->stop();
    if (mode_ != ModeOff && enabled_) t_->start(static_cast<int>(Clock::realMs(period_ < 1 ? 1 : period_)));
}

void Timer::fire() {
    if (mode_ == ModeSingle) mode_ = ModeOff;
    rearm();
    RunHandler(HandlerName(typeid(*this), "Action"), Action);
}

} // namespace rb
