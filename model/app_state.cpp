#include "model/app_state.h"

#include "engine/engine.h"
#include "engine/language.h"
#include "rbframework/database.h"
#include "rbframework/date.h"
#include "rbframework/dialogs.h"
#include "rbframework/encoding.h"
#include "rbframework/folderitem.h"
#include "rbframework/plaintext.h"
#include "rbframework/streams.h"
#include "rbframework/textcase.h"
#include "rbframework/window.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// True when w is a window that is open now (not closed, not yet deleted).
bool isOpen(rb::Window* w) {
    if (!w) return false;
    auto open = rb::Window::OpenWindows();
    return std::find(open.begin(), open.end(), w) != open.end();
}

bool validUTF8(const std::string& s) {
    std::size_t i = 0, n = s.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(s[i]);
        int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + static_cast<std::size_t>(len) > n) return false;
        uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k < len; ++k) {
            auto d = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += static_cast<std::size_t>(len);
    }
    return true;
}

}  // namespace

AppState::AppState() {
    queueThread_.Priority = 10;
    queueThread_.StackSize = 0;
    queueThread_.RunHandler = [this] { backup_engine().RunQueue(); };
}

AppState::~AppState() {
    // A run still going ends here, while the engine it unwinds through exists.
    if (rb::Thread::Current() != &queueThread_) queueThread_.Kill();
}

AppState* AppIfAny() { return dynamic_cast<AppState*>(rb::Application::instance()); }

AppState& App() {
    if (AppState* a = AppIfAny()) return *a;
    // Every window lives within the program's run: one used with no
    // application object is a fault of its caller.
    std::fprintf(stderr, "No application object: the program's state is used outside a program run\n");
    std::abort();
}

// ---- the backup engine

backup::Engine& AppState::backup_engine() {
    if (!engine_) {
        engine_ = std::make_unique<backup::Engine>(reports_, queueThread_);
        // The language is the program's choice, which the task store holds.
        engine_->SetLanguageSource([this] { return tasks_.Language(); });
    }
    return *engine_;
}

void AppState::check_task_to_queue() { tasks_.SchedulerTick(); }

void AppState::stop_run(const std::string& title, int32_t t_id) {
    // A deletion holds the database for seconds: Stop's rows are written
    // once it has ended (the store keeps the order), rather than in the
    // handler waiting for it.
    tasks_.StopRun(title, t_id);
}

// ---- the application log

void AppState::logToFile(const std::string& message) {
    // "App.close" is the last line: a handler still unwinding after it adds none.
    if (Closed()) return;
    rb::Date now;
    rb::FolderItemPtr f = rb::GetFolderItem("log.txt");
    if (!f) return;
    std::unique_ptr<rb::TextOutputStream> out = rb::TextOutputStream::Append(f);
    if (!out) return;  // the line is dropped; the program goes on
    const std::string text = validUTF8(message) ? message : rb::ConvertToUTF8(message, rb::Encoding::MacRoman);
    // One line per call: a control character of the message (a device's
    // text may hold CR or LF) is written as a blank, so no text can forge a line.
    out->WriteLine(now.SQLDateTime() + " " + rb::OneLine(text));
    out->Close();
}

// ---- the device list

bool AppHomeState::FollowDevice(const Device& found) {
    if (!found.MAC.empty() && !Default_MAC.empty() && rb::EqualsIgnoringCase(found.MAC, Default_MAC)) {
        Default_IP = found.IP;
        Default_Host_Name = found.HostName;
        Default_Model_Name = found.ModelName;
        return true;
    }
    if (!found.HostName.empty() && !found.ModelName.empty() &&
        rb::EqualsIgnoringCase(found.HostName, Default_Host_Name) &&
        rb::EqualsIgnoringCase(found.ModelName, Default_Model_Name)) {
        Default_IP = found.IP;
        Default_MAC = found.MAC;
        return true;
    }
    return false;
}

void AppState::DeviceFound(const PacketProcess::DiscoveredDevice& d) {
    const int index = devices_.Add(Device(d));
    if (const Device* added = devices_.device(index)) home_.FollowDevice(*added);
}

// ---- navigation

void AppState::go_to_window(rb::Window* target) {
    if (!target) return;
    nav_.hide(Place::DeviceList);
    nav_.hide(Place::Dispatch);
    nav_.hide(Place::Home);
    nav_.hide(Place::Setup);
    // Hiding makes no window: not the task window either, which opens the
    // task database (after a start-up without a usable one, the program goes
    // on without it).
    nav_.hide(Place::Tasks);

    // Without a current window the target keeps its own place.
    if (isOpen(CurrentWindow)) {
        const int left = CurrentWindow->Left(), top = CurrentWindow->Top();
        target->Left(left);
        target->Top(top);
    }
    target->Show();
    target->SetFocus();
    CurrentWindow = target;

    if (CurrentWindow == nav_.if_open(Place::DeviceList)) nav_.Ask(request::SetupPhase{0});
}

void AppState::go_back_window(rb::Window* w) {
    if (!w) return;
    switch (nav_.place_of(w)) {
    case Place::Dispatch: go_to_window(Place::DeviceList); break;
    case Place::Setup:
    case Place::Home: go_to_window(Place::Dispatch); break;
    case Place::Tasks:
    case Place::QuickBackup: go_to_window(Place::Home); break;
    default: break;
    }
}

bool AppState::call_cancel_close(rb::Window* w) {
    if (!w || w != CurrentWindow) return false;
    const bool deviceList = w == nav_.if_open(Place::DeviceList);

    rb::MessageDialog d;
    d.Icon = 1;
    d.ActionButton.Caption = "Back";
    d.CancelButton.Caption = "Exit";
    d.CancelButton.Visible = true;
    d.Message = "If you want to quit Pellora then click [Exit]";
    if (!deviceList) d.Explanation = "If you want to go back then click [Back]";

    rb::MessageDialogButton* b = d.ShowModal();
    if (b == &d.ActionButton) {
        if (!deviceList) go_back_window(w);
        return true;
    }
    return false;
}

bool AppState::Confirm_CleanData() {
    rb::MessageDialog d;
    d.Icon = 1;
    d.ActionButton.Caption = "Proceed";
    d.CancelButton.Caption = "Cancel";
    d.CancelButton.Visible = true;
    d.Message =
        "Installed HDD already have partitions in them; please use brand new or entirely empty HDD to install NAS "
        "software.If you want to cancel installation then click [Cancel]";
    d.Explanation = "If you want to proceed to clean all data on HDD then click [Proceed]";
    return d.ShowModal() == &d.ActionButton;
}
