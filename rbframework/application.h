#pragma once
// The application object: start-up, the event loop, Quit, the command line,
// the version and the application folder.
#include <ctime>
#include <functional>
#include <string>
#include <vector>

class QApplication;

namespace rb {

class TrayItem;

class Application {
public:
    Application();
    virtual ~Application();

    static Application* instance();

    // Events.
    virtual void Event_Open() {}
    virtual void Event_Close() {}
    // Runs once as Run ends, after the event loop and every cooperative
    // thread have ended: the program lets go of what it holds (its open
    // databases) here, while everything that needs still exists, and not in
    // the static destruction after main.
    virtual void Event_Ended() {}

    // Runs Open, then the event loop, then Ended; returns the exit code.
    int Run();

    // Asks every open window's CancelClose(True); a True answer cancels the
    // quit. Otherwise every window closes, the Close event runs and the event
    // loop ends with the code.
    void Quit(int code = 0);
    // Ends the program without asking any window (a signal to end it): every
    // cooperative thread is killed first, so its stack unwinds, then every
    // window closes, the Close event runs and the event loop ends.
    void QuitNow(int code = 0);
    bool Quitting() const { return quitting_; }
    bool HasQuit() const { return quit_; }
    // The Close event of a program started by Run has run: the program is
    // over, and nothing more may be logged, sent or started (a handler
    // still unwinding is ignored). An application object driven without Run
    // (a test of windows) is never closed this way, so it can be used on.
    bool Closed() const { return closed_; }
    // Run was called: the program runs its event loop.
    bool Started() const { return started_; }
    int ExitCode() const { return exitCode_; }

    // Quit when the last window closes.
    bool AutoQuit = false;

    // The calling thread sleeps, also when it is the event loop.
    void SleepCurrentThread(int ms);
    // Tests: told of every SleepCurrentThread (its program milliseconds)
    // before the sleep, so a test can tell which waits the program took
    // without timing them on a busy machine.
    static inline std::function<void(int ms)> sleepWatcher;

    std::string ShortVersion() const;
    std::string LongVersion() const;
    // The build date as seconds since 1970 (local time of the build).
    std::time_t BuildDate() const;

    void AddTrayItem(TrayItem* t);
    void RemoveTrayItem(TrayItem* t);
    const std::vector<TrayItem*>& TrayItems() const { return trays_; }

    // Called by windows when one closes (auto-quit).
    void windowClosed();

private:
    bool quitting_ = false;
    bool quit_ = false;
    bool closed_ = false;
    bool started_ = false;  // Run was called
    bool running_ = false;
    int exitCode_ = 0;
    std::vector<TrayItem*> trays_;
};

// True once the application's Close event has run (see Application::Closed).
bool ProgramClosed();

// The command line as one text: the program path and its arguments joined by blanks.
std::string CommandLine();
void SetCommandLine(int argc, char** argv);

// The "System" font: a Helvetica-metric sans at the platform's default size.
// Text sizes are in pixels (one point of the original platform is one pixel);
// called once after the QApplication exists.
void InstallSystemFont();
// A text size given in points of the original platform, as a Qt pixel size.
int TextPixels(double size);
// The text size that a font name and a size of 0 ("the default") stand for:
// 12 for "System" and every named font, 11 for "SmallSystem"; a size above 0
// is kept.
double DefaultTextSize(const std::string& font, double size);
// The size of the "System" font, and of "SmallSystem".
constexpr double kSystemTextSize = 12;
constexpr double kSmallSystemTextSize = 11;

// The application folder: PELLORA_APP_DIR when set, else the executable's folder.
std::string AppFolder();
void SetAppFolder(const std::string& path);

// Opens a URL in the system browser.
void ShowURL(const std::string& url);
// Takes every URL that ShowURL is given in place of the system browser
// (tests); an empty function gives them to the browser again.
void SetShowURLHandler(std::function<void(const std::string&)> handler);

} // namespace rb
