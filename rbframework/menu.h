#pragma once
// Menus and the tray item.
#include "rbframework/picture.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QSystemTrayIcon;

namespace rb {

// A menu item; a menu is an item with children. The text "-" makes a
// separator. An "&" in a text marks the item's access key.
class MenuItem {
public:
    MenuItem() = default;
    explicit MenuItem(const std::string& text) : text_(text) {}
    MenuItem(const MenuItem&) = delete;
    MenuItem& operator=(const MenuItem&) = delete;

    std::string Text() const { return text_; }
    void Text(const std::string& t) { text_ = t; }
    bool Enabled() const { return enabled_; }
    void Enabled(bool e) { enabled_ = e; }
    bool Checked() const { return checked_; }
    void Checked(bool c) { checked_ = c; }
    std::string Tag() const { return tag_; }
    void Tag(const std::string& t) { tag_ = t; }
    bool IsSeparator() const { return text_ == "-"; }

    // Adds a child; the menu keeps it. Returns the child.
    MenuItem& Append(std::unique_ptr<MenuItem> child);
    MenuItem& Append(const std::string& text);
    int Count() const { return static_cast<int>(children_.size()); }
    MenuItem& Item(int i);
    const MenuItem& Item(int i) const;
    void Remove(int i);
    MenuItem* Parent() const { return parent_; }

    // Shows this item's children as a pop-up menu at the pointer and waits
    // for the user; returns the chosen item, nullptr when dismissed. The
    // chosen item's Action runs before it is returned.
    MenuItem* PopUp();

    // Runs when the item is chosen; return True when handled.
    std::function<bool()> Action;

    // Tests and headless runs: answers pop-up menus instead of the user
    // (return the chosen item or nullptr). Without it a headless run
    // dismisses every pop-up menu. Every menu shown is recorded.
    using Chooser = std::function<MenuItem*(MenuItem& menu)>;
    static void setChooser(Chooser c);
    // The texts of every pop-up menu shown, in order (children's texts).
    static std::vector<std::vector<std::string>>& shownMenus();

private:
    std::string text_;
    bool enabled_ = true, checked_ = false;
    std::string tag_;
    MenuItem* parent_ = nullptr;
    std::vector<std::unique_ptr<MenuItem>> children_;
};

// The tray item: an icon with a help tag and a menu, installed through
// Application::AddTrayItem. Installed, it shows its icon in the desktop's
// system tray, and a click on it raises Event_Action (the left or middle
// button as a left click, the right button or the desktop's context request
// as a right click, a double-click as DoubleClick) at the event loop's next
// turn. Not installed, Event_Action runs only when the program (or a test)
// raises it.
class TrayItem {
public:
    enum { LeftMouseButton = 100, RightMouseButton = 101, DoubleClick = 102 };

    TrayItem() = default;
    virtual ~TrayItem();
    TrayItem(const TrayItem&) = delete;
    TrayItem& operator=(const TrayItem&) = delete;

    PicturePtr Icon() const { return icon_; }
    void Icon(const PicturePtr& p);
    std::string HelpTag() const { return helpTag_; }
    void HelpTag(const std::string& t);

    // The tray item's event: a click (cause 100 left, 101 right button) or a
    // double-click (102).
    virtual void Event_Action(int cause) {
        if (Action) Action(cause);
    }
    std::function<void(int cause)> Action;

    // Raises the event as a click on the installed icon does: as a handler,
    // so a failure is logged and a quit during its menu or question ends it.
    void Click(int cause);

    // Shows the icon in the system tray (Application::AddTrayItem) or takes
    // it away (RemoveTrayItem).
    void Install();
    void Uninstall();
    bool Installed() const { return sys_ != nullptr; }
    // The system tray's icon while installed (tests), else nullptr.
    QSystemTrayIcon* systemIcon() const { return sys_; }

private:
    void applyIcon();
    PicturePtr icon_;
    std::string helpTag_;
    QSystemTrayIcon* sys_ = nullptr;
    std::shared_ptr<bool> alive_;  // false once uninstalled: late clicks go nowhere
};

// True when the desktop has a system tray to install a tray item in.
bool SystemTrayAvailable();
// Tests: 1 or 0 answers SystemTrayAvailable in place of the desktop; -1 asks
// the desktop again.
void SetSystemTrayAvailableForTesting(int available);

} // namespace rb
