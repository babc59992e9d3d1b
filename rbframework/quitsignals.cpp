/*
 * Turns SIGTERM, SIGINT and SIGHUP into a quit on the event loop through a self-pipe. The signal
 * handler only writes one byte to a non-blocking pipe, and a QSocketNotifier on the read end calls
 * signalled() from the event loop. That function empties the pipe and quits through
 * Application::QuitNow, or through QCoreApplication::exit when there is no Application.
 * InstallQuitSignals returns early when no QCoreApplication exists or when it has already run, and
 * RemoveQuitSignals puts the saved actions back before it closes the pipe.
 */
#include "rbframework/quitsignals.h"

#include "rbframework/application.h"
#include "rbframework/eventgate.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace rb {

namespace {

int g_pipe[2] = {-1, -1};
QSocketNotifier* g_notifier = nullptr;
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
// Holds the action that was in place for each of kSignals, at the same index, so RemoveQuitSignals
// can restore it.
struct sigaction g_previous[3];

extern "C" void onQuitSignal(int sig) {
    // Restored at the end because write can change errno in whatever code the signal interrupted.
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    // The pipe is non-blocking, so a full pipe drops the byte instead of stalling the handler, and
    // any byte already pending is enough to wake the loop.
    if (g_pipe[1] >= 0) (void)!::write(g_pipe[1], &b, 1);
    errno = saved;
}

void signalled() {
    unsigned char buf[16];
    // Reads until the pipe is empty, so a burst of signals leads to one quit and the notifier does
    // not fire again for old bytes.
    while (::read(g_pipe[0], buf, sizeof buf) > 0) {
    }
    if (Application* app = Application::instance()) RunHandler("Application.QuitSignal", [app] { app->QuitNow(0); });
    else if (QCoreApplication::instance()) QCoreApplication::exit(0);
}

} // namespace

void InstallQuitSignals() {
    if (g_pipe[0] >= 0 || !QCoreApplication::instance()) return;
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_pipe[0] = g_pipe[1] = -1;
        return;
    }
    g_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read);
    QObject::connect(g_notifier, &QSocketNotifier::activated, [] { signalled(); });
    struct sigaction sa {};
    sa.sa_handler = onQuitSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &sa, &g_previous[i]);
}

void RemoveQuitSignals() {
    if (g_pipe[0] < 0) return;
    // Restoring the handlers first means no handler can write to the pipe after it is closed.
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
    delete g_notifier;
    g_notifier = nullptr;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

} // namespace rb
