#pragma once
// The tray item object and its menu: rescan, restore, About, exit.
#include "rbframework/menu.h"

#include <string>
#include <vector>

class myTrayIcon : public rb::TrayItem {
public:
    void Event_Action(int cause) override;

    // The four menu texts (rescan, restore, About, exit) from section "16"
    // of the language file in force; empty when there is no such section.
    static std::vector<std::string> languageMenuTexts();
    // Hides or closes the quick backup windows and the task editor.
    static void closeSideWindows();
};
