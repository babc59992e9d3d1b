// Page 0: the rule that enables Next, the folder choosers with the mount
// check, and the pointer feedback of the page's controls.
#include "tests/editor/editor_fixture.h"

#include "rbframework/settings.h"

#include <cstdlib>

using namespace editortest;

namespace {

// One edit of a page-0 field and the Next state expected right after it.
struct Step {
    char field;  // 'n' name, 's' source, 'd' destination
    const char* text;
    bool nextEnabled;
};

struct NextCase {
    const char* name;
    std::vector<Step> steps;
};

// The rule the table pins down: a blank or empty name disables Next. With a name present, a folder
// change enables Next even when the other folder, or the changed one, is empty.
const NextCase kNextCases[] = {
    {"filled in order", {{'n', "Docs", false}, {'s', "/src", false}, {'d', "/dst", true}}},
    {"filled backwards", {{'d', "/dst", false}, {'s', "/src", false}, {'n', "Docs", true}}},
    {"blank name disables, a folder change enables again",
     {{'n', "Docs", false}, {'s', "/src", false}, {'d', "/dst", true}, {'n', "   ", false}, {'s', "/src2", true}}},
    {"emptying a folder keeps Next",
     {{'n', "Docs", false}, {'s', "/src", false}, {'d', "/dst", true}, {'s', "", true}, {'d', "", true}}},
    {"emptied name is not enabled by a folder",
     {{'n', "Docs", false}, {'s', "/src", false}, {'d', "/dst", true}, {'n', "", false}, {'d', "/dst2", false}}},
};

}  // namespace

TEST_F(EditorTest, NextFollowsTheThreeFieldsAsATable) {
    for (const NextCase& c : kNextCases) {
        SCOPED_TRACE(c.name);
        auto& e = openAdd();
        for (const Step& s : c.steps) {
            // The step's letter picks the field: 'n' the name, 's' the source, anything else the
            // destination.
            rb::TextField& f = s.field == 'n' ? e.task_name_field : s.field == 's' ? e.src_field : e.dst_field;
            f.Text(s.text);
            // The streamed text names the failing step, since the steps in a case share one
            // SCOPED_TRACE.
            EXPECT_EQ(e.Next_BTN.Enabled(), s.nextEnabled) << s.field << " = \"" << s.text << "\"";
        }
        e.Cancel_BTN.Push();
        // ASSERT stops the loop if Cancel did not close the editor, because the next openAdd would
        // not start clean.
        ASSERT_FALSE(isOpen());
    }
}

class MountCheck : public EditorTest {
protected:
    // The volumes folder setting points into the test directory. The path of the mount table file
    // is exported through the environment, with overwrite 1 replacing any value already set.
    void SetUp() override {
        EditorTest::SetUp();
        volumes = dir("Volumes");
        rb::SetSetting("volumes_folder", volumes.string());
        mountinfo = appDir / "mountinfo";
        setenv("PELLORA_MOUNTINFO", mountinfo.c_str(), 1);
    }
    void TearDown() override {
        // The variable is removed before the base teardown, so it does not outlive the fixture.
        unsetenv("PELLORA_MOUNTINFO");
        EditorTest::TearDown();
    }
    // One mountinfo line; the mount point and source escaped as the kernel does.
    static std::string entry(int id, const std::string& point, const std::string& fsType, const std::string& source) {
        // Blank, backslash and tab become the octal escapes \040, \134 and \011. For example, "my
        // share\x" is written "my\040share\134x".
        auto esc = [](const std::string& s) {
            std::string o;
            for (char ch : s) {
                if (ch == ' ') o += "\\040";
                else if (ch == '\\') o += "\\134";
                else if (ch == '\t') o += "\\011";
                else o += ch;
            }
            return o;
        };
        // The fields are mount id, parent id 1, device 0:id, root "/", mount point, options, one
        // optional field, the "-" separator, filesystem type, source and super options.
        return std::to_string(id) + " 1 0:" + std::to_string(id) + " / " + esc(point) + " rw,relatime shared:1 - " +
               fsType + " " + esc(source) + " rw\n";
    }
    void mounts(const std::vector<std::string>& lines) {
        // The root filesystem heads every table. The file is rewritten on each call, so a case
        // never sees the previous case's mounts.
        std::string text = entry(1, "/", "ext4", "/dev/sda1");
        for (auto& l : lines) text += l;
        write(mountinfo, text);
    }
    fs::path volumes, mountinfo;
};

TEST_F(MountCheck, AChosenVolumeRootIsCountedAmongTheSharesOfItsName) {
    const fs::path share = dir("Volumes/NAS_Public");
    const fs::path second = dir("Volumes/NAS_Public-1");
    const fs::path below = dir("Volumes/NAS_Public/photos");
    const fs::path local = dir("disks/usb");
    const fs::path blank = dir("Volumes/my share\\x");
    const std::string one = entry(20, share.string(), "cifs", "//10.0.0.2/NAS_Public");
    const std::string other = entry(21, second.string(), "cifs", "//10.0.0.3/NAS_Public");
    const std::string disk = entry(22, local.string(), "vfat", "/dev/sdb1");
    const std::string spaced = entry(23, blank.string(), "cifs", "//10.0.0.2/my share");
    // A local disk mounted where the devices' shares are: not a share.
    const fs::path usbUnderVolumes = dir("Volumes/usb");
    const std::string usb = entry(25, usbUnderVolumes.string(), "ext4", "/dev/sdc1");
    const std::string warning = " was correctly mounted and no other device was mounted with the same name.";

    struct Case {
        const char* name;
        bool source;
        fs::path chosen;
        std::vector<std::string> table;
        std::string warnedName;  // "" = no warning
    } cases[] = {
        {"one share, source", true, share, {one, disk}, ""},
        {"one share, destination", false, share, {one, disk}, ""},
        {"two devices' shares, source", true, share, {one, other}, "NAS_Public"},
        {"two devices' shares, destination", false, share, {one, other}, "NAS_Public"},
        {"local disk, source", true, local, {one, disk}, "sdb1"},
        {"local disk, destination", false, local, {one, disk}, ""},
        {"local disk under the volumes folder, source", true, usbUnderVolumes, {one, usb}, "sdc1"},
        {"local disk under the volumes folder, destination", false, usbUnderVolumes, {one, usb}, ""},
        {"below a root, source", true, below, {disk}, ""},
        {"blank and backslash in the mount point", true, blank, {spaced}, ""},
        {"share mounted outside the volumes folder", true, local,
         {entry(24, local.string(), "cifs", "//10.0.0.2/NAS_Public")}, "NAS_Public"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mounts(c.table);
        auto& e = openAdd();
        // The chooser is answered with Select and the case's folder before the button is pushed.
        dialogs.answer("Select", c.chosen.string());
        // Clearing makes the chooser the first record, with any warning second.
        rb::Dialogs::clearShown();
        (c.source ? e.browse_BTN1 : e.browse_BTN2).Push();
        ASSERT_GE(dialogs.shown().size(), 1u);
        const rb::DialogRecord& chooser = dialogs.shown()[0];
        EXPECT_EQ(chooser.kind, "SelectFolder");
        EXPECT_EQ(chooser.message, c.source ? "Please select the source directory"
                                            : "Please select the destination directory");
        EXPECT_EQ(chooser.buttons[0], "Select");
        if (c.warnedName.empty()) {
            EXPECT_EQ(dialogs.shown().size(), 1u);
        } else {
            ASSERT_EQ(dialogs.shown().size(), 2u);
            EXPECT_EQ(dialogs.shown()[1].kind, "MsgBox");
            EXPECT_EQ(dialogs.shown()[1].message, "Please make sure your sharepoint " + c.warnedName + warning);
        }
        // The path is written whether or not the warning was shown.
        EXPECT_EQ((c.source ? e.src_field : e.dst_field).Text(), c.chosen.string());
        e.Cancel_BTN.Push();
    }
}

TEST_F(MountCheck, ACancelledChooserKeepsTheFieldAndTheChoosersWorkInModifyMode) {
    mounts({});
    const fs::path a = dir("a"), b = dir("b");
    addTask(4, "Docs", a, b);
    auto& e = openModify(4);
    // In modify mode, both folder fields are read-only, yet the choosers still write into them.
    EXPECT_TRUE(e.src_field.ReadOnly());
    EXPECT_TRUE(e.dst_field.ReadOnly());
    EXPECT_FALSE(e.task_name_field.ReadOnly());
    EXPECT_TRUE(e.Next_BTN.Enabled());  // the stored texts filled the page
    const fs::path c = dir("c");
    dialogs.answer("Select", c.string());
    e.browse_BTN2.Push();
    EXPECT_EQ(e.dst_field.Text(), c.string());
    // An empty answer acts as a cancelled chooser, and the field keeps the last choice.
    dialogs.answer("");  // cancelled
    e.browse_BTN2.Push();
    EXPECT_EQ(e.dst_field.Text(), c.string());
}

TEST_F(EditorTest, PointerFeedbackOfTheControls) {
    auto& e = openAdd();
    struct Case {
        const char* name;
        std::function<void()> handler;
        rb::Control& control;
        rb::Cursor cursor;
    } cases[] = {
        {"name enter", e.task_name_field.MouseEnter, e.task_name_field, rb::Cursor::IBeam},
        {"name exit", e.task_name_field.MouseExit, e.task_name_field, rb::Cursor::Arrow},
        {"source enter", e.src_field.MouseEnter, e.src_field, rb::Cursor::Arrow},
        {"destination enter", e.dst_field.MouseEnter, e.dst_field, rb::Cursor::Arrow},
        {"chooser 1", e.browse_BTN1.MouseEnter, e.browse_BTN1, rb::Cursor::FingerPointer},
        {"chooser 2", e.browse_BTN2.MouseEnter, e.browse_BTN2, rb::Cursor::FingerPointer},
        {"extensions enter", e.Excluded_extensions_field.MouseEnter, e.Excluded_extensions_field, rb::Cursor::IBeam},
        {"extensions exit", e.Excluded_extensions_field.MouseExit, e.Excluded_extensions_field, rb::Cursor::Arrow},
        {"run box, disabled", e.Page5_run.MouseEnter, e.Page5_run, rb::Cursor::FingerPointer},
        {"cancel", e.Cancel_BTN.MouseEnter, e.Cancel_BTN, rb::Cursor::FingerPointer},
        {"next, disabled", e.Next_BTN.MouseEnter, e.Next_BTN, rb::Cursor::Arrow},
        {"back, disabled", e.Back_BTN.MouseEnter, e.Back_BTN, rb::Cursor::Arrow},
        {"clear, disabled", e.Clear_btn.MouseEnter, e.Clear_btn, rb::Cursor::Arrow},
    };
    for (auto& c : cases) {
        // Wait is set first, so a match proves the handler set the cursor rather than leaving an
        // earlier value.
        c.control.MouseCursor(rb::Cursor::Wait);
        c.handler();
        EXPECT_EQ(c.control.MouseCursor(), c.cursor) << c.name;
    }
    // On the summary, Done and Back can be pressed, so both get the finger pointer. On page 0 Back
    // got the arrow.
    e.move_to_page(4);
    e.Done_BTN.MouseEnter();
    EXPECT_EQ(e.Done_BTN.MouseCursor(), rb::Cursor::FingerPointer);
    e.Back_BTN.MouseEnter();
    EXPECT_EQ(e.Back_BTN.MouseCursor(), rb::Cursor::FingerPointer);
}
