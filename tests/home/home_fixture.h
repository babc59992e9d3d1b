#pragma once
// Fixture of the home window tests: an application folder with or without
// a task database and language files, a fresh application object and a
// fresh program run, and helpers that read the database and the labels.
#include "app/app_quorin.h"
#include "model/pictures.h"
#include "engine/log_module.h"
#include "engine/schema.h"
#include "windows/home/wizard.h"
#include "windows/tasks/main_backup.h"
#include "rbframework/controls.h"
#include "rbframework/database.h"
#include "rbframework/encoding.h"
#include "tests/support/harness.h"

#include <QFontMetrics>
#include <QLabel>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace hometest {

namespace fs = std::filesystem;

// The task window's variant of the tables: no QB column, no Language table.
inline const char* const kOldTables[] = {
    "create table schedule(t_id integer, monthday integer, weekday integer, start_hour integer, enabled boolean)",
    "create table t_log(t_id integer, log_time timestamp, mesg text, err_code integer)",
    "create table task(t_id integer, t_name text, t_src text, t_dst text, create_time timestamp, modify_time "
    "timestamp, Last_state text, comments text, excluded_extensions text, incr boolean, Last_backup_time timestamp)",
    "create table task_queue(t_id integer, queue_time timestamp, mode text)",
    "create table Config(d_key string, d_val string)",
};

class HomeTest : public rbtest::AppTest {
protected:
    void SetUp() override {
        rbtest::AppTest::SetUp();
        setenv("PELLORA_LOCK_DIR", (appDir / "locks").c_str(), 1);
        app = std::make_unique<App_QUORIN>();
        app->OEM = "Quorin";
    }
    void TearDown() override {
        if (app) app->CurrentWindow = nullptr;
        rbtest::closeAllWindows();
        db_.reset();
        rbtest::AppTest::TearDown();
        app.reset();
        unsetenv("PELLORA_LOCK_DIR");
    }

    std::unique_ptr<App_QUORIN> app;
    // A new program run: every window closed, a fresh application object.
    void newRun() {
        if (app) app->CurrentWindow = nullptr;
        rbtest::closeAllWindows();
        app.reset();
        app = std::make_unique<App_QUORIN>();
        app->OEM = "Quorin";
    }

    fs::path dbPath() const { return appDir / kTaskDatabaseName; }

    // The shipped language files in the application's language folder.
    void withLanguageFiles(bool en = true, bool ch = true) {
        fs::create_directories(appDir / "language");
        if (en) fs::copy_file(rbtest::sourceDir() / "resources" / "en.txt", appDir / "language" / "en.txt");
        if (ch) fs::copy_file(rbtest::sourceDir() / "resources" / "ch.txt", appDir / "language" / "ch.txt");
    }
    void withPictures() {
        fs::copy(rbtest::sourceDir() / "resources", appDir / "resources", fs::copy_options::recursive);
    }
    static std::vector<std::string> shippedLines(const std::string& file) {
        std::ifstream in(rbtest::sourceDir() / "resources" / file, std::ios::binary);
        std::vector<std::string> v;
        for (std::string l; std::getline(in, l);) v.push_back(l);
        return v;
    }
    // Writes a language file from lines (LF ends).
    void writeLanguage(const std::string& file, const std::vector<std::string>& lines) {
        fs::create_directories(appDir / "language");
        std::ofstream out(appDir / "language" / file, std::ios::binary);
        for (const auto& l : lines) out << l << '\n';
    }

    // A database as the task window creates it, with two tasks.
    void makeOldDatabase() {
        rb::REALSQLDatabase db;
        db.DatabaseFile = rb::GetFolderItem(kTaskDatabaseName);
        ASSERT_TRUE(db.CreateDatabaseFile());
        for (const char* s : kOldTables) {
            db.SQLExecute(s);
            ASSERT_FALSE(db.Error()) << db.ErrorMessage();
        }
        db.SQLExecute("insert into task(t_id,t_name,t_src,t_dst,Last_state,incr) values(4,'Photos','/home/a','/mnt/b','New','True')");
        db.SQLExecute("insert into task(t_id,t_name,t_src,t_dst,Last_state,incr) values(5,'Mail','/home/m','/mnt/m','Success','False')");
        db.SQLExecute("insert into schedule(t_id,weekday,start_hour,enabled) values(4,2,13,'True')");
        db.Commit();
        ASSERT_FALSE(db.Error()) << db.ErrorMessage();
    }
    // A database of the home window's own layout with a stored language.
    void makeDatabase(int storedLanguage) {
        rb::REALSQLDatabase db;
        db.DatabaseFile = rb::GetFolderItem(kTaskDatabaseName);
        ASSERT_TRUE(db.CreateDatabaseFile());
        ASSERT_TRUE(CreateTaskTables(db));
        db.SQLExecute("insert into Language (lan_id) values(?)", {storedLanguage});
        db.Commit();
    }

    // A connection of the test's own, opened anew for every question.
    std::string scalar(const std::string& sql) {
        db_ = std::make_unique<rb::REALSQLDatabase>();
        db_->DatabaseFile = rb::GetFolderItem(dbPath().string());
        if (!db_->Connect()) return "<no database>";
        auto rs = db_->SQLSelect(sql);
        if (!rs) return "<error " + db_->ErrorMessage() + ">";
        if (rs->EOF()) return "<none>";
        return rs->IdxField(1).IsNull() ? "<null>" : rs->IdxField(1).StringValue();
    }
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> v;
        db_ = std::make_unique<rb::REALSQLDatabase>();
        db_->DatabaseFile = rb::GetFolderItem(dbPath().string());
        if (!db_->Connect()) return v;
        auto rs = db_->SQLSelect(sql);
        for (; rs && !rs->EOF(); rs->MoveNext()) v.push_back(rs->IdxField(1).StringValue());
        return v;
    }
    std::vector<std::string> labelTexts(win::Wizard& w) {
        std::vector<std::string> v;
        for (int i = 0; i <= 10; ++i) v.push_back(w.ws(i).Text());
        return v;
    }

    // The label's text lies whole inside it, wrapped when it is multi-line.
    static void expectFits(rb::StaticText& l, const std::string& what) {
        QFontMetrics fm(l.label()->font());
        const QString text = QString::fromStdString(l.Text());
        if (l.Multiline()) {
            QRect r = fm.boundingRect(QRect(0, 0, l.Width(), 100000), Qt::TextWordWrap, text);
            EXPECT_LE(r.width(), l.Width()) << what << ": " << l.Text();
            EXPECT_LE(r.height(), l.Height()) << what << ": " << l.Text();
        } else {
            EXPECT_LE(fm.horizontalAdvance(text), l.Width()) << what << ": " << l.Text();
            EXPECT_LE(fm.height(), l.Height()) << what << ": " << l.Text();
        }
    }

private:
    std::unique_ptr<rb::REALSQLDatabase> db_;
};

} // namespace hometest
