/*
 * Handles the tray icon's events. A double click closes the side windows and returns to the
 * current window. Any other cause pops up a four-item menu, with texts from the language file or
 * English defaults, and acts on the chosen item by matching its text without regard to case.
 * languageMenuTexts takes those texts from the line after a "16" line, split on commas.
 * closeSideWindows runs before any navigation.
 */
#include "windows/tray/tray.h"

#include "model/api.h"
#include "engine/language.h"
#include "rbframework/dialogs.h"
#include "rbframework/folderitem.h"
#include "rbframework/streams.h"
#include "rbframework/thread.h"
#include "rbframework/textcase.h"

#include <cctype>

namespace {

// Keeps empty fields and always yields one more field than there are commas: "a,,b" gives "a", "",
// "b", and "" gives one empty field.
std::vector<std::string> splitCommas(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == ',') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

} // namespace

std::vector<std::string> myTrayIcon::languageMenuTexts() {
    const backup::LanguageChoice lang = App().tasks().Language();
    if (!lang.file) return {};
    std::unique_ptr<rb::TextInputStream> in = backup::OpenLanguageFile(lang.file);
    if (!in) return {};
    // Any other select value keeps the stream's default encoding.
    if (lang.select == 0) in->SetEncoding(rb::Encoding::MacRoman);
    else if (lang.select == 1) in->SetEncoding(rb::Encoding::MacChineseTrad);
    bool found = false;
    while (!in->EOF()) {
        std::string l = in->ReadLine();
        rb::YieldPoint();
        if (l == "16") {
            found = true;
            break;
        }
    }
    // A "16" line that is the file's last line also falls back to the default texts.
    if (!found || in->EOF()) return {};
    std::vector<std::string> fields = splitCommas(in->ReadLine());
    fields.resize(4);  // a missing field is empty; a fifth one is not used
    return fields;
}

void myTrayIcon::closeSideWindows() {
    const Navigation& nav = App().navigation();
    if (App().home().singleQBon) {
        nav.hide(Place::QuickBackup);
        nav.hide(Place::QuickDestination);
    }
    // The multi-task quick backup and the editor, when they are open.
    nav.close(Place::QuickList);
    nav.close(Place::Editor);
}

void myTrayIcon::Event_Action(int cause) {
    AppState& app = App();
    if (cause == DoubleClick) {
        closeSideWindows();
        if (app.CurrentWindow) app.go_to_window(app.CurrentWindow);
        return;
    }

    std::vector<std::string> texts = languageMenuTexts();
    // fromFile also decides where Restore goes and whether About shows the build.
    const bool fromFile = !texts.empty();
    if (!fromFile) texts = {"Re&scan device", "&Restore window", "&About", "E&xit"};

    rb::MenuItem menu;
    menu.Append(texts[0]);
    menu.Append("-");
    menu.Append(texts[1]);
    menu.Append("-");
    menu.Append(texts[2]);
    menu.Append("-");
    menu.Append(texts[3]);

    rb::MenuItem* chosen = menu.PopUp();
    if (!chosen) return;
    const std::string choice = chosen->Text();

    closeSideWindows();

    // Matching is by text, so when two texts are equal the earlier branch wins. If texts[0] equals
    // texts[1], choosing either item opens the device list.
    if (rb::EqualsIgnoringCase(choice, texts[0])) {
        app.go_to_window(Place::DeviceList);
    } else if (rb::EqualsIgnoringCase(choice, texts[1])) {
        // With file texts, Restore goes to Dispatch. With the defaults, it returns to the current
        // window, and only when there is one.
        if (fromFile) app.go_to_window(Place::Dispatch);
        else if (app.CurrentWindow) app.go_to_window(app.CurrentWindow);
    } else if (rb::EqualsIgnoringCase(choice, texts[2])) {
        std::string about = app.navigation().Ask(request::TasksTitle{});
        about += "\r\nVersion: " + app.ShortVersion();
        if (!fromFile) about += "\r\nBuild[" + app.LongVersion() + "]";
        about += "\r\n" + app.OEM + " Technology Corp.";
        about += "\r\nAll rights reserved.";
        rb::MsgBox(about);
    } else if (rb::EqualsIgnoringCase(choice, texts[3])) {
        app.Quit(0);
    }
}
