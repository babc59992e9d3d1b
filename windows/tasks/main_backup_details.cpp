// The details pane of the task window: the selected task's settings with its
// schedule as text, and its log rows.
#include "engine/language.h"
#include "windows/tasks/main_backup.h"
#include "rbframework/thread.h"
#include "rbframework/textcase.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace win {

namespace {

// The leading decimal number of a text (after leading blanks, with its
// sign), 0 when it has none.
long long numericValue(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 10); }

const char* const kSeparator = "   /   ";

// The thirteen texts of the details pane, section 6 of the language file.
std::vector<std::string> detailTexts() {
    if (auto lines = backup::ReadCountedSection(App().tasks().Language(), 6, 14, 13,
                                                "language file is incorrect with info list, default is English");
        lines && lines->size() >= 13)
        return *lines;
    return {"Task Name",
            "Source Folder",
            "Destination Folder",
            "Schedule",
            // The daily and weekly words take the separator when they are used,
            // which gives the built-in "Daily   /   " and "Weekly   /   ".
            "Monthly,Daily,Weekly,None",
            "Excluded Extentions",
            "Backup Type",
            "Incremental,Full",
            "Create Time",
            "Modify Time",
            "Last Backup Time",
            "Save as Quick Backup Task",
            "Yes,No"};
}

}  // namespace

std::string main_backup::select_hour(const std::string& s) {
    const long long h = numericValue(s);
    if (h >= 0 && h <= 11) return "AM " + std::to_string(h) + ":00";
    if (h == 12) return "PM 12:00";
    if (h >= 13 && h <= 23) return "PM " + std::to_string(h - 12) + ":00";
    return "";
}

std::string main_backup::select_weekday(const std::string& s) {
    const long long d = numericValue(s);
    if (d < 0 || d > 6) return "";
    if (const backup::LanguageChoice lang = App().tasks().Language(); lang.file) {
        // A file that lacks the section, or cannot be read, gives the
        // built-in names.
        if (auto line = backup::ReadUncountedSection(lang, 5, 1); line && !line->empty())
            return backup::NthField((*line)[0], ",", static_cast<int>(d) + 1);
    }
    static const char* const names[] = {"Sunday", "Monday", "Tuesday", "Wednsday", "Thursday", "Friday", "Saturday"};
    return names[d];
}

void main_backup::select_row(int32_t row) {
    // Callers pass rows of the list; any other row leaves the pane as it is.
    if (row < 0 || row >= task_list.ListCount()) return;
    const long long id = numericValue(task_list.Cell(row, 5));
    Current_task_id = id < std::numeric_limits<int32_t>::min() || id > std::numeric_limits<int32_t>::max()
                          ? -1
                          : static_cast<int32_t>(id);
    clickinfo.Visible(false);
    info_list.DeleteAllRows();

    TaskRecord task;
    std::vector<ScheduleRow> schedule;
    TaskStore& store = App().tasks();
    const bool found = store.Task(Current_task_id, &task) == TaskStore::Lookup::Found;
    if (found) store.Schedule(Current_task_id, &schedule);
    const std::vector<std::string> t = detailTexts();
    auto word = [&](int line, int n) { return backup::NthField(t[static_cast<std::size_t>(line - 1)], ",", n); };

    if (found) {
        std::string scheduleText;
        if (schedule.empty()) {
            scheduleText = word(5, 4);
        } else if (const ScheduleRow& first = schedule.front(); !first.monthday.null) {
            scheduleText = word(5, 1) + kSeparator + std::to_string(first.monthday.number + 1) + kSeparator +
                           select_hour(first.start_hour.text);
        } else if (!first.weekday.null) {
            if (schedule.size() > 1)
                scheduleText = word(5, 2) + kSeparator + select_hour(first.start_hour.text);
            else
                scheduleText = word(5, 3) + kSeparator + select_weekday(first.weekday.text) + kSeparator +
                               select_hour(first.start_hour.text);
        }
        const struct {
            int line;
            std::string value;
        } rows[] = {
            {1, task.name},
            {2, task.source},
            {3, task.destination},
            {4, scheduleText},
            {6, task.excluded},
            {7, rb::EqualsIgnoringCase(task.incrText, "true") ? word(8, 1) : word(8, 2)},
            {9, task.created},
            {10, task.modified},
            {11, task.lastBackup},
            {12, rb::EqualsIgnoringCase(task.quickText, "true") ? word(13, 1) : word(13, 2)},
        };
        for (const auto& r : rows) {
            info_list.AddRow(t[static_cast<std::size_t>(r.line - 1)]);
            info_list.Cell(info_list.LastIndex(), 1, r.value);
        }
    }

    // The log: its rows as they are on the file now, counted on the index
    // when the pane is drawn and read a window at a time as it shows them;
    // no statement stays open while the handler yields. Then the others get
    // their turn.
    showLog();
    rb::YieldPointIfDue();

    Add_BTN.Enabled(true);
    taskButtons();

    task_list.CellBold(row, 0, true);
    if (Current_selection != -1 && Current_selection != row && Current_selection < task_list.ListCount())
        for (int c = 0; c <= 6; ++c) task_list.CellBold(Current_selection, c, false);
    Current_selection = row;
}

void main_backup::showLog() {
    log_histry.DeleteAllRows();
    shownHasLog_ = false;
    if (std::unique_ptr<rb::RowSource> log = App().tasks().LogRows(Current_task_id)) {
        shownHasLog_ = true;
        log_histry.SetSource(std::move(log));
    }
    clear_btn.Enabled(shownHasLog_ && !App().tasks().DeletingTask(Current_task_id));
}

void main_backup::taskButtons() {
    // A task on its way out (its Delete runs) takes no command.
    const bool usable = !App().tasks().DeletingTask(Current_task_id);
    Del_BTN.Enabled(usable);
    Run_BTN.Enabled(usable);
    Edit_BTN.Enabled(usable);
    clear_btn.Enabled(usable && shownHasLog_);
}

}  // namespace win
