#include "rbframework/application.h"

#include "rbframework/dialogs.h"
#include "rbframework/menu.h"
#include "rbframework/nestedloop.h"
#include "rbframework/qtutil.h"
#include "rbframework/thread.h"
#include "rbframework/window.h"

#include <QApplication>
#include <QFont>
#include <QGuiApplication>
#include <QDesktopServices>
#include <QUrl>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#ifndef PELLORA_VERSION
#define PELLORA_VERSION "1.0.0"
#endif

namespace rb {

namespace {
Application* g_app = nullptr;
std::string g_cmdline;
std::string g_appFolder;
} // namespace

Application::Application() { g_app = this; }
Application::~Application() {
    if (g_app == this) g_app = nullptr;
}

Application* Application::instance() { return g_app; }

bool ProgramClosed() { return g_app && g_app->Closed(); }

int Application::Run() {
    started_ = true;
    // The program ends when it quits, never because the platform saw its
    // last window close (a message box closed while the windows are hidden
    // in the tray): that would end the event loop without the Close event.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) QGuiApplication::setQuitOnLastWindowClosed(false);
    try {
        // Start-up is a handler like any other: a quit while one of its
        // questions is open unwinds it here.
        HandlerScope frame;
        Event_Open();
    } catch (const ProgramEnded&) {
    }
    int code = exitCode_;
    if (!quit_) {
        running_ = true;
        code = QCoreApplication::instance() ? QCoreApplication::exec() : 0;
        running_ = false;
    }
    // Also after a quit during Open: a thread it started ends here.
    KillAllThreads();
    Event_Ended();
    return quit_ ? exitCode_ : code;
}

namespace {
// True when w is still an open window; looked up, never dereferenced, as a
// window may have closed and gone while a question was open.
bool stillOpen(Window* w) {
    const auto open = Window::OpenWindows();
    return std::find(open.begin(), open.end(), w) != open.end();
}
} // namespace

void Application::Quit(int code) {
    if (quitting_ || quit_) return;
    quitting_ = true;
    struct Asked {
        bool& quitting;
        ~Asked() { quitting = false; }
    } asked{quitting_};
    for (Window* w : Window::OpenWindows()) {
        // Ended meanwhile (a signal while a question was open): done already.
        if (quit_) return;
        if (!stillOpen(w) || w->IsClosed()) continue;
        if (w->Event_CancelClose(true)) return;
    }
    if (quit_) return;
    quit_ = true;
    exitCode_ = code;
    // A dialog still open (the tray's Exit under a question) ends too.
    CloseOpenDialogs();
    for (Window* w : Window::OpenWindows()) w->Close();
    Event_Close();
    closed_ = started_;
    if (running_ && QCoreApplication::instance()) QCoreApplication::exit(code);
}

void Application::QuitNow(int code) {
    if (quit_) return;
    quit_ = true;
    exitCode_ = code;
    // A question or notice that is open ends too; before the event loop
    // runs (start-up) nothing else would end it.
    CloseOpenDialogs();
    KillAllThreads();
    for (Window* w : Window::OpenWindows()) w->Close();
    Event_Close();
    closed_ = started_;
    quitting_ = false;
    if (running_ && QCoreApplication::instance()) QCoreApplication::exit(code);
}

void Application::windowClosed() {
    if (AutoQuit && !quit_ && !quitting_ && Window::OpenWindows().empty()) Quit(0);
}

void Application::SleepCurrentThread(int ms) {
    if (sleepWatcher) sleepWatcher(ms);
    SleepCurrent(ms);
}

std::string Application::ShortVersion() const { return PELLORA_VERSION; }
std::string Application::LongVersion() const { return std::string("Pellora ") + PELLORA_VERSION; }

std::time_t Application::BuildDate() const {
    // __DATE__ is "Mmm dd yyyy".
    static const char* months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const char* d = __DATE__;
    std::tm tm{};
    char mon[4] = {d[0], d[1], d[2], 0};
    const char* p = std::strstr(months, mon);
    tm.tm_mon = p ? static_cast<int>((p - months) / 3) : 0;
    tm.tm_mday = std::atoi(d + 4);
    tm.tm_year = std::atoi(d + 7) - 1900;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

void Application::AddTrayItem(TrayItem* t) {
    if (!t) return;
    if (std::find(trays_.begin(), trays_.end(), t) == trays_.end()) trays_.push_back(t);
    t->Install();
}
void Application::RemoveTrayItem(TrayItem* t) {
    if (!t) return;
    t->Uninstall();
    trays_.erase(std::remove(trays_.begin(), trays_.end(), t), trays_.end());
}

std::string CommandLine() { return g_cmdline; }

void SetCommandLine(int argc, char** argv) {
    g_cmdline.clear();
    for (int i = 0; i < argc; ++i) {
        if (i) g_cmdline += ' ';
        g_cmdline += argv[i];
    }
}

void InstallSystemFont() {
    QFont f(QStringLiteral("Liberation Sans"));
    f.setStyleHint(QFont::SansSerif);
    f.setPixelSize(TextPixels(kSystemTextSize));
    QApplication::setFont(f);
}

int TextPixels(double size) { return std::max(1, static_cast<int>(size + 0.5)); }

double DefaultTextSize(const std::string& font, double size) {
    if (size > 0) return size;
    return font == "SmallSystem" ? kSmallSystemTextSize : kSystemTextSize;
}

std::string AppFolder() {
    if (!g_appFolder.empty()) return g_appFolder;
    if (const char* e = std::getenv("PELLORA_APP_DIR"); e && *e) return e;
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
        std::string p(buf, static_cast<std::size_t>(n));
        auto slash = p.rfind('/');
        if (slash != std::string::npos) return p.substr(0, slash);
    }
    return ".";
}

void SetAppFolder(const std::string& path) { g_appFolder = path; }

namespace {
std::function<void(const std::string&)>& showURLHandler() {
    static std::function<void(const std::string&)> h;
    return h;
}
} // namespace

void SetShowURLHandler(std::function<void(const std::string&)> handler) { showURLHandler() = std::move(handler); }

void ShowURL(const std::string& url) {
    if (showURLHandler()) {
        showURLHandler()(url);
        return;
    }
    QDesktopServices::openUrl(QUrl(qs(url)));
}

} // namespace rb
