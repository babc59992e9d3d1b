#pragma once
// Shared fixture of the task editor tests: a task database, the task window
// (hidden, its scheduler stopped), the editor opened in add or modify mode,
// a language file writer and a check that captions fit their controls.
#include "windows/editor/add_modify.h"
#include "tests/support/task_store_access.h"
#include "windows/home/wizard.h"
#include "windows/tasks/main_backup.h"
#include "rbframework/folderitem.h"
#include "tests/tasks/window_fixture.h"


#include <sstream>
#include <string>
#include <vector>

namespace editortest {

namespace fs = std::filesystem;

class EditorTest : public enginetest::WindowTest {
protected:
    void SetUp() override {
        enginetest::WindowTest::SetUp();
        // The step markers' pictures.
        fs::create_directory_symlink(rbtest::sourceDir() / "resources", appDir / "resources");
        window().Hide();
    }

    win::Add_Modify& openAdd() { return Add_Modify(); }
    // As the task window's Modify asks for it: the editor turned to the task.
    win::Add_Modify& openModify(int id) {
        win::Add_Modify& e = Add_Modify();
        e.EditTask(id);
        return e;
    }
    static bool isOpen() { return Add_Modify_if_open() != nullptr && !Add_Modify_if_open()->IsClosed(); }

    // Types the three texts of page 0 (as the user would, one after another).
    static void fillPage0(win::Add_Modify& e, const std::string& name, const std::string& src,
                          const std::string& dst) {
        e.task_name_field.Text(name);
        e.src_field.Text(src);
        e.dst_field.Text(dst);
    }
    // Presses Next until the summary page shows.
    static void toSummary(win::Add_Modify& e) {
        for (int guard = 0; guard < 5 && e.current_page < 4; ++guard) {
            const int before = e.current_page;
            e.Next_BTN.Push();
            if (e.current_page == before) break;
        }
        ASSERT_EQ(e.current_page, 4);
    }

    // Every row of the backup tables, as text, to compare the whole database.
    std::string dumpDatabase() {
        std::ostringstream out;
        for (const char* table : {"task", "schedule", "task_queue"}) {
            auto rs = db().SQLSelect(std::string("select * from ") + table + " order by rowid");
            out << table << ":\n";
            for (; rs && !rs->EOF(); rs->MoveNext()) {
                for (int i = 1; i <= rs->FieldCount(); ++i)
                    out << (rs->IdxField(i).IsNull() ? "<null>" : rs->IdxField(i).StringValue()) << "|";
                out << "\n";
            }
        }
        return out.str();
    }
    std::vector<std::string> scheduleRows(int id) {
        std::vector<std::string> v;
        auto rs = db().SQLSelect(
            "select coalesce(monthday,'-'), coalesce(weekday,'-'), start_hour from schedule where t_id=? order by "
            "rowid",
            {id});
        for (; rs && !rs->EOF(); rs->MoveNext())
            v.push_back(rs->IdxField(1).StringValue() + "/" + rs->IdxField(2).StringValue() + "/" +
                        rs->IdxField(3).StringValue());
        return v;
    }

    // A language file "en.txt" with the given sections (number -> lines),
    // made the language in force.
    void useLanguage(const std::vector<std::pair<int, std::vector<std::string>>>& sections) {
        std::string text;
        for (auto& [n, lines] : sections) {
            text += std::to_string(n) + "\n";
            for (auto& l : lines) text += l + "\n";
        }
        text += "99\n";
        fs::path p = appDir / "language" / "en.txt";
        write(p, text);
        rbtest::setLanguage(App().tasks(), std::make_shared<rb::FolderItem>(p));
    }
    // Section 3 with its 38 lines: "L1" ... "L38" unless given.
    static std::vector<std::string> section3(int count = 38) {
        std::vector<std::string> v;
        for (int i = 1; i <= count; ++i) v.push_back("L" + std::to_string(i));
        return v;
    }
};

}  // namespace editortest
