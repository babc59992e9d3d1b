#pragma once
// A click as the platform hands it over: to the window, which finds the
// control under the pointer (the input gate sees it as a user's).
#include <QCoreApplication>
#include <QMouseEvent>
#include <QPoint>
#include <QWidget>
#include <QWindow>

namespace rbtest {

inline void userClickAt(QWidget* on, QPoint pos) {
    QWidget* top = on->window();
    const QPointF p = on->mapTo(top, pos);
    const QPointF g = top->mapToGlobal(p);
    QMouseEvent press(QEvent::MouseButtonPress, p, g, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(top->windowHandle(), &press);
    QMouseEvent release(QEvent::MouseButtonRelease, p, g, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(top->windowHandle(), &release);
}

}  // namespace rbtest
