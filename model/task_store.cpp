// The task store's connection and schema (the task window's open, the home
// window's open or create, the tables of later versions added), its
// observers, and the program's language choice.
#include "model/task_store.h"

#include "engine/engine.h"
#include "engine/schema.h"
#include "rbframework/database.h"
#include "rbframework/dialogs.h"
#include "rbframework/folderitem.h"
#include "rbframework/thread.h"

#include <algorithm>
#include <utility>
#include <array>
#include <cctype>
#include <filesystem>
#include <set>

namespace {

// The code texts shown when a table statement of the home window's create
// path fails, in statement order.
const std::array<const char*, 6> kStatementLabels = {
    "Wizard.Load_DB_wizard 29", "Wizard.Load_DB_wizard 39", "Wizard.Load_DB_wizard 51",
    "Wizard.Load_DB_wizard 61", "Wizard.Load_DB_wizard 69", "Wizard.Load_DB_wizard 77",
};

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Removes a database file just created, with the journal files SQLite may
// have left beside it.
void removeCreatedFile(const rb::FolderItemPtr& f) {
    if (!f) return;
    std::error_code ec;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(f->path() + suffix, ec);
}

}  // namespace

TaskStore::TaskStore(std::function<backup::Engine&()> engine) : engine_(std::move(engine)) {}
TaskStore::~TaskStore() = default;

// ---------------------------------------------------------------- connection

bool TaskStore::Connected() const { return db_ && db_->Connected(); }

std::string TaskStore::FilePath() const { return db_ && db_->DatabaseFile ? db_->DatabaseFile->path() : ""; }

bool TaskStore::Open(const std::string& name) {
    tried_ = true;
    deletionsEnded_ = false;  // a connection anew: deletions may be asked again
    // The connection the home window opened on this file serves.
    if (Connected()) {
        rb::FolderItemPtr f = rb::GetFolderItem(name);
        if (f && f->path() == FilePath()) return true;
    }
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

void TaskStore::reportUnopened(const std::string& message) {
    if (message == unopenedReported_) return;
    unopenedReported_ = message;
    rb::MsgBox(message);
}

bool TaskStore::OpenOrCreate(const std::string& name) {
    tried_ = true;
    db_ = std::make_shared<rb::REALSQLDatabase>();
    rb::REALSQLDatabase& db = *db_;
    db.DatabaseFile = rb::GetFolderItem(name);
    if (db.Connect()) {
        TuneTaskConnection(db);
        return checkTables(db, name);
    }
    const std::string cannotCreate = "DB file [" + name + "] cannot be created!" + std::string(1, '\n') + "Error: ";
    // A file that is there (damaged, not a database, unreadable) is never
    // created over, which could lose what it holds: the program goes on
    // without it, or ends at the quit question that follows.
    if (db.DatabaseFile && std::filesystem::exists(db.DatabaseFile->fsPath())) {
        // It may have come into being since the first try: someone else's.
        if (db.Connect()) {
            TuneTaskConnection(db);
            return checkTables(db, name);
        }
        reportUnopened(cannotCreate + db.ErrorMessage());
        return false;
    }
    if (!db.CreateDatabaseFile()) {
        rb::MsgBox(cannotCreate + db.ErrorMessage());
        return false;
    }

    if (onNewDatabaseForTesting) onNewDatabaseForTesting(db);
    if (!createTables(db)) {
        db.Close();
        removeCreatedFile(db.DatabaseFile);
        return false;
    }
    return true;
}

bool TaskStore::createTables(rb::REALSQLDatabase& db) {
    SizeNewTaskDatabasePages(db);
    const auto& statements = TaskTableStatements();
    for (std::size_t i = 0; i < statements.size(); ++i) {
        db.SQLExecute(statements[i]);
        if (db.Error()) {
            const std::string message = db.ErrorMessage();
            db.Rollback();
            rb::MsgBox(kStatementLabels.at(i));
            rb::MsgBox(message);
            return false;
        }
    }
    if (auto message = db.CommitOrRollback()) {
        rb::MsgBox(*message);
        return false;
    }
    EnsureTaskColumns(db);
    TuneTaskDatabase(db);
    return true;
}

bool TaskStore::checkTables(rb::REALSQLDatabase& db, const std::string& name) {
    rb::RecordSetPtr rs = db.SQLSelect("select name from sqlite_master where type='table'");
    if (!rs) {
        reportUnopened("DB file [" + name + "] cannot be opened!" + std::string(1, '\n') + "Error: " +
                       db.ErrorMessage());
        return false;
    }
    std::set<std::string> tables;
    for (; !rs->EOF(); rs->MoveNext()) tables.insert(lower(rs->IdxField(1).StringValue()));
    rs->Close();

    // A file without any table (an empty file) holds nothing to lose: it is
    // set up as a new one, but never removed.
    if (tables.empty()) return createTables(db);

    for (const char* required : {"schedule", "t_log", "task", "task_queue"}) {
        if (!tables.count(required)) {
            rb::MsgBox("DB file [" + name + "] is not a backup task database!" + std::string(1, '\n') +
                       "Error: no such table: " + required);
            return false;
        }
    }
    // Tables and columns that later versions added, added to an older file.
    const auto& statements = TaskTableStatements();
    struct Added {
        const char* table;
        std::size_t statement;
    };
    for (const Added& a : {Added{"config", 4}, Added{"language", 5}}) {
        if (tables.count(a.table)) continue;
        db.SQLExecute(statements.at(a.statement));
        if (db.Error()) {
            const std::string message = db.ErrorMessage();
            db.Rollback();
            rb::MsgBox(kStatementLabels.at(a.statement));
            rb::MsgBox(message);
            continue;
        }
        db.CommitOrRollback();
    }
    EnsureTaskColumns(db);
    return true;
}

bool TaskStore::EnsureOpen() {
    if (!tried_) Open(kTaskDatabaseName);
    return Connected();
}

void TaskStore::Close() {
    EndDeletions();
    if (db_) {
        db_->Close();
        db_.reset();
    }
}

// ---------------------------------------------------------------- observers

void TaskStore::Join(TaskObserver& o) {
    if (std::find(observers_.begin(), observers_.end(), &o) == observers_.end()) observers_.push_back(&o);
}

void TaskStore::Leave(TaskObserver& o) { observers_.erase(std::remove(observers_.begin(), observers_.end(), &o), observers_.end()); }

// ---------------------------------------------------------------- language

int TaskStore::StoredLanguage() {
    if (!Connected()) return 0;
    // An empty table gets the row 0 in the first pass and is read in the
    // second; a table that takes no row (a file that cannot be written)
    // leaves English after the second pass.
    int64_t stored = 0;
    for (int pass = 0; pass < 2; ++pass) {
        if (!Connected()) return 0;
        rb::RecordSetPtr rs = db_->SQLSelect("select lan_id from Language");
        if (rs && rs->RecordCount() >= 1) {
            stored = rs->IdxField(1).IntegerValue();
            rs->Close();
            break;
        }
        db_->SQLExecute("insert into Language (lan_id) values('0')");
        if (db_->Error())
            db_->Rollback();
        else
            db_->Commit();
        rb::YieldPoint();
    }
    // A number that names no language is English.
    if (stored != 0 && stored != 1) stored = 0;
    return static_cast<int>(stored);
}

backup::LanguageChoice TaskStore::Language() const { return language_; }

void TaskStore::ChooseLanguage(int index, std::string* refused) {
    if (refused) refused->clear();
    backup::LanguageChoice choice = language_;
    if (index == 0 || index == 1) {
        // The language folder beside the database file.
        const std::string path = FilePath();
        rb::FolderItemPtr dbFile = !path.empty() ? rb::GetFolderItem(path) : rb::GetFolderItem(kTaskDatabaseName);
        rb::FolderItemPtr parent = dbFile ? dbFile->Parent() : nullptr;
        rb::FolderItemPtr folder = parent ? parent->Child("language") : nullptr;
        rb::FolderItemPtr file =
            folder && folder->Directory() ? folder->Child(index == 0 ? "en.txt" : "ch.txt") : nullptr;
        choice.file = file && file->Exists() ? file : nullptr;
        // A language file is read again and again by every window: one that
        // is not a regular file of a sane size (a FIFO, a device, a huge
        // file) is not used, and the built-in English texts stand in.
        std::string why;
        if (choice.file && !backup::UsableLanguageFile(choice.file, &why)) {
            if (refused) *refused = "language file " + choice.file->path() + " not used (" + why + ")";
            choice.file = nullptr;
        }
    }
    choice.select = index;
    language_ = choice;
    // Stored as soon as it is made, so that a crash cannot lose it.
    if (index == 0 || index == 1) storeLanguageNow(index);
}

void TaskStore::StoreLanguage() { storeLanguageNow(language_.select); }

void TaskStore::storeLanguageNow(int index) {
    if (!Connected()) return;
    inOrder([this, index](bool) {
        if (!Connected()) return;
        db_->SQLExecute("update Language set lan_id=?", {index});
        if (db_->Error())
            db_->Rollback();
        else
            db_->Commit();
    });
}

void TaskStore::LanguageChosen() {
    const int index = language_.select;
    tell([index](TaskObserver& o) { o.LanguageChosen(index); });
}
