#include "rbframework/modalwindow.h"

#include "rbframework/eventgate.h"
#include "rbframework/thread.h"
#include "rbframework/window.h"

#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace rb {

void ShowModalWithin(Window& w, Window* parent) {
    // After the program closed nothing is shown; a handler unwinds.
    EndHandlerIfProgramClosed();
    QPointer<QWidget> widget = w.widget();
    if (!widget || w.IsClosed()) return;
    const Qt::WindowModality before = widget->windowModality();
    // Given back on every way out, also when the program closed meanwhile
    // and the caller unwinds.
    struct Restore {
        QPointer<QWidget>& widget;
        Qt::WindowModality before;
        ~Restore() {
            if (widget) widget->setWindowModality(before);
        }
    } restore{widget, before};
    // Modality takes effect when a window is shown: hide it first when it is up.
    if (widget->isVisible()) widget->hide();
    widget->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    // Within the parent: over it, and kept above it by the window manager.
    if (parent && parent->widget() && !parent->IsClosed()) {
        CentreOver(widget, parent->widget());
        widget->winId();
        parent->widget()->winId();
        if (QWindow* handle = widget->windowHandle())
            handle->setTransientParent(parent->widget()->windowHandle());
    }
    w.Show();
    // The window object may be deleted once it is closed; its widget goes with
    // it, so the guarded widget is looked at first.
    auto done = [&] { return !widget || w.IsClosed() || !widget->isVisible(); };
    if (InThread()) {
        while (!done()) Thread::Current()->Sleep(20);
    } else {
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (done()) loop.quit();
        });
        poll.start(20);
        // Marks the loop: while it runs no closed window is deleted, and
        // after a quit the caller unwinds once it returns.
        ModalScope modal;
        if (!done()) loop.exec();
    }
}

}  // namespace rb
