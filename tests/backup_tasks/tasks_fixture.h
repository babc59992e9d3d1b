#pragma once
// Fixture of the task window tests: the engine fixture's database and task
// window, a seeded set of tasks, a language file, and the check that a
// control's text lies whole inside it.
#include "app/app_quorin.h"
#include "tests/backup_tasks/window_fixture.h"

#include <QFontMetrics>
#include <QImage>
#include <QWidget>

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

    // Writes language/en.txt and makes it the language in force.
    void language(const std::string& content) {
        write(appDir / "language" / "en.txt", content);
        win::Wizard::lan_f() = rb::GetFolderItem((appDir / "language" / "en.txt").string());
        win::Wizard::lan_select() = 0;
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
