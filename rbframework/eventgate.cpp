#include "rbframework/eventgate.h"

#include "rbframework/thread.h"
#include "rbframework/window.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QHash>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QPointer>
#include <QShortcut>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <boost/context/fiber.hpp>

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <vector>

namespace rb {

namespace {

bool isInput(QEvent::Type t) {
    switch (t) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::InputMethod:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::TabletMove:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::Close:
        return true;
    default:
        return false;
    }
}

// The window an event is meant for: the window itself, or the window of a
// shortcut's widget.
QWindow* windowOf(QObject* o) {
    if (!o) return nullptr;
    if (o->isWindowType()) return static_cast<QWindow*>(o);
    if (auto* sc = qobject_cast<QShortcut*>(o))
        if (QWidget* w = sc->parentWidget()) return w->window()->windowHandle();
    return nullptr;
}

// A modal window other than the event's own (or one of its parents) is up:
// the event waits until it is gone.
bool blockedByModal(QObject* o) {
    QWindow* modal = QGuiApplication::modalWindow();
    QWindow* w = windowOf(o);
    if (!modal || !w) return false;
    for (QWindow* p = w; p; p = p->transientParent() ? p->transientParent() : p->parent())
        if (p == modal) return false;
    return true;
}

// An input event kept for later. A pointer event shares its point with the
// device, which later events move: it is kept as its values and made anew
// when it is delivered.
struct HeldEvent {
    QEvent::Type type = QEvent::None;
    std::unique_ptr<QEvent> other;  // keys, close boxes, shortcuts
    QPointF pos, scenePos, globalPos;
    QPoint pixelDelta, angleDelta;
    Qt::MouseButton button = Qt::NoButton;
    Qt::MouseButtons buttons;
    Qt::KeyboardModifiers modifiers;
    Qt::ScrollPhase phase = Qt::NoScrollPhase;
    bool inverted = false;
    Qt::MouseEventSource source = Qt::MouseEventNotSynthesized;
    const QPointingDevice* device = nullptr;
    quint64 timestamp = 0;

    explicit HeldEvent(QEvent* e) : type(e->type()) {
        if (auto* m = dynamic_cast<QMouseEvent*>(e)) {
            pos = m->position();
            scenePos = m->scenePosition();
            globalPos = m->globalPosition();
            button = m->button();
            buttons = m->buttons();
            modifiers = m->modifiers();
            device = m->pointingDevice();
            timestamp = m->timestamp();
        } else if (auto* w = dynamic_cast<QWheelEvent*>(e)) {
            pos = w->position();
            globalPos = w->globalPosition();
            pixelDelta = w->pixelDelta();
            angleDelta = w->angleDelta();
            buttons = w->buttons();
            modifiers = w->modifiers();
            phase = w->phase();
            inverted = w->inverted();
            source = w->source();
            device = w->pointingDevice();
            timestamp = w->timestamp();
        } else {
            other.reset(e->clone());
        }
    }

    void deliver(QObject* to) {
        if (other) {
            QCoreApplication::sendEvent(to, other.get());
        } else if (type == QEvent::Wheel) {
            QWheelEvent w(pos, globalPos, pixelDelta, angleDelta, buttons, modifiers, phase, inverted, source, device);
            w.setTimestamp(timestamp);
            QCoreApplication::sendEvent(to, &w);
        } else {
            QMouseEvent m(type, pos, scenePos, globalPos, button, buttons, modifiers, device);
            m.setTimestamp(timestamp);
            QCoreApplication::sendEvent(to, &m);
        }
    }
};

class InputGate : public QObject {
public:
    int depth = 0;
    std::vector<int> modalBase;

    struct Held {
        QPointer<QObject> to;
        std::unique_ptr<HeldEvent> ev;
    };
    std::deque<Held> held;

    QElapsedTimer clock;
    QHash<QObject*, qint64> lastPaint;
    std::vector<QPointer<QObject>> owedPaints;
    QTimer paintTimer;
    bool flushPosted = false;

    InputGate() {
        clock.start();
        paintTimer.setSingleShot(true);
        connect(&paintTimer, &QTimer::timeout, this, [this] { payPaints(); });
    }

    bool holding() const { return depth > (modalBase.empty() ? 0 : modalBase.back()); }

    bool eventFilter(QObject* o, QEvent* e) override {
        const QEvent::Type t = e->type();
        if (t == QEvent::UpdateRequest) return paintFilter(o);
        if (!holding()) return false;
        if (t == QEvent::Shortcut) return hold(o, e);
        if (!isInput(t)) return false;
        // Input reaches a window first and its widgets from there: holding
        // it at the window keeps the window's own routing for later. Events
        // a program sends to a widget directly are not the user's (the
        // program's own windows close through Window.Close, never through
        // a close event).
        if (!o->isWindowType()) return false;
        if (t == QEvent::MouseMove && !held.empty() && held.back().to == o &&
            held.back().ev->type == QEvent::MouseMove) {
            held.back().ev = std::make_unique<HeldEvent>(e);  // only the latest position matters
            return true;
        }
        return hold(o, e);
    }

    bool hold(QObject* o, QEvent* e) {
        held.push_back({QPointer<QObject>(o), std::make_unique<HeldEvent>(e)});
        // A close box answered later: the window is not closed now.
        if (e->type() == QEvent::Close) e->ignore();
        return true;
    }

    bool paintFilter(QObject* o) {
        const qint64 now = clock.elapsed();
        if (holding()) {
            auto it = lastPaint.find(o);
            if (it != lastPaint.end() && now - it.value() < kYieldPaintMs) {
                bool known = false;
                for (auto& p : owedPaints) known = known || p == o;
                if (!known) owedPaints.emplace_back(o);
                if (!paintTimer.isActive()) paintTimer.start(static_cast<int>(kYieldPaintMs - (now - it.value())));
                return true;
            }
        }
        if (lastPaint.size() > 256) lastPaint.clear();
        lastPaint[o] = now;
        return false;
    }

    // Sends the paints held back, now that their time has come. They pass
    // this filter as paints of their own (paintFilter records them as paid):
    // counted as paid first, they would be held back again as too early.
    void payPaints() {
        auto owed = std::move(owedPaints);
        owedPaints.clear();
        for (auto& p : owed) {
            if (!p) continue;
            lastPaint.remove(p.data());
            QEvent ev(QEvent::UpdateRequest);
            QCoreApplication::sendEvent(p.data(), &ev);
        }
    }

    // A yield or a modal loop ended. Paints still owed keep their time: the
    // handler may yield again at once, and its next yield must not repaint
    // before it is due.
    void released() {
        if (held.empty() || holding() || flushPosted) return;
        flushPosted = true;
        QMetaObject::invokeMethod(this, [this] { flush(); }, Qt::QueuedConnection);
    }

    // Delivers the held input in its order, as far as it can be delivered
    // now: not while a handler yields, and not to a window that a modal
    // window blocks (that input waits for the modal window to go).
    void flush() {
        flushPosted = false;
        std::size_t i = 0;
        while (i < held.size() && !holding()) {
            if (!held[i].to) {
                held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            if (blockedByModal(held[i].to)) {
                ++i;
                continue;
            }
            Held h = std::move(held[i]);
            held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
            h.ev->deliver(h.to.data());
            i = 0;
        }
    }
};

InputGate* g_gate = nullptr;

InputGate* gate() {
    if (!g_gate && qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        g_gate = new InputGate();
        g_gate->setParent(QCoreApplication::instance());
        QObject::connect(g_gate, &QObject::destroyed, [] { g_gate = nullptr; });
        QCoreApplication::instance()->installEventFilter(g_gate);
    }
    return g_gate;
}

// Outside a QApplication (command-line tools, plain unit tests) the depth is
// kept all the same.
int g_depthNoGate = 0;

std::function<void(const std::string&)>& errorLog() {
    static std::function<void(const std::string&)> f;
    return f;
}

std::string demangled(const std::type_info& t) {
    int status = 0;
    char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
    std::string s = status == 0 && d ? d : t.name();
    std::free(d);
    // The class's own name: namespaces and template arguments left out.
    const auto lt = s.find('<');
    if (lt != std::string::npos) s.erase(lt);
    const auto colon = s.rfind("::");
    if (colon != std::string::npos) s.erase(0, colon + 2);
    return s;
}

void report(const std::string& name, const std::string& what) {
    const std::string line = "Exception in " + name + ": " + what;
    if (errorLog()) {
        try {
            errorLog()(line);
            return;
        } catch (...) {
        }
    }
    std::fprintf(stderr, "%s\n", line.c_str());
}

} // namespace

EventLoopWait::EventLoopWait() {
    if (InputGate* g = gate()) ++g->depth;
    else ++g_depthNoGate;
}

EventLoopWait::~EventLoopWait() {
    if (InputGate* g = g_gate) {
        if (g->depth > 0) --g->depth;
        g->released();
    } else if (g_depthNoGate > 0) {
        --g_depthNoGate;
    }
}

ModalScope::ModalScope() {
    if (InputGate* g = gate()) g->modalBase.push_back(g->depth);
}

ModalScope::~ModalScope() {
    if (InputGate* g = g_gate) {
        if (!g->modalBase.empty()) g->modalBase.pop_back();
        g->released();
    }
}

bool InputHeld() { return g_gate && g_gate->holding(); }

int EventLoopWaitDepth() { return g_gate ? g_gate->depth : g_depthNoGate; }

int HeldInputCount() { return g_gate ? static_cast<int>(g_gate->held.size()) : 0; }

void SetHandlerErrorLog(std::function<void(const std::string&)> log) { errorLog() = std::move(log); }

void RunHandler(const std::string& name, const std::function<void()>& fn) {
    // A control without a handler does nothing: the wrapper below is never
    // empty, so the check is made here.
    if (!fn) return;
    RunHandlerBool(name, [&] {
        fn();
        return false;
    });
}

bool RunHandlerBool(const std::string& name, const std::function<bool()>& fn) {
    if (!fn) return false;
    HandlerScope frame;
    try {
        return fn();
    } catch (const ProgramEnded&) {
        // The program closed while the handler waited: it has unwound.
    } catch (const ThreadKilled&) {
        throw;  // a killed thread's stack unwinds through its handlers
    } catch (const boost::context::detail::forced_unwind&) {
        throw;
    } catch (const std::exception& e) {
        report(name, e.what());
    } catch (...) {
        report(name, "unknown exception");
    }
    return false;
}

std::string HandlerName(const Control* c, const char* event) {
    if (!c) return event;
    std::string name = c->Name();
    if (name.empty()) name = demangled(typeid(*c));
    if (Window* w = c->window()) name = demangled(typeid(*w)) + "." + name;
    return name + "." + event;
}

std::string HandlerName(const std::type_info& type, const char* event) { return demangled(type) + "." + event; }

} // namespace rb
