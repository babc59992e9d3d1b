// GetUnixPermissions and SetUnixPermissions.
#include "tests/fileinfo/plugin_fixture.h"

#include <sys/stat.h>

using namespace fitest;

namespace {

class UnixPermissionsTest : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        ASSERT_TRUE(loadFresh());
        get = entry<REALobjectStruct* (*)(REALfolderItemStruct*)>("GetUnixPermissions(f as FolderItem) as UnixPermissions");
        set = entry<void (*)(REALfolderItemStruct*, REALobjectStruct*)>(
            "SetUnixPermissions(f as FolderItem,permissions as UnixPermissions)");
    }

    // A UnixPermissions object with the given flag bytes.
    static Obj flags(const std::vector<uint8_t>& bytes)
    {
        // The object is made through the framework, so its class data is where the plug-in looks
        // for the flags.
        Obj p(rb::plugins::NewInstance("UnixPermissions"));
        EXPECT_TRUE(p);
        auto* data = static_cast<uint8_t*>(rb::plugins::ClassData(p.get()));
        // Only the first nine bytes are written; a shorter vector leaves the remaining bytes as
        // the new instance has them.
        for (std::size_t i = 0; i < 9 && i < bytes.size(); ++i)
            data[i] = bytes[i];
        return p;
    }

    REALobjectStruct* (*get)(REALfolderItemStruct*) = nullptr;
    void (*set)(REALfolderItemStruct*, REALobjectStruct*) = nullptr;
};

} // namespace

TEST_F(UnixPermissionsTest, ReadsTheNineBits)
{
    // The flags run owner read, write, execute, then group, then others: 0644 gives 1,1,0 / 1,0,0
    // / 1,0,0.
    struct Case {
        unsigned mode;
        uint8_t flags[9];
    } cases[] = {
        {0644, {1, 1, 0, 1, 0, 0, 1, 0, 0}},
        {0754, {1, 1, 1, 1, 0, 1, 1, 0, 0}},
        {01755, {1, 1, 1, 1, 0, 1, 1, 0, 1}},
        {04755, {1, 1, 1, 1, 0, 1, 1, 0, 1}},
        {0000, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    fs::path f = makeFile("r.txt");
    File file(f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(::chmod(f.c_str(), c.mode), 0);
        Obj p(get(file.get()));
        ASSERT_TRUE(p);
        // The flag bytes start at byte 24, where the class data starts.
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(p.byte(24 + i), c.flags[i]) << i;
    }
}

// Only the nine permission bits change; set-user-ID, set-group-ID and the
// sticky bit stay as they were.
TEST_F(UnixPermissionsTest, WritesOnlyTheNineBits)
{
    // after is the expected mode: the nine bits come from flags, and the bits above them come from
    // before.
    struct Case {
        bool folder;
        unsigned before;
        std::vector<uint8_t> flags;
        unsigned after;
    } cases[] = {
        {true, 01755, {0, 0, 0, 0, 0, 0, 0, 0, 0}, 01000},
        {false, 04755, {1, 1, 0, 0, 0, 0, 0, 0, 0}, 04600},
        {false, 02750, {1, 0, 1, 0, 1, 0, 0, 0, 1}, 02521},
        {false, 0600, {1, 1, 0, 1, 0, 0, 1, 0, 0}, 0644},
        {false, 0000, {1, 1, 1, 1, 1, 1, 1, 1, 1}, 0777},
        // Any non-zero byte counts as set.
        {false, 0000, {2, 0x80, 0xFF, 0, 0, 0, 0, 0, 0}, 0700},
    };
    // Each case gets its own item, so no mode carries over from the case before it.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + " -> " + std::to_string(c.after));
        fs::path p = c.folder ? makeFolder("d" + std::to_string(n++)) : makeFile("f" + std::to_string(n++));
        ASSERT_EQ(::chmod(p.c_str(), c.before), 0);
        File file(p);
        Obj perms = flags(c.flags);
        set(file.get(), perms.get());
        EXPECT_EQ(ModeOf(p), c.after);
    }
}

// Reading and writing the same object back leaves the mode as it was.
TEST_F(UnixPermissionsTest, RoundTripKeepsTheMode)
{
    // Folders with set-user-ID and sticky bits show that getting and then setting the same object
    // does not lose the bits above the nine.
    for (unsigned mode : {0754u, 0644u, 01755u, 04755u}) {
        SCOPED_TRACE(mode);
        fs::path d = makeFolder("rt" + std::to_string(mode));
        ASSERT_EQ(::chmod(d.c_str(), mode), 0);
        File file(d);
        Obj p(get(file.get()));
        set(file.get(), p.get());
        EXPECT_EQ(ModeOf(d), mode);
    }
}

TEST_F(UnixPermissionsTest, NilAndMissingItems)
{
    // A Nil item gives Nil rather than an object.
    EXPECT_EQ(get(nullptr), nullptr);

    fs::path f = makeFile("n.txt");
    ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
    File file(f);
    set(file.get(), nullptr);
    set(nullptr, flags({1, 1, 1, 1, 1, 1, 1, 1, 1}).get());
    EXPECT_EQ(ModeOf(f), 0640u);

    // A missing item reads as no permissions and takes none.
    File gone(dir / "gone");
    // A missing item still gives an object, with all nine flags zero.
    Obj p(get(gone.get()));
    ASSERT_TRUE(p);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(p.byte(24 + i), 0);
    set(gone.get(), flags({1, 1, 1}).get());
    EXPECT_FALSE(fs::exists(dir / "gone"));
}
