// The real program with a hand on its controls, for bench/quick_idle_bench.sh:
// it starts exactly as `pellora` does (plug-ins, the application object, its
// discovery), then does what a user does once the device list shows the
// device: clicks its row, and with BENCH_QUICK_OPEN=1 opens the single-task
// quick backup window from the home window's button. Then it writes
// BENCH_READY (a file) and idles until it is ended; the script reads the
// memory of the program and of everything it started meanwhile.
//
// With BENCH_QUICK_OPEN=0 the window is never opened: the same program, the
// same device chosen, as a user who never asks for a quick backup. With
// BENCH_QUICK_OPEN=2 the window is opened and given the source
// BENCH_QUICK_SOURCE, as a user about to push Run.
#include "app/app_quorin.h"
#include "windows/devices/browse_window.h"
#include "windows/home/wizard.h"
#include "windows/quick/device_share.h"
#include "windows/quick/quickbackup.h"
#include "rbframework/application.h"
#include "rbframework/plugin.h"
#include "rbframework/quitsignals.h"
#include "rbframework/timer.h"

#include <QApplication>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
    QApplication qapp(argc, argv);
    rb::InstallSystemFont();
    rb::InstallQuitSignals();
    rb::SetCommandLine(argc, argv);
    rb::LoadPlugins();
    App_QUORIN app;

    const std::string mode = env("BENCH_QUICK_OPEN");
    const bool open = mode == "1" || mode == "2";
    const std::string ready = env("BENCH_READY");
    enum class Step { Listed, Opened, Done } step = Step::Listed;
    rb::Timer hand;
    hand.Mode(rb::Timer::ModeMultiple);
    hand.Period(20);
    hand.Action = [&] {
        if (app.HasQuit()) return;
        switch (step) {
        case Step::Listed: {
            win::Browse_Window* list = ::Browse_Window_if_open();
            if (!list || list->ListBox1.ListCount() == 0) return;
            // The user clicks the device's row.
            list->ListBox1_CellClick(0, 1, 5, 5);
            list->select_cell(0);
            if (open) {
                App().go_to_window(Place::Home);
                ::Wizard().FastButton.Push();
                if (mode == "2") ::QuickBackup().Edit_Src.Text(env("BENCH_QUICK_SOURCE"));
            }
            step = Step::Opened;
            return;
        }
        case Step::Opened:
            // Whatever the window started as it opened has come up.
            if (backup::DeviceShareMountPending()) return;
            if (win::QuickBackup* q = ::QuickBackup_if_open(); q && q->Preparing()) return;
            std::ofstream(ready) << (open && ::QuickBackup_if_open() ? "open\n" : "never opened\n");
            step = Step::Done;
            hand.Enabled(false);
            return;
        case Step::Done:
            return;
        }
    };
    return app.Run();
}
