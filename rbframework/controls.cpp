/*
 * Wraps Qt widgets as the framework's controls: each constructor creates its widget, hands it to
 * Control, keeps a typed pointer to it and connects the widget's signals to the control's handlers
 * through RunHandler or RunHandlerBool under a name from HandlerName. Check boxes, radio buttons,
 * tab panels and pop-up menus keep their own value beside the widget's state. Their setters change
 * the widget under a QSignalBlocker or a syncing_ flag, so a change made in code does not come
 * back as a user event, and they raise their handler only when the stored value truly changes.
 * Custom widgets draw labels, separators, a spinning wheel and canvases.
 */
#include "rbframework/controls.h"

#include "rbframework/controls_p.h"
#include "rbframework/eventgate.h"
#include "rbframework/picture.h"
#include "rbframework/qtutil.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QFontMetricsF>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QRegularExpression>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QShortcut>
#include <QSignalBlocker>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QTextBlock>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace rb {

// ------------------------------------------------------------------ helpers

bool EventHook::eventFilter(QObject* o, QEvent* e) { return fn_ ? fn_(o, e) : false; }

// The filter sees every event of target before the target does; it passes the event on (false)
// when fn is empty, otherwise fn's answer decides, and true keeps the event from the target.
EventHook* hookEvents(QObject* target, std::function<bool(QObject*, QEvent*)> fn) {
    auto* h = new EventHook(std::move(fn), target);
    target->installEventFilter(h);
    return h;
}

// Named keys become one control character, so handlers compare a single byte: Return and keypad
// Enter both give "\r", Left gives char 28, Delete char 127; any other key gives the event's own
// text, which may be empty.
std::string keyText(const QKeyEvent* e) {
    switch (e->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return "\r";
    case Qt::Key_Escape: return std::string(1, char(27));
    case Qt::Key_Backspace: return std::string(1, char(8));
    case Qt::Key_Tab: return "\t";
    case Qt::Key_Left: return std::string(1, char(28));
    case Qt::Key_Right: return std::string(1, char(29));
    case Qt::Key_Up: return std::string(1, char(30));
    case Qt::Key_Down: return std::string(1, char(31));
    case Qt::Key_Delete: return std::string(1, char(127));
    case Qt::Key_Home: return std::string(1, char(1));
    case Qt::Key_End: return std::string(1, char(4));
    case Qt::Key_PageUp: return std::string(1, char(11));
    case Qt::Key_PageDown: return std::string(1, char(12));
    default: break;
    }
    return ss(e->text());
}

// ---------------------------------------------------------------------- Tag

int64_t Tag::IntegerValue() const {
    // A double is truncated toward zero (2.9 gives 2, -2.9 gives -2); a string is read as base-10
    // leading digits, so "12ab" gives 12 and "ab" gives 0; any other held value gives 0.
    if (auto p = std::get_if<int64_t>(&v_)) return *p;
    if (auto p = std::get_if<double>(&v_)) return static_cast<int64_t>(*p);
    if (auto p = std::get_if<std::string>(&v_)) return std::strtoll(p->c_str(), nullptr, 10);
    return 0;
}

double Tag::DoubleValue() const {
    if (auto p = std::get_if<int64_t>(&v_)) return static_cast<double>(*p);
    if (auto p = std::get_if<double>(&v_)) return *p;
    if (auto p = std::get_if<std::string>(&v_)) return std::strtod(p->c_str(), nullptr);
    return 0;
}

std::string Tag::StringValue() const {
    if (auto p = std::get_if<int64_t>(&v_)) return std::to_string(*p);
    if (auto p = std::get_if<double>(&v_)) {
        QString s = QString::number(*p, 'g', 15);
        return ss(s);
    }
    if (auto p = std::get_if<std::string>(&v_)) return *p;
    return "";
}

// --------------------------------------------------------------- StaticText

namespace {
// A label whose text may stand higher than its top edge allows QLabel:
// its text is drawn lift pixels up, as one plain text.
class LabelWidget : public QLabel {
public:
    int lift = 0;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        // Only the top edge moves, lift pixels up (lift 4 puts it at -4); as the alignment is
        // always top, the text moves up with it.
        const QRect r = contentsRect().adjusted(0, -lift, 0, 0);
        const int flags = static_cast<int>(alignment()) | (wordWrap() ? Qt::TextWordWrap : 0);
        style()->drawItemText(&p, r, flags, palette(), isEnabled(), text(), foregroundRole());
    }
};
} // namespace

StaticText::StaticText(Window* owner) : Control(owner, new LabelWidget()) {
    label_ = static_cast<QLabel*>(widget());
    label_->setTextFormat(Qt::PlainText);
    label_->setWordWrap(false);
    applyAlign();
    hookEvents(label_, [this](QObject*, QEvent* e) {
        // A press is swallowed when MouseDown returns true; the release below never is, whatever
        // MouseUp does.
        if (e->type() == QEvent::MouseButtonPress && MouseDown) {
            auto* me = static_cast<QMouseEvent*>(e);
            QPoint p = me->position().toPoint();
            return RunHandlerBool(HandlerName(this, "MouseDown"), [&] { return MouseDown(p.x(), p.y()); });
        }
        if (e->type() == QEvent::MouseButtonRelease && MouseUp) {
            auto* me = static_cast<QMouseEvent*>(e);
            QPoint p = me->position().toPoint();
            RunHandler(HandlerName(this, "MouseUp"), [&] { MouseUp(p.x(), p.y()); });
        }
        return false;
    });
}

void StaticText::Text(const std::string& t) {
    text_ = t;
    label_->setText(qs(t));
}

void StaticText::Multiline(bool m) {
    multiline_ = m;
    label_->setWordWrap(m);
    applyAlign();
}

void StaticText::TextAlign(int a) {
    align_ = a;
    applyAlign();
}

void StaticText::applyAlign() {
    // TextAlign 1 centres and 2 right-aligns; every other value, 0 included, is left. The text
    // always hangs from the top.
    Qt::Alignment h = align_ == 1 ? Qt::AlignHCenter : align_ == 2 ? Qt::AlignRight : Qt::AlignLeft;
    label_->setAlignment(h | Qt::AlignTop);
}

void StaticText::Underline(bool u) {
    underline_ = u;
    applyFont();
}

void StaticText::applyFont() {
    // Control::applyFont sets the base font first; the underline is then laid over what it set.
    Control::applyFont();
    QFont f = widget()->font();
    f.setUnderline(underline_);
    widget()->setFont(f);
    // A label's first baseline stands where a Helvetica-metric font puts
    // it: 0.77 of the text size below the top. The System font's own ascent
    // is larger and would push big text (a 28-pixel logo in its 30-pixel
    // strip) out at the bottom.
    constexpr double kHelveticaAscent = 0.77;
    const QFontMetricsF fm(f);
    // Worked case: a 28-pixel font whose ascent is 26 gives 26 - 21.56, truncated to 4 pixels of
    // lift; an ascent smaller than 0.77 of the size gives a negative number, clamped to 0 below.
    const int lift = static_cast<int>(fm.ascent() - kHelveticaAscent * f.pixelSize());
    static_cast<LabelWidget*>(label_)->lift = std::max(0, lift);
    label_->update();
}

// ---------------------------------------------------------------- Separator

namespace {
class SeparatorWidget : public QWidget {
protected:
    // A grey line through the middle: horizontal when the widget is at least as wide as tall (a
    // square gets a horizontal one), otherwise vertical.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setPen(QColor(0xB3, 0xB3, 0xB3));
        if (width() >= height()) p.drawLine(0, height() / 2, width(), height() / 2);
        else p.drawLine(width() / 2, 0, width() / 2, height());
    }
};
} // namespace

Separator::Separator(Window* owner) : Control(owner, new SeparatorWidget()) {}

// --------------------------------------------------------------- PushButton

namespace {
// Return or Escape in the window presses the button when it can be pressed.
QShortcut* keyShortcut(QWidget* window, Qt::Key key, Control* c, std::function<void()> press) {
    // A window shortcut fires while that window is active; the press is skipped while the button
    // is disabled or not effectively visible, and it runs under the button's Action handler name.
    auto* sc = new QShortcut(QKeySequence(key), window);
    sc->setContext(Qt::WindowShortcut);
    QObject::connect(sc, &QShortcut::activated, [c, press] {
        if (c->Enabled() && c->effectivelyVisible()) RunHandler(HandlerName(c, "Action"), press);
    });
    return sc;
}
} // namespace

PushButton::PushButton(Window* owner) : Control(owner, new QPushButton()) {
    button_ = static_cast<QPushButton*>(widget());
    // The button does not become the default just by taking focus; Default makes it one
    // explicitly.
    button_->setAutoDefault(false);
    // A click runs Action under RunHandler with the name Action.
    QObject::connect(button_, &QPushButton::clicked, [this] { RunHandler(HandlerName(this, "Action"), Action); });
}

void PushButton::Caption(const std::string& c) {
    caption_ = c;
    button_->setText(qs(c));
}

PushButton::~PushButton() {
    delete returnKey_;
    delete enterKey_;
    delete escapeKey_;
}

void PushButton::Default(bool d) {
    if (d == default_) return;
    default_ = d;
    button_->setDefault(d);
    delete returnKey_;
    delete enterKey_;
    returnKey_ = enterKey_ = nullptr;
    // Shortcuts need the window's widget, so a button without a window gets none.
    if (d && window()) {
        // Both the main Return key and the keypad Enter key press the button, each through Push.
        returnKey_ = keyShortcut(window()->widget(), Qt::Key_Return, this, [this] { Push(); });
        enterKey_ = keyShortcut(window()->widget(), Qt::Key_Enter, this, [this] { Push(); });
    }
}

void PushButton::Cancel(bool c) {
    if (c == cancel_) return;
    cancel_ = c;
    delete escapeKey_;
    escapeKey_ = nullptr;
    if (c && window()) escapeKey_ = keyShortcut(window()->widget(), Qt::Key_Escape, this, [this] { Push(); });
}

// Pressing in code does nothing while disabled; otherwise Action is called directly, not through
// RunHandler.
void PushButton::Push() {
    if (!Enabled()) return;
    if (Action) Action();
}

// -------------------------------------------------------------- BevelButton

BevelButton::BevelButton(Window* owner) : Control(owner, new QToolButton()) {
    button_ = static_cast<QToolButton*>(widget());
    button_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    button_->setFocusPolicy(Qt::NoFocus);
    QObject::connect(button_, &QToolButton::clicked, [this] {
        // ButtonType 1 toggles the stored value, 2 turns it on and keeps it on, and 0 leaves it as
        // it is.
        if (buttonType_ == 1) value_ = !value_;
        else if (buttonType_ == 2) value_ = true;
        {
            // Qt already flipped its own check on the click; setting it back from value_ under a
            // blocker keeps a type-2 button checked when it is clicked again.
            QSignalBlocker b(button_);
            button_->setChecked(value_);
        }
        // Action runs on every click, whether or not the value changed.
        RunHandler(HandlerName(this, "Action"), Action);
    });
}

void BevelButton::Caption(const std::string& c) {
    caption_ = c;
    button_->setText(qs(c));
    // Style from icon and caption: an icon with an empty caption shows the icon only, an icon with
    // a caption puts the text under it, and no icon shows text only.
    button_->setToolButtonStyle(icon_ ? (c.empty() ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextUnderIcon)
                                      : Qt::ToolButtonTextOnly);
}

void BevelButton::Icon(const PicturePtr& p) {
    icon_ = p;
    // A null picture, or one with an empty image, clears the icon; otherwise the icon is shown at
    // the image's own pixel size.
    if (p && !p->image().isNull()) {
        button_->setIcon(QIcon(QPixmap::fromImage(p->image())));
        button_->setIconSize(p->image().size());
    } else {
        button_->setIcon(QIcon());
    }
    Caption(caption_);
}

void BevelButton::CaptionAlign(int a) { captionAlign_ = a; }

void BevelButton::Bevel(int b) {
    bevel_ = b;
    // Only bevel 4 changes the look: the button stays flat until the pointer is over it.
    button_->setAutoRaise(b == 4);
}

void BevelButton::ButtonType(int t) {
    buttonType_ = t;
    button_->setCheckable(t != 0);
    QSignalBlocker bl(button_);
    button_->setChecked(value_);
}

void BevelButton::Value(bool v) {
    value_ = v;
    QSignalBlocker bl(button_);
    button_->setChecked(v);
}

void BevelButton::AcceptFocus(bool a) {
    acceptFocus_ = a;
    button_->setFocusPolicy(a ? Qt::StrongFocus : Qt::NoFocus);
}

void BevelButton::Push() {
    if (!Enabled()) return;
    // click() takes the same path as a mouse click, so the ButtonType value rule and Action both
    // apply.
    button_->click();
}

// ----------------------------------------------------------------- CheckBox

CheckBox::CheckBox(Window* owner) : Control(owner, new QCheckBox()) {
    box_ = static_cast<QCheckBox*>(widget());
    // A user toggle goes through Value, so Action runs there under RunHandler and the stored value
    // follows the box.
    QObject::connect(box_, &QCheckBox::toggled, [this](bool on) { RunHandler(HandlerName(this, "Action"), [&] { Value(on); }); });
}

void CheckBox::Caption(const std::string& c) {
    caption_ = c;
    box_->setText(qs(c));
}

void CheckBox::Value(bool v) {
    // The box is only touched when it differs, under a blocker, so the toggle does not enter Value
    // again.
    if (box_->isChecked() != v) {
        QSignalBlocker b(box_);
        box_->setChecked(v);
    }
    // Action runs only on a real change: Value(true) twice runs it once; when the user toggles,
    // the box already shows the new state, so only value_ differs.
    if (v == value_) return;
    value_ = v;
    if (Action) Action();
}

void CheckBox::Push() {
    if (Enabled()) Value(!value_);
}

// -------------------------------------------------------------- RadioButton

RadioButton::RadioButton(Window* owner) : Control(owner, new QRadioButton()) {
    // Auto-exclusion is off; setValue groups the buttons by Parent and PanelIndex instead.
    button_ = static_cast<QRadioButton*>(widget());
    // Groups follow the logical container, not the Qt parent (the window).
    button_->setAutoExclusive(false);
    // A click always asks for on: clicking a button that is already on changes nothing and runs no
    // Action.
    QObject::connect(button_, &QRadioButton::clicked,
                     [this] { RunHandler(HandlerName(this, "Action"), [&] { setValue(true, true); }); });
}

void RadioButton::Caption(const std::string& c) {
    caption_ = c;
    button_->setText(qs(c));
}

void RadioButton::Value(bool v) { setValue(v, true); }

void RadioButton::Push() {
    if (Enabled()) setValue(true, true);
}

void RadioButton::setValue(bool v, bool raise) {
    {
        // The widget is set before the early return: with auto-exclusion off, Qt unchecks a
        // checked button on a second click, and this puts the check back.
        QSignalBlocker b(button_);
        button_->setChecked(v);
    }
    if (v == value_) return;
    value_ = v;
    // Turning on clears every other radio button of the same window with the same Parent and
    // PanelIndex, quietly (raise false), so only this one runs Action.
    if (v && window()) {
        for (Control* c : window()->Controls()) {
            auto* r = dynamic_cast<RadioButton*>(c);
            if (r && r != this && r->Parent() == Parent() && r->PanelIndex() == PanelIndex())
                r->setValue(false, false);
        }
    }
    // Action runs only when turned on with raise set; Value(false) never runs it.
    if (v && raise && Action) Action();
}

// ---------------------------------------------------------------- TextField

TextField::TextField(Window* owner) : Control(owner, new QLineEdit()) {
    edit_ = static_cast<QLineEdit*>(widget());
    // textChanged also fires when Text sets the text in code, so TextChange runs for both.
    QObject::connect(edit_, &QLineEdit::textChanged, [this] {
        RunHandler(HandlerName(this, "TextChange"), TextChange);
    });
    hookEvents(edit_, [this](QObject*, QEvent* e) {
        // KeyDown gets the key as keyText gives it; returning true swallows the key before the
        // field sees it.
        if (e->type() == QEvent::KeyPress && KeyDown)
            return RunHandlerBool(HandlerName(this, "KeyDown"),
                                  [&] { return KeyDown(keyText(static_cast<QKeyEvent*>(e))); });
        return false;
    });
}

std::string TextField::Text() const { return ss(edit_->text()); }
void TextField::Text(const std::string& t) { edit_->setText(qs(t)); }

void TextField::ReadOnly(bool r) {
    readOnly_ = r;
    edit_->setReadOnly(r);
}

void TextField::Password(bool p) {
    password_ = p;
    edit_->setEchoMode(p ? QLineEdit::Password : QLineEdit::Normal);
}

void TextField::LimitText(int n) {
    // A negative limit counts as 0, which means no limit: 32767, QLineEdit's default maximum
    // length.
    limit_ = std::max(0, n);
    edit_->setMaxLength(limit_ > 0 ? limit_ : 32767);
}

// With a selection, its start; otherwise the caret position, as the selection length is then 0.
int TextField::SelStart() const { return edit_->hasSelectedText() ? edit_->selectionStart() : edit_->cursorPosition(); }
// Clamped to the text: "abc" takes 0 to 3, so 10 gives 3; moving the caret drops any selection.
void TextField::SelStart(int s) { edit_->setCursorPosition(std::clamp(s, 0, static_cast<int>(edit_->text().size()))); }
int TextField::SelLength() const { return edit_->hasSelectedText() ? edit_->selectionLength() : 0; }
void TextField::SelLength(int n) {
    // The selection starts at SelStart and runs n characters; a negative n selects nothing.
    int s = SelStart();
    edit_->setSelection(s, std::max(0, n));
}
std::string TextField::SelText() const { return ss(edit_->selectedText()); }

// ----------------------------------------------------------------- TextArea

TextArea::TextArea(Window* owner) : Control(owner, new QPlainTextEdit()) {
    edit_ = static_cast<QPlainTextEdit*>(widget());
    QObject::connect(edit_, &QPlainTextEdit::textChanged, [this] {
        RunHandler(HandlerName(this, "TextChange"), TextChange);
    });
    hookEvents(edit_, [this](QObject*, QEvent* e) {
        if (e->type() == QEvent::KeyPress && KeyDown)
            return RunHandlerBool(HandlerName(this, "KeyDown"),
                                  [&] { return KeyDown(keyText(static_cast<QKeyEvent*>(e))); });
        return false;
    });
}

std::string TextArea::Text() const { return ss(edit_->toPlainText()); }
void TextArea::Text(const std::string& t) { edit_->setPlainText(qs(t)); }

void TextArea::ReadOnly(bool r) {
    readOnly_ = r;
    edit_->setReadOnly(r);
}

int TextArea::ScrollPosition() const { return edit_->verticalScrollBar()->value(); }
void TextArea::ScrollPosition(int line) { edit_->verticalScrollBar()->setValue(line); }

int TextArea::SelStart() const { return edit_->textCursor().selectionStart(); }
void TextArea::SelStart(int s) {
    QTextCursor c = edit_->textCursor();
    // A document's character count includes its closing paragraph mark, so the last caret position
    // is count - 1: "abc" has count 4 and positions 0 to 3.
    c.setPosition(std::clamp(s, 0, edit_->document()->characterCount() - 1));
    edit_->setTextCursor(c);
}
int TextArea::SelLength() const {
    QTextCursor c = edit_->textCursor();
    return c.selectionEnd() - c.selectionStart();
}
void TextArea::SelLength(int n) {
    QTextCursor c = edit_->textCursor();
    int s = c.selectionStart();
    // The anchor goes to the start and the caret moves n on, clamped to the text end, so the
    // selection always runs forward: start 2 and n 5 in "abcd" select "cd".
    c.setPosition(s);
    c.setPosition(std::min(s + std::max(0, n), edit_->document()->characterCount() - 1), QTextCursor::KeepAnchor);
    edit_->setTextCursor(c);
}

// -------------------------------------------------------------- ProgressBar

ProgressBar::ProgressBar(Window* owner) : Control(owner, new QProgressBar()) {
    bar_ = static_cast<QProgressBar*>(widget());
    bar_->setTextVisible(false);
    apply();
}

void ProgressBar::Value(int v) {
    value_ = v;
    apply();
}

void ProgressBar::Maximum(int m) {
    maximum_ = m;
    apply();
}

void ProgressBar::apply() {
    // A maximum of 0 or less gives the range 0 to 0, which Qt draws as a busy bar, and the value
    // is left alone; otherwise it is clamped: maximum 100 and value 150 show 100.
    bar_->setRange(0, std::max(0, maximum_));
    if (maximum_ > 0) bar_->setValue(std::clamp(value_, 0, maximum_));
}

// ------------------------------------------------------------ ProgressWheel

namespace {
class WheelWidget : public QWidget {
public:
    WheelWidget() {
        // Every 100 ms the wheel moves one of its 12 spokes on, about 1.2 seconds a turn, and only
        // while the widget is shown.
        timer_.setInterval(100);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] {
            step_ = (step_ + 1) % 12;
            update();
        });
    }
    int step_ = 0;

protected:
    void showEvent(QShowEvent*) override { timer_.start(); }
    void hideEvent(QHideEvent*) override { timer_.stop(); }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        double r = std::min(width(), height()) / 2.0;
        p.translate(width() / 2.0, height() / 2.0);
        for (int i = 0; i < 12; ++i) {
            // A spoke's age is how many steps it lies behind the lead: at step 3, spoke 3 has age
            // 0 and alpha 255, spoke 2 age 1 and alpha 237, spoke 4 age 11 and alpha 57.
            int age = (step_ - i + 12) % 12;
            QColor c(0x40, 0x40, 0x40, 255 - age * 18);
            QPen pen(c, std::max(1.5, r / 6));
            pen.setCapStyle(Qt::RoundCap);
            p.setPen(pen);
            p.save();
            // 30 degrees per spoke puts 12 spokes round the circle, each drawn from 45 to 85
            // percent of the radius.
            p.rotate(i * 30);
            p.drawLine(QPointF(0, -r * 0.45), QPointF(0, -r * 0.85));
            p.restore();
        }
    }

private:
    QTimer timer_;
};
} // namespace

struct ProgressWheel::Impl {
    WheelWidget* w;
};

ProgressWheel::ProgressWheel(Window* owner) : Control(owner, new WheelWidget()), d_(new Impl) {
    d_->w = static_cast<WheelWidget*>(widget());
}
ProgressWheel::~ProgressWheel() = default;
int ProgressWheel::step() const { return d_->w->step_; }

// ------------------------------------------------------------------- Canvas

namespace {
class CanvasWidget : public QWidget {
public:
    // The canvas that paints and takes the mouse; Canvas's destructor sets it to null, so later
    // events do nothing.
    Canvas* c = nullptr;
    bool dragging = false;

protected:
    void paintEvent(QPaintEvent*) override {
        if (!c) return;
        QPainter p(this);
        c->paintOn(p);
    }
    void mousePressEvent(QMouseEvent* e) override {
        QPoint pt = e->position().toPoint();
        // A drag starts only when MouseDown exists and returns true; only then do MouseDrag and
        // MouseUp run for this press, and a press it does not take goes on to QWidget.
        dragging = c && c->MouseDown &&
                   RunHandlerBool(HandlerName(c, "MouseDown"), [&] { return c->MouseDown(pt.x(), pt.y()); });
        if (!dragging) QWidget::mousePressEvent(e);
    }
    void mouseMoveEvent(QMouseEvent* e) override {
        QPoint pt = e->position().toPoint();
        if (dragging && c && c->MouseDrag) RunHandler(HandlerName(c, "MouseDrag"), [&] { c->MouseDrag(pt.x(), pt.y()); });
    }
    void mouseReleaseEvent(QMouseEvent* e) override {
        QPoint pt = e->position().toPoint();
        if (dragging && c && c->MouseUp) RunHandler(HandlerName(c, "MouseUp"), [&] { c->MouseUp(pt.x(), pt.y()); });
        dragging = false;
    }
};
} // namespace

Canvas::Canvas(Window* owner) : Control(owner, new CanvasWidget()) {
    static_cast<CanvasWidget*>(widget())->c = this;
}

Canvas::~Canvas() { static_cast<CanvasWidget*>(widget())->c = nullptr; }

void Canvas::Backdrop(const PicturePtr& p) {
    backdrop_ = p;
    widget()->update();
}

void Canvas::paintOn(QPainter& p) {
    // The backdrop is drawn unscaled at the top-left corner, under whatever Paint draws.
    if (backdrop_ && !backdrop_->image().isNull()) p.drawImage(0, 0, backdrop_->image());
    if (Paint) {
        // save and restore keep pen, brush and transform changes made by the Paint handler out of
        // the next paint.
        p.save();
        Graphics g(&p, Width(), Height());
        Paint(g);
        p.restore();
    }
}

// ----------------------------------------------------------------- GroupBox

GroupBox::GroupBox(Window* owner) : Control(owner, new QGroupBox()) { box_ = static_cast<QGroupBox*>(widget()); }

void GroupBox::Caption(const std::string& c) {
    caption_ = c;
    box_->setTitle(qs(c));
}

// ----------------------------------------------------------------- TabPanel

TabPanel::TabPanel(Window* owner) : Control(owner, new QTabWidget()) {
    tabs_ = static_cast<QTabWidget*>(widget());
    QObject::connect(tabs_, &QTabWidget::currentChanged, [this](int i) {
        // Only tab switches the user makes run Change here; syncing_ hides those made in code.
        if (!syncing_) RunHandler(HandlerName(this, "Change"), [&] { pageShown(i); });
    });
}

int TabPanel::PanelCount() const { return tabs_->count(); }

void TabPanel::Append(const std::string& caption) {
    syncing_ = true;
    tabs_->addTab(new QWidget(), qs(caption));
    // Adding a tab may move Qt's current tab, so the stored page is put back.
    tabs_->setCurrentIndex(value_);
    syncing_ = false;
}

std::string TabPanel::Caption(int page) const {
    if (page < 0 || page >= tabs_->count()) throw OutOfBoundsException("TabPanel.Caption");
    return ss(tabs_->tabText(page));
}

void TabPanel::Caption(int page, const std::string& c) {
    if (page < 0 || page >= tabs_->count()) throw OutOfBoundsException("TabPanel.Caption");
    tabs_->setTabText(page, qs(c));
}

std::string TabPanel::TabDefinition() const {
    std::string s;
    for (int i = 0; i < tabs_->count(); ++i) {
        if (i) s += "\r";
        s += ss(tabs_->tabText(i));
    }
    return s;
}

void TabPanel::TabDefinition(const std::string& captions) {
    // CR LF, CR and LF each end a caption; an empty text still gives one empty caption, so one
    // tab.
    QStringList parts = qs(captions).split(QRegularExpression("\r\n|\r|\n"));
    syncing_ = true;
    while (tabs_->count() > parts.size()) {
        QWidget* w = tabs_->widget(tabs_->count() - 1);
        tabs_->removeTab(tabs_->count() - 1);
        delete w;
    }
    for (int i = 0; i < parts.size(); ++i) {
        if (i < tabs_->count()) tabs_->setTabText(i, parts[i]);
        else tabs_->addTab(new QWidget(), parts[i]);
    }
    // A chosen page that no longer exists falls back to the last one, or to 0 when none are left.
    if (value_ >= tabs_->count()) value_ = std::max(0, tabs_->count() - 1);
    tabs_->setCurrentIndex(value_);
    syncing_ = false;
    updateEffectiveVisibility();
}

void TabPanel::Value(int page) {
    // A negative page is ignored, and so is one past the end while tabs exist; with no tabs any
    // page of 0 and above is stored.
    if (page < 0 || (tabs_->count() > 0 && page >= tabs_->count())) return;
    syncing_ = true;
    tabs_->setCurrentIndex(page);
    syncing_ = false;
    pageShown(page);
}

void TabPanel::pageShown(int index) {
    if (index < 0) return;
    bool changed = index != value_;
    value_ = index;
    updateEffectiveVisibility();
    if (changed && Change) Change();
}

// ------------------------------------------------------ PopupMenu / ComboBox

PopupMenu::PopupMenu(Window* owner) : PopupMenu(owner, false) {}

PopupMenu::PopupMenu(Window* owner, bool editable) : Control(owner, new QComboBox()) {
    combo_ = static_cast<QComboBox*>(widget());
    combo_->setEditable(editable);
    if (editable) {
        // Return in the edit field adds no row, and no completer runs until AutoComplete turns one
        // on.
        combo_->setInsertPolicy(QComboBox::NoInsert);
        combo_->setCompleter(nullptr);
    }
    combo_->setCurrentIndex(-1);
    QObject::connect(combo_, &QComboBox::currentIndexChanged, [this](int i) {
        // Only choices the user makes run Change here; changes made in code reach indexFromView
        // directly or stay quiet.
        if (!syncing_) RunHandler(HandlerName(this, "Change"), [&] { indexFromView(i); });
    });
}

void PopupMenu::indexFromView(int i) {
    if (i == listIndex_) return;
    listIndex_ = i;
    if (Change) Change();
}

void PopupMenu::AddRow(const std::string& text) { AddRow(text, Tag()); }

void PopupMenu::AddRow(const std::string& text, const Tag& tag) {
    int r = ListCount();
    InsertRow(r, text);
    tags_[static_cast<std::size_t>(r)] = tag;
}

void PopupMenu::InsertRow(int row, const std::string& text) {
    // The row is clamped into 0 to ListCount(): -5 inserts at the top and 99 appends.
    row = std::clamp(row, 0, ListCount());
    // The typed text is kept, as moving the current index would replace an editable box's text.
    QString edit = combo_->currentText();
    syncing_ = true;
    {
        QSignalBlocker b(combo_);
        combo_->insertItem(row, qs(text));
        tags_.emplace(tags_.begin() + row);
        // A chosen row at or after the insertion point moves down one, so the same entry stays
        // chosen: chosen 2 with an insert at 1 becomes 3.
        if (listIndex_ >= row) ++listIndex_;
        combo_->setCurrentIndex(listIndex_);
        if (combo_->isEditable()) combo_->setEditText(edit);
    }
    syncing_ = false;
}

void PopupMenu::RemoveRow(int row) {
    if (row < 0 || row >= ListCount()) throw OutOfBoundsException("PopupMenu.RemoveRow");
    QString edit = combo_->currentText();
    // When the chosen row goes, no row is chosen and Change runs afterwards; a chosen row below
    // the removed one moves up one.
    bool lost = row == listIndex_;
    syncing_ = true;
    {
        QSignalBlocker b(combo_);
        combo_->removeItem(row);
        tags_.erase(tags_.begin() + row);
        if (lost) listIndex_ = -1;
        else if (listIndex_ > row) --listIndex_;
        combo_->setCurrentIndex(listIndex_);
        if (combo_->isEditable()) combo_->setEditText(edit);
    }
    syncing_ = false;
    if (lost && Change) Change();
}

void PopupMenu::DeleteAllRows() {
    // Change runs afterwards only when a row was chosen.
    bool lost = listIndex_ >= 0;
    QString edit = combo_->currentText();
    syncing_ = true;
    {
        QSignalBlocker b(combo_);
        combo_->clear();
        tags_.clear();
        listIndex_ = -1;
        if (combo_->isEditable()) combo_->setEditText(edit);
    }
    syncing_ = false;
    if (lost && Change) Change();
}

int PopupMenu::ListCount() const { return combo_->count(); }

void PopupMenu::ListIndex(int i) {
    // -1 chooses no row; any other index outside the list is ignored, as is the one already
    // chosen.
    if (i < -1 || i >= ListCount()) return;
    if (i == listIndex_) return;
    syncing_ = true;
    combo_->setCurrentIndex(i);  // a ComboBox's text follows (TextChanged)
    syncing_ = false;
    // Change runs here directly, not through RunHandler.
    indexFromView(i);
}

std::string PopupMenu::List(int row) const {
    if (row < 0 || row >= ListCount()) throw OutOfBoundsException("PopupMenu.List");
    return ss(combo_->itemText(row));
}

void PopupMenu::List(int row, const std::string& text) {
    if (row < 0 || row >= ListCount()) throw OutOfBoundsException("PopupMenu.List");
    QSignalBlocker b(combo_);
    combo_->setItemText(row, qs(text));
}

// The chosen row's text, or empty with none chosen; ComboBox gives its edit text instead.
std::string PopupMenu::Text() const { return listIndex_ >= 0 ? ss(combo_->itemText(listIndex_)) : ""; }

Tag PopupMenu::RowTag(int row) const {
    if (row < 0 || row >= ListCount()) throw OutOfBoundsException("PopupMenu.RowTag");
    // tags_ runs parallel to the rows, one Tag per row.
    return tags_[static_cast<std::size_t>(row)];
}

void PopupMenu::RowTag(int row, const Tag& tag) {
    if (row < 0 || row >= ListCount()) throw OutOfBoundsException("PopupMenu.RowTag");
    tags_[static_cast<std::size_t>(row)] = tag;
}

ComboBox::ComboBox(Window* owner) : PopupMenu(owner, true) {
    // Every change of the edit text, typed or set in code, runs TextChanged.
    QObject::connect(combo_, &QComboBox::editTextChanged,
                     [this] { RunHandler(HandlerName(this, "TextChanged"), TextChanged); });
}

std::string ComboBox::Text() const { return ss(combo_->currentText()); }
void ComboBox::Text(const std::string& t) { combo_->setEditText(qs(t)); }

void ComboBox::AutoComplete(bool a) {
    autoComplete_ = a;
    if (a) {
        // The completer reads the box's own rows, ignores case and completes inline in the edit
        // field.
        auto* c = new QCompleter(combo_->model(), combo_);
        c->setCaseSensitivity(Qt::CaseInsensitive);
        c->setCompletionMode(QCompleter::InlineCompletion);
        combo_->setCompleter(c);
    } else {
        combo_->setCompleter(nullptr);
    }
}

} // namespace rb
