#pragma once
// The one dialog service: every modal question, notice and folder choice of
// the program goes through it. In the program it shows real Qt dialogs; in
// tests a scripted responder answers and every text shown is recorded.
// Dialogs shown from a cooperative thread run on the event loop while the
// thread waits, so timers, sockets and other threads keep running.
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QAbstractButton;
class QMessageBox;

namespace rb {

class Window;

struct DialogRecord {
    std::string kind;         // "MsgBox", "MessageDialog", "SelectFolder"
    int icon = 0;             // MessageDialog icon (1 caution)
    std::string title;
    std::string message;      // MsgBox text, dialog message or folder prompt
    std::string explanation;
    std::vector<std::string> buttons;  // captions: action first, then cancel, then alternate
};

struct DialogAnswer {
    std::string button;       // caption of the pressed button ("" = cancel / none)
    std::string path;         // SelectFolder: the chosen folder, "" when cancelled
};

class Dialogs {
public:
    using Responder = std::function<DialogAnswer(const DialogRecord&)>;
    // Installs a scripted responder (tests); an empty one restores the default.
    static void setResponder(Responder r);
    // Shows the real Qt dialogs even on a platform without a screen (tests
    // that drive them); a responder still goes first.
    static void setRealDialogs(bool real);
    static std::vector<DialogRecord>& shown();
    static void clearShown();
    // Shows the dialog and returns the answer; records it.
    static DialogAnswer show(const DialogRecord& r);
};

// The Qt message box that shows a MsgBox or MessageDialog record: every text
// plain (a host name holding "<b>" is shown as it stands), the buttons in the
// record's order, the first the default and the second taken by Escape. The
// buttons are returned in the same order when asked for.
std::unique_ptr<QMessageBox> MakeMessageBox(const DialogRecord& r, std::vector<QAbstractButton*>* buttons = nullptr);

// Dismisses every modal dialog that is open, as if closed without a button
// (the program is ending: a question must not hold it open).
void CloseOpenDialogs();

// A one-button notice that blocks its caller until dismissed.
void MsgBox(const std::string& text);

class MessageDialogButton {
public:
    std::string Caption;
    bool Visible = true;
    bool Default = false;
    bool Cancel = false;
};

class MessageDialog {
public:
    MessageDialog();
    int Icon = 0;  // 0 note, 1 caution, 2 stop, 3 question
    std::string Title;
    std::string Message;
    std::string Explanation;
    MessageDialogButton ActionButton;
    MessageDialogButton CancelButton;
    MessageDialogButton AlternateActionButton;
    // Returns the pressed button (one of the three members).
    MessageDialogButton* ShowModal();
    MessageDialogButton* ShowModalWithin(Window* parent) { return ShowModal(); }
};

} // namespace rb
