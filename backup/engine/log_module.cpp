#include "backup/engine/log_module.h"

#include "backup/engine/language.h"
#include "backup/engine/schema.h"
#include "backup/tasks/main_backup.h"
#include "rbframework/database.h"
#include "rbframework/date.h"
#include "rbframework/dialogs.h"

#include <QApplication>

#include <cstdio>
#include <memory>
#include <sys/stat.h>
#include <thread>

namespace backup {
void Beep() {
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) QApplication::beep();
}
}  // namespace backup

namespace {

// The run log's connection. Opening a connection costs far more than the
// insert it serves (the schema is read, the write-ahead log is attached, and
// closing the last one checkpoints), and a run logs every skipped file, so
// the connection is kept between calls. It is used only by add_log, only on
// the thread that opened it, and holds no transaction between calls: every
// row is committed (or rolled back) before add_log returns. The file is
// looked at on every call, so a database that was removed or replaced is
// noticed as it would be by a fresh connection.
class LogConnection {
public:
    rb::REALSQLDatabase* get() {
        auto file = rb::GetFolderItem(kTaskDatabaseName);
        struct stat st {};
        if (::stat(file->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            db_.reset();
            return nullptr;
        }
        if (db_ && db_->Connected() && owner_ == std::this_thread::get_id() && path_ == file->path() &&
            dev_ == st.st_dev && ino_ == st.st_ino)
            return db_.get();
        auto db = std::make_unique<rb::REALSQLDatabase>();
        if (!ConnectTaskDatabase(*db)) {
            db_.reset();
            return nullptr;
        }
        if (owner_ != std::thread::id() && owner_ != std::this_thread::get_id()) {
            // Another thread's call: a connection of its own, for this call only.
            once_ = std::move(db);
            return once_.get();
        }
        db_ = std::move(db);
        owner_ = std::this_thread::get_id();
        path_ = file->path();
        dev_ = st.st_dev;
        ino_ = st.st_ino;
        return db_.get();
    }
    void release() { once_.reset(); }

private:
    std::unique_ptr<rb::REALSQLDatabase> db_, once_;
    std::thread::id owner_;
    std::string path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

LogConnection& logConnection() {
    static LogConnection c;
    return c;
}

}  // namespace

namespace Log_Module {

void add_log(const std::string& mesg, int32_t err_code, int32_t t_id) {
    rb::Date now;
    const std::string when = now.SQLDateTime();
    std::string failure;
    {
        LogConnection& conn = logConnection();
        rb::REALSQLDatabase* db = conn.get();
        if (!db) {
            backup::Beep();
            rb::MsgBox(std::string("DB file [") + kTaskDatabaseName + "] not found!");
            return;
        }
        db->SQLExecute("insert into t_log(t_id,log_time,mesg,err_code) values(?, ?, ?, ?)",
                       {t_id, when, mesg, err_code});
        if (!db->Error()) db->Commit();
        if (db->Error()) {
            failure = db->ErrorMessage();
            db->Rollback();
        }
        conn.release();
    }
    if (!failure.empty()) rb::MsgBox(failure);
    main_backup().Log_list.AddRow(when + "[" + std::to_string(t_id) + "] " + mesg);
}

void add_count(bool success, double size, bool skipped) {
    if (success) {
        ++file_count;
        copy_size += size;
    } else if (skipped) {
        ++skipped_count;
    } else {
        ++failed_count;
    }
}

void init() {
    copy_size = 0;
    file_count = 0;
    failed_count = 0;
    skipped_count = 0;
}

std::string double_to_str(double bytes) {
    char buf[64];
    const char* unit;
    double v;
    if (bytes / 1073741824.0 >= 1) {
        v = bytes / 1073741824.0;
        unit = " GB";
    } else if (bytes / 1048576.0 >= 1) {
        v = bytes / 1048576.0;
        unit = " MB";
    } else if (bytes / 1024.0 >= 1) {
        v = bytes / 1024.0;
        unit = " KB";
    } else {
        v = bytes;
        unit = " Bytes";
    }
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return std::string(buf) + unit;
}

std::string read_count() {
    const std::string size = double_to_str(copy_size);
    const std::string files = std::to_string(file_count);
    const std::string failed = std::to_string(failed_count);
    const std::string skipped = std::to_string(skipped_count);
    auto lang = backup::CurrentLanguage();
    std::optional<std::string> line;
    if (lang.file) line = backup::ReadLanguageSection(lang.file, lang.select, "11");
    if (!line) {
        // No language file, or one without section 11: the English words.
        return "Total " + size + " transfered, " + files + " files success, " + failed + " files failed, " +
               skipped + " files skipped";
    }
    auto f = [&](int n) { return backup::NthField(*line, ",", n); };
    return f(1) + " " + size + " " + f(2) + ", " + files + " " + f(3) + ", " + failed + " " + f(4) + ", " +
           skipped + " " + f(5);
}

}  // namespace Log_Module
