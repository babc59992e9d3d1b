#include "rbframework/menu.h"

#include "rbframework/qtutil.h"
#include "rbframework/thread.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>

#include <map>
#include <stdexcept>

namespace rb {

namespace {

MenuItem::Chooser& chooser() {
    static MenuItem::Chooser c;
    return c;
}

bool headless() {
    QString p = QGuiApplication::platformName();
    return p == "offscreen" || p == "minimal" || !qobject_cast<QApplication*>(QCoreApplication::instance());
}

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
    children_.erase(children_.begin() + i);
}

void MenuItem::setChooser(Chooser c) { chooser() = std::move(c); }

std::vector<std::vector<std::string>>& MenuItem::shownMenus() {
    static std::vector<std::vector<std::string>> v;
    return v;
}

MenuItem* MenuItem::PopUp() {
    MenuItem* chosen = nullptr;
    CallOnEventLoop([&] {
        std::vector<std::string> texts;
        for (auto& c : children_) texts.push_back(c->Text());
        shownMenus().push_back(texts);
        if (chooser()) {
            chosen = chooser()(*this);
        } else if (!headless()) {
            QMenu menu;
            std::map<QAction*, MenuItem*> map;
            fill(&menu, *this, map);
            QAction* a = menu.exec(QCursor::pos());
            auto it = map.find(a);
            if (it != map.end()) chosen = it->second;
        }
    });
    if (chosen && (!chosen->Enabled() || chosen->IsSeparator())) chosen = nullptr;
    if (chosen && chosen->Action) chosen->Action();
    return chosen;
}

} // namespace rb
