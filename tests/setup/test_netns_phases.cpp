// The wizard clicked through as a user does, over real broadcasts inside
// network namespaces made by netns_phases.sh: a device with a RAID reaches
// "Complete" and offers the backup task and its web page; a device without
// one stops at the RAID phase. Each phase's picture is checked on the way.
#include "windows/devices/browse_window.h"
#include "windows/devices/dispatch_window.h"
#include "model/pictures.h"
#include "windows/home/wizard.h"
#include "tests/setup/window_fixture.h"

#include <QTreeWidget>

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

using namespace PacketProcess;
using stest::rgbAt;

TEST(NetNSPhases, DevicesAreClickedThroughToTheirLastPhase) { stest::runNetnsScript("netns_phases.sh"); }

namespace {

// The computer's own neighbour table: the devices answer on the wire.
class NetNSPhasesInner : public stest::SetupWindowTest {
protected:
    void SetUp() override {
        SetupWindowTest::SetUp();
        unsetenv("PELLORA_NEIGHBOUR_TABLE");
    }
};

int rowOf(rb::Listbox& l, const std::string& host) {
    for (int r = 0; r < l.ListCount(); ++r)
        if (l.Cell(r, 1) == host) return r;
    return -1;
}

// The picture of the wizard in its phase: texts whole in their controls,
// the panel's frame, only that phase's panel.
void checkPicture(win::main_setup& w, const std::string& name) {
    w.Show();
    rbtest::pump(30);
    const QImage img = rbtest::grab(w, name);
    for (auto& problem : stest::shownTextProblems(w)) ADD_FAILURE() << name << ": " << problem;
    const int p = w.current_phase;
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(w.phasePanel(i)->effectivelyVisible(), i == p) << name << " panel " << i;
    if (p >= 1 && p <= 5) {
        const rb::Canvas& panel = *w.phasePanel(p);
        const int midY = panel.Top() + panel.Height() / 2;
        EXPECT_EQ(rgbAt(img, panel.Left(), midY), 0xB3B3B3u) << name;
        EXPECT_EQ(rgbAt(img, panel.Left() + 3, midY), 0xE6E6E6u) << name;
    }
    EXPECT_TRUE(w.EndBTN.effectivelyVisible()) << name;
    EXPECT_EQ(w.EndBTN.Caption(), "Exit");
}

}  // namespace

TEST_F(NetNSPhasesInner, ClickedThroughAsAUserDoes) {
    if (!std::getenv("PELLORA_NETNS_INNER")) GTEST_SKIP() << "runs only inside netns_phases.sh";
    win::main_setup& w = ::main_setup();
    ASSERT_EQ(w.Wizard_IP, "10.77.0.1");
    win::Browse_Window& list = ::Browse_Window();
    stest::UrlCatcher urls;

    // The device with a RAID: device list, NEXT, the dispatch window's setup
    // button, NEXT; the login finds the RAID and the wizard is complete.
    app->go_to_window(&list);
    ASSERT_TRUE(rbtest::waitFor([&] { return list.ListBox1.ListCount() == 2; }));
    int r = rowOf(list.ListBox1, "NAS-RAID");
    ASSERT_GE(r, 0);
    rbtest::clickCell(list.ListBox1, r, 1);
    list.BevelButton1.Push();
    ASSERT_EQ(app->CurrentWindow, Dispatch_Window_if_open());
    ::Dispatch_Window().setupbutton.Push();
    ASSERT_EQ(app->CurrentWindow, &w);
    ASSERT_EQ(w.current_phase, 1);
    EXPECT_EQ(w.Title_Text.Text(), "Install Mode");
    checkPicture(w, "netns_phase1");
    w.NextBTN.Push();
    ASSERT_TRUE(rbtest::waitFor([&] { return w.current_phase == 5; }));
    EXPECT_EQ(w.Title_Text.Text(), "Complete");
    EXPECT_EQ(w.NextBTN.Caption(), "End");
    EXPECT_FALSE(w.NextBTN.Enabled());
    checkPicture(w, "netns_phase5");
    w.Browser_BTN.Push();
    EXPECT_EQ(urls.urls, (std::vector<std::string>{"http://10.77.0.21"}));
    w.Setup_other_BTN.Push();
    EXPECT_EQ(app->CurrentWindow, Wizard_if_open());

    // The device without a RAID, installed by hand: the wizard waits in the
    // RAID phase with the disks listed and RAID-1 chosen for two good disks.
    app->go_to_window(&list);
    ASSERT_EQ(w.current_phase, 0);
    ASSERT_TRUE(rbtest::waitFor([&] { return list.ListBox1.ListCount() == 2; }));
    checkPicture(w, "netns_phase0");
    r = rowOf(list.ListBox1, "NAS-NEW");
    ASSERT_GE(r, 0);
    rbtest::clickCell(list.ListBox1, r, 1);
    list.BevelButton1.Push();
    ::Dispatch_Window().setupbutton.Push();
    ASSERT_EQ(w.current_phase, 1);
    stest::clickLabel(w.StaticText7);
    EXPECT_TRUE(w.install_mode_btn(1).Value());
    w.NextBTN.Push();
    ASSERT_TRUE(rbtest::waitFor([&] { return w.current_phase == 3; }));
    EXPECT_TRUE(rbtest::waitFor([&] { return w.HDD_List.ListCount() >= 2; }));
    rbtest::pump(300);
    EXPECT_EQ(w.Title_Text.Text(), "RAID Setup");
    EXPECT_EQ(w.HDD_List.ListCount(), 2);
    EXPECT_TRUE(w.raid_mode_btn(2).Value());
    EXPECT_TRUE(w.NextBTN.Enabled()) << "manual installation waits for the user";
    checkPicture(w, "netns_phase3");
}

