/*
 * Checks rb::ParseMountInfo on mountinfo-style lines, each giving mount point, source and
 * filesystem type with octal escapes undone. rb::CheckVolume then sorts a folder against the
 * volumes folder: whether the folder is a volume root, the name of its source, and how many share
 * mounts carry that name. rb::IsShareMount decides which entries count as shares. Malformed,
 * relative or truncated input must stay within bounds.
 */
#include "rbframework/mounttable.h"

#include <gtest/gtest.h>

namespace {

// Eight lines, of which six parse. The garbage line and the line with a relative mount point are
// dropped, so t[2], t[4] and t[5] are the mounts numbered 41, 43 and 44. \040 becomes a space and
// \134 becomes a backslash.
const char* kTable =
    "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
    "30 1 8:1 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
    "41 30 0:40 / /home/u/Volumes/00-11-22-33-44-55 rw,nosuid master:7 - fuse.rclone //10.0.0.2/NAS_Public rw\n"
    "42 30 0:41 / /home/u/Volumes/00-11-22-33-44-66 rw - cifs //10.0.0.3/NAS_Public rw\n"
    "43 30 0:42 / /home/u/Volumes/My\\040Disk rw - ext4 /dev/sdb1 rw\n"
    "44 30 0:43 / /mnt/back\\134slash rw - cifs //10.0.0.4/Odd\\040Share rw\n"
    "garbage line\n"
    "45 30 0:44 / relative rw - ext4 /dev/x rw\n";

TEST(MountTable, ParsesAndUnescapesFields) {
    auto t = rb::ParseMountInfo(kTable);
    ASSERT_EQ(t.size(), 6u);
    EXPECT_EQ(t[2].mountPoint, "/home/u/Volumes/00-11-22-33-44-55");
    EXPECT_EQ(t[2].source, "//10.0.0.2/NAS_Public");
    EXPECT_EQ(t[2].fsType, "fuse.rclone");
    EXPECT_EQ(t[4].mountPoint, "/home/u/Volumes/My Disk");
    EXPECT_EQ(t[5].mountPoint, "/mnt/back\\slash");
    EXPECT_EQ(t[5].source, "//10.0.0.4/Odd Share");
}

TEST(MountTable, VolumeCheckCases) {
    auto t = rb::ParseMountInfo(kTable);
    const std::string vols = "/home/u/Volumes/";
    struct Case { const char* folder; bool root; const char* name; int count; };
    // A count of 2 means two shares in the table carry the name NAS_Public. A trailing slash on
    // the folder gives the same result as without it.
    const Case cases[] = {
        {"/home/u/Volumes/00-11-22-33-44-55", true, "NAS_Public", 2},  // two devices' shares
        {"/home/u/Volumes/00-11-22-33-44-66/", true, "NAS_Public", 2},
        {"/home/u/Volumes/My Disk", true, "sdb1", 0},                   // a local disk is no device's share
        {"/home/u/Volumes/00-11-22-33-44-55/sub", false, "", 0},         // below a root: no check
        {"/", true, "vda", 0},                                            // not under the volumes folder
        {"/nowhere", false, "", 0},
    };
    for (const Case& c : cases) {
        rb::VolumeCheck v = rb::CheckVolume(t, c.folder, vols);
        EXPECT_EQ(v.volumeRoot, c.root) << c.folder;
        EXPECT_EQ(v.name, c.name) << c.folder;
        EXPECT_EQ(v.count, c.count) << c.folder;
    }
}

TEST(MountTable, OnlyAnSmbShareCountsAsADevicesShare) {
    struct Case { const char* fsType; const char* source; bool share; };
    const Case cases[] = {
        {"cifs", "//10.0.0.2/NAS_Public", true},
        {"smb3", "//nas/NAS_Public", true},
        {"fuse.rclone", "//10.0.0.2/NAS_Public", true},
        {"ext4", "/dev/sdb1", false},
        {"vfat", "//10.0.0.2/NAS_Public", false},  // a label that looks like one
        {"fuse.sshfs", "user@host:/NAS_Public", false},
        {"cifs", "//10.0.0.2/", false},
        {"cifs", "///NAS_Public", false},
        {"tmpfs", "tmpfs", false},
    };
    for (const Case& c : cases) {
        rb::MountEntry e{"/home/u/Volumes/x", c.source, c.fsType};
        EXPECT_EQ(rb::IsShareMount(e), c.share) << c.fsType << " " << c.source;
    }
    // A local disk under the volumes folder whose device name is a share's
    // name is not counted among that share's mounts.
    auto t = rb::ParseMountInfo(
        "30 1 8:1 / / rw - ext4 /dev/vda rw\n"
        "41 30 0:40 / /home/u/Volumes/A rw - cifs //10.0.0.2/NAS_Public rw\n"
        "42 30 8:17 / /home/u/Volumes/B rw - ext4 /dev/disk/by-label/NAS_Public rw\n");
    // B's device path ends in NAS_Public, but it is an ext4 disk, so only A's share counts.
    rb::VolumeCheck v = rb::CheckVolume(t, "/home/u/Volumes/A", "/home/u/Volumes");
    EXPECT_EQ(v.count, 1);
    v = rb::CheckVolume(t, "/home/u/Volumes/B", "/home/u/Volumes");
    EXPECT_TRUE(v.volumeRoot);
    EXPECT_EQ(v.count, 1);  // the share of that name, not the disk itself
}

TEST(MountTable, BoundedOnTruncatedEscapesAndEmptyInput) {
    EXPECT_TRUE(rb::ParseMountInfo("").empty());
    // The truncated escapes \04 and \1 are kept literally rather than read past the end.
    auto t = rb::ParseMountInfo("1 2 3:4 / /a\\04 rw - x //h/s\\1 rw");
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].mountPoint, "/a\\04");
    EXPECT_EQ(t[0].source, "//h/s\\1");
    // A trailing slash is dropped before the last part is taken as the name.
    EXPECT_EQ(rb::SourceName("//10.0.0.2/NAS_Public/"), "NAS_Public");
}

} // namespace
