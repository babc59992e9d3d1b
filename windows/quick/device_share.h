#pragma once
// The default device's public share on this computer: mounted at
// <volumes folder>/<MAC> by the command of the setting "share_mount_command",
// run by argument vector, never through a command interpreter.
#include "engine/device_address.h"
#include "sharewriter/share_connections.h"
#include "rbframework/mounttable.h"

#include <optional>
#include <string>
#include <vector>

namespace backup {

// rb::VolumesFolder() + "/" + mac.
std::string ShareMountPoint(const std::string& mac);

// The setting that holds the mount command, and its default: rclone's SMB
// client through FUSE, which a desktop user may run without root. Elements
// are separated by blanks; an element in double quotes may hold blanks.
// {ip}, {share} (//ip/NAS_Public) and {mountpoint} are replaced in each
// element after it was split off. Write caching stays off: a file the
// backup closed must be on the device, not in a local cache. Listings are
// kept a second only: the share writer writes past the mount, and the user's
// view of the share must show what a backup just wrote. It logs in as a
// guest, as the share writer's helpers do: the user "guest" with no
// password, which a server that maps unknown users to its guest account
// (Samba's "map to guest = Bad User") lets in as that account. rclone's own
// default is the computer's user name, which a device with an account of
// that name refuses without its password.
inline constexpr const char* kMountCommandSetting = "share_mount_command";
inline constexpr const char* kDefaultMountCommand =
    "rclone mount2 :smb,host={ip},user=guest:NAS_Public {mountpoint} --devname {share} --vfs-cache-mode off --dir-cache-time 1s "
    "--contimeout 5s --daemon --daemon-wait 10s";

// Splits a command setting into its elements (see above).
std::vector<std::string> SplitCommand(const std::string& text);

// The mount command for a device, from the setting: its argument vector
// (program first) and what it gets in its environment. A password the
// setting gives (rclone's `pass=` in a `:smb,...:` element or
// `--smb-pass`, mount.cifs's `password=`/`pass=` in its `-o` options) is
// taken out of the arguments, which every local user may read in the
// process list, and reaches the command through its environment
// (RCLONE_SMB_PASS, PASSWD), which only the user may read; the setting
// itself stays as the user wrote it. nullopt when the address, the MAC or
// the share name does not validate, or the command is empty.
struct MountCommandLine {
    std::vector<std::string> argv;
    std::vector<std::string> environment;  // "NAME=value"
};
std::optional<MountCommandLine> MountCommandWithLogin(const std::string& ip, const std::string& mac,
                                                      const std::string& share);
// Its argument vector alone.
std::optional<std::vector<std::string>> MountCommand(const std::string& ip, const std::string& mac,
                                                     const std::string& share);
// Takes the passwords out of a command's arguments (see above) and gives
// them as environment entries; the arguments are left as they were when
// they hold none.
std::vector<std::string> TakeMountSecrets(std::vector<std::string>& argv);

// True when the table has an entry whose mount point is the device's mount
// point and whose source is its share address.
bool ShareMounted(const std::vector<rb::MountEntry>& table, const std::string& ip, const std::string& mac,
                  const std::string& share);

// Lists the folder on a worker thread; true when the listing succeeds within
// programMs (program time). The caller's thread yields meanwhile (on the
// event loop, the loop keeps turning). A listing that hangs is abandoned.
bool ListsWithin(const std::string& folder, int programMs);

// Mounts the device's share when its mount point is not already a mount of
// it, and tells whether it can be reached: mounted (mount table) and listed
// within 10 seconds. Nothing runs for an address, MAC or share name that
// does not validate. The mount point is set even then ("" when the MAC is
// not valid). A mount that StartDeviceShareMount began is waited for (the
// caller yields), never run a second time beside it. A mount the command
// made that does not list (a login the server refused, a server that does
// not run: rclone mounts all the same) is taken down again with what the
// command started, as is whatever a command that failed left running; a
// mount found there before is left as it is.
struct ShareMountResult {
    bool valid = false;      // the device's address, MAC and share validated
    bool reachable = false;  // mounted and listed
    // Not listed, and the share refuses logins it is not given
    // (ShareRefusesGuest): the login of the mount command was refused.
    bool loginRefused = false;
    std::string mountPoint;
};
ShareMountResult MountDeviceShare(const std::string& ip, const std::string& mac, const std::string& share);

// Begins mounting the device's share in the background and returns at once:
// a cooperative thread runs the mount command (on a worker, as every
// command runs), so that a Run a moment later finds it up (a share already
// mounted at its mount point is used as it is). Nothing starts when a mount
// of this program is under way, the address, MAC or share name does not
// validate, or the program has closed (or is quitting). The mount it makes
// is listed once, as MountDeviceShare lists it, and taken down when it does
// not list; until it listed, it counts as under way. At most
// one mount command of the program runs at any time, and it runs only when
// the mount table does not already hold the share at its mount point.
void StartDeviceShareMount(const std::string& ip, const std::string& mac, const std::string& share);

// True while a mount command of this program runs or the background mount
// has not ended.
bool DeviceShareMountPending();

// The program quits: a mount command of its own still under way (also one
// whose mount has not listed yet) is ended, with what it started, before
// the program ends; a mount that listed stays. A mount command's daemon
// leaves the command's process group (rclone's --daemon), so it is found
// by its command line, the very arguments the program gave (which name the
// mount point), among the user's processes: asked to end (rclone then
// unmounts), killed after a moment, and a mount it made at the mount point
// is unmounted. Blocks for a few seconds at most; nothing when no mount
// command of the program is under way.
void EndDeviceShareMountUnderWay();

// Connects `count` of the share writer's helpers to the device's share
// ahead of a quick backup, through the program's owner of the connections
// (the mount's guest login), so that the run finds them connected: the
// window connects one as it opens, Run as many as its source needs
// (ShareWritersFor). Nothing for an address or share name that does not
// validate, or once the program quits.
void ConnectShareWritersAhead(ShareConnections& shares, const std::string& ip, const std::string& share, int count);

// How many helpers a quick backup of `source` writes with at first: as many
// as its files and bytes need (ShareWriterPool::HelpersFor: one for each
// handful of files, and a single large file's ranges each on a helper of
// its own), at least one, at most kHelpersAhead. The files are counted on a
// worker, the caller yielding, only as far as that many; a source that does
// not answer within a moment counts as a handful.
// Helpers a window connects ahead at most: the run's pool's size, so that a
// large file's ranges all start at once.
inline constexpr int kHelpersAhead = 8;
int ShareWritersFor(const std::string& source);

}  // namespace backup
