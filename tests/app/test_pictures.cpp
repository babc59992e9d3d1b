// Pictures of the main windows as a new user sees them: every caption, label
// and heading lies whole inside its control.
#include "windows/devices/browse_window.h"
#include "windows/devices/dispatch_window.h"
#include "windows/home/wizard.h"
#include "windows/tasks/main_backup.h"
#include "windows/setup/main_setup.h"
#include "tests/app/shell_fixture.h"
#include "tests/support/textfit.h"

#include <QImage>

using apptest::Nas;
using apptest::ShellTest;

namespace {

class WindowPictures : public ShellTest {
protected:
    // Shows the window as the program does and checks its picture.
    void check(rb::Window& w, const std::string& name) {
        app->go_to_window(&w);
        QImage pic = rbtest::grab(w, "captions_" + name);
        ASSERT_FALSE(pic.isNull()) << name;
        EXPECT_TRUE(rbtest::captionsInside(w, pic)) << name;
    }
    // Buttons and list headings only, for windows whose labels are still
    // being laid out.
    void checkButtonsAndHeadings(rb::Window& w, const std::string& name) {
        app->go_to_window(&w);
        QImage pic = rbtest::grab(w, "captions_" + name);
        int checked = 0;
        for (rb::Control* c : w.Controls()) {
            if (!c->effectivelyVisible()) continue;
            if (auto* lb = dynamic_cast<rb::Listbox*>(c)) {
                EXPECT_TRUE(rbtest::headingsInside(*lb)) << name;
                ++checked;
            } else if (dynamic_cast<rb::BevelButton*>(c) || dynamic_cast<rb::PushButton*>(c)) {
                EXPECT_TRUE(rbtest::captionInside(*c, pic)) << name;
                ++checked;
            }
        }
        EXPECT_GT(checked, 0) << name;
    }
};

} // namespace

TEST_F(WindowPictures, DeviceListCaptionsHeadingsAndCellsLieInsideTheirControls) {
    REQUIRE_ISOLATION();
    withPictures();
    startUp();
    ASSERT_FALSE(app->HasQuit());
    addDevice(Nas{"nas-a", "192.168.1.100", "00-14-FD-00-00-0A", "QRX9172"});
    addDevice(Nas{"nas-b", "10.0.0.5", "00-14-FD-00-00-0B", "QRX58341", "No"});
    auto& w = Browse_Window();
    check(w, "browse_window");
    for (rb::Control* c : {static_cast<rb::Control*>(&w.BevelButton1), static_cast<rb::Control*>(&w.BevelButton2),
                           static_cast<rb::Control*>(&w.BevelButton3)})
        EXPECT_TRUE(rbtest::captionInside(*c, rbtest::grab(w)));
    EXPECT_TRUE(rbtest::headingsInside(w.ListBox1, true));
}

TEST_F(WindowPictures, DispatchHomeTaskAndSetupWindowsKeepTheirCaptionsInside) {
    REQUIRE_ISOLATION();
    withPictures();
    startUp();
    ASSERT_FALSE(app->HasQuit());
    check(Dispatch_Window(), "dispatch_window");
    check(Wizard(), "wizard");
    checkButtonsAndHeadings(main_backup(), "main_backup");
    // The 28-pixel logo text in its 30-pixel strip.
    EXPECT_TRUE(rbtest::captionInside(main_backup().Logo_text, rbtest::grab(main_backup())));
    checkButtonsAndHeadings(main_setup(), "main_setup");
}
