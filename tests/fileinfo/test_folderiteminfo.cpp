// FolderItemInfo: dates, the fetch rule, Finder flags, label and location,
// permissions and the kind string.
#include "tests/fileinfo/plugin_fixture.h"

#include <QFile>
#include <QMimeDatabase>

#include <cmath>
#include <cstring>

using namespace fitest;

namespace {

class FolderItemInfoTest : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        ASSERT_TRUE(loadFresh());
    }

    // The stored Finder information of an item (32 bytes), or empty.
    std::string stored(const fs::path& p) { return GetAttr(p, "user.pellora.finderinfo").value_or(""); }
};

uint16_t Be16(const std::string& s, std::size_t at)
{
    return uint16_t((uint8_t(s[at]) << 8) | uint8_t(s[at + 1]));
}

} // namespace

// Catalogue dates count seconds since 1904-01-01 UTC; the class keeps their
// low 32 bits.
TEST_F(FolderItemInfoTest, ContentModificationDateUTC)
{
    struct Case {
        const char* what;
        std::time_t mtime;
        double total;
    } cases[] = {
        {"1904 epoch", std::time_t(-2082844800), 0},
        {"before 1904", std::time_t(-2082844800 - 86400), 0},
        {"1970 epoch", 0, k1904},
        {"2021", 1614834367, 1614834367 + k1904},
        {"last second below 2^32", std::time_t(4294967295LL - 2082844800), 4294967295.0},
        {"2040-02-06 06:28:16 wraps", std::time_t(4294967296LL - 2082844800), 0},
        {"after the wrap", std::time_t(4294967296LL + 86400 - 2082844800), 86400},
    };
    fs::path f = makeFile("d.txt");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetTimes(f, 1600000000, c.mtime);
        Obj o = info(f, 992);
        EXPECT_EQ(seconds(o, "ContentModificationDateUTC() as Date"), c.total);
    }
}

TEST_F(FolderItemInfoTest, LocalDatesAddTheZoneOffset)
{
    fs::path f = makeFile("d.txt");
    const std::time_t winter = 1610000000, summer = 1626000000;   // January and July 2021
    struct Case {
        const char* tz;
        std::time_t mtime;
        double offset;
    } cases[] = {
        {"UTC0", winter, 0},
        {"EST5", winter, -5 * 3600},
        {"CET-1CEST,M3.5.0,M10.5.0/3", winter, 3600},
        {"CET-1CEST,M3.5.0,M10.5.0/3", summer, 7200},
    };
    // The framework's offsets (kept for each thread, in the zone of the
    // moment), then the C library's where the framework offers none.
    for (const bool service : {true, false}) {
        if (!service) {
            rb::plugins::ResetForTesting();
            rb::plugins::LoadOptions options;
            options.missingServices = {"REALLocalTimeOffset"};
            ASSERT_TRUE(loadFresh(options));
        }
        for (int round = 0; round < 2; ++round) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.mtime) + (service ? "" : ", no service"));
                ScopedTZ tz(c.tz);
                SetTimes(f, c.mtime, c.mtime);
                Obj o = info(f, 992);
                const double utc = seconds(o, "ContentModificationDateUTC() as Date");
                EXPECT_EQ(utc, double(c.mtime) + k1904);
                EXPECT_EQ(seconds(o, "ContentModificationDate() as Date") - utc, c.offset);
            }
        }
    }
}

TEST_F(FolderItemInfoTest, EveryDateReadsItsOwnTime)
{
    ScopedTZ tz("UTC0");
    fs::path f = makeFile("d.txt");
    const std::time_t before = std::time(nullptr);
    SetTimes(f, 1500000000, 1400000000);
    Obj o = info(f, 992);
    EXPECT_EQ(seconds(o, "AccessDateUTC() as Date"), 1500000000 + k1904);
    EXPECT_EQ(seconds(o, "AccessDate() as Date"), 1500000000 + k1904);
    EXPECT_EQ(seconds(o, "ContentModificationDate() as Date"), 1400000000 + k1904);
    // The attribute change and the birth are "now": the test made the file.
    for (const char* m : {"AttributeModificationDateUTC() as Date", "AttributeModificationDate() as Date",
                          "CreationDateUTC() as Date", "CreationDate() as Date"}) {
        const double s = seconds(o, m) - k1904;
        EXPECT_GE(s, double(before - 5)) << m;
        EXPECT_LE(s, double(std::time(nullptr) + 5)) << m;
    }
    // This platform keeps no backup date.
    EXPECT_EQ(seconds(o, "BackupDateUTC() as Date"), 0.0);
}

// A file system without birth times gives no creation date: the 1904 epoch.
TEST_F(FolderItemInfoTest, NoBirthTimeGivesTheEpoch)
{
    ScopedTZ tz("UTC0");
    Obj o = info(fs::path("/proc/version"), 0);
    EXPECT_EQ(seconds(o, "CreationDateUTC() as Date"), 0.0);
    EXPECT_EQ(seconds(o, "CreationDate() as Date"), 0.0);
    EXPECT_GT(seconds(o, "ContentModificationDateUTC() as Date"), k1904);
}

// A part once fetched is not fetched again: later changes of the file do not
// show on the object.
TEST_F(FolderItemInfoTest, PartsAreFetchedOnce)
{
    fs::path f = makeFile("d.txt");
    SetTimes(f, 1500000000, 1400000000);

    Obj hinted = info(f, 992);   // the five dates at construction
    Obj lazy = info(f, 0);       // nothing yet
    SetTimes(f, 1500000100, 1400000100);
    EXPECT_EQ(seconds(hinted, "ContentModificationDateUTC() as Date"), 1400000000 + k1904);
    EXPECT_EQ(seconds(hinted, "AccessDateUTC() as Date"), 1500000000 + k1904);
    EXPECT_EQ(seconds(lazy, "ContentModificationDateUTC() as Date"), 1400000100 + k1904);

    SetTimes(f, 1500000200, 1400000200);
    EXPECT_EQ(seconds(lazy, "ContentModificationDateUTC() as Date"), 1400000100 + k1904);
    // The access date was not part of that fetch: it is fetched now.
    EXPECT_EQ(seconds(lazy, "AccessDateUTC() as Date"), 1500000200 + k1904);

    // Finder information is fetched on its first use, whatever the hint.
    Obj flags = info(f, 992);
    SetAttr(f, "user.pellora.finderinfo", std::string(8, '\0') + "\x12\x34" + std::string(22, '\0'));
    EXPECT_EQ(callInt(flags, "Flags() as Integer"), 0x1234);
    SetAttr(f, "user.pellora.finderinfo", std::string(8, '\0') + "\x00\x01" + std::string(22, '\0'));
    EXPECT_EQ(callInt(flags, "Flags() as Integer"), 0x1234);
}

// An item that its folder's listing made carries the stat the listing took:
// the constructor's fetch reads that stat instead of the file when it holds
// every part the hint names. The file's times are changed after the listing,
// so each result shows which of the two was read.
TEST_F(FolderItemInfoTest, AListedItemIsReadFromItsListingsStat)
{
    ScopedTZ tz("UTC0");
    fs::path f = makeFile("d.txt");
    SetTimes(f, 1500000000, 1400000000);
    struct stat listed {};
    ASSERT_EQ(::stat(f.c_str(), &listed), 0);
    SetTimes(f, 1500000100, 1400000100);
    const auto folder = std::make_shared<rb::FolderItem>(dir);
    const rb::ListedBirth born{rb::ListedBirth::Kept, {1300000000, 0}};
    const rb::ListedBirth noneKept{rb::ListedBirth::NoneKept, {}};
    struct Case {
        const char* what;
        int32_t hint;
        rb::ListedBirth birth;
        double content, access;   // seconds since 1970 of each date
    } cases[] = {
        {"the content date", 0x40, {}, 1400000000, 1500000100},   // the access date fetched later, from the file
        {"the content and access dates", 0x140, {}, 1400000000, 1500000000},
        {"the five dates: no birth time in a stat", 992, {}, 1400000100, 1500000100},
        {"the five dates: the birth time listed", 992, born, 1400000000, 1500000000},
        {"the five dates: a file system that keeps no birth time", 992, noneKept, 1400000000, 1500000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        File item(folder->Child("d.txt", listed, c.birth));
        Obj o = info(item.get(), c.hint);
        EXPECT_EQ(seconds(o, "ContentModificationDateUTC() as Date"), c.content + k1904);
        EXPECT_EQ(seconds(o, "ContentModificationDate() as Date"), c.content + k1904);
        EXPECT_EQ(seconds(o, "AccessDateUTC() as Date"), c.access + k1904);
        if (c.birth.state == rb::ListedBirth::Kept)
            EXPECT_EQ(seconds(o, "CreationDateUTC() as Date"), 1300000000 + k1904);
    }
    // The same file made without a stat is read as it is now.
    Obj plain = info(f, 0x40);
    EXPECT_EQ(seconds(plain, "ContentModificationDateUTC() as Date"), 1400000100 + k1904);
}

// A framework without the service: the file is read.
TEST_F(FolderItemInfoTest, AListedItemIsReadFromTheFileWithoutTheService)
{
    rb::plugins::ResetForTesting();
    rb::plugins::LoadOptions options;
    options.missingServices = {"REALStatFromFolderItem"};
    ASSERT_TRUE(loadFresh(options));
    fs::path f = makeFile("d.txt");
    SetTimes(f, 1500000000, 1400000000);
    struct stat listed {};
    ASSERT_EQ(::stat(f.c_str(), &listed), 0);
    SetTimes(f, 1500000100, 1400000100);
    File item(std::make_shared<rb::FolderItem>(dir)->Child("d.txt", listed));
    Obj o = info(item.get(), 0x40);
    EXPECT_EQ(seconds(o, "ContentModificationDateUTC() as Date"), 1400000100 + k1904);
}

TEST_F(FolderItemInfoTest, FlagsRoundTrip)
{
    struct Case {
        int32_t set;
        int32_t read;
    } cases[] = {{0, 0}, {0x0100, 0x0100}, {0xFFFF, 0xFFFF}, {70000, 4464}, {-1, 0xFFFF}};
    for (const char* kind : {"file", "folder"}) {
        fs::path p = std::string(kind) == "file" ? makeFile("f.txt") : makeFolder("folder");
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind) + " " + std::to_string(c.set));
            Obj o = info(p, 0);
            setInt(o, "Flags() as Integer", c.set);
            EXPECT_EQ(callInt(o, "Flags() as Integer"), c.read);
            Obj again = info(p, 0);
            EXPECT_EQ(callInt(again, "Flags() as Integer"), c.read);
            if (c.read) {
                EXPECT_EQ(Be16(stored(p), 8), c.read);   // stored big-endian at bytes 8-9
            }
        }
        // All zero: no attribute is left behind.
        Obj o = info(p, 0);
        setInt(o, "Flags() as Integer", 0);
        EXPECT_FALSE(GetAttr(p, "user.pellora.finderinfo"));
    }
}

TEST_F(FolderItemInfoTest, LabelNumber)
{
    fs::path f = makeFile("l.txt");
    struct Case {
        int32_t set;
        int32_t label;
    } cases[] = {{0, 0}, {1, 1}, {5, 5}, {7, 7}, {9, 7}, {-3, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        Obj o = info(f, 0);
        setInt(o, "Flags() as Integer", 0xA5A4);
        setInt(o, "DesktopLabelNumber() as Integer", c.set);
        Obj again = info(f, 0);
        EXPECT_EQ(callInt(again, "DesktopLabelNumber() as Integer"), c.label);
        // The label sits in bits 1-3; the other 13 bits keep their values.
        EXPECT_EQ(callInt(again, "Flags() as Integer"), (0xA5A4 & 0xFFF1) | (c.label << 1));
    }
}

TEST_F(FolderItemInfoTest, DesktopLocation)
{
    fs::path f = makeFile("p.txt");
    struct Case {
        int32_t x, y;
        int32_t readX, readY;
    } cases[] = {{10, 20, 10, 20}, {-5, -32768, -5, -32768}, {40000, 65537, -25536, 1}, {32767, 0, 32767, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        Obj o = info(f, 0);
        Obj point(rb::plugins::NewInstance("Point"));
        ASSERT_TRUE(point);
        std::memcpy(static_cast<char*>(rb::plugins::ClassData(point.get())), &c.x, 4);
        std::memcpy(static_cast<char*>(rb::plugins::ClassData(point.get())) + 4, &c.y, 4);
        auto set = entry<void (*)(REALobjectStruct*, REALobjectStruct*)>("FolderItemInfo.DesktopLocation() as Point.Set");
        set(o.get(), point.get());

        Obj again = info(f, 0);
        Obj read = call(again, "DesktopLocation() as Point");
        ASSERT_TRUE(read);
        EXPECT_EQ(rb::plugins::ClassName(read.get()), "Point");
        EXPECT_EQ(read.int32At(24), c.readX);   // X
        EXPECT_EQ(read.int32At(28), c.readY);   // Y
        // Stored as vertical, then horizontal, at bytes 10-13.
        const std::string s = stored(f);
        ASSERT_EQ(s.size(), 32u);
        EXPECT_EQ(int16_t(Be16(s, 10)), int16_t(c.readY));
        EXPECT_EQ(int16_t(Be16(s, 12)), int16_t(c.readX));
    }
    // A Nil point changes nothing.
    Obj o = info(f, 0);
    auto set = entry<void (*)(REALobjectStruct*, REALobjectStruct*)>("FolderItemInfo.DesktopLocation() as Point.Set");
    set(o.get(), nullptr);
    EXPECT_EQ(Be16(stored(f), 12), 32767);
}

// The setters write only their own field: the rest of the stored 32 bytes
// (type and creator, the extended information) stays as another program left it.
TEST_F(FolderItemInfoTest, SettersKeepTheOtherStoredBytes)
{
    fs::path f = makeFile("k.txt");
    std::string before(32, '\0');
    std::memcpy(before.data(), "TEXTabcd", 8);
    before[9] = 0x40;   // flags 0x0040
    for (int i = 16; i < 32; ++i)
        before[i] = char(0x80 + i);
    SetAttr(f, "user.pellora.finderinfo", before);

    Obj o = info(f, 992);
    EXPECT_EQ(callInt(o, "Flags() as Integer"), 0x40);
    setInt(o, "DesktopLabelNumber() as Integer", 2);
    const std::string after = stored(f);
    ASSERT_EQ(after.size(), 32u);
    EXPECT_EQ(after.substr(0, 8), "TEXTabcd");
    EXPECT_EQ(Be16(after, 8), 0x44);
    EXPECT_EQ(after.substr(10), before.substr(10));
}

// Setting on an item that cannot be read writes nothing and keeps the value
// in the object.
TEST_F(FolderItemInfoTest, SettersOnAMissingItem)
{
    fs::path gone = dir / "gone.txt";
    Obj o = info(gone, 992);
    setInt(o, "Flags() as Integer", 0x10);
    EXPECT_EQ(callInt(o, "Flags() as Integer"), 0x10);
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_EQ(seconds(o, "ContentModificationDateUTC() as Date"), 0.0);

    // A Nil file: the object answers from its empty copy.
    Obj nil = info(static_cast<REALfolderItemStruct*>(nullptr), 992);
    EXPECT_EQ(seconds(nil, "CreationDateUTC() as Date"), 0.0);
    EXPECT_EQ(callInt(nil, "DesktopLabelNumber() as Integer"), 0);
}

TEST_F(FolderItemInfoTest, Permissions)
{
    struct Case {
        unsigned mode;
        uint8_t flags[9];
    } cases[] = {
        {0754, {1, 1, 1, 1, 0, 1, 1, 0, 0}},
        {0644, {1, 1, 0, 1, 0, 0, 1, 0, 0}},
        {04701, {1, 1, 1, 0, 0, 0, 0, 0, 1}},
    };
    fs::path f = makeFile("m.txt");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(::chmod(f.c_str(), c.mode), 0);
        Obj o = info(f, 0);
        Obj p = call(o, "Permissions() as UnixPermissions");
        ASSERT_TRUE(p);
        EXPECT_EQ(rb::plugins::ClassName(p.get()), "UnixPermissions");
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(p.byte(24 + i), c.flags[i]) << i;
    }
}

TEST_F(FolderItemInfoTest, DocumentType)
{
    auto docType = entry<REALstringStruct* (*)(REALobjectStruct*)>("FolderItemInfo.DocumentType() as String");
    const QMimeDatabase db;
    for (fs::path p : {makeFile("notes.txt", "hello\n"), makeFolder("things")}) {
        SCOPED_TRACE(p.string());
        const QString kind = db.mimeTypeForFile(QFile::decodeName(p.c_str())).comment();
        ASSERT_FALSE(kind.isEmpty());
        Obj o = info(p, 0);
        Str s(docType(o.get()));
        ASSERT_NE(s.get(), nullptr);
        EXPECT_EQ(s.get()->encoding, PluginWord(PLUGIN_ENCODING_UTF16));
        EXPECT_EQ(REALstringStruct::Length(s.get()), std::size_t(2 * kind.size()));
        EXPECT_EQ(s.get()->buffer[0], uint8_t((2 * kind.size()) & 0xFF));
        EXPECT_EQ(s.text(), kind.toStdString());
    }
    // No item, no kind.
    Obj gone = info(dir / "missing.txt", 0);
    EXPECT_EQ(docType(gone.get()), nullptr);
}
