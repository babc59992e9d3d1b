#include "app/shared/task_store.h"

#include "backup/engine/log_module.h"
#include "backup/engine/schema.h"
#include "rbframework/database.h"
#include "rbframework/dialogs.h"
#include "rbframework/folderitem.h"

TaskStore::TaskStore() = default;
TaskStore::~TaskStore() = default;

bool TaskStore::Open(const std::string& name) {
    tried_ = true;
    db_ = std::make_shared<rb::REALSQLDatabase>();
    rb::REALSQLDatabase& db = *db_;
    db.DatabaseFile = rb::GetFolderItem(name);
    if (db.Connect()) {
        EnsureTaskColumns(db);
        TuneTaskDatabase(db);
        return true;
    }
    // A file that is there but does not open is never replaced: creating a
    // database over it would lose whatever it holds.
    if (db.DatabaseFile && db.DatabaseFile->Exists()) {
        rb::MsgBox("DB file [" + name + "] cannot be opened!" + std::string(1, '\n') + "Error: " +
                   db.ErrorMessage());
        return false;
    }
    backup::Beep();
    rb::MessageDialog d;
    d.Icon = 1;
    d.Message = "DB file [" + name + "] not found!";
    d.Explanation = "Do you want to create an new one?";
    d.ActionButton.Caption = "OK";
    d.CancelButton.Visible = true;
    d.AlternateActionButton.Visible = false;
    rb::MessageDialogButton* b = d.ShowModal();
    if (b != &d.ActionButton) {
        rb::MsgBox("DB file [" + name + "] not found!");
        return false;
    }
    if (!db.CreateDatabaseFile()) {
        rb::MsgBox("DB file [" + name + "] cannot be created!" + std::string(1, '\n') + "Error: " +
                   db.ErrorMessage());
        return false;
    }
    CreateTaskTables(db, nullptr, [](int, const std::string& error) { rb::MsgBox(error); });
    rb::MsgBox("DB file create successed!");
    return true;
}

std::shared_ptr<rb::REALSQLDatabase> TaskStore::connect() {
    if (!tried_) Open(kTaskDatabaseName);
    return db_;
}

void TaskStore::Close() {
    if (db_) {
        db_->Close();
        db_.reset();
    }
}

void TaskStore::EditorSaved(Saved what, bool stored) {
    switch (what) {
    case Saved::NewTask: newTask_ = stored; break;
    case Saved::ChangedTask: changedTask_ = stored; break;
    case Saved::Schedule: schedule_ = stored; break;
    }
}

bool TaskStore::stored(Saved what) const {
    switch (what) {
    case Saved::NewTask: return newTask_;
    case Saved::ChangedTask: return changedTask_;
    case Saved::Schedule: return schedule_;
    }
    return false;
}
