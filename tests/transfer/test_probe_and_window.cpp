// What of the interface probe and the install progress window can be tried
// without a network of its own (the rest runs in namespaces: test_net_ftp).
#include "windows/setup/fw_window.h"
#include "tests/support/harness.h"
#include "tests/transfer/ftp_test_util.h"
#include "transfer/dectecteth.h"

#include <cstdlib>

namespace {

// These cases need no namespace or FTP server; they use only the base fixture.
class Probe : public ftptest::TransferTest {};

TEST_F(Probe, WithoutAnyInterfaceTheProbeEndsAtOnceWithoutAnAttempt) {
    // An interface list naming nothing that exists makes the probe see zero interfaces. The
    // variable is cleared right after Detect so later cases see the real list.
    setenv("PELLORA_INTERFACES", "no-such-interface", 1);
    DectectEth d;
    d.Detect("127.0.0.1", 21);
    unsetenv("PELLORA_INTERFACES");
    // Finished is already true with no wait, so with zero interfaces Detect ends before returning.
    EXPECT_TRUE(d.Finished);
    EXPECT_EQ(d.interface_N, -1);
    // The whole log is exactly these two lines, which shows no interface was selected or
    // connected.
    EXPECT_EQ(ftptest::logLines(appDir),
              (std::vector<std::string>{"System.NetworkInterfaceCount = 0", "Detect with all Fail"}));
}

class FwWindow : public ftptest::TransferTest {};

// A freshly made window is hidden. Its five result labels start hidden with text "OK" at left 141,
// and its four bars are hidden at 0 of 100.
TEST_F(FwWindow, OpensHiddenWithItsResultLabelsAndBarsHidden) {
    win::FW_Window& w = ::FW_Window();
    EXPECT_FALSE(w.Visible());
    EXPECT_EQ(w.Title(), "Progress...");
    EXPECT_EQ(w.Width(), 249);
    EXPECT_EQ(w.Height(), 279);
    for (rb::StaticText* l : {&w.Time_check, &w.FDISK_check, &w.UP_chk, &w.Install_chk, &w.Restart_chk}) {
        EXPECT_FALSE(l->Visible()) << l->Name();
        EXPECT_EQ(l->Text(), "OK") << l->Name();
        EXPECT_EQ(l->Left(), 141) << l->Name();
    }
    for (rb::ProgressBar* b : {&w.ProgressBar2, &w.ProgressBar3, &w.ProgressBar4, &w.ProgressBar5}) {
        EXPECT_FALSE(b->Visible()) << b->Name();
        EXPECT_EQ(b->Maximum(), 100);
        EXPECT_EQ(b->Value(), 0);
    }
    EXPECT_FALSE(w.Set_PGW.Visible());
    EXPECT_TRUE(w.Progress_OK.Visible());
    EXPECT_EQ(w.Progress_OK.Caption(), "OK");
    EXPECT_EQ(w.StaticText1.Text(), "Uploading F/W:");
    EXPECT_EQ(w.FDISK_TEXT.Text(), "Format Disk:");
    EXPECT_EQ(w.StaticText4.Text(), "Time setting:");
    EXPECT_EQ(w.StaticText5.Text(), "System is loading software, please wait……."
    );
    // Each row's label and bar share one place.
    EXPECT_EQ(w.UP_chk.Top(), 101);
    EXPECT_EQ(w.ProgressBar3.Top(), 102);
    EXPECT_EQ(w.FDISK_check.Top(), 69);
    EXPECT_EQ(w.ProgressBar2.Top(), 71);
    EXPECT_EQ(w.Install_chk.Top(), 133);
    EXPECT_EQ(w.ProgressBar4.Top(), 134);
}

TEST_F(FwWindow, AFirstWriteThatShowsAControlLeavesItShown) {
    // The window must not exist yet, so the next line is the call that creates and opens it.
    ASSERT_EQ(FW_Window_if_open(), nullptr);
    ::FW_Window().ProgressBar4.Visible(true);  // creates the window, whose Open hides it first
    // The write made during creation outlasts Open's hiding.
    EXPECT_TRUE(::FW_Window().ProgressBar4.Visible());
}

} // namespace
