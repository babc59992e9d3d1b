// Which destinations the engine writes through the share writer: those on
// the device's share mount, as the quick backup mounts it, and no other.
// (The copies themselves run against a real share: tests/net.)
#include "backup/engine/share_route.h"

#include <gtest/gtest.h>

namespace {

TEST(EngineShareRoute, OnlyTheDevicesShareMountIsWrittenThroughTheShareWriter) {
    const std::string vol = "/home/u/Volumes";
    const std::string mac = "02-00-00-0A-1B-2C";
    const std::vector<rb::MountEntry> table = {
        {"/", "/dev/sda1", "ext4"},
        {vol + "/" + mac, "//10.0.0.2/NAS_Public", "fuse.rclone"},
        {vol + "/" + mac + "/inner", "/dev/sdb1", "ext4"},  // another file system mounted inside the share
        {vol + "/02-00-00-0A-1B-2D", "/dev/sdc1", "ext4"},   // a disk at a device's place
        {vol + "/not-a-mac", "//10.0.0.3/NAS_Public", "cifs"},
        {"/mnt/" + mac, "//10.0.0.4/NAS_Public", "cifs"},  // outside the volumes folder
        {vol + "/02-00-00-0A-1B-2E", "//host.lan/NAS_Public", "cifs"},  // not an address
        {vol + "/02-00-00-0A-1B-2F", "//10.0.0.5/NAS_Public", "cifs"},
        {vol + "/02-00-00-0A-1B-2F", "/dev/sdd1", "ext4"},  // stacked over the share: the disk is what is seen
    };
    struct Case {
        std::string path;
        bool onShare;
        std::string below;
    } cases[] = {
        {vol + "/" + mac, true, ""},
        {vol + "/" + mac + "/", true, ""},
        {vol + "/" + mac + "/My Documents/sub", true, "My Documents/sub"},
        {vol + "/" + mac + "x/a", false, ""},
        {vol + "/" + mac + "/inner/a", false, ""},
        {vol + "/02-00-00-0A-1B-2D/a", false, ""},
        {vol + "/not-a-mac/a", false, ""},
        {"/mnt/" + mac + "/a", false, ""},
        {vol + "/02-00-00-0A-1B-2E", false, ""},
        {vol + "/02-00-00-0A-1B-2F/a", false, ""},
        {"/home/u/backup", false, ""},
        {"relative/" + mac, false, ""},
    };
    for (const auto& c : cases) {
        const auto m = backup::DeviceShareOf(table, c.path, vol);
        ASSERT_EQ(m.has_value(), c.onShare) << c.path;
        if (!m) continue;
        EXPECT_EQ(m->ip, "10.0.0.2");
        EXPECT_EQ(m->mac, mac);
        EXPECT_EQ(m->share, "NAS_Public");
        EXPECT_EQ(m->mountPoint, vol + "/" + mac);
        EXPECT_EQ(m->below, c.below) << c.path;
    }
}

}  // namespace
