/*
 * The tray icon's actions. A double-click brings back the current window. Any other action pops up
 * a four-entry menu whose texts come from the language file or from English defaults. It then acts
 * on the chosen entry by comparing its text with those four, closing the quick backup, quick list
 * and editor windows first.
 */
#include "app/tray.h"

#include "app/app_quorin.h"
#include "app/browse_window.h"
#include "app/dispatch_window.h"
#include "backup/editor/add_modify.h"
#include "backup/engine/language.h"
#include "backup/home/wizard.h"
#include "backup/quick/ql.h"
#include "backup/quick/quickbackup.h"
#include "backup/quick/quickbackup2.h"
#include "backup/tasks/main_backup.h"
#include "rbframework/dialogs.h"
#include "rbframework/folderitem.h"
#include "rbframework/streams.h"
#include "rbframework/thread.h"
#include "rbframework/textcase.h"

#include <cctype>

namespace {

// Empty fields are kept: "a,,b" gives "a", "", "b", and an empty text gives one empty field.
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

// The menu texts are the line after the line "16"; an empty result (no file, no such line, or that
// line last) makes the caller use its defaults.
std::vector<std::string> myTrayIcon::languageMenuTexts() {
    rb::FolderItemPtr f = win::Wizard::lan_f;
    if (!f) return {};
    std::unique_ptr<rb::TextInputStream> in = backup::OpenLanguageFile(f);
    if (!in) return {};
    // Any other lan_select leaves the stream's own encoding.
    if (win::Wizard::lan_select == 0) in->SetEncoding(rb::Encoding::MacRoman);
    else if (win::Wizard::lan_select == 1) in->SetEncoding(rb::Encoding::MacChineseTrad);
    bool found = false;
    while (!in->EOF()) {
        std::string l = in->ReadLine();
        rb::YieldPoint();
        if (l == "16") {
            found = true;
            break;
        }
    }
    if (!found || in->EOF()) return {};
    std::vector<std::string> fields = splitCommas(in->ReadLine());
    fields.resize(4);  // a missing field is empty; a fifth one is not used
    return fields;
}

// The two quick backup windows are only hidden; the quick list and the editor are closed.
void myTrayIcon::closeSideWindows() {
    if (win::Wizard::singleQBon) {
        QuickBackup().Hide();
        QuickBackup2().Hide();
    }
    if (win::Wizard::multiQBon) QL().Close();
    if (win::Wizard::addModOn) Add_Modify().Close();
}

void myTrayIcon::Event_Action(int cause) {
    App_QUORIN& app = App();
    if (cause == DoubleClick) {
        closeSideWindows();
        if (app.CurrentWindow) app.go_to_window(app.CurrentWindow);
        return;
    }

    std::vector<std::string> texts = languageMenuTexts();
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

    // A dismissed menu does nothing; the side windows stay open.
    rb::MenuItem* chosen = menu.PopUp();
    if (!chosen) return;
    const std::string choice = chosen->Text();

    closeSideWindows();

    // The comparison ignores letter case, and the first matching text wins when two menu texts are
    // equal.
    if (rb::EqualsIgnoringCase(choice, texts[0])) {
        app.go_to_window(&Browse_Window());
    } else if (rb::EqualsIgnoringCase(choice, texts[1])) {
        // With the file's texts, Restore goes to the Dispatch window; with the defaults it returns
        // to the current window, and does nothing when there is none.
        if (fromFile) app.go_to_window(&Dispatch_Window());
        else if (app.CurrentWindow) app.go_to_window(app.CurrentWindow);
    } else if (rb::EqualsIgnoringCase(choice, texts[2])) {
        std::string about = main_backup().Logo_text.Text();
        about += "\r\nVersion: " + app.ShortVersion();
        // The build number is shown only with the default texts.
        if (!fromFile) about += "\r\nBuild[" + app.LongVersion() + "]";
        about += "\r\n" + app.OEM + " Technology Corp.";
        about += "\r\nAll rights reserved.";
        rb::MsgBox(about);
    } else if (rb::EqualsIgnoringCase(choice, texts[3])) {
        app.Quit(0);
    }
}
