#pragma once
// Menus and the tray item.
#include "rbframework/picture.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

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
// Application::AddTrayItem where the platform has a tray. This platform
// build does not install it, so the user never sees it and Event_Action runs
// only when the program (or a test) raises it.
class TrayItem {
public:
    enum { LeftMouseButton = 100, RightMouseButton = 101, DoubleClick = 102 };

    TrayItem() = default;
    virtual ~TrayItem() = default;
    TrayItem(const TrayItem&) = delete;
    TrayItem& operator=(const TrayItem&) = delete;

    PicturePtr Icon() const { return icon_; }
    void Icon(const PicturePtr& p) { icon_ = p; }
    std::string HelpTag() const { return helpTag_; }
    void HelpTag(const std::string& t) { helpTag_ = t; }

    // The tray item's event: a click (cause 100 left, 101 right button) or a
    // double-click (102).
    virtual void Event_Action(int cause) {
        if (Action) Action(cause);
    }
    std::function<void(int cause)> Action;

    // Raises the event as a click on the installed icon would.
    void Click(int cause) { Event_Action(cause); }

private:
    PicturePtr icon_;
    std::string helpTag_;
};

} // namespace rb
