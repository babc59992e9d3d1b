/*
 * Builds menu trees of MenuItem, where each item owns its children through unique_ptr and points
 * back at its parent, and shows them as pop-up menus. PopUp runs on the event loop and records the
 * texts of every menu it shows. It then asks the process-wide chooser, or builds a QMenu from the
 * tree when widgets are available, or leaves the menu dismissed. TrayItem wraps a QSystemTrayIcon
 * and turns its activation signal into Click calls queued on the event loop. A shared alive flag,
 * cleared by Uninstall, guards those calls.
 */
#include "rbframework/menu.h"

#include "rbframework/application.h"
#include "rbframework/eventgate.h"
#include "rbframework/picture.h"
#include "rbframework/qtutil.h"
#include "rbframework/thread.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>

#include <map>
#include <stdexcept>

namespace rb {

namespace {

// A function-local static, created on first use and shared by every PopUp and setChooser.
MenuItem::Chooser& chooser() {
    static MenuItem::Chooser c;
    return c;
}

// Counts as headless on the offscreen or minimal platform, or when the application is not a widget
// QApplication, since QMenu needs widgets.
bool headless() {
    QString p = QGuiApplication::platformName();
    return p == "offscreen" || p == "minimal" || !qobject_cast<QApplication*>(QCoreApplication::instance());
}

// Mirrors the item's children recursively: separators become separators, items with children
// become submenus, and leaves become actions. Only leaves go into map, so the QAction that exec
// returns leads back to its MenuItem and a submenu entry itself can never be chosen.
void fill(QMenu* menu, MenuItem& item, std::map<QAction*, MenuItem*>& map) {
    for (int i = 0; i < item.Count(); ++i) {
        MenuItem& child = item.Item(i);
        if (child.IsSeparator()) {
            menu->addSeparator();
            continue;
        }
        if (child.Count() > 0) {
            QMenu* sub = menu->addMenu(qs(child.Text()));
            sub->setEnabled(child.Enabled());
            fill(sub, child, map);
            continue;
        }
        QAction* a = menu->addAction(qs(child.Text()));
        a->setEnabled(child.Enabled());
        if (child.Checked()) {
            a->setCheckable(true);
            a->setChecked(true);
        }
        map[a] = &child;
    }
}

} // namespace

// The parent is set before ownership moves. The returned reference stays valid while the child is
// kept, because the vector moves the unique_ptr and not the item.
MenuItem& MenuItem::Append(std::unique_ptr<MenuItem> child) {
    child->parent_ = this;
    children_.push_back(std::move(child));
    return *children_.back();
}

MenuItem& MenuItem::Append(const std::string& text) { return Append(std::make_unique<MenuItem>(text)); }

MenuItem& MenuItem::Item(int i) {
    if (i < 0 || i >= Count()) throw std::out_of_range("MenuItem.Item");
    return *children_[static_cast<std::size_t>(i)];
}

const MenuItem& MenuItem::Item(int i) const {
    if (i < 0 || i >= Count()) throw std::out_of_range("MenuItem.Item");
    return *children_[static_cast<std::size_t>(i)];
}

void MenuItem::Remove(int i) {
    if (i < 0 || i >= Count()) throw std::out_of_range("MenuItem.Remove");
    // Erasing destroys the child and its whole subtree, so references obtained earlier from Item
    // or Append to them dangle.
    children_.erase(children_.begin() + i);
}

void MenuItem::setChooser(Chooser c) { chooser() = std::move(c); }

std::vector<std::vector<std::string>>& MenuItem::shownMenus() {
    static std::vector<std::vector<std::string>> v;
    return v;
}

MenuItem* MenuItem::PopUp() {
    MenuItem* chosen = nullptr;
    // After the program closed no menu is shown; a handler unwinds.
    EndHandlerIfProgramClosed();
    if (ProgramClosed()) return nullptr;
    // chosen is captured by reference and read after this call returns, so the result depends on
    // the lambda having run by then.
    CallOnEventLoop([&] {
        std::vector<std::string> texts;
        for (auto& c : children_) texts.push_back(c->Text());
        shownMenus().push_back(texts);
        if (chooser()) {
            chosen = chooser()(*this);
        } else if (!headless()) {
            ModalScope modal;
            QMenu menu;
            std::map<QAction*, MenuItem*> map;
            fill(&menu, *this, map);
            QAction* a = menu.exec(QCursor::pos());
            auto it = map.find(a);
            if (it != map.end()) chosen = it->second;
        }
    });
    // A chooser may answer a disabled item or a separator; both count as a dismissal, so their
    // Action never runs.
    if (chosen && (!chosen->Enabled() || chosen->IsSeparator())) chosen = nullptr;
    // The bool returned by Action is not looked at here.
    if (chosen && chosen->Action) chosen->Action();
    return chosen;
}

// ---------------------------------------------------------------- TrayItem

namespace {
int g_trayForTesting = -1;
} // namespace

bool SystemTrayAvailable() {
    // 1 answers yes and 0 answers no; any negative value falls through to the desktop.
    if (g_trayForTesting >= 0) return g_trayForTesting == 1;
    return qobject_cast<QApplication*>(QCoreApplication::instance()) && QSystemTrayIcon::isSystemTrayAvailable();
}

void SetSystemTrayAvailableForTesting(int available) { g_trayForTesting = available; }

TrayItem::~TrayItem() { Uninstall(); }

void TrayItem::Click(int cause) {
    RunHandler(HandlerName(typeid(*this), "Action"), [&] { Event_Action(cause); });
}

void TrayItem::Icon(const PicturePtr& p) {
    icon_ = p;
    applyIcon();
}

void TrayItem::HelpTag(const std::string& t) {
    helpTag_ = t;
    if (sys_) sys_->setToolTip(qs(t));
}

// Picks the item's picture, then the application's window icon, then a drawn dark square on a
// transparent 22 by 22 pixmap, so the icon is never empty.
void TrayItem::applyIcon() {
    if (!sys_) return;
    QIcon icon;
    if (icon_ && !icon_->image().isNull()) icon = QIcon(QPixmap::fromImage(icon_->image()));
    if (icon.isNull()) icon = QApplication::windowIcon();
    if (icon.isNull()) {
        // Without a picture the tray still needs something to click.
        QPixmap px(22, 22);
        px.fill(Qt::transparent);
        QPainter p(&px);
        p.fillRect(3, 3, 16, 16, QColor(0x1F, 0x4E, 0x79));
        icon = QIcon(px);
    }
    sys_->setIcon(icon);
}

void TrayItem::Install() {
    // Does nothing when already installed or when no Qt application exists, so calling Install
    // twice keeps one icon.
    if (sys_ || !QCoreApplication::instance()) return;
    // Each installation gets a fresh flag, so callbacks queued by an earlier installation keep the
    // old, cleared one.
    alive_ = std::make_shared<bool>(true);
    sys_ = new QSystemTrayIcon();
    applyIcon();
    sys_->setToolTip(qs(helpTag_));
    // sys_ is the connection's context, so the connection ends when the icon is deleted.
    QObject::connect(sys_, &QSystemTrayIcon::activated, sys_, [this](QSystemTrayIcon::ActivationReason reason) {
        int cause = LeftMouseButton;
        // Context maps to a right click and DoubleClick to DoubleClick, Unknown is ignored, and
        // every other reason, such as Trigger or MiddleClick, counts as a left click.
        if (reason == QSystemTrayIcon::Context) cause = RightMouseButton;
        else if (reason == QSystemTrayIcon::DoubleClick) cause = DoubleClick;
        else if (reason == QSystemTrayIcon::Unknown) return;
        // Outside the tray's own signal: the event may pop up a menu or a
        // dialog and wait for the user.
        std::shared_ptr<bool> alive = alive_;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [this, alive, cause] {
                if (*alive) Click(cause);
            },
            Qt::QueuedConnection);
    });
    // Without a tray the icon is created but not shown; Installed still reports true.
    if (QSystemTrayIcon::isSystemTrayAvailable()) sys_->show();
}

void TrayItem::Uninstall() {
    if (!sys_) return;
    *alive_ = false;
    sys_->hide();
    sys_->deleteLater();
    sys_ = nullptr;
}

} // namespace rb
