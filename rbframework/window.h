#pragma once
// Windows and the common part of every control.
//
// A window is a class derived from rb::Window, its controls public members
// named as the program names them, its event handlers methods named
// Control_Event. Controls are members, so they exist (in declaration order)
// before the window's CreateControls attaches their handlers: no handler runs
// for a control's initial settings. Every window has one implicit instance,
// reached through a free accessor made with RB_IMPLICIT_WINDOW.
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rb {

class Control;
class Picture;
using PicturePtr = std::shared_ptr<Picture>;

using Color = uint32_t;  // 0xRRGGBB

// Mouse cursors the program uses.
enum class Cursor { Arrow, FingerPointer, IBeam, Wait };

class Window {
public:
    Window();
    virtual ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    QWidget* widget() const { return widget_; }

    int Left() const;
    void Left(int v);
    int Top() const;
    void Top(int v);
    int Width() const;
    void Width(int v);
    int Height() const;
    void Height(int v);
    std::string Title() const;
    void Title(const std::string& t);
    bool Visible() const;
    void Visible(bool v);
    PicturePtr Backdrop() const { return backdrop_; }
    void Backdrop(const PicturePtr& p);
    Color BackColor() const { return backColor_; }
    void BackColor(Color c);

    // Size limits, applied to the user's and the program's resizing.
    int MinWidth() const { return minW_; }
    void MinWidth(int v);
    int MinHeight() const { return minH_; }
    void MinHeight(int v);
    int MaxWidth() const { return maxW_; }
    void MaxWidth(int v);
    int MaxHeight() const { return maxH_; }
    void MaxHeight(int v);
    // A window that is not resizable keeps the size the program gives it.
    bool Resizeable() const { return resizeable_; }
    void Resizeable(bool r);

    // Settings of the window frame that this platform keeps without effect.
    int Frame() const { return frame_; }
    void Frame(int f) { frame_ = f; }
    // 0 default, 1 parent window, 2 main screen (centred there when first shown).
    int Placement() const { return placement_; }
    void Placement(int p) { placement_ = p; }
    bool CloseButton() const { return closeButton_; }
    void CloseButton(bool b) { closeButton_ = b; }
    bool MinimizeButton() const { return minimizeButton_; }
    void MinimizeButton(bool b) { minimizeButton_ = b; }
    bool MaximizeButton() const { return maximizeButton_; }
    void MaximizeButton(bool b) { maximizeButton_ = b; }
    bool FullScreen() const { return false; }
    void FullScreen(bool) {}
    bool LiveResize() const { return liveResize_; }
    void LiveResize(bool b) { liveResize_ = b; }
    bool MenuBarVisible() const { return menuBarVisible_; }
    void MenuBarVisible(bool b) { menuBarVisible_ = b; }
    bool Composite() const { return composite_; }
    void Composite(bool b) { composite_ = b; }
    // Without HasBackColor the window shows white under its backdrop.
    bool HasBackColor() const { return hasBackColor_; }
    void HasBackColor(bool b);

    void Show();
    void Hide();
    void SetFocus();
    void Minimize();
    void Restore();
    bool Minimized() const;
    // Closes the window: its Close event runs and the implicit instance is
    // released; the next use of the accessor creates a new one.
    void Close();
    bool IsClosed() const { return closed_; }

    // The window's events.
    virtual void Layout() {}
    virtual void CreateControls() {}
    virtual void Event_Open() {}
    virtual void Event_Close() {}
    // Return True to refuse the close.
    virtual bool Event_CancelClose(bool appQuitting) { return false; }
    // The size changed: Resizing while the user drags, Resized after (this
    // platform raises both for every change of size, in that order), from
    // the moment the controls exist.
    virtual void Event_Resizing() {}
    virtual void Event_Resized() {}
    virtual void Event_Minimize() {}
    virtual void Event_Restore() {}

    // Controls in creation order.
    const std::vector<Control*>& Controls() const { return controls_; }

    // Builds the window: Layout, CreateControls, the controls' Open events
    // and then the window's Open event. Called by the implicit accessor.
    void Construct();

    // Asks CancelClose and closes when it is not refused (the close box).
    // Returns True when the window closed.
    bool TryClose(bool appQuitting);

    // Every window that is open (constructed and not closed).
    static std::vector<Window*> OpenWindows();

    // Paints the backdrop; controls draw over it.
    void paintBackdrop(QWidget* on);
    // Called by the window widget when its size or state changed.
    void sizeChanged();
    void stateChanged(bool minimizedBefore, bool minimizedNow);

protected:
    // Called by the implicit accessor's holder when the window is closed.
    std::function<void()> onReleased_;

private:
    friend class Control;
    template <class W>
    friend class ImplicitInstance;
    static void releaseWhenIdle(QObject* holder);
    void registerControl(Control* c);
    void unregisterControl(Control* c);
    void applyTabOrder();

    QWidget* widget_ = nullptr;
    std::vector<Control*> controls_;
    PicturePtr backdrop_;
    Color backColor_ = 0xFFFFFF;
    bool closed_ = false;
    bool constructed_ = false;
    void applySizeLimits();
    void resizeTo(int w, int h);
    int minW_ = 0, minH_ = 0, maxW_ = 32000, maxH_ = 32000;
    int lastW_ = 0, lastH_ = 0;
    bool resizeable_ = true;
    int frame_ = 0, placement_ = 0;
    bool closeButton_ = true, minimizeButton_ = true, maximizeButton_ = true;
    bool liveResize_ = true, menuBarVisible_ = true, composite_ = false, hasBackColor_ = true;
    bool shownOnce_ = false;
    // Building (Layout to the end of the Open event): a Show then only asks
    // to be shown once the handler that made the window returned
    // (showPending_), so that a window visible when created and hidden again
    // before that never appears.
    bool building_ = false;
    bool showPending_ = false;
    void showNow();
    void showWhenHandlerReturned(int delayMs);
    // A position set before the first show wins over the placement code.
    bool placedByProgram_ = false;
    bool controlsReady_ = false;
};

// Base of every control: absolute geometry in the window's content area,
// the common members, and the logical container (group box, tab panel page,
// canvas) that moves and hides it.
class Control {
public:
    Control(Window* owner, QWidget* w);
    virtual ~Control();
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    QWidget* widget() const { return w_; }
    Window* window() const { return owner_; }

    int Left() const { return left_; }
    void Left(int v);
    int Top() const { return top_; }
    void Top(int v);
    int Width() const { return width_; }
    void Width(int v);
    int Height() const { return height_; }
    void Height(int v);
    void SetBounds(int left, int top, int width, int height);

    bool Enabled() const { return enabled_; }
    void Enabled(bool v);
    bool Visible() const { return visible_; }
    void Visible(bool v);

    std::string TextFont() const { return textFont_; }
    void TextFont(const std::string& f);
    double TextSize() const { return textSize_; }
    void TextSize(double s);
    bool Bold() const { return bold_; }
    void Bold(bool b);
    bool Italic() const { return italic_; }
    void Italic(bool b);
    Color TextColor() const { return textColor_; }
    void TextColor(Color c);
    std::string HelpTag() const { return helpTag_; }
    void HelpTag(const std::string& t);
    Cursor MouseCursor() const { return cursor_; }
    void MouseCursor(Cursor c);
    std::string Name() const { return name_; }
    void Name(const std::string& n) { name_ = n; }

    // Edge locks: when the window's size changes, a control locked to both
    // opposite edges grows with it, one locked only right (bottom) moves.
    bool LockLeft() const { return lockLeft_; }
    void LockLeft(bool b) { lockLeft_ = b; }
    bool LockTop() const { return lockTop_; }
    void LockTop(bool b) { lockTop_ = b; }
    bool LockRight() const { return lockRight_; }
    void LockRight(bool b) { lockRight_ = b; }
    bool LockBottom() const { return lockBottom_; }
    void LockBottom(bool b) { lockBottom_ = b; }
    // Keyboard order: within its container (the window for a control that
    // has none) Tab visits the controls by ascending TabIndex, ties in
    // creation order, and a container's controls right after the container.
    // Applied when the window is built and when changed afterwards.
    int TabIndex() const { return tabIndex_; }
    void TabIndex(int i);
    // Activation settings, kept without effect.

    // Index within its control set, -1 when it is not in one.
    int Index = -1;

    // Logical container: a group box, canvas or tab panel (page from 1;
    // 0 means the container itself, not one of its pages).
    void Parent(Control* container, int page = 0);
    Control* Parent() const { return parent_; }
    int PanelIndex() const { return page_; }

    void Refresh(bool eraseBackground = true);
    void SetFocus();

    // Events common to every control.
    std::function<void()> Open;
    std::function<void()> MouseEnter;
    std::function<void()> MouseExit;

    // A container's current page (tab panels override); 0 when it has none.
    virtual int CurrentPage() const { return -1; }
    // Re-applies visibility to this control and its children.
    void updateEffectiveVisibility();
    bool effectivelyVisible() const;

protected:
    virtual void applyFont();
    void applyPalette();

private:
    friend class Window;
    void moveChildren(int dx, int dy);

    Window* owner_;
    QWidget* w_;
    int left_ = 0, top_ = 0, width_ = 80, height_ = 22;
    bool enabled_ = true, visible_ = true;
    std::string textFont_ = "System";
    double textSize_ = 0;
    bool bold_ = false, italic_ = false;
    Color textColor_ = 0x000000;
    bool textColorSet_ = false;
    std::string helpTag_;
    Cursor cursor_ = Cursor::Arrow;
    std::string name_;
    Control* parent_ = nullptr;
    int page_ = 0;
    bool lockLeft_ = false, lockTop_ = false, lockRight_ = false, lockBottom_ = false;
    int tabIndex_ = 0;
    void windowResized(int dw, int dh);
    std::vector<Control*> children_;
};

// A control set: several controls under one name, indexes from 0.
template <class T>
class ControlSet {
public:
    T& operator()(int i) { return *items_.at(static_cast<std::size_t>(i)); }
    const T& operator()(int i) const { return *items_.at(static_cast<std::size_t>(i)); }
    int Count() const { return static_cast<int>(items_.size()); }
    template <class... A>
    T& add(A&&... args) {
        items_.push_back(std::make_unique<T>(std::forward<A>(args)...));
        items_.back()->Index = static_cast<int>(items_.size()) - 1;
        return *items_.back();
    }
    // Makes the member with index i, for sets whose members are not created
    // in index order; the set is complete once every index below Count() is made.
    template <class... A>
    T& add_at(int i, A&&... args) {
        const auto at = static_cast<std::size_t>(i);
        if (items_.size() <= at) items_.resize(at + 1);
        items_[at] = std::make_unique<T>(std::forward<A>(args)...);
        items_[at]->Index = i;
        return *items_[at];
    }
    auto begin() { return items_.begin(); }
    auto end() { return items_.end(); }

private:
    std::vector<std::unique_ptr<T>> items_;
};

// The window the user looks at: the modal dialog or window that is up, else
// the open window shown last that is still visible. `except` is passed over.
// nullptr when no window is visible.
QWidget* FrontWindowWidget(const QWidget* except = nullptr);

// Moves the top-level widget `w` so that its content area is centred over
// that of `anchor`, kept on the anchor's screen.
void CentreOver(QWidget* w, const QWidget* anchor);

// After the program closed, no window is built: a handler that asks for one
// is unwound (see nestedloop.h) and this returns only where it cannot be
// (a destructor that runs late), with True.
bool RefuseWindowAfterClose();

// Holds the implicit instance of one window class.
template <class W>
class ImplicitInstance {
public:
    static W& get() {
        if (!inst_) {
            if (RefuseWindowAfterClose()) return standIn();
            auto* w = new W();
            inst_ = w;
            w->onReleased_ = [w] {
                if (inst_ == w) inst_ = nullptr;
            };
            w->Construct();
            // A window closed during its own Open stays alive until the
            // event loop deletes it, so the caller may still use it.
            return *w;
        }
        return *inst_;
    }
    static W* peek() { return inst_; }

private:
    // What a late caller gets once the program closed: an instance that was
    // never built nor opened and counts as closed, so it shows nothing and
    // starts nothing. It lives to the end of the process.
    static W& standIn() {
        static W* s = nullptr;
        if (!s) {
            s = new W();
            s->closed_ = true;
        }
        return *s;
    }
    static inline W* inst_ = nullptr;
};

} // namespace rb

// Declares the accessor `name()` of window class `ns::name`.
#define RB_DECLARE_WINDOW(ns, name) \
    namespace ns { class name; }    \
    ns::name& name();               \
    ns::name* name##_if_open();

// Defines it, in the source file of the window class.
#define RB_DEFINE_WINDOW(ns, name) \
    ns::name& name() { return rb::ImplicitInstance<ns::name>::get(); } \
    ns::name* name##_if_open() { return rb::ImplicitInstance<ns::name>::peek(); }
