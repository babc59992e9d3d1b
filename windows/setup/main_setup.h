#pragma once
// The setup wizard window: device discovery, the request exchange with the
// chosen device and its reply time-out, the phases of a device's setup and
// the threads that drive it.
#include "protocol/disk_list.h"
#include "rbframework/controls.h"
#include "rbframework/thread.h"
#include "rbframework/timer.h"
#include "rbframework/udpsocket.h"
#include "rbframework/window.h"
#include "transfer/dectecteth.h"
#include "transfer/ftpuploadsocket.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

RB_DECLARE_WINDOW(win, main_setup)

namespace win {

// The argument of a request: a configuration item (text) or an upgrade
// step (number). Each reads as the other where a request needs it.
struct CommandArgument {
    CommandArgument() = default;
    CommandArgument(const char* t) : text(t ? t : "") {}
    CommandArgument(std::string t) : text(std::move(t)) {}
    CommandArgument(int n) : text(std::to_string(n)), number(n) {}
    std::string text;
    int32_t number = 0;
    std::string asText() const { return text; }
    int32_t asInt32() const;
};

// True for a dotted IPv4 address: four decimal parts 0-255 without
// leading zeros, nothing else.
bool is_dotted_ipv4(const std::string& text);

class main_setup : public rb::Window {
public:
    main_setup();
    ~main_setup() override;

    // ---------------------------------------------------------- controls
    // Declared in creation order: members are made in this order, so the
    // window's control list follows it, and each control's settings are
    // applied before CreateControls attaches its handlers. A control on a
    // phase panel or in a group box comes after its container.
    rb::ControlSet<rb::RadioButton> raid_mode_btn;     // 0 JBOD, 1 RAID-0, 2 RAID-1
    rb::ControlSet<rb::RadioButton> install_mode_btn;  // 0 one click, 1 manual

    rb::BevelButton ReloadBTN{this};
    rb::BevelButton NextBTN{this};
    rb::BevelButton EndBTN{this};
    // Requests leave through UDPS (any local port); replies and restart
    // notices arrive on UDPR (the reply port, 11001).
    rb::UDPSocket UDPR{this};
    // The reply time-out: off until a request arms it as a single shot.
    rb::Timer Timer1{this};
    rb::Thread pg_thread;  // the progress animation of a scan

    // Phase 3: RAID setup.
    rb::Canvas PH3_Canvas{this};
    rb::GroupBox RAID_F_GBox{this};

private:
    bool raidModeMade_ = (raid_mode_btn.add(this), raid_mode_btn.add(this), raid_mode_btn.add(this), true);

public:
    rb::StaticText Size_text{this};
    rb::StaticText Status_text{this};
    rb::GroupBox HDD_I_GBox{this};
    rb::Listbox HDD_List{this};  // the disk list: "#", "Capacity", "Model", "Version", "Status"
    // The disks of the device being set up, as its login reply listed them;
    // HDD_List shows them.
    PacketProcess::DiskList Disks;
    rb::ProgressWheel Set_PGW{this};
    rb::StaticText StaticText4{this};  // "RAID Initializing"
    rb::StaticText RAID_check{this};
    rb::ProgressBar ProgressBar1{this};

    // Step markers and labels of phases 3 to 5.
    rb::Canvas PH3_Ball{this};
    rb::Canvas PH4_Ball{this};
    rb::Canvas PH5_Ball{this};
    rb::StaticText PH3_Text{this};
    rb::StaticText PH5_Text{this};
    rb::StaticText PH4_Text{this};

    rb::StaticText Title_Text{this};
    rb::Canvas Canvas1{this};  // the line beside the step markers

    // Phase 2: system setup.
    rb::Canvas PH2_Canvas{this};
    rb::StaticText StaticText1{this};  // "Admin ID:"
    rb::StaticText StaticText2{this};  // "Password:"
    rb::TextField ID_Field{this};
    rb::TextField Pass_Field{this};
    rb::StaticText StaticText5{this};  // the loading text of the install chain
    rb::ProgressWheel Set_PGW1{this};
    rb::ProgressBar ProgressBar2{this};

    // Phase 5: complete.
    rb::Canvas PH5_Canvas{this};
    rb::BevelButton Setup_other_BTN{this};
    rb::BevelButton Browser_BTN{this};

    rb::Canvas PH2_Ball{this};
    rb::StaticText PH2_Text{this};
    rb::StaticText VersionText{this};
    rb::UDPSocket UDPS{this};
    FTPUploadSocket FTP1{this};
    rb::Thread Upgrade_Thread;

    // Phase 4: network disk (never shown).
    rb::Canvas PH4_Canvas{this};
    rb::Listbox Folder_List{this};
    rb::ComboBox ComboBox1{this};  // drive letters
    rb::StaticText StaticText3{this};  // "Mapping to"
    rb::BevelButton BevelButton1{this};  // "Apply"

    rb::Thread Set_Raid_Thread;
    rb::Thread Upgrade_udpr_thread;

    // Phase 1: install mode.
    rb::StaticText PH1_Text{this};
    rb::Canvas PH1_Ball{this};
    rb::Canvas PH1_Canvas{this};
    rb::StaticText StaticText7{this};  // "Manually Installation"

private:
    bool installManualMade_ = (install_mode_btn.add_at(1, this), true);

public:
    rb::StaticText StaticText6{this};  // "One Click Installation"

private:
    bool installOneClickMade_ = (install_mode_btn.add_at(0, this), true);

public:
    // Phase 0: device discovery.
    rb::ProgressBar PgBar{this};
    rb::Listbox ListBox1{this};  // the device list, 15 cells a row (13 and 14 hidden sort keys)
    rb::StaticText PH0_Text{this};
    rb::Canvas PH0_Ball{this};
    rb::BevelButton start_browser_1{this};
    DectectEth DectectEth1{this};

    // ------------------------------------------------------------- state
    int32_t current_phase = 1;
    // Counts the moves to another phase. A step armed in one phase and taken
    // after a wait (the automatic NEXT after its pause, the login after the
    // address check, the install after the login's probe wait) goes on only
    // while that phase lasts: timers, sockets and threads run during the
    // wait and may have shown the device list meanwhile.
    uint64_t phase_serial = 0;
    // False while a request with a reply time-out awaits its reply.
    bool EXECUTE_DONE = false;
    // Pending flags: 1 while the step awaits the device.
    int32_t FORMAT_DONE = 0;
    int32_t INSTALL_DONE = 0;
    int32_t UPGRADE_UDPR_DONE = 0;
    int32_t SET_RAID_DONE = 0;
    int32_t REBOOT_DONE = 0;
    // Set by the firmware install request: the device may restart and
    // announce itself before the restart wait begins.
    bool reboot_armed = false;
    // The upgrade step (1, 2, 4) that the device reported started, 0 until
    // it does, and when (program time, ms) it first did: from then on the
    // step's wait has no reply time-out, only kStepBoundMs.
    int32_t Step_Started = 0;
    double Step_Started_At = 0;
    // How long a step may run once the device reported it started: formatting
    // large disks or writing firmware takes minutes, but no wait is endless.
    static constexpr int kStepBoundMs = 30 * 60 * 1000;
    int32_t INSTALL_MODE = 0;
    bool FTP_DONE = false;
    bool FTP_Success = false;
    std::string Old_PW;
    // Version of the device agent images this program carries.
    std::string Udpr_Version;
    // This computer's IPv4 address; replies addressed to another are dropped.
    std::string Wizard_IP;

    // ------------------------------------------------------------ window
    void Layout() override;
    void CreateControls() override;
    void _CreateControls0();
    void Event_Open() override;
    bool Event_CancelClose(bool appQuitting) override;
    void Event_Close() override;

    // ------------------------------------------------------- operations
    // Sends one request: 0x0101 discovery, 0x0201 login, 0x0203
    // configuration (argument: the item), 0x0501 upgrade step (argument: the
    // step). A time-out of 1 ms or more arms Timer1. Always True.
    bool Execute_Command(int code, const CommandArgument& argument, int32_t timeout);
    // Empties the three device lists, reopens the sockets and broadcasts a
    // discovery request.
    void Discovery();
    // The device list stands in the order of one of its columns (1 up, -1
    // down), as the device list window's "No" and "IP" headings order it.
    void SortDevices(int column, int direction);
    // Sends the login request with ID_Field's and Pass_Field's texts.
    void do_login();
    // Shows phase p and runs its entry actions.
    void move_to_phase(int32_t p);
    // The NEXT action of the phase shown.
    void Press_NEXT();
    // Makes the chosen device reachable and starts the interface probe of
    // its FTP port before the login.
    void AssignDHCP();
    // True (and logged) when the phase that `armed` was taken in is gone:
    // the step armed then is dropped.
    bool phase_left(uint64_t armed, const std::string& step);
    // Uploads an image file by FTP (setup/main_setup_ftp.cpp).
    bool FTP_Upload(const std::string& address, const std::string& credential, const std::string& path);
    // The install chain's steps: device clock and disk preparation,
    // firmware install, device agent install, the wait for the restart.
    // The chain's waiting steps: True when the device reported the step
    // done, False when the exchange failed (a failure reply or a time-out).
    bool do_init_device();
    bool Do_upgrade();
    bool Do_upgrade_udpr();
    bool Final_restart();

    // The firmware image for a device model: the path of "firmware_" + model
    // in the application folder, or "" when the model holds characters other
    // than letters, digits, '.', '_' and '-', or names no regular file.
    static std::string firmware_image(const std::string& model);

    // --------------------------------------------------------- handlers
    void ReloadBTN_Action();
    void NextBTN_Action();
    void EndBTN_Action();
    void UDPR_DataAvailable();
    void Timer1_Action();
    void pg_thread_Run();
    void PH3_Canvas_Paint(rb::Graphics& g);
    // Any of the three RAID buttons; which one does not matter.
    void raid_mode_btn_Action();
    void PH2_Canvas_Paint(rb::Graphics& g);
    void PH5_Canvas_Paint(rb::Graphics& g);
    void Setup_other_BTN_Action();
    void Browser_BTN_Action();
    void FTP1_Error(const std::string& msg);
    void FTP1_Progress(int percent);
    void FTP1_Done();
    void Upgrade_Thread_Run();
    void ComboBox1_TextChanged();
    void BevelButton1_Action();
    void Set_Raid_Thread_Run();
    void Upgrade_udpr_thread_Run();
    void PH1_Canvas_Paint(rb::Graphics& g);
    bool StaticText7_MouseDown(int x, int y);
    bool StaticText6_MouseDown(int x, int y);
    bool ListBox1_CellClick(int row, int column, int x, int y);

    // The phase panels, in phase order (1 to 5).
    rb::Canvas* phasePanel(int p);
    // The step marker and label of a phase (0 to 5).
    rb::Canvas& phaseBall(int p);
    rb::StaticText& phaseText(int p);

    // ------------------------------------------------------------------
    // Reachability, install chain and RAID creation
    // (main_setup_dhcp.cpp, main_setup_chain.cpp, main_setup_raid.cpp).

    // Set when a reply reported a failure; a waiting step clears it before
    // its requests and fails when it is set, even if a later reply makes
    // the exchange look alive again.
    bool Exchange_Failed = false;

    // A one-second step of a waiting step's counter: the bar advances by
    // 10 (from its maximum back to 10) and the label reads "n second(s)".
    void countStep(rb::StaticText& label, rb::ProgressBar& bar, int n);


    // The FTP credential for a firmware version: the second one for
    // "1.00.01" and for versions that sort at or after "1.00.01.2" (text
    // comparison), else the first one.
    static std::string FTP_credential(const std::string& fw);
    // The colon form of a dash-form MAC ("00-1A-2B-3C-00-4D" gives
    // "0:1A:2B:3C:0:4D").
    static std::string mac_colon_form(const std::string& dash);
    // Six bytes of a MAC written with "-" or ":" between one- or two-digit
    // hexadecimal groups; false when the text is not such a MAC.
    static bool parse_mac(const std::string& text, std::string& bytes);
    // A dotted IPv4 address: is_dotted_ipv4.
    static bool valid_ipv4(const std::string& text);
    // The temporary addresses tried on an interface, in order: the first
    // three fields of its address with host numbers 254 down to 1, inside
    // its subnet, leaving out the subnet's network and broadcast addresses
    // and the interface's own address.
    static std::vector<std::string> dhcp_candidates(const std::string& local, const std::string& mask);
    // The neighbour-table rows of an address (the header row first) and
    // whether one of them is complete; its MAC (six bytes) in *mac.
    static std::string neighbour_rows(const std::string& table, const std::string& address, std::string* mac);
    // The computer's address as the window reads it when it opens and when
    // the device restarted: the first interface with an IPv4 address,
    // "127.0.0.1" while there is none.
    static std::string computer_address();
    // The address of the computer's interface whose subnet holds address,
    // "" when none does.
    static std::string interface_toward(const std::string& address);

private:
    void raidView();
    void setUpLists();
    void BindInstallThreads();
    // Ends every wait on the interface probe as failed.
    void probeFailed();
    // The end of a wait with failure: the exchange broke.
    bool waitBroken() const;
    // Whether an upgrade step that the device reported started has waited
    // kStepBoundMs for its next report; it then ends as a lost reply does
    // (the time-out's log line and message, the exchange failed).
    bool stepOverdue();
    // The chain's checks before its first step; false when it must stop.
    bool chainCanStart(const std::string& file);
    // ListBox1 as a view of the application's device list.
    class Devices;
    std::unique_ptr<Devices> devices_;
    // HDD_List as a view of Disks.
    class DiskRows;
    std::unique_ptr<DiskRows> diskRows_;
};

}  // namespace win
