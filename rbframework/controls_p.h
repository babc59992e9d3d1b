#pragma once
// Helpers shared by the controls' sources.
#include <QObject>

#include <functional>
#include <string>

class QKeyEvent;

namespace rb {

// An event filter that calls a function; it goes with the object it watches.
class EventHook : public QObject {
public:
    EventHook(std::function<bool(QObject*, QEvent*)> fn, QObject* parent) : QObject(parent), fn_(std::move(fn)) {}

protected:
    bool eventFilter(QObject* o, QEvent* e) override;

private:
    std::function<bool(QObject*, QEvent*)> fn_;
};

EventHook* hookEvents(QObject* target, std::function<bool(QObject*, QEvent*)> fn);

// A key as the framework's KeyDown events give it: the typed character, or
// the control character of a special key (13 Return, 27 Escape, 28-31 arrows).
std::string keyText(const QKeyEvent* e);

} // namespace rb
