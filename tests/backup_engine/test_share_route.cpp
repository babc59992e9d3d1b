// Which destinations the engine writes through the share writer: those on
// the device's share mount, as the quick backup mounts it, and no other.
// (The copies themselves run against a real share: tests/net.)
#include "backup/engine/share_route.h"
#include "backup/sharewriter/share_names.h"

#include <cerrno>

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

// A name the share cannot hold, by the bytes of its share name: the
// characters the share takes as look-alikes make a name longer there.
TEST(EngineShareRoute, ANameLongerThanTheShareHoldsIsRefusedWith36) {
    std::string sun85;
    for (int i = 0; i < 85; ++i) sun85 += "\u65e5";
    const struct {
        std::string name;
        int error;
    } cases[] = {
        {std::string(255, 'a'), 0},
        {sun85, 0},                                // 255 bytes
        {std::string(252, 'c') + ":", 0},          // 255 on the share
        {std::string(253, 'c') + ":", ENAMETOOLONG},  // 256 on the share
        {std::string(200, 'x') + std::string(20, '\x01'), ENAMETOOLONG},
        {std::string(251, 'x') + "\xff", ENAMETOOLONG},  // not UTF-8: five bytes there, 256
        {std::string(254, 't') + ".", ENAMETOOLONG},  // a trailing period: three bytes there, 257
    };
    for (const auto& c : cases) EXPECT_EQ(backup::ShareNameError(c.name), c.error) << c.name.size();
    EXPECT_TRUE(backup::sharewire::SharePathTooLong("a/" + std::string(256, 'b') + "/c"));
    EXPECT_FALSE(backup::sharewire::SharePathTooLong("a/" + std::string(255, 'b') + "/c"));
}

}  // namespace
