#pragma once
// The system's mount table as the program reads it: /proc/self/mountinfo,
// never a command's output. Answers the questions the backup windows ask of a
// volume: is a folder a mount point, of which share, and how many mounts under
// the volumes folder carry the same share name.
#include <optional>
#include <string>
#include <vector>

namespace rb {

struct MountEntry {
    std::string mountPoint;  // absolute path, unescaped
    std::string source;      // e.g. "//10.0.0.2/NAS_Public" or "/dev/sda1", unescaped
    std::string fsType;
};

// Parses mountinfo text. Octal escapes (\040 blank, \011 tab, \012 line feed,
// \134 backslash, any other \ooo) are undone in the mount point and the
// source. A line that does not have the form is passed over.
std::vector<MountEntry> ParseMountInfo(const std::string& text);

// The table of this process: /proc/self/mountinfo, or the file that
// PELLORA_MOUNTINFO names (tests). Empty when it cannot be read.
std::vector<MountEntry> ReadMountTable();

// The folder under which devices' shares are mounted: the setting
// "volumes_folder", else the folder "Volumes" in the user's home. Absolute,
// without a trailing slash, and in its real form: links on its way (the
// folder itself may be one) are resolved once, since the mount table names
// every mount point by its real path. A part that does not exist yet stays
// as written.
std::string VolumesFolder();
// A path under the volumes folder as the setting writes it (through its
// links), in the real form VolumesFolder() gives; any other path as it is.
// Only the volumes folder is resolved, never a mount point under it, so a
// share that does not answer is not touched.
std::string RealVolumesPath(const std::string& path);

// The entry whose mount point is exactly `path` (compared after removing a
// trailing slash); the last such entry when several are stacked.
std::optional<MountEntry> FindMount(const std::vector<MountEntry>& table, const std::string& path);

// The name of a share or device: the last "/"-separated part of a mount's
// source ("//10.0.0.2/NAS_Public" gives "NAS_Public").
std::string SourceName(const std::string& source);

// True when the entry is a network share of the SMB kind, as a device's share
// is mounted: a source "//host/share" on a cifs, smb3 or smbfs file system,
// or through FUSE (rclone names its mount by the share's address). A local
// disk or any other mount is not one, wherever it is mounted.
bool IsShareMount(const MountEntry& e);

// The volume check of a chosen folder.
struct VolumeCheck {
    bool volumeRoot = false;  // the folder is a mount point
    std::string name;         // SourceName of that mount ("" when not a root)
    int count = 0;            // share mounts under the volumes folder whose source ends in "/" + name
};
VolumeCheck CheckVolume(const std::vector<MountEntry>& table, const std::string& folder,
                        const std::string& volumesFolder);

} // namespace rb
