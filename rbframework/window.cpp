#include "rbframework/window.h"

#include "rbframework/application.h"
#include "rbframework/eventgate.h"
#include "rbframework/picture.h"
#include "rbframework/qtutil.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QGuiApplication>
#include <QTextDocument>
#include <QPainter>
#include <QPointer>
#include <QResizeEvent>
#include <QScreen>
#include <QTimer>
#include <QWindowStateChangeEvent>

#include <algorithm>
#include <functional>

namespace rb {

namespace {

std::vector<Window*>& openWindows() {
    static std::vector<Window*> v;
    return v;
}

// Open windows in the order they were last shown, the latest last.
std::vector<Window*>& shownOrder() {
    static std::vector<Window*> v;
    return v;
}

void forgetShown(Window* w) {
    auto& v = shownOrder();
    v.erase(std::remove(v.begin(), v.end(), w), v.end());
}

class WindowWidget : public QWidget {
public:
    explicit WindowWidget(Window* w) : w_(w) {
        setAttribute(Qt::WA_DeleteOnClose, false);
    }
    void detach() { w_ = nullptr; }

protected:
    void closeEvent(QCloseEvent* e) override {
        if (!w_ || w_->IsClosed()) {
            e->accept();
            return;
        }
        // The window closes itself through TryClose; Qt only hides.
        e->ignore();
        Window* w = w_;
        RunHandler(HandlerName(typeid(*w), "CancelClose"), [w] { w->TryClose(false); });
    }
    void paintEvent(QPaintEvent*) override {
        if (w_) w_->paintBackdrop(this);
    }
    void resizeEvent(QResizeEvent* e) override {
        QWidget::resizeEvent(e);
        if (w_) w_->sizeChanged();
    }
    void changeEvent(QEvent* e) override {
        QWidget::changeEvent(e);
        if (w_ && e->type() == QEvent::WindowStateChange) {
            auto* se = static_cast<QWindowStateChangeEvent*>(e);
            w_->stateChanged(se->oldState() & Qt::WindowMinimized, windowState() & Qt::WindowMinimized);
        }
    }

private:
    Window* w_;
};

// A control's pointer events. It is a child of the control's widget, so it
// goes with the widget.
class ControlFilter : public QObject {
public:
    ControlFilter(Control* c, QWidget* watched) : QObject(watched), c_(c) { watched->installEventFilter(this); }

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Enter && c_->MouseEnter) RunHandler(HandlerName(c_, "MouseEnter"), c_->MouseEnter);
        if (e->type() == QEvent::Leave && c_->MouseExit) RunHandler(HandlerName(c_, "MouseExit"), c_->MouseExit);
        return false;
    }

private:
    Control* c_;
};

} // namespace

// ---------------------------------------------------------------- Window

Window::Window() {
    widget_ = new WindowWidget(this);
    widget_->resize(600, 400);
    lastW_ = 600;
    lastH_ = 400;
}

Window::~Window() {
    auto& v = openWindows();
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
    forgetShown(this);
    if (onReleased_) onReleased_();
    if (widget_) {
        static_cast<WindowWidget*>(widget_)->detach();
        widget_->hide();
        delete widget_;
        widget_ = nullptr;
    }
}

int Window::Left() const { return widget_->x(); }
void Window::Left(int v) {
    if (!shownOnce_) placedByProgram_ = true;
    widget_->move(v, widget_->y());
}
int Window::Top() const { return widget_->y(); }
void Window::Top(int v) {
    if (!shownOnce_) placedByProgram_ = true;
    widget_->move(widget_->x(), v);
}
int Window::Width() const { return lastW_; }
void Window::Width(int v) { resizeTo(v, lastH_); }
int Window::Height() const { return lastH_; }
void Window::Height(int v) { resizeTo(lastW_, v); }
std::string Window::Title() const { return ss(widget_->windowTitle()); }
void Window::Title(const std::string& t) { widget_->setWindowTitle(qs(t)); }
bool Window::Visible() const { return !closed_ && (showPending_ || widget_->isVisible()); }
void Window::Visible(bool v) {
    if (v) Show();
    else Hide();
}

void Window::Backdrop(const PicturePtr& p) {
    backdrop_ = p;
    widget_->update();
}

void Window::resizeTo(int w, int h) {
    w = std::clamp(w, minW_, std::max(minW_, maxW_));
    h = std::clamp(h, minH_, std::max(minH_, maxH_));
    widget_->setMinimumSize(0, 0);
    widget_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    widget_->resize(w, h);
    // A hidden widget gets its resize event only when shown: apply now.
    sizeChanged();
    applySizeLimits();
}

void Window::applySizeLimits() {
    if (resizeable_) {
        widget_->setMinimumSize(minW_, minH_);
        widget_->setMaximumSize(std::min(maxW_, QWIDGETSIZE_MAX), std::min(maxH_, QWIDGETSIZE_MAX));
    } else {
        widget_->setFixedSize(lastW_, lastH_);
    }
}

void Window::MinWidth(int v) {
    minW_ = std::max(0, v);
    if (lastW_ < minW_) resizeTo(minW_, lastH_);
    else applySizeLimits();
}
void Window::MinHeight(int v) {
    minH_ = std::max(0, v);
    if (lastH_ < minH_) resizeTo(lastW_, minH_);
    else applySizeLimits();
}
void Window::MaxWidth(int v) {
    maxW_ = v;
    applySizeLimits();
}
void Window::MaxHeight(int v) {
    maxH_ = v;
    applySizeLimits();
}
void Window::Resizeable(bool r) {
    resizeable_ = r;
    widget_->setMinimumSize(0, 0);
    widget_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    applySizeLimits();
}

void Window::sizeChanged() {
    int w = widget_->width(), h = widget_->height();
    if (w == lastW_ && h == lastH_) return;
    int dw = w - lastW_, dh = h - lastH_;
    lastW_ = w;
    lastH_ = h;
    // Until the window is built, sizes are layout values, not resizing.
    if (!controlsReady_ || closed_) return;
    std::vector<Control*> snapshot = controls_;
    for (Control* c : snapshot) c->windowResized(dw, dh);
    Event_Resizing();
    Event_Resized();
}

void Window::stateChanged(bool minimizedBefore, bool minimizedNow) {
    if (!controlsReady_ || closed_) return;
    if (!minimizedBefore && minimizedNow) Event_Minimize();
    if (minimizedBefore && !minimizedNow) Event_Restore();
}

void Window::Minimize() {
    if (closed_) return;
    bool before = widget_->windowState() & Qt::WindowMinimized;
    widget_->setWindowState(widget_->windowState() | Qt::WindowMinimized);
    widget_->show();
    // Platforms without a window manager keep the state to themselves.
    if (!before && !(widget_->windowState() & Qt::WindowMinimized)) stateChanged(false, true);
}

void Window::Restore() {
    if (closed_) return;
    if (widget_->windowState() & Qt::WindowMinimized) {
        widget_->setWindowState(widget_->windowState() & ~Qt::WindowMinimized);
        widget_->show();
    }
}

bool Window::Minimized() const { return widget_->windowState() & Qt::WindowMinimized; }

void Window::HasBackColor(bool b) {
    hasBackColor_ = b;
    widget_->update();
}

void Window::BackColor(Color c) {
    backColor_ = c;
    widget_->update();
}

void Window::paintBackdrop(QWidget* on) {
    QPainter painter(on);
    painter.fillRect(on->rect(), qcolor(hasBackColor_ ? backColor_ : 0xFFFFFF));
    if (backdrop_ && !backdrop_->image().isNull()) painter.drawImage(0, 0, backdrop_->image());
}

void Window::Show() {
    if (closed_) return;
    if (building_) {
        showPending_ = true;
        return;
    }
    showPending_ = false;
    showNow();
}

void Window::showNow() {
    if (!shownOnce_) {
        shownOnce_ = true;
        if (placement_ == 2 && !placedByProgram_)
            if (QScreen* sc = QGuiApplication::primaryScreen()) {
                QRect g = sc->availableGeometry();
                widget_->move(g.x() + (g.width() - lastW_) / 2, g.y() + (g.height() - lastH_) / 2);
            }
        // Over the parent window: the one in front when this one opens.
        if (placement_ == 1 && !placedByProgram_)
            if (QWidget* parent = FrontWindowWidget(widget_)) CentreOver(widget_, parent);
    }
    forgetShown(this);
    shownOrder().push_back(this);
    widget_->show();
    widget_->raise();
}

void Window::Hide() {
    if (closed_) return;
    showPending_ = false;
    widget_->hide();
}

void Window::SetFocus() {
    if (closed_) return;
    widget_->activateWindow();
    widget_->setFocus();
}

void Window::registerControl(Control* c) { controls_.push_back(c); }
void Window::unregisterControl(Control* c) {
    controls_.erase(std::remove(controls_.begin(), controls_.end(), c), controls_.end());
}

void Window::Construct() {
    if (constructed_) return;
    constructed_ = true;
    openWindows().push_back(this);
    // A window that is visible when created appears once it is built and the
    // handler that made it returned, as the platform draws it then, unless it
    // was hidden by then: start-up makes several windows and hides all but
    // one before its end, and those are never shown, not even for a moment.
    building_ = true;
    struct Built {
        bool& building;
        ~Built() { building = false; }
    } built{building_};
    Layout();
    CreateControls();

    // Later controls lie in front of earlier ones.
    for (Control* c : controls_) c->widget()->raise();
    applyTabOrder();
    for (Control* c : controls_) c->updateEffectiveVisibility();
    controlsReady_ = true;
    std::vector<Control*> snapshot = controls_;
    for (Control* c : snapshot)
        if (c->Open) c->Open();
    if (!closed_) Event_Open();
    building_ = false;
    if (showPending_ && !closed_) showWhenHandlerReturned(0);
}

void Window::showWhenHandlerReturned(int delayMs) {
    QTimer::singleShot(delayMs, widget_, [this] {
        if (!showPending_ || closed_) return;
        // A handler that waits (start-up opening the database) lets the loop
        // turn: the windows it made still appear only once it returned.
        if (EventLoopWaitDepth() > 0) {
            showWhenHandlerReturned(kYieldPaintMs);
            return;
        }
        showPending_ = false;
        showNow();
    });
}

void Window::applyTabOrder() {
    std::vector<QWidget*> chain;
    std::function<void(std::vector<Control*>)> visit = [&](std::vector<Control*> level) {
        std::stable_sort(level.begin(), level.end(),
                         [](const Control* a, const Control* b) { return a->tabIndex_ < b->tabIndex_; });
        for (Control* c : level) {
            QWidget* w = c->widget();
            while (w->focusProxy()) w = w->focusProxy();
            // Qt leaves widgets that never take focus out of the chain.
            if (w->focusPolicy() != Qt::NoFocus) chain.push_back(w);
            visit(c->children_);
        }
    };
    std::vector<Control*> top;
    for (Control* c : controls_)
        if (!c->parent_) top.push_back(c);
    visit(top);
    for (std::size_t i = 1; i < chain.size(); ++i) QWidget::setTabOrder(chain[i - 1], chain[i]);
}

bool Window::TryClose(bool appQuitting) {
    if (closed_) return true;
    if (Event_CancelClose(appQuitting)) return false;
    if (closed_) return true;
    Close();
    return true;
}

void Window::Close() {
    if (closed_) return;
    closed_ = true;
    auto& v = openWindows();
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
    forgetShown(this);
    if (onReleased_) {
        auto f = std::move(onReleased_);
        onReleased_ = nullptr;
        f();
    }
    widget_->hide();
    Event_Close();
    if (auto* app = Application::instance()) app->windowClosed();
    // The object goes when the event loop level that closed it is left, so a
    // handler that closed its own window can still finish. Not deleteLater
    // on the window (nor WA_DeleteOnClose): Qt deletes once control is back
    // in the loop that asked for it, which protects the code that closed the
    // window but not a handler of the same window waiting lower down, in an
    // outer modal window or yield, nor a cooperative thread suspended in its
    // code, which Qt cannot see at all. The window counts the framework's own
    // nested loops instead (releaseWhenIdle).
    auto* holder = new QObject();
    Window* self = this;
    QObject::connect(holder, &QObject::destroyed, [self] { delete self; });
    releaseWhenIdle(holder);
}

void Window::releaseWhenIdle(QObject* holder) {
    // Closed inside a nested loop (a yield, a wait, a modal window, a
    // dialog; a quit while the task editor is open): the code that the loop
    // returns into may be this window's, so the object stays until no
    // nested loop is in progress, and then until that code is done (an
    // event of its own, from which the deletion waits for the loop).
    if (NestedLoopDepth() > 0) {
        AfterNestedLoops([holder] {
            QMetaObject::invokeMethod(holder, [holder] { releaseWhenIdle(holder); }, Qt::QueuedConnection);
        });
        return;
    }
    holder->deleteLater();
}

std::vector<Window*> Window::OpenWindows() { return openWindows(); }

bool RefuseWindowAfterClose() {
    if (!ProgramClosed()) return false;
    EndHandlerIfProgramClosed();
    return true;
}

QWidget* FrontWindowWidget(const QWidget* except) {
    if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != except && modal->isVisible())
        return modal;
    const auto& v = shownOrder();
    for (auto it = v.rbegin(); it != v.rend(); ++it) {
        Window* w = *it;
        if (w->IsClosed() || !w->widget() || w->widget() == except || !w->Visible()) continue;
        if (w->Minimized()) continue;
        return w->widget();
    }
    return nullptr;
}

void CentreOver(QWidget* w, const QWidget* anchor) {
    if (!w || !anchor) return;
    // Content areas centred on each other; move() places the frame, which
    // lies around the content as the anchor's does until w has one.
    const QRect a = anchor->geometry();
    const QPoint content(a.x() + (a.width() - w->width()) / 2, a.y() + (a.height() - w->height()) / 2);
    const QWidget* framed = w->testAttribute(Qt::WA_WState_Created) ? w : anchor;
    const QPoint frameOffset = framed->geometry().topLeft() - framed->frameGeometry().topLeft();
    QPoint at = content - frameOffset;
    if (QScreen* sc = anchor->screen()) {
        const QRect g = sc->availableGeometry();
        const QSize size = w->frameGeometry().size().expandedTo(w->size());
        at.setX(std::max(g.left(), std::min(at.x(), g.right() + 1 - size.width())));
        at.setY(std::max(g.top(), std::min(at.y(), g.bottom() + 1 - size.height())));
    }
    w->move(at);
}

// ---------------------------------------------------------------- Control

Control::Control(Window* owner, QWidget* w) : owner_(owner), w_(w) {
    if (owner_) {
        w_->setParent(owner_->widget());
        owner_->registerControl(this);
    }
    new ControlFilter(this, w_);
    w_->setGeometry(left_, top_, width_, height_);
    w_->show();
}

Control::~Control() {
    if (parent_) {
        auto& ch = parent_->children_;
        ch.erase(std::remove(ch.begin(), ch.end(), this), ch.end());
    }
    for (Control* c : children_) c->parent_ = nullptr;
    if (owner_) owner_->unregisterControl(this);
    // The control's events are gone: the widget's last signals go nowhere.
    w_->blockSignals(true);
    delete w_;
}

void Control::TabIndex(int i) {
    tabIndex_ = i;
    if (owner_ && owner_->controlsReady_) owner_->applyTabOrder();
}

void Control::Left(int v) { SetBounds(v, top_, width_, height_); }
void Control::Top(int v) { SetBounds(left_, v, width_, height_); }
void Control::Width(int v) { SetBounds(left_, top_, v, height_); }
void Control::Height(int v) { SetBounds(left_, top_, width_, v); }

void Control::SetBounds(int left, int top, int width, int height) {
    int dx = left - left_, dy = top - top_;
    left_ = left;
    top_ = top;
    width_ = width;
    height_ = height;
    w_->setGeometry(left_, top_, std::max(0, width_), std::max(0, height_));
    if (dx || dy) moveChildren(dx, dy);
}

void Control::moveChildren(int dx, int dy) {
    for (Control* c : children_) c->SetBounds(c->left_ + dx, c->top_ + dy, c->width_, c->height_);
}

void Control::windowResized(int dw, int dh) {
    int l = left_, t = top_, w = width_, h = height_;
    if (lockRight_) {
        if (lockLeft_) w += dw;
        else l += dw;
    }
    if (lockBottom_) {
        if (lockTop_) h += dh;
        else t += dh;
    }
    if (l != left_ || t != top_ || w != width_ || h != height_) {
        // Children of a container follow their own locks, not the container.
        left_ = l;
        top_ = t;
        width_ = w;
        height_ = h;
        w_->setGeometry(left_, top_, std::max(0, width_), std::max(0, height_));
    }
}

void Control::Enabled(bool v) {
    enabled_ = v;
    w_->setEnabled(v);
}

void Control::Visible(bool v) {
    visible_ = v;
    updateEffectiveVisibility();
}

bool Control::effectivelyVisible() const {
    if (!visible_) return false;
    if (!parent_) return true;
    if (!parent_->effectivelyVisible()) return false;
    if (page_ > 0 && parent_->CurrentPage() >= 0 && parent_->CurrentPage() != page_ - 1) return false;
    return true;
}

void Control::updateEffectiveVisibility() {
    const bool visible = effectivelyVisible();
    w_->setVisible(visible);
    // A hidden control takes no keys: when the toolkit found no other
    // control to give the window's keyboard to, nothing keeps it.
    if (!visible)
        if (QWidget* f = w_->window()->focusWidget(); f && (f == w_ || w_->isAncestorOf(f))) f->clearFocus();
    for (Control* c : children_) c->updateEffectiveVisibility();
}

void Control::Parent(Control* container, int page) {
    if (parent_) {
        auto& ch = parent_->children_;
        ch.erase(std::remove(ch.begin(), ch.end(), this), ch.end());
    }
    parent_ = container;
    page_ = page;
    if (parent_) parent_->children_.push_back(this);
    updateEffectiveVisibility();
}

void Control::TextFont(const std::string& f) {
    textFont_ = f;
    applyFont();
}
void Control::TextSize(double s) {
    textSize_ = s;
    applyFont();
}
void Control::Bold(bool b) {
    bold_ = b;
    applyFont();
}
void Control::Italic(bool b) {
    italic_ = b;
    applyFont();
}

void Control::applyFont() {
    QFont f = w_->font();
    if (!textFont_.empty() && textFont_ != "System" && textFont_ != "SmallSystem") f.setFamily(qs(textFont_));
    f.setPixelSize(TextPixels(DefaultTextSize(textFont_, textSize_)));
    f.setBold(bold_);
    f.setItalic(italic_);
    w_->setFont(f);
}

void Control::TextColor(Color c) {
    textColor_ = c;
    textColorSet_ = true;
    applyPalette();
}

void Control::applyPalette() {
    if (!textColorSet_) return;
    QPalette p = w_->palette();
    p.setColor(QPalette::WindowText, qcolor(textColor_));
    p.setColor(QPalette::Text, qcolor(textColor_));
    p.setColor(QPalette::ButtonText, qcolor(textColor_));
    w_->setPalette(p);
}

void Control::HelpTag(const std::string& t) {
    helpTag_ = t;
    // A help tag is plain text: one that looks like markup is shown as it
    // stands, escaped, rather than rendered.
    const QString q = qs(t);
    w_->setToolTip(Qt::mightBeRichText(q) ? Qt::convertFromPlainText(q, Qt::WhiteSpaceNormal) : q);
}

void Control::MouseCursor(Cursor c) {
    cursor_ = c;
    switch (c) {
    case Cursor::Arrow: w_->setCursor(Qt::ArrowCursor); break;
    case Cursor::FingerPointer: w_->setCursor(Qt::PointingHandCursor); break;
    case Cursor::IBeam: w_->setCursor(Qt::IBeamCursor); break;
    case Cursor::Wait: w_->setCursor(Qt::WaitCursor); break;
    }
}

void Control::Refresh(bool) { w_->update(); }
void Control::SetFocus() { w_->setFocus(); }

} // namespace rb
