#include "rbframework/dialogs.h"

#include "rbframework/application.h"
#include "rbframework/eventgate.h"
#include "rbframework/qtutil.h"
#include "rbframework/thread.h"
#include "rbframework/window.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QWindow>

namespace rb {

namespace {

Dialogs::Responder& responder() {
    static Dialogs::Responder r;
    return r;
}

bool& realDialogs() {
    static bool real = false;
    return real;
}

bool headless() {
    if (realDialogs() && qobject_cast<QApplication*>(QCoreApplication::instance())) return false;
    QString p = QGuiApplication::platformName();
    return p == "offscreen" || p == "minimal" || !qobject_cast<QApplication*>(QCoreApplication::instance());
}

// A window system shows the program's name in place of an empty title; a
// dialog without a title of its own gets a blank one.
QString shownTitle(const std::string& title) { return title.empty() ? QStringLiteral(" ") : qs(title); }

// Icons and kinds from the entry's type alone. The usual provider finds a
// file's kind by reading its first bytes, and closing any descriptor of a
// file drops every POSIX lock the process holds on it: listing the
// application folder would release the locks of the open task database.
class StatOnlyIconProvider : public QFileIconProvider {
public:
    StatOnlyIconProvider() { setOptions(QAbstractFileIconProvider::DontUseCustomDirectoryIcons); }
    QIcon icon(IconType type) const override { return QFileIconProvider::icon(type); }
    QIcon icon(const QFileInfo& info) const override {
        if (info.isRoot()) return QFileIconProvider::icon(Drive);
        return QFileIconProvider::icon(info.isDir() ? Folder : File);
    }
    QString type(const QFileInfo& info) const override {
        return info.isDir() ? QStringLiteral("Folder") : QStringLiteral("File");
    }
};

QAbstractFileIconProvider* statOnlyIcons() {
    // Lives as long as the program: a model may still hold it while it ends.
    static auto* p = new StatOnlyIconProvider;
    return p;
}

// The folder chooser: Qt's own dialog, so that the icon provider above is
// the one that looks at what it lists, set before anything is listed;
// folders only. It opens in the user's home and is centred over the window
// in front.
class FolderChooser : public QFileDialog {
public:
    FolderChooser(const DialogRecord& r, QWidget* anchor)
        : QFileDialog(nullptr, shownTitle(r.message.empty() ? r.title : r.message), QDir::homePath()),
          anchor_(anchor) {
        // Entries reach the model through the event loop, so none has been
        // looked at when the provider is replaced here.
        setOption(QFileDialog::DontUseNativeDialog, true);
        setIconProvider(statOnlyIcons());
        setFileMode(QFileDialog::Directory);
        setOption(QFileDialog::ShowDirsOnly, true);
        setAcceptMode(QFileDialog::AcceptOpen);
        setLabelText(QFileDialog::Accept, qs(r.buttons.empty() ? std::string("Choose") : r.buttons[0]));
        if (r.buttons.size() > 1) setLabelText(QFileDialog::Reject, qs(r.buttons[1]));
    }

protected:
    void showEvent(QShowEvent* e) override {
        QFileDialog::showEvent(e);
        if (anchor_ && anchor_->isVisible()) CentreOver(this, anchor_);
    }

private:
    QPointer<QWidget> anchor_;
};

// A message box centred over the window that shows it, not over the screen.
class PlacedMessageBox : public QMessageBox {
public:
    explicit PlacedMessageBox(QWidget* anchor) : anchor_(anchor) {}

protected:
    void showEvent(QShowEvent* e) override {
        QMessageBox::showEvent(e);
        if (anchor_ && anchor_->isVisible()) CentreOver(this, anchor_);
    }

private:
    QPointer<QWidget> anchor_;
};

// Keeps a dialog above the window it was opened over.
void setTransientFor(QWidget* dialog, QWidget* anchor) {
    if (!anchor) return;
    dialog->winId();
    anchor->winId();
    if (QWindow* h = dialog->windowHandle()) h->setTransientParent(anchor->windowHandle());
}

DialogAnswer showReal(const DialogRecord& r) {
    DialogAnswer a;
    QWidget* anchor = FrontWindowWidget();
    if (r.kind == "SelectFolder") {
        // Unparented, so that a window closed meanwhile cannot take the
        // dialog with it; deleted here once it has returned.
        auto dlg = std::make_unique<FolderChooser>(r, anchor);
        setTransientFor(dlg.get(), anchor);
        if (dlg->exec() == QDialog::Accepted && !dlg->selectedFiles().isEmpty()) {
            a.path = ss(dlg->selectedFiles().constFirst());
            a.button = r.buttons.empty() ? "OK" : r.buttons[0];
        }
        return a;
    }
    std::vector<QAbstractButton*> buttons;
    std::unique_ptr<QMessageBox> boxp = MakeMessageBox(r, &buttons);
    QMessageBox& box = *boxp;
    setTransientFor(&box, anchor);
    box.exec();
    for (std::size_t i = 0; i < buttons.size(); ++i)
        if (box.clickedButton() == buttons[i]) a.button = r.buttons[i];
    return a;
}

} // namespace

std::unique_ptr<QMessageBox> MakeMessageBox(const DialogRecord& r, std::vector<QAbstractButton*>* buttonsOut) {
    auto box = std::make_unique<PlacedMessageBox>(FrontWindowWidget());
    box->setTextFormat(Qt::PlainText);
    box->setWindowTitle(shownTitle(r.title));
    box->setText(qs(r.message));
    if (!r.explanation.empty()) box->setInformativeText(qs(r.explanation));
    if (r.kind == "MessageDialog") {
        switch (r.icon) {
        case 1: box->setIcon(QMessageBox::Warning); break;
        case 2: box->setIcon(QMessageBox::Critical); break;
        case 3: box->setIcon(QMessageBox::Question); break;
        default: box->setIcon(QMessageBox::Information); break;
        }
    }
    std::vector<QAbstractButton*> buttons;
    for (std::size_t i = 0; i < r.buttons.size(); ++i) {
        QMessageBox::ButtonRole role = i == 0 ? QMessageBox::AcceptRole
                                      : i == 1 ? QMessageBox::RejectRole
                                               : QMessageBox::DestructiveRole;
        QPushButton* b = box->addButton(qs(r.buttons[i]), role);
        if (i == 0) box->setDefaultButton(b);
        if (i == 1) box->setEscapeButton(b);
        buttons.push_back(b);
    }
    // The message and the explanation are plain text, whatever they hold.
    for (QLabel* l : box->findChildren<QLabel*>()) l->setTextFormat(Qt::PlainText);
    if (buttonsOut) *buttonsOut = buttons;
    return box;
}

void Dialogs::setResponder(Responder r) { responder() = std::move(r); }

void Dialogs::setRealDialogs(bool real) { realDialogs() = real; }

std::vector<DialogRecord>& Dialogs::shown() {
    static std::vector<DialogRecord> v;
    return v;
}

void Dialogs::clearShown() { shown().clear(); }

DialogAnswer Dialogs::show(const DialogRecord& r) {
    DialogAnswer answer;
    // After the program closed nothing is shown: a handler unwinds, other
    // callers get the answer of a dialog closed without a button.
    EndHandlerIfProgramClosed();
    if (ProgramClosed()) return answer;
    CallOnEventLoop([&] {
        // The dialog takes the user's input for itself, also inside a
        // handler that yields; input held for other windows waits. When
        // the program closes while it is open, the handler that asked
        // unwinds once it has returned.
        ModalScope modal;
        shown().push_back(r);
        if (responder()) {
            answer = responder()(r);
        } else if (headless()) {
            // No one to ask: the default button, no folder.
            answer.button = r.buttons.empty() ? "" : r.buttons[0];
        } else {
            answer = showReal(r);
        }
    });
    return answer;
}

void CloseOpenDialogs() {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* d = qobject_cast<QDialog*>(w);
        if (d && d->isVisible() && d->isModal()) d->done(QDialog::Rejected);
    }
}

void MsgBox(const std::string& text) {
    DialogRecord r;
    r.kind = "MsgBox";
    r.message = text;
    r.buttons = {"OK"};
    Dialogs::show(r);
}

MessageDialog::MessageDialog() {
    ActionButton.Caption = "OK";
    ActionButton.Default = true;
    CancelButton.Caption = "Cancel";
    CancelButton.Visible = false;
    CancelButton.Cancel = true;
    AlternateActionButton.Caption = "Don't Save";
    AlternateActionButton.Visible = false;
}

MessageDialogButton* MessageDialog::ShowModal() {
    DialogRecord r;
    r.kind = "MessageDialog";
    r.icon = Icon;
    r.title = Title;
    r.message = Message;
    r.explanation = Explanation;
    r.buttons.push_back(ActionButton.Caption);
    if (CancelButton.Visible) r.buttons.push_back(CancelButton.Caption);
    if (AlternateActionButton.Visible) r.buttons.push_back(AlternateActionButton.Caption);
    DialogAnswer a = Dialogs::show(r);
    if (CancelButton.Visible && a.button == CancelButton.Caption) return &CancelButton;
    if (AlternateActionButton.Visible && a.button == AlternateActionButton.Caption) return &AlternateActionButton;
    if (a.button == ActionButton.Caption) return &ActionButton;
    // Closed without a button: the cancel button when there is one.
    return CancelButton.Visible ? &CancelButton : &ActionButton;
}

} // namespace rb
