// The setup wizard window: its controls, the request exchange with the
// device, the reply time-out, the device scan and the phase machine.
#include "windows/setup/main_setup.h"

#include "model/api.h"
#include "model/pictures.h"
#include "protocol/packetprocess.h"
#include "rbframework/application.h"
#include "rbframework/date.h"
#include "rbframework/dialogs.h"
#include "rbframework/network.h"
#include "rbframework/plaintext.h"
#include "windows/setup/fw_window.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>

RB_DEFINE_WINDOW(win, main_setup)

namespace PacketProcess {
// The setup wizard's side of the module (main_setup_host.cpp).
Host& setupHost();
}  // namespace PacketProcess

namespace win {

namespace {

// Copied into Udpr_Version when the window opens.
constexpr const char* kAgentVersion = "1.0.7.R7315";

}  // namespace

std::string main_setup::computer_address() {
    for (int i = 0; i < rb::NetworkInterfaceCount(); ++i) {
        std::string ip = rb::GetNetworkInterface(i).IPAddress;
        if (!ip.empty() && ip != "0.0.0.0") return ip;
    }
    return "127.0.0.1";
}

// A non-zero number wins; otherwise the text is parsed. CommandArgument("4") has number 0 and text
// "4", giving 4. CommandArgument(0) has text "0", which parses to 0. Text that is not a number
// gives 0.
int32_t CommandArgument::asInt32() const {
    if (number != 0 || text.empty()) return number;
    return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

class main_setup::Devices : public FullDeviceList {
public:
    // Binds ListBox1 to the application's device list as its setup-kind view.
    explicit Devices(main_setup& w) : FullDeviceList(w.ListBox1, Kind::Setup) {}
};

void main_setup::SortDevices(int column, int direction) { devices_->SortBy(column, direction); }

// HDD_List pulls the rows of Disks as it is told of them.
class main_setup::DiskRows : public PacketProcess::DiskListObserver {
public:
    // Disks is declared before diskRows_, so it already exists when this registers with it; the
    // destructor unregisters.
    explicit DiskRows(main_setup& w) : w_(w) { w.Disks.Watch(*this); }
    ~DiskRows() override { w_.Disks.Unwatch(*this); }
    void DisksCleared() override { w_.HDD_List.DeleteAllRows(); }
    // A new disk gets an empty five-cell row first, so DiskChanged finds the row in range and
    // fills it.
    void DiskAdded(int row) override {
        w_.HDD_List.AddRow(std::vector<std::string>(5));
        DiskChanged(row);
    }
    // Returns without change when the model has no disk at that row or the listbox has fewer rows.
    // Otherwise only cells whose text differs from the model are rewritten.
    void DiskChanged(int row) override {
        const PacketProcess::Disk* d = w_.Disks.at(row);
        if (!d || row >= w_.HDD_List.ListCount()) return;
        const std::string* cells[] = {&d->Number, &d->Capacity, &d->Model, &d->Version, &d->Status};
        for (int c = 0; c < 5; ++c)
            if (w_.HDD_List.Cell(row, c) != *cells[c]) w_.HDD_List.Cell(row, c, *cells[c]);
    }

private:
    main_setup& w_;
};

main_setup::main_setup() : devices_(std::make_unique<Devices>(*this)), diskRows_(std::make_unique<DiskRows>(*this)) {}

// The packet host is cleared only while it is still the setup host, so a host another window set
// stays in place.
main_setup::~main_setup() {
    if (&PacketProcess::host() == &PacketProcess::setupHost()) PacketProcess::SetHost(nullptr);
    if (AppIfAny()) devices_->Leave();
}

// ------------------------------------------------------------------ window

void main_setup::Event_Open() {
    // The list shows the devices discovery finds while the window exists.
    devices_->Show(App().devices(), App().device_selection());
    // From here on, parsed replies go to the setup wizard's side of the packet module.
    PacketProcess::SetHost(&PacketProcess::setupHost());
    Udpr_Version = kAgentVersion;

    // Wait for the computer's address. Without a connected network (no link
    // up and running) the program ends; a link that is up but still getting
    // its address is waited for in steps of 3 s, and 5 s more once the
    // address came.
    std::string address = computer_address();
    // A missing network quits after the message. A link that is up is polled every 3 s until an
    // address appears, then waited on 5 s more.
    if (address == "127.0.0.1") {
        if (!rb::NetworkIsConnected()) {
            App().SleepCurrentThread(1000);
            rb::MsgBox("Network not pluged, please plug and try again");
            Hide();
            App().Quit(0);
            return;
        }
        while (address == "127.0.0.1") {
            App().SleepCurrentThread(3000);
            address = computer_address();
        }
        App().SleepCurrentThread(5000);
    }
    Wizard_IP = address;

    VersionText.Text("Version: " + App().ShortVersion());
    VersionText.HelpTag("Build " + rb::Date::FromUnix(App().BuildDate()).SQLDate());

    // The phase-4 step is never taken: its marker goes and phase 5 moves up
    // into its row.
    PH5_Text.Top(PH4_Text.Top());
    PH5_Ball.Top(PH4_Ball.Top());
    PH4_Ball.Visible(false);
    PH4_Text.Visible(false);
    Canvas1.Left(155);
    Set_PGW1.Top(Set_PGW1.Top() - 15);
    Set_PGW.Left(Set_PGW.Left() - 33);
    Set_PGW.Top(Set_PGW.Top() - 20);
    // The panels lie outside the window until now; one at a time is shown.
    for (int p = 1; p <= 5; ++p) {
        // All five panels share the spot (180, 90); move_to_phase makes only the current one
        // visible.
        phasePanel(p)->Top(90);
        phasePanel(p)->Left(180);
    }

    setUpLists();

    // Port 0 lets the system choose the sending port; replies come back on the fixed reply port.
    UDPS.Port(0);
    UDPR.Port(PacketProcess::ReplyPort());
    // A return below the 512 asked for counts as failure, and the byte order is set only on
    // success.
    if (PacketProcess::init(512) < 512) {
        rb::MsgBox("Packet processor init failed");
    } else {
        PacketProcess::LittleEndian = true;
    }
}

void main_setup::setUpLists() {
    FullDeviceList::SetUpColumns(ListBox1);

    static const char* const diskHeadings[] = {"#", "Capacity", "Model", "Version", "Status"};
    HDD_List.HasHeading(true);
    // Clearing Disks empties HDD_List through DiskRows' DisksCleared. Folder_List is tied to no
    // model and is emptied directly.
    Disks.Clear();
    HDD_List.ColumnCount(5);
    for (int c = 0; c < 5; ++c) HDD_List.Heading(c, diskHeadings[c]);
    HDD_List.ScrollBarHorizontal(false);
    HDD_List.GridLinesHorizontal(2);
    HDD_List.GridLinesVertical(3);
    HDD_List.ColumnWidths("30,50,136,120,90");
    for (int c = 0; c < 5; ++c) {
        HDD_List.ColumnUserResizable(c, true);
        HDD_List.ColumnAlignment(c, rb::Listbox::AlignLeft);
    }

    static const char* const shareHeadings[] = {"#", "Disk ID", "Folder Name", "Path"};
    Folder_List.HasHeading(true);
    Folder_List.DeleteAllRows();
    Folder_List.ColumnCount(4);
    for (int c = 0; c < 4; ++c) Folder_List.Heading(c, shareHeadings[c]);
    Folder_List.ScrollBarHorizontal(true);
    Folder_List.RequiresSelection(true);
    Folder_List.SelectionType(0);
    Folder_List.ColumnWidths("30,50,90,220");
}

bool main_setup::Event_CancelClose(bool) { return App().call_cancel_close(this); }

// Leaves the device list, closes the FTP socket and the progress window only if it is open, then
// quits.
void main_setup::Event_Close() {
    devices_->Leave();
    FTP1.Close();
    if (auto* fw = FW_Window_if_open()) fw->Close();
    App().Quit(0);
}

// --------------------------------------------------------------- requests

bool main_setup::Execute_Command(int code, const CommandArgument& argument, int32_t timeout) {
    // Every request is broadcast to the device port, so any device may answer. waitfor names the
    // reply expected.
    rb::Datagram d;
    d.Address = rb::BroadcastAddress();
    d.Port = PacketProcess::DevicePort();
    switch (code) {
    case 0x0101:
        PacketProcess::waitfor = PacketProcess::PKT_DiscoverResponse;
        d.Data = PacketProcess::m_process_discovery_request();
        break;
    case 0x0201:
        PacketProcess::waitfor = PacketProcess::PKT_InfoResponse;
        d.Data = PacketProcess::m_process_info_request(ID_Field.Text(), Pass_Field.Text());
        break;
    case 0x0203:
        PacketProcess::waitfor = PacketProcess::PKT_ConfResponse;
        d.Data = PacketProcess::m_process_conf_request(argument.asText());
        break;
    case 0x0501:
        PacketProcess::waitfor = PacketProcess::PKT_UpgradeResponse;
        d.Data = PacketProcess::m_process_upgrade_request(argument.asInt32());
        break;
    default: break;
    }
    // A positive time-out arms Timer1 once and marks the request pending. Discovery's 10000 fires
    // after 10 s unless cancelled. Zero or less marks the request done at once, with no time-out.
    if (timeout > 0) {
        Timer1.Period(timeout);
        Timer1.Mode(rb::Timer::ModeSingle);
        Timer1.Reset();
        Timer1.Enabled(true);
        EXECUTE_DONE = false;
    } else {
        EXECUTE_DONE = true;
    }
    // Set before each send; Timer1_Action treats 0 as the link already having timed out once.
    PacketProcess::current_target.link_alive = 1;
    UDPS.Write(d);
    return true;
}

void main_setup::UDPR_DataAvailable() {
    std::optional<rb::Datagram> d = UDPR.Read();
    if (!d) return;
    // After a time-out, late replies are dropped until the next request sets waitfor again.
    if (PacketProcess::waitfor == PacketProcess::WAIT_TIMED_OUT) return;
    if (PacketProcess::valid_response(d->Data, static_cast<int32_t>(d->Data.size()))) PacketProcess::ProcessPKT(*d);
}

// Any firing ends the scan animation and the pending state.
void main_setup::Timer1_Action() {
    pg_thread.Kill();
    PgBar.Visible(false);
    EXECUTE_DONE = true;
    auto& t = PacketProcess::current_target;
    // A second firing with no new request in between finds 0 here, shows the generic message and
    // re-enables Reload.
    if (t.link_alive == 0) {
        rb::MsgBox("time check -- some unknow error occurs");
        ReloadBTN.Enabled(true);
        return;
    }
    const uint16_t w = PacketProcess::waitfor;
    // Example: discovery sent, no reply in 10 s. The log gets "time out on wait for
    // PKT_DiscoverResponse", waitfor becomes WAIT_TIMED_OUT so UDPR_DataAvailable drops
    // stragglers, and link_alive becomes 0.
    if (w != PacketProcess::WAIT_TIMED_OUT) {
        const char* line = "time out on unknow";
        switch (w) {
        case PacketProcess::PKT_DiscoverResponse: line = "time out on wait for PKT_DiscoverResponse"; break;
        case PacketProcess::PKT_InfoResponse: line = "time out on wait for PKT_InfoResponse"; break;
        case PacketProcess::PKT_ConfResponse: line = "time out on wait for PKT_ConfResponse"; break;
        case PacketProcess::PKT_UpgradeResponse: line = "time out on wait for PKT_UpgradeResponse"; break;
        case PacketProcess::PKT_RebootNotify: line = "time out on wait for PKT_RebootNotify"; break;
        default: break;
        }
        App().logToFile(line);
        PacketProcess::waitfor = PacketProcess::WAIT_TIMED_OUT;
        rb::MsgBox("Operation timeout! Please try again or check your firewall  setting.");
        t.link_alive = 0;
    } else {
        rb::MsgBox("Wait for =" + std::to_string(w));
    }
}

void main_setup::Discovery() {
    // Every view of the device list emptied, the device list window's bar
    // at 0 and shown, and this window's bar as well.
    App().devices().StartDiscovery();
    PgBar.Value(0);
    PgBar.Visible(true);
    pg_thread.Kill();
    pg_thread.Run();
    // Both sockets are closed and connected again before each scan, so every scan starts from a
    // fresh connection.
    UDPR.Close();
    UDPS.Close();
    UDPR.Connect();
    UDPS.Connect();
    // Without a tray icon the scan stops here: no port check and no discovery request.
    if (!App().trayicon) return;
    if (!UDPR.IsConnected()) {
        rb::MsgBox("The network port 1001 is occupied, please check if old version Setup Wizard or other app is "
                   "running and using it");
        App().CurrentWindow = nullptr;
        App().Quit(0);
        return;
    }
    Execute_Command(0x0101, "", 10000);
}

void main_setup::do_login() {
    ComboBox1.DeleteAllRows();
    // Adds drive letters C: through Z: (24 rows) before the login request, which has an 8 s
    // time-out.
    for (char c = 'C'; c <= 'Z'; ++c) ComboBox1.AddRow(std::string(1, c) + ":");
    Execute_Command(0x0201, "", 8000);
}

// ------------------------------------------------------------------ phases

void main_setup::move_to_phase(int32_t p) {
    // Re-entering the shown phase is only logged, so its entry actions, such as a scan or an
    // automatic NEXT, do not run twice.
    if (p == current_phase) {
        App().logToFile("move_to_phase at the same phase");
        return;
    }
    // Raised before anything else, so any wait armed in the previous phase sees the change through
    // phase_left.
    ++phase_serial;
    // Nothing of the phase left, or of the device before, stays on screen.
    ListBox1.Visible(false);
    for (int i = 1; i <= 5; ++i) phasePanel(i)->Visible(false);
    for (int i = 0; i <= 5; ++i) phaseBall(i).Backdrop(button3mac());
    for (int i = 0; i <= 5; ++i) phaseText(i).TextColor(0x000000);
    start_browser_1.Visible(false);
    PgBar.Visible(false);
    StaticText5.Visible(false);
    StaticText4.Visible(false);
    ProgressBar1.Visible(false);
    Set_PGW.Visible(false);
    Set_PGW1.Visible(false);
    ProgressBar2.Visible(false);
    ReloadBTN.Enabled(true);
    NextBTN.Enabled(true);
    // Stored even when out of range; such a phase then shows nothing, since everything was hidden
    // above.
    current_phase = p;
    if (p < 0 || p > 5) return;
    if (p == 0)
        ListBox1.Visible(true);
    else
        phasePanel(p)->Visible(true);
    phaseBall(p).Backdrop(button4mac());
    phaseText(p).TextColor(0x0000FF);
    auto captions = [this](const char* back, const char* next) {
        ReloadBTN.Caption(back);
        NextBTN.Caption(next);
    };
    auto& t = PacketProcess::current_target;
    switch (p) {
    case 0:
        Title_Text.Text("Device Discovery");
        captions("Rescan", "Next");
        Discovery();
        // NEXT is allowed only while a device row is selected.
        if (ListBox1.ListIndex() == -1) {
            NextBTN.Enabled(false);
            start_browser_1.Enabled(false);
        } else {
            NextBTN.Enabled(true);
        }
        ListBox1.Enabled(true);
        ListBox1.Sort();
        break;
    case 1:
        Title_Text.Text("Install Mode");
        captions("Back", "Next");
        install_mode_btn(0).Value(true);
        break;
    case 2:
        Title_Text.Text("System Setup");
        captions("Back", "Next");
        ID_Field.Enabled(true);
        Pass_Field.Enabled(true);
        // The field is emptied and the target's RAID change and password reset, then filled with
        // the default password. update() draws this before the 1 s pause that precedes the
        // automatic NEXT.
        Pass_Field.Text("");
        Pass_Field.SetFocus();
        t.raid_change_to("-");
        t.str_PW_change_to("");
        t.raid_create = 0;
        Pass_Field.Text(PacketProcess::default_login_password());
        widget()->update();
        {
            const uint64_t armed = phase_serial;
            App().SleepCurrentThread(1000);
            if (phase_left(armed, "automatic NEXT of phase 2")) break;
        }
        Press_NEXT();
        break;
    case 3:
        Title_Text.Text("RAID Setup");
        captions("Back", "Next");
        raidView();
        widget()->update();
        // Only one-click installs (INSTALL_MODE 1) move past RAID setup on their own.
        if (INSTALL_MODE == 1) {
            const uint64_t armed = phase_serial;
            App().SleepCurrentThread(1000);
            if (phase_left(armed, "automatic NEXT of phase 3")) break;
            Press_NEXT();
        }
        break;
    case 4: break;
    case 5:
        Title_Text.Text("Complete");
        captions("Back", "End");
        NextBTN.Enabled(false);
        break;
    default: break;
    }
}

void main_setup::raidView() {
    auto& t = PacketProcess::current_target;
    for (int i = 0; i < 3; ++i) {
        raid_mode_btn(i).Value(false);
        raid_mode_btn(i).Enabled(false);
    }
    HDD_List.Enabled(true);
    const std::string type = t.RAID_type();
    // A type starting J/j, 0 or 1 means an existing array. Its button is selected (J gives 0, "0"
    // gives 1, "1" gives 2) and every button stays disabled.
    const char first = type.empty() ? '\0' : type[0];
    if (first == 'J' || first == 'j' || first == '0' || first == '1') {
        raid_mode_btn(first == '0' ? 1 : first == '1' ? 2 : 0).Value(true);
        Title_Text.Text("RAID Info");
    } else {
        for (int i = 0; i < 3; ++i) raid_mode_btn(i).Enabled(true);
        // Missing rows read as "". With one disk, status(1) is "", so only JBOD is offered and
        // chosen. Two disks both at "2" preselect RAID-1. More than two disks at "2" preselect
        // nothing and leave raid_create unchanged.
        auto status = [this](int row) { return row < HDD_List.ListCount() ? HDD_List.Cell(row, 4) : std::string(); };
        if (status(0) != "2" || status(1) != "2") {
            raid_mode_btn(0).Value(true);
            raid_mode_btn(1).Enabled(false);
            raid_mode_btn(2).Enabled(false);
            t.raid_create = 1;
        } else if (HDD_List.ListCount() == 2) {
            raid_mode_btn(2).Value(true);
            t.raid_create = 1;
        }
    }
    // Groups digits in threes from the right: 1953512448 has 10 digits, and commas go before i =
    // 1, 4 and 7, giving "1,953,512,448".
    if (t.RAID_size > 0) {
        std::string digits = std::to_string(t.RAID_size), grouped;
        for (std::size_t i = 0; i < digits.size(); ++i) {
            if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
            grouped += digits[i];
        }
        Size_text.Text("Capacity: " + grouped + " KB");
        // The device's own text, shown on one line.
        std::string status = rb::OneLine(t.RAID_status());
        // Spaces are trimmed from both ends; empty or all-space text leaves "Status: ".
        const auto b = status.find_first_not_of(' ');
        const auto e = status.find_last_not_of(' ');
        Status_text.Text("Status: " + (b == std::string::npos ? std::string() : status.substr(b, e - b + 1)));
    } else {
        Size_text.Text("");
        Status_text.Text("");
    }
}

void main_setup::Press_NEXT() {
    // NEXT is disabled first. Branches that stop on bad input enable it again, except a missing
    // selection in phase 0.
    NextBTN.Enabled(false);
    pg_thread.Kill();
    PgBar.Visible(false);
    App().logToFile("Press Next in Step" + std::string(1, static_cast<char>('0' + current_phase)));
    auto& t = PacketProcess::current_target;
    switch (current_phase) {
    case 0: {
        const int r = ListBox1.ListIndex();
        if (r < 0) return;
        const std::string mac = ListBox1.Cell(r, 3);
        // Cell 12 reading "No" stops the setup and sends the user back to the device list window.
        // Cells 3, 2 and 10 hold the MAC, IP and firmware.
        if (PacketProcess::text_equal(ListBox1.Cell(r, 12), "No")) {
            rb::MsgBox("Please install HDD first");
            ReloadBTN.Enabled(true);
            NextBTN.Enabled(true);
            App().go_to_window(Place::DeviceList);
            return;
        }
        t.byte_mac(PacketProcess::str_to_mac(mac));
        t.str_IP(ListBox1.Cell(r, 2));
        t.list_row = r;
        // A new key is generated on each device choice.
        t.byte_key(PacketProcess::gen_key());
        App().logToFile("selected NAS IP=" + ListBox1.Cell(r, 2));
        App().logToFile("selected NAS firmware=" + ListBox1.Cell(r, 10));
        move_to_phase(1);
        App().go_to_window(Place::Dispatch);
        break;
    }
    case 1:
        // Install mode 1 (one click) is chosen when button 0 is set.
        INSTALL_MODE = install_mode_btn(0).Value() ? 1 : 0;
        move_to_phase(2);
        break;
    case 2:
        if (Pass_Field.Text().empty()) {
            rb::MsgBox("Please input your password");
            ReloadBTN.Enabled(true);
            NextBTN.Enabled(true);
            return;
        }
        ID_Field.Enabled(false);
        Pass_Field.Enabled(false);
        {
            // AssignDHCP may wait while other events run; the login goes on only if the phase did
            // not change meanwhile.
            const uint64_t armed = phase_serial;
            AssignDHCP();
            if (phase_left(armed, "login of phase 2")) return;
        }
        App().logToFile("auto do_login in phase 2");
        do_login();
        break;
    case 3: {
        // A new level is requested only when the type begins with "N". Otherwise, or when no
        // button is set, "-" is sent.
        if (PacketProcess::text_begins(t.RAID_type(), "N")) {
            std::string level = "-";
            if (raid_mode_btn(0).Value())
                level = "J";
            else if (raid_mode_btn(1).Value())
                level = "0";
            else if (raid_mode_btn(2).Value())
                level = "1";
            t.raid_change_to(level);
        } else {
            t.raid_change_to("-");
        }
        for (int i = 0; i < 3; ++i) raid_mode_btn(i).Enabled(false);
        HDD_List.Enabled(false);
        // The RAID controls are locked before the RAID thread starts, so the choice stays fixed
        // while it runs.
        Set_Raid_Thread.Run();
        break;
    }
    case 5:
        App().CurrentWindow = nullptr;
        App().Quit(0);
        break;
    default: break;
    }
}

// The log line names the step and the phase now shown.
bool main_setup::phase_left(uint64_t armed, const std::string& step) {
    if (phase_serial == armed) return false;
    App().logToFile(step + " dropped: the phase changed during the wait (now " + std::to_string(current_phase) +
                    ")");
    return true;
}

// Any character other than a letter, a digit, '.', '_' or '-' returns "". No '/' or '\' can pass,
// so the result always names an entry directly inside the application folder.
std::string main_setup::firmware_image(const std::string& model) {
    if (model.empty()) return {};
    for (unsigned char c : model)
        if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return {};
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::path(rb::AppFolder()) / ("firmware_" + model);
    // symlink_status does not follow links, so a link with that name gives "". A status error goes
    // into ec and also gives "".
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(p, ec))) return {};
    return p.string();
}

// ----------------------------------------------------------------- buttons

void main_setup::NextBTN_Action() { Press_NEXT(); }

// Back lets the application choose the previous window.
void main_setup::ReloadBTN_Action() { App().go_back_window(this); }

}  // namespace win
