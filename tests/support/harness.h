#pragma once
// Test harness: Qt on the offscreen platform, a scripted dialog responder that
// records every text shown, a temporary application folder per test, the
// clock speed-up and a helper that saves a window's picture.
#include "rbframework/dialogs.h"

#include <gtest/gtest.h>

#include <QImage>

#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace rb {
class Listbox;
class Window;
}

namespace rbtest {

// Answers dialogs from a queue of button captions (then the default button)
// and records every dialog shown.
class Responder {
public:
    Responder();
    ~Responder();
    // Queue the caption of the button to press for the next dialog.
    void answer(const std::string& button, const std::string& path = "");
    // Called for each dialog before the queue; return true when handled.
    std::function<bool(const rb::DialogRecord&, rb::DialogAnswer&)> hook;
    const std::vector<rb::DialogRecord>& shown() const { return rb::Dialogs::shown(); }
    std::vector<std::string> messages() const;
    bool saw(const std::string& message) const;

private:
    std::deque<rb::DialogAnswer> queue_;
};

// A fixture with its own application folder and a responder.
//
// Tests drive time themselves. Each test starts with the program's background
// timers held: the task window opens with its scheduler timer stopped, so no
// scheduler tick queues rows and no queue thread starts unless the test does
// it (window.check_task_to_queue(), start_queue_thread(), a button). A test
// about the ticks starts the timer itself (check_timer.Enabled(true), or
// runBackgroundTimers() before the window opens) and raises the program's
// clock (rb::Clock::setSpeed) rather than waiting out real seconds; the
// fixture puts the clock back to its speed afterwards.
//
// The program's single-instance locks live in the case's own folder
// (PELLORA_LOCK_DIR): a case that starts the program never meets another
// case, another test run or a program the user runs on the same machine.
class AppTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::filesystem::path appDir;
    Responder dialogs;
    // Path of a file in the application folder.
    std::string appFile(const std::string& name) const { return (appDir / name).string(); }
    // Reads a whole file.
    static std::string readFile(const std::filesystem::path& p);

private:
    double clockSpeed_ = 1;
    std::optional<std::string> lockDir_;  // PELLORA_LOCK_DIR before the case
};

// Lets the windows opened from now on start their background timers as the
// program does (the task window's scheduler ticks), or holds them (false).
// AppTest holds them at the start and the end of every test.
void runBackgroundTimers(bool on = true);
// What runBackgroundTimers does: the windows' support (tests/support/windows,
// linked into the test programs of windows) sets it; without windows there
// are no background timers to hold.
extern void (*backgroundTimersHook)(bool on);

// Turns the event loop (and the cooperative threads) for ms real milliseconds,
// or until pred is true.
//
// waitFor is the "eventually" of a test: it returns as soon as pred holds, so
// its limit costs nothing when the test passes and only bounds a failure. The
// default is generous for a machine busy with other work; a test that means a
// ceiling (an answer before a time-out) gives a limit well below the time-out
// it tells apart, and checks its floor ("not before") apart.
//
// waitFor's limit grows with the machine's time factor (timeFactor): the
// limit given is what a quiet machine of the normal build needs with room
// to spare.
void pump(int ms);
bool waitFor(const std::function<bool()>& pred, int timeoutMs = 30000);

// How many times longer than on a quiet machine of the normal build a test
// may take: PELLORA_TEST_TIME_FACTOR from the environment when set (a number,
// at least 1), else the build's (4 in the sanitizer builds); times how
// crowded the machine is as the program starts (its load per processor,
// rounded up, at least 1).
double timeFactor();
// A limit for an "eventually" on real time: ms grown by the time factor.
int eventuallyMs(int ms = 30000);

// A picture of the window's content; also saved under the build folder's
// test-pictures/ when name is given.
QImage grab(rb::Window& w, const std::string& name = "");

// Closes every open window, ends every cooperative thread and runs the
// deferred deletions, so the next test starts with no window instances.
void closeAllWindows();

// A click of the left mouse button on a list's cell, as the user makes it:
// a press and a release at the cell's centre.
void clickCell(rb::Listbox& list, int row, int col);

// An environment variable's value; empty when it is not set.
std::string env(const char* name);

// The source and build folders of the project.
std::filesystem::path sourceDir();
std::filesystem::path binaryDir();

} // namespace rbtest
