#pragma once
// Fixture of the task window tests: the engine fixture's database and task
// window, a seeded set of tasks, large task logs, a language file, and the
// check that a control's text lies whole inside it.
#include "app/app_quorin.h"
#include "tests/support/task_store_access.h"
#include "tests/tasks/window_fixture.h"

#include <QFontMetrics>
#include <QImage>
#include <QWidget>

#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>

namespace taskstest {

namespace fs = std::filesystem;

class TaskWindowTest : public enginetest::WindowTest {
protected:
    // The brand and the program's pictures in the application folder.
    void SetUp() override {
        enginetest::WindowTest::SetUp();
        fs::copy(rbtest::sourceDir() / "resources", appDir / "resources", fs::copy_options::recursive);
        app->OEM = "Quorin";
    }
    // A trace a test set on the window's connection goes with the case.
    void TearDown() override {
        if (rbtest::storeDb(App().tasks()) && rbtest::storeDb(App().tasks())->Connected())
            sqlite3_trace_v2(rbtest::storeDb(App().tasks())->handle(), 0, nullptr, nullptr);
        enginetest::WindowTest::TearDown();
    }

    // Tasks 1-3 are the quick-backup slots; 4 to 7 hold a weekly, a monthly,
    // a daily and an unscheduled task, named so that name order differs
    // from id order.
    void seed() {
        for (int id = 1; id <= 3; ++id)
            exec("insert into task(t_id,t_name,t_src,t_dst,incr,QB) values(?,?,?,?,'False','True')",
                 {id, "Quick " + std::to_string(id), "/q/src", "/q/dst"});
        taskRow(4, "Photos", "True", "True", "*.tmp");
        taskRow(5, "Accounts", "False", "False", "");
        taskRow(6, "Music", "true", "false", "");
        taskRow(7, "Zeta's notes", "", "", "");
        exec("insert into schedule(t_id,monthday,weekday,start_hour) values(4,NULL,3,13)");
        exec("insert into schedule(t_id,monthday,weekday,start_hour) values(5,0,NULL,23)");
        for (int d = 0; d < 7; ++d)
            exec("insert into schedule(t_id,monthday,weekday,start_hour) values(6,NULL,?,12)", {d});
        logRow(4, "2024-01-02 10:00:00", "second");
        logRow(4, "2024-01-01 09:00:00", "first");
        logRow(5, "2024-01-03 08:00:00", "accounts ran");
        logRow(0, "2024-01-01 00:00:00", "Pellora startup at x");
        logRow(-1, "2024-01-01 00:00:01", "of no task");
    }
    void taskRow(int id, const std::string& name, const std::string& incr, const std::string& qb,
                 const std::string& excluded) {
        exec("insert into task(t_id,t_name,t_src,t_dst,create_time,modify_time,Last_backup_time,Last_state,"
             "Excluded_extensions,incr,QB) values(?,?,?,?,'2024-01-01 00:00:00','2024-02-01 00:00:00',NULL,'New',?,?,?)",
             {id, name, "/src/" + std::to_string(id), "/dst/" + std::to_string(id), excluded, incr, qb});
    }
    void logRow(int id, const std::string& time, const std::string& mesg, int err = 0) {
        exec("insert into t_log(t_id,log_time,mesg,err_code) values(?,?,?,?)", {id, time, mesg, err});
    }
    int count(const std::string& sql, const rb::SqlParams& p = {}) { return std::stoi(scalar(sql, p)); }

    // Hands `seen` the text of each statement on the run log that the
    // window's connection runs (what SQLITE_TRACE_STMT) or of each row it
    // hands out of one (SQLITE_TRACE_ROW), until the test ends.
    std::function<void(const char* sql)> seenOnLog;
    void traceLog(unsigned what, std::function<void(const char* sql)> seen) {
        seenOnLog = std::move(seen);
        sqlite3_trace_v2(
            rbtest::storeDb(App().tasks())->handle(), what,
            [](unsigned, void* ctx, void* stmt, void*) {
                const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
                if (sql && std::strstr(sql, "t_log")) (*static_cast<std::function<void(const char*)>*>(ctx))(sql);
                return 0;
            },
            &seenOnLog);
    }

    // n rows of task t_id in one transaction, written out of time order, three
    // to a second (so ties are ordered by rowid), every 1,000th without a time.
    void bigLog(int t_id, int n) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((appDir / kTaskDatabaseName).c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "insert into t_log(t_id,log_time,mesg,err_code) values(?,?,?,0)", -1, &st, nullptr);
        for (int j = 0; j < n; ++j) {
            const int i = static_cast<int>(static_cast<long long>(j) * 7919 % n);
            const int s = i / 3;
            char when[32];
            std::snprintf(when, sizeof when, "2024-03-%02d %02d:%02d:%02d", 1 + s / 86400 % 28, s / 3600 % 24,
                          s / 60 % 60, s % 60);
            const std::string mesg = "Copy file /src/photos/" + std::to_string(i) + ".jpg";
            sqlite3_bind_int(st, 1, t_id);
            if (i % 1000 == 7) sqlite3_bind_null(st, 2);
            else sqlite3_bind_text(st, 2, when, -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 3, mesg.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(st);
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        ASSERT_EQ(sqlite3_exec(db, "commit", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    // The task's rows as the whole listing gives them: time and message.
    std::vector<std::pair<std::string, std::string>> listing(int t_id) {
        std::vector<std::pair<std::string, std::string>> v;
        EXPECT_TRUE(db().SQLSelectText(kTaskLogListQuery, {t_id}, [&](const std::vector<std::string_view>& r) {
            v.emplace_back(std::string(r[0]), std::string(r[1]));
        }));
        return v;
    }

    // Writes language/en.txt and makes it the language in force.
    void language(const std::string& content) {
        write(appDir / "language" / "en.txt", content);
        rbtest::setLanguage(App().tasks(), rb::GetFolderItem((appDir / "language" / "en.txt").string()));
    }
    // A section: its marker, its lines.
    static std::string sectionText(int n, const std::vector<std::string>& lines) {
        std::string s = std::to_string(n) + "\n";
        for (auto& l : lines) s += l + "\n";
        return s;
    }

    template <class List>
    std::vector<std::string> column(List& l, int col) {
        std::vector<std::string> v;
        for (int r = 0; r < l.ListCount(); ++r) v.push_back(l.Cell(r, col));
        return v;
    }
    std::string infoValue(win::main_backup& w, int row) { return w.info_list.Cell(row, 1); }
};

// The ink of a control's text lies whole inside it, with `margin` pixels
// kept free on the left and right. The line stands where the control puts
// it: at its top (labels), centred on its height (buttons) or at its foot.
// Returns an explanation when it does not fit.
enum class Line { Top, Centred, Bottom };
inline std::string textOutside(QWidget* widget, const std::string& text, int margin, Line line) {
    QFontMetrics fm(widget->font());
    QRect ink = fm.tightBoundingRect(QString::fromStdString(text));
    const int free = widget->height() - fm.height();
    const int baseline = (line == Line::Top ? 0 : line == Line::Centred ? free / 2 : free) + fm.ascent();
    ink.translate(0, baseline);
    std::ostringstream os;
    if (ink.width() + 2 * margin > widget->width() || ink.top() < 0 || ink.bottom() >= widget->height())
        os << "\"" << text << "\" ink " << ink.width() << "x" << ink.height() << " from y " << ink.top()
           << ", control " << widget->width() << "x" << widget->height();
    return os.str();
}

}  // namespace taskstest
