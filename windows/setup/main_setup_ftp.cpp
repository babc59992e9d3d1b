// The setup wizard's firmware upload step: one image file to the device's
// "/tmp" by FTP, through the interface the probe found, with one retry under
// the other credential.
#include "model/api.h"
#include "rbframework/dialogs.h"
#include "rbframework/folderitem.h"
#include "rbframework/thread.h"
#include "windows/setup/fw_window.h"
#include "windows/setup/main_setup.h"
#include "transfer/ftpcredentials.h"

#include <cstdlib>
#include <filesystem>

namespace win {

namespace {

// The device's FTP port. PELLORA_FTP_PORT lets a test use another one.
int ftpPort() {
    if (const char* p = std::getenv("PELLORA_FTP_PORT")) {
        const int v = std::atoi(p);
        if (v > 0 && v < 65536) return v;
    }
    return 21;
}

// The image file: a name relative to the application folder (it may not
// climb out of it), or an absolute path as the install chain resolves it.
rb::FolderItemPtr imageFile(const std::string& file) {
    const std::filesystem::path p(file);
    if (file.empty()) return nullptr;
    if (!p.is_absolute())
        for (const auto& part : p)
            if (part == "..") return nullptr;
    return rb::GetFolderItem(file);
}

} // namespace

bool main_setup::FTP_Upload(const std::string& address, const std::string& credential, const std::string& file) {
    const rb::FolderItemPtr f = imageFile(file);
    if (!f || !f->Exists() || f->Directory()) {
        rb::MsgBox("ROM file not found");
        App().logToFile("ROM file not found: " + file);
        return false;
    }
    if (DectectEth1.interface_N == -1) {
        App().logToFile("FTP get interface Faill");
        return false;
    }
    FTP1.NetworkInterface(DectectEth1.interface_N);
    App().logToFile("FTP get interface l" + FTP1.LocalAddress());

    auto attempt = [&](const std::string& cred) {
        FTP1.Address = address;
        FTP1.Username = cred;
        FTP1.Password = cred;
        FTP1.Directory = "/tmp";
        FTP1.Port = ftpPort();
        FTP1.ClearFiles();
        FTP1.Files.push_back(f);
        FTP_DONE = false;
        FTP_Success = true;
        FTP1.Start();
        App().logToFile("FTP1.Start " + file);
        while (!FTP_DONE) {
            rb::SleepCurrent(300);
            rb::YieldPoint();
        }
    };

    attempt(credential);
    if (!FTP_Success) attempt(FTPOtherCredential(credential));
    FTP1.Stop();

    if (!FTP_Success) {
        App().logToFile("FTP_Fail");
        return false;
    }
    App().logToFile("FTP_Successl");
    return true;
}

void main_setup::FTP1_Done() {
    // The client settles the outcome before it raises Done, so a failed
    // upload is never seen as done and successful, not even while the
    // message of its Error is still on screen.
    if (!FTP1.Succeeded()) FTP_Success = false;
    FTP_DONE = true;
}

void main_setup::FTP1_Error(const std::string& msg) {
    FTP_Success = false;
    App().logToFile("FTP error" + msg);
    rb::MsgBox("FTP error" + msg);
}

void main_setup::FTP1_Progress(int percent) {
    if (percent < 0 || percent > 100) return;
    win::FW_Window& fw = ::FW_Window();
    if (percent > 0 && fw.UP_chk.TextColor() != 0x004F00) fw.UP_chk.TextColor(0x004F00);
    fw.ProgressBar3.Value(percent);
    fw.ProgressBar3.Visible(true);
    fw.UP_chk.Text(std::to_string(percent) + " %");
}

} // namespace win
