// Done: stores the task, its schedule and, when asked, its immediate run.
//
// The run question comes first; then the task store writes the task row, the
// schedule rows and the queue row in one transaction and commits it, or rolls
// it back on the first error before its message is shown, so no statement is
// pending while a dialog is up and a failed save leaves the database as it
// was, with the editor still open on the summary page.
#include "windows/editor/add_modify.h"

#include "model/api.h"
#include "engine/engine.h"
#include "engine/language.h"
#include "rbframework/date.h"
#include "rbframework/dialogs.h"

namespace win {

namespace {

bool absolutePath(const std::string& p) { return !p.empty() && p[0] == '/'; }

// The run question, asked while another task runs. True to go on.
bool askRun() {
    rb::MessageDialog d;
    d.Icon = 1;
    const std::string running = App().running_task_title();
    if (auto l = backup::ReadUncountedSection(App().tasks().Language(), 15, 5)) {
        d.ActionButton.Caption = (*l)[0];
        d.CancelButton.Caption = (*l)[1];
        d.CancelButton.Visible = true;
        d.AlternateActionButton.Visible = false;
        d.Message = (*l)[2];
        d.Explanation = (*l)[3] + running + (*l)[4];
    } else {
        d.ActionButton.Caption = "OK";
        d.CancelButton.Visible = true;
        d.AlternateActionButton.Visible = false;
        d.Message = "Are you sure to start this Quick Backup task?";
        d.Explanation = "This task will be started right after current running task[" + running + "]!";
    }
    return d.ShowModal() != &d.CancelButton;
}

}  // namespace

void Add_Modify::Done_BTN_Action() {
    // The save asked waits for a deletion: this Done is the same one.
    if (saving_) return;
    const std::string now = rb::Date().SQLDateTime();
    const bool modify = editing_.has_value();
    TaskEdit edit;
    edit.now = now;
    edit.name = backup::Trim(task_name_field.Text());
    edit.source = backup::Trim(src_field.Text());
    edit.destination = backup::Trim(dst_field.Text());
    edit.excluded = StoredExtensions(backup::Trim(Excluded_extensions_field.Text()));

    // Folders are stored as absolute paths only: a bare name would resolve in
    // the program's own folder when the task runs.
    bool inputsOk = absolutePath(edit.source) && absolutePath(edit.destination);
    if (modify) inputsOk = inputsOk && !edit.name.empty();
    if (!inputsOk) {
        rb::MsgBox("Please check inputs!");
        return;
    }
    if (modify && *editing_ < 0) {
        Close();
        return;
    }

    const bool runNow = Page5_run.Value();
    bool queue = runNow;
    if (runNow && App().task_running()) queue = askRun();

    edit.id = modify ? *editing_ : -1;
    edit.incremental = incre_type.Value();
    edit.quick = QB_yes.Value();
    edit.replaceSchedule = !is_new_schedule;
    edit.hour = CBox_start_hour.ListIndex();
    if (RBut_Monthly.Value()) {
        edit.repeat = TaskEdit::Repeat::Monthly;
        edit.monthday = CBox_monthday.ListIndex();
    } else if (RBut_Daily.Value()) {
        edit.repeat = TaskEdit::Repeat::Daily;
    } else if (RBut_Weekly.Value()) {
        edit.repeat = TaskEdit::Repeat::Weekly;
        edit.weekday = CBox_Weekly.ListIndex();
    }
    edit.queue = queue;

    // The task row, the schedule rows and the queue row in one transaction:
    // a failure leaves the database as it was, and the editor on this page.
    // While a deletion holds the database the handler does not wait for it:
    // the store saves once it has ended, and the editor finishes then; it
    // shows meanwhile that it is saving.
    saving_ = true;
    if (App().tasks().Deleting()) showSaving(true);
    App().tasks().SaveTask(edit, [this, alive = std::weak_ptr<char>(alive_), runNow, queue](
                                     const std::optional<int32_t>& id, const std::string& error) {
        if (alive.lock()) {
            saving_ = false;
            showSaving(false);
            saved(id, error, runNow, queue);
            return;
        }
        // The editor was closed meanwhile: what it asked still holds.
        if (!id)
            rb::MsgBox(error);
        else if (queue)
            App().backup_engine().StartQueue();
    });
}

void Add_Modify::showSaving(bool on) {
    // The line is wider than the summary's columns: it stands whole in a
    // label of its own under the summary, which is made shorter meanwhile.
    saving_text.Visible(on);
    info_list.Height(on ? kSummaryHeight - kSavingTextHeight - 4 : kSummaryHeight);
    Done_BTN.Enabled(!on);
    Back_BTN.Enabled(!on);
    Page5_run.Enabled(!on);
}

void Add_Modify::saved(const std::optional<int32_t>& id, const std::string& error, bool runNow, bool queue) {
    if (!id) {
        rb::MsgBox(error);
        return;
    }

    if (runNow && !queue) {
        // The run question was cancelled: the task is saved and the editor
        // stays open on this page, now editing the saved task, so a further
        // Done changes it rather than storing a copy.
        editing_ = *id;
        is_new_schedule = false;
        return;
    }

    Navigation& nav = App().navigation();
    if (queue) {
        nav.Ask(request::ShowTasksTab{1});
        nav.show(Place::Tasks);
        App().backup_engine().StartQueue();
    } else {
        nav.show(Place::Tasks);
    }
    Close();
}

}  // namespace win
