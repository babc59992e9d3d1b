/*
 * Implements the harness: a dialog responder, a fixture per test, event-loop pumping with limits
 * scaled to the machine, window cleanup, screenshots and main. AppTest::SetUp gives each case a
 * fresh temporary folder and lock folder. TearDown closes the windows, restores the clock speed
 * and PELLORA_LOCK_DIR, and deletes the folder. waitFor's limit goes through eventuallyMs and
 * timeFactor, which is computed once per process. main sets the environment before QApplication
 * and gtest start.
 */
#include "tests/support/harness.h"

#include "rbframework/application.h"
#include "rbframework/clock.h"
#include "rbframework/controls.h"
#include "rbframework/thread.h"
#include "rbframework/window.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMouseEvent>
#include <QTreeWidget>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace rbtest {

Responder::Responder() {
    // Clears what earlier tests recorded, so shown() holds only this responder's dialogs.
    rb::Dialogs::clearShown();
    // The lambda captures this; the destructor removes it so no dialog calls into a destroyed
    // Responder.
    rb::Dialogs::setResponder([this](const rb::DialogRecord& r) {
        rb::DialogAnswer a;
        if (hook && hook(r, a)) return a;
        if (!queue_.empty()) {
            a = queue_.front();
            queue_.pop_front();
            return a;
        }
        // The fallback is the dialog's first button, or an empty caption when it lists none.
        a.button = r.buttons.empty() ? "" : r.buttons[0];
        return a;
    });
}

Responder::~Responder() { rb::Dialogs::setResponder(nullptr); }

void Responder::answer(const std::string& button, const std::string& path) {
    rb::DialogAnswer a;
    a.button = button;
    a.path = path;
    queue_.push_back(a);
}

std::vector<std::string> Responder::messages() const {
    std::vector<std::string> v;
    for (auto& r : shown()) v.push_back(r.message);
    return v;
}

bool Responder::saw(const std::string& message) const {
    for (auto& r : shown())
        if (r.message == message) return true;
    return false;
}

void AppTest::SetUp() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pellora-test-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable NUL-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    char* d = mkdtemp(buf.data());
    // On failure ASSERT_NE returns from SetUp, leaving appDir empty.
    ASSERT_NE(d, nullptr);
    appDir = d;
    rb::SetAppFolder(appDir.string());
    // std::optional lets TearDown tell a variable that was unset from one that was set to empty.
    if (const char* e = std::getenv("PELLORA_LOCK_DIR")) lockDir_ = e;
    setenv("PELLORA_LOCK_DIR", (appDir / "locks").c_str(), 1);
    runBackgroundTimers(false);
    clockSpeed_ = rb::Clock::speed();
}

void AppTest::TearDown() {
    // Windows and threads end before the folder they may still use is removed.
    closeAllWindows();
    runBackgroundTimers(false);
    rb::Application::sleepWatcher = nullptr;
    rb::Clock::setSpeed(clockSpeed_);
    std::error_code ec;
    // The error_code overload keeps a failed deletion from throwing out of TearDown.
    std::filesystem::remove_all(appDir, ec);
    rb::SetAppFolder("");
    if (lockDir_) setenv("PELLORA_LOCK_DIR", lockDir_->c_str(), 1);
    else unsetenv("PELLORA_LOCK_DIR");
    lockDir_.reset();
}

// Stays null unless the windows support sets it, and then runBackgroundTimers does nothing.
void (*backgroundTimersHook)(bool on) = nullptr;

void runBackgroundTimers(bool on) {
    if (backgroundTimersHook) backgroundTimersHook(on);
}

std::string AppTest::readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    // A missing file yields an empty string.
    ss << in.rdbuf();
    return ss.str();
}

void pump(int ms) {
    QElapsedTimer t;
    t.start();
    // do-while processes events at least once, even for ms 0.
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    } while (t.elapsed() < ms);
}

double timeFactor() {
    // Computed on the first call only, so the load is sampled once per process.
    static const double factor = [] {
        double f = PELLORA_TEST_TIME_FACTOR_DEFAULT;
        if (const char* e = std::getenv("PELLORA_TEST_TIME_FACTOR")) {
            char* end = nullptr;
            const double v = std::strtod(e, &end);
            // Values below 1 and non-numbers are ignored; "abc" leaves end == e, and "0.5" fails v
            // >= 1.
            if (end != e && v >= 1) f = v;
        }
        // A crowded machine: with more work ready to run than it has
        // processors, everything takes about that many times longer.
        double load = 0;
        const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
        // With a factor of 1, a load of 10 on 4 processors gives ceil(2.5) = 3, so the factor is
        // 3; any load up to the processor count leaves it unchanged.
        if (::getloadavg(&load, 1) == 1 && cpus > 0) f *= std::max(1.0, std::ceil(load / static_cast<double>(cpus)));
        return f;
    }();
    return factor;
}

int eventuallyMs(int ms) {
    const double grown = static_cast<double>(ms) * timeFactor();
    // Clamped so the product still fits an int.
    return grown >= 2e9 ? 2000000000 : static_cast<int>(grown);
}

bool waitFor(const std::function<bool()>& pred, int timeoutMs) {
    const int64_t limit = eventuallyMs(timeoutMs);
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        // pred is tested before the limit, so it gets at least one check even when the limit has
        // passed.
        if (t.elapsed() > limit) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

void closeAllWindows() {
    // Threads end before their windows close.
    rb::KillAllThreads();
    for (rb::Window* w : rb::Window::OpenWindows()) w->Close();
    // Repeated so that deletions posted while handling earlier ones also run.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

QImage grab(rb::Window& w, const std::string& name) {
    QImage img = w.widget()->grab().toImage();
    if (!name.empty()) {
        auto dir = binaryDir() / "test-pictures";
        std::filesystem::create_directories(dir);
        img.save(QString::fromStdString((dir / (name + ".png")).string()));
    }
    return img;
}

std::filesystem::path sourceDir() {
    const char* s = std::getenv("PELLORA_SOURCE_DIR");
    return s ? s : ".";
}

std::filesystem::path binaryDir() {
    const char* s = std::getenv("PELLORA_BINARY_DIR");
    return s ? s : ".";
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

void clickCell(rb::Listbox& list, int row, int col) {
    QWidget* vp = list.view()->viewport();
    const QPointF pos = list.cellRect(row, col).center();
    const QPointF global = vp->mapToGlobal(pos);
    // The press reports the left button held; the release reports no button, as a real click does.
    QMouseEvent press(QEvent::MouseButtonPress, pos, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(vp, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, pos, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(vp, &release);
}

} // namespace rbtest

int main(int argc, char** argv) {
    // Only set when the caller chose no platform.
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Overwrite flag 0 keeps any value already in the environment.
    setenv("PELLORA_SOURCE_DIR", PELLORA_SOURCE_DIR_DEFAULT, 0);
    setenv("PELLORA_BINARY_DIR", PELLORA_BINARY_DIR_DEFAULT, 0);
    // The share writer's helpers connect to a device: only a test inside the
    // network namespaces of tests/net/ may start them. Elsewhere a mount
    // table that names a device (a fake one, or the machine's own) must
    // never make a helper reach for an address outside this machine.
    if (!std::getenv("PELLORA_NET_SHARE_DIR")) setenv("PELLORA_SMBWRITER", "/nonexistent/pellora-smbwriter", 1);
    // Created after the environment is set, since Qt reads QT_QPA_PLATFORM when the application is
    // built.
    QApplication app(argc, argv);
    // Tests drive the scheduler themselves (see AppTest).
    rbtest::runBackgroundTimers(false);
    rb::InstallSystemFont();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
