#include "rbframework/dialogs.h"

#include "rbframework/eventgate.h"
#include "rbframework/qtutil.h"
#include "rbframework/thread.h"

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

namespace rb {

namespace {

Dialogs::Responder& responder() {
    static Dialogs::Responder r;
    return r;
}

bool headless() {
    QString p = QGuiApplication::platformName();
    return p == "offscreen" || p == "minimal" || !qobject_cast<QApplication*>(QCoreApplication::instance());
}

DialogAnswer showReal(const DialogRecord& r) {
    DialogAnswer a;
    if (r.kind == "SelectFolder") {
        QString dir = QFileDialog::getExistingDirectory(nullptr, qs(r.message.empty() ? r.title : r.message));
        a.path = ss(dir);
        a.button = dir.isEmpty() ? "" : (r.buttons.empty() ? "OK" : r.buttons[0]);
        return a;
    }
    std::vector<QAbstractButton*> buttons;
    std::unique_ptr<QMessageBox> boxp = MakeMessageBox(r, &buttons);
    QMessageBox& box = *boxp;
    box.exec();
    for (std::size_t i = 0; i < buttons.size(); ++i)
        if (box.clickedButton() == buttons[i]) a.button = r.buttons[i];
    return a;
}

} // namespace

std::unique_ptr<QMessageBox> MakeMessageBox(const DialogRecord& r, std::vector<QAbstractButton*>* buttonsOut) {
    auto box = std::make_unique<QMessageBox>();
    box->setTextFormat(Qt::PlainText);
    box->setWindowTitle(qs(r.title));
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

std::vector<DialogRecord>& Dialogs::shown() {
    static std::vector<DialogRecord> v;
    return v;
}

void Dialogs::clearShown() { shown().clear(); }

DialogAnswer Dialogs::show(const DialogRecord& r) {
    DialogAnswer answer;
    CallOnEventLoop([&] {
        // The dialog takes the user's input for itself, also inside a
        // handler that yields; input held for other windows waits.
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
