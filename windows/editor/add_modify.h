#pragma once
// The task editor: creates and modifies a backup task and its schedule in five
// pages (name and folders, schedule, excluded extensions, backup type,
// summary) and can queue the task at once.
#include "model/api.h"
#include "rbframework/controls.h"
#include "rbframework/window.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

RB_DECLARE_WINDOW(win, Add_Modify)

namespace win {

// A control set of the editor: members addressed by the set's name and an
// index from 0. The members themselves are controls of the window, made in
// the window's creation order.
template <class T>
class MemberSet {
public:
    MemberSet(std::initializer_list<T*> members) : items_(members) {
        int i = 0;
        for (T* c : items_) c->Index = i++;
    }
    T& operator()(int i) const { return *items_.at(static_cast<std::size_t>(i)); }
    int Count() const { return static_cast<int>(items_.size()); }

private:
    std::vector<T*> items_;
};

class Add_Modify : public rb::Window {
public:
    Add_Modify();
    ~Add_Modify() override;

    // ---- instance properties
    int32_t current_page = 0;     // page shown, 0 to 4
    bool is_new_schedule = false; // modify mode: the task had no schedule rows

    // The task being modified; none while a new task is added.
    std::optional<int32_t> editing() const { return editing_; }

private:
    // ---- controls in creation order (later ones lie in front); the members
    // of the control sets are reached through ams, grs and des below.
    // _CreateControls0
public:
    rb::BevelButton Cancel_BTN{this};
    rb::Canvas Page2{this};
private:
    rb::GroupBox grs_0_{this};
public:
    rb::PushButton Clear_btn{this};
private:
    rb::GroupBox grs_1_{this};
public:
    rb::PopupMenu CBox_start_hour{this};
private:
    rb::StaticText ams_10_{this};
    rb::GroupBox grs_2_{this};
public:
    rb::RadioButton RBut_Daily{this};
    rb::RadioButton RBut_Weekly{this};
    rb::RadioButton RBut_Monthly{this};
    rb::RadioButton RBut_None{this};
    rb::PopupMenu CBox_monthday{this};
    rb::PopupMenu CBox_Weekly{this};
    rb::Canvas Page1{this};
private:
    rb::StaticText ams_7_{this};
    rb::StaticText ams_6_{this};
public:
    rb::TextField task_name_field{this};
private:
    rb::StaticText ams_5_{this};
public:
    rb::Separator Separator2{this};
    rb::TextField src_field{this};
    rb::Separator Separator3{this};
    rb::TextField dst_field{this};
    rb::PushButton browse_BTN1{this};
    rb::PushButton browse_BTN2{this};
    rb::Canvas Page3{this};
private:
    rb::StaticText ams_8_{this};
public:
    rb::TextArea Excluded_extensions_field{this};
    rb::Canvas Page4{this};
private:
    rb::StaticText des_0_{this};
    // _CreateControls1
    rb::StaticText ams_9_{this};
    rb::GroupBox grs_3_{this};
public:
    rb::RadioButton incre_type{this};
    rb::RadioButton full_type{this};
private:
    rb::StaticText des_1_{this};
    rb::GroupBox grs_4_{this};
public:
    rb::RadioButton QB_yes{this};
    rb::RadioButton QB_no{this};
    rb::Canvas Page5{this};
    rb::Listbox info_list{this};
    // Under the summary while a save waits for a deletion: kBeingSaved,
    // whole on two lines (the summary's columns are too narrow for it).
    rb::StaticText saving_text{this};
    rb::CheckBox Page5_run{this};
    rb::BevelButton Done_BTN{this};
private:
    rb::StaticText ams_0_{this};
public:
    rb::Canvas r4{this};
    rb::Canvas r5{this};
    rb::Canvas d1{this};
    rb::Canvas d2{this};
    rb::Canvas d3{this};
    rb::Canvas d4{this};
private:
    rb::StaticText ams_1_{this};
    rb::StaticText ams_2_{this};
    rb::StaticText ams_3_{this};
    rb::StaticText ams_4_{this};
public:
    rb::Canvas r3{this};
    rb::Canvas r2{this};
    rb::Canvas r1{this};
    rb::BevelButton Next_BTN{this};
    rb::BevelButton Back_BTN{this};
private:
    rb::StaticText ams_12_{this};
    rb::StaticText ams_11_{this};

public:
    // ---- control sets
    MemberSet<rb::StaticText> ams{&ams_0_, &ams_1_, &ams_2_, &ams_3_, &ams_4_, &ams_5_, &ams_6_,
                                  &ams_7_, &ams_8_, &ams_9_, &ams_10_, &ams_11_, &ams_12_};
    MemberSet<rb::GroupBox> grs{&grs_0_, &grs_1_, &grs_2_, &grs_3_, &grs_4_};
    MemberSet<rb::StaticText> des{&des_0_, &des_1_};

    // ---- window
    void Layout() override;
    void CreateControls() override;
    void _CreateControls0();
    void _CreateControls1();
    // Opens on a new task.
    void Event_Open() override;
    void Event_Close() override;
    // The close box after Done, while the task is being saved, says so as
    // Cancel does; at the program's quit it closes (the store saves it then).
    bool Event_CancelClose(bool appQuitting) override;
    // Turns the editor to modifying the task with that id, loaded from the
    // task store. False when it cannot be loaded: the editor has closed
    // (the reason shown).
    bool EditTask(int32_t id);
    // Shown (not modal) as the home window asks: with from_wizard, Cancel
    // shows the home window again.
    void ShowFor(const request::ShowEditor& r);
    // Whether the home window opened this editor (its Cancel shows it again).
    bool from_wizard() const { return from_wizard_; }

    // ---- page machinery
    // For Done, Next, Back and Cancel in this order: 0 disables and hides,
    // 1 enables and shows, any other value leaves the button alone.
    void control_buttons(int32_t done, int32_t next, int32_t back, int32_t cancel);
    void move_to_page(int32_t page);
    void page_show(int32_t page);

    // ---- handlers
    void Cancel_BTN_Action();
    // The summary page's label, and Cancel's message, while a save waits.
    static constexpr const char* kBeingSaved = "The task is being saved; it is stored once the log being deleted is gone.";
    // The summary's height, and that of the label under it (two lines).
    static constexpr int kSummaryHeight = 246;
    static constexpr int kSavingTextHeight = 36;
    void Cancel_BTN_MouseEnter();
    void Clear_btn_Action();
    void Clear_btn_MouseEnter();
    void CBox_start_hour_Open();
    void RBut_Daily_Action();
    void RBut_Weekly_Action();
    void RBut_Monthly_Action();
    void RBut_None_Action();
    void CBox_monthday_Open();
    void CBox_Weekly_Open();
    void task_name_field_TextChange();
    void task_name_field_MouseEnter();
    void task_name_field_MouseExit();
    void src_field_TextChange();
    void src_field_MouseEnter();
    void dst_field_TextChange();
    void dst_field_MouseEnter();
    void browse_BTN1_Action();
    void browse_BTN1_MouseEnter();
    void browse_BTN2_Action();
    void browse_BTN2_MouseEnter();
    void Excluded_extensions_field_MouseEnter();
    void Excluded_extensions_field_MouseExit();
    void incre_type_Action();
    void full_type_Action();
    void QB_yes_Action();
    void QB_no_Action();
    void Page5_run_MouseEnter();
    void Done_BTN_Action();
    void Done_BTN_MouseEnter();
    void Next_BTN_Action();
    void Next_BTN_MouseEnter();
    void Back_BTN_Action();
    void Back_BTN_MouseEnter();

    // The weekday names of the weekday list (language section 5 or English).
    static std::string WeekdayNames();
    // The stored form of the excluded-extensions text: one pattern per line,
    // lines separated by carriage returns (the form the copy engine splits).
    static std::string StoredExtensions(const std::string& areaText);
    // The stored form shown in the text area, one pattern per line.
    static std::string DisplayedExtensions(const std::string& stored);
    // The built-in English text of line k (1-4) of section 3: the
    // descriptions of the backup type and of the quick-backup choice.
    static std::string DescriptionText(int k);

private:
    std::optional<int32_t> editing_;
    bool from_wizard_ = false;
    // A save asked while a deletion holds the database: the store writes it
    // once the deletion has ended, and the editor finishes then. Meanwhile
    // the editor shows that it is saving and takes no more edits (Done,
    // Back and the run choice are off; a Done asks nothing more) and its
    // Cancel says the task is being saved.
    bool saving_ = false;
    void showSaving(bool on);
    std::shared_ptr<char> alive_ = std::make_shared<char>();
    // What Done shows once the task is stored (or was not).
    void saved(const std::optional<int32_t>& id, const std::string& error, bool runNow, bool queue);
    std::string modifyTitle_ = "Modify";
    // Sets label `which` of des to line k (1-4) of section 3 or its English text.
    void setDescription(int which, int k);
    // One folder chooser: source or destination.
    void chooseFolder(bool source);
    // Fills info_list with the summary of the pages.
    void buildSummary();
};

}  // namespace win
