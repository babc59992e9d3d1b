// The item comment: GetDesktopComment, SetDesktopComment and the
// desktop-database reader GetMacOSClassicDesktopComment.
#include "tests/fileinfo/plugin_fixture.h"

using namespace fitest;

namespace {

// The extended attribute the plug-in uses for comments; the tests read and write it directly to
// check what was stored.
constexpr const char* kAttr = "user.xdg.comment";

class CommentTest : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        ASSERT_TRUE(loadFresh());
        // Each test loads its own copy of the plug-in, and the three entries are looked up once,
        // here.
        getComment = entry<REALstringStruct* (*)(REALfolderItemStruct*)>("GetDesktopComment(f as FolderItem) as String");
        setComment = entry<void (*)(REALfolderItemStruct*, REALstringStruct*)>(
            "SetDesktopComment(f as FolderItem,Value as String)");
        getClassic = entry<REALstringStruct* (*)(REALfolderItemStruct*)>(
            "GetMacOSClassicDesktopComment(f as FolderItem) as String");
    }

    void setText(REALfolderItemStruct* f, const std::string& utf8)
    {
        // Str releases the framework string after setComment returns.
        Str value(rb::plugins::NewString(utf8));
        setComment(f, value.get());
    }

    // These stay null if SetUp fails, and entry has then already reported the missing declaration.
    REALstringStruct* (*getComment)(REALfolderItemStruct*) = nullptr;
    void (*setComment)(REALfolderItemStruct*, REALstringStruct*) = nullptr;
    REALstringStruct* (*getClassic)(REALfolderItemStruct*) = nullptr;
};

} // namespace

TEST_F(CommentTest, NoCommentGivesNil)
{
    fs::path f = makeFile("plain.txt");
    File file(f);
    EXPECT_EQ(getComment(file.get()), nullptr);
    // The desktop-database reader gives an empty string.
    Str classic(getClassic(file.get()));
    ASSERT_NE(classic.get(), nullptr);
    EXPECT_EQ(REALstringStruct::Length(classic.get()), 0u);
}

TEST_F(CommentTest, SetAndReadBack)
{
    struct Case {
        const char* what;
        std::string text;
        // Counted in UTF-16 code units: a character outside the basic plane takes two units, so
        // the last case has two for it, one for the space and six for "backup", nine in all.
        std::size_t units;   // UTF-16 units
    } cases[] = {
        {"three letters", "abc", 3},
        {"accents and a check mark", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93", 7},
        {"outside the basic plane", "\xF0\x9F\x93\x81 backup", 9},
    };
    fs::path f = makeFile("c.txt");
    fs::path d = makeFolder("folder");
    // Every case runs on a file and on a folder, each one writing over the comment the previous
    // case left.
    for (const fs::path& p : {f, d}) {
        File file(p);
        for (const Case& c : cases) {
            SCOPED_TRACE(p.string() + ": " + c.what);
            setText(file.get(), c.text);
            EXPECT_EQ(GetAttr(p, kAttr), c.text);

            Str read(getComment(file.get()));
            ASSERT_NE(read.get(), nullptr);
            EXPECT_EQ(read.get()->encoding, PluginWord(PLUGIN_ENCODING_UTF16));
            // Length counts bytes, two for each UTF-16 unit: "abc" gives 6.
            EXPECT_EQ(REALstringStruct::Length(read.get()), 2 * c.units);
            EXPECT_EQ(read.text(), c.text);

            // The desktop database gives the stored bytes, with no encoding.
            Str classic(getClassic(file.get()));
            ASSERT_NE(classic.get(), nullptr);
            EXPECT_EQ(classic.get()->encoding, PluginWord(PLUGIN_ENCODING_NONE));
            EXPECT_EQ(classic.text(), c.text);
        }
    }
}

TEST_F(CommentTest, EmptyOrNilValueClearsTheComment)
{
    fs::path f = makeFile("e.txt");
    File file(f);
    // An empty string and Nil must both remove the attribute; each round first checks that there
    // is a comment to remove.
    for (bool nil : {false, true}) {
        SCOPED_TRACE(nil ? "Nil" : "empty");
        setText(file.get(), "to be cleared");
        ASSERT_TRUE(GetAttr(f, kAttr));
        if (nil)
            setComment(file.get(), nullptr);
        else
            setText(file.get(), "");
        EXPECT_FALSE(GetAttr(f, kAttr));
        EXPECT_EQ(getComment(file.get()), nullptr);
    }
}

// A value that is no valid text is not sent: the comment stays.
TEST_F(CommentTest, InvalidValueChangesNothing)
{
    fs::path f = makeFile("i.txt");
    File file(f);
    setText(file.get(), "kept");
    // The 0xFF and 0xFE bytes make the value invalid as text, so the stored "kept" must remain.
    setText(file.get(), std::string("bad \xFF\xFE bytes"));
    EXPECT_EQ(GetAttr(f, kAttr), "kept");

    // A stored comment that is not UTF-8 still reads, faulty bytes replaced.
    SetAttr(f, kAttr, "a\xFF" "b");
    Str read(getComment(file.get()));
    EXPECT_EQ(read.text(), "a\xEF\xBF\xBD" "b");
}

// The desktop-database reader gives at most its 256-byte buffer and never
// reads past it, also when the lookup fails.
TEST_F(CommentTest, DesktopDatabaseReaderStaysInItsBuffer)
{
    fs::path f = makeFile("long.txt");
    File file(f);
    // 300 bytes is more than the reader's 256-byte buffer, so a cut shows in the result, while
    // getComment still gives all 300.
    const std::string longText(300, 'x');
    setText(file.get(), longText);
    Str full(getComment(file.get()));
    EXPECT_EQ(full.text(), longText);
    Str classic(getClassic(file.get()));
    EXPECT_EQ(classic.text(), std::string(256, 'x'));

    File gone(dir / "no-such-folder" / "item");
    File nothing(fs::path{});
    // Three inputs for which the lookup fails: a path under a folder that does not exist, an empty
    // path, and Nil.
    for (REALfolderItemStruct* f : {gone.get(), nothing.get(), static_cast<REALfolderItemStruct*>(nullptr)}) {
        Str s(getClassic(f));
        ASSERT_NE(s.get(), nullptr);
        EXPECT_EQ(REALstringStruct::Length(s.get()), 0u);
        EXPECT_EQ(getComment(f), nullptr);
    }
}

TEST_F(CommentTest, MissingItems)
{
    File gone(dir / "gone.txt");
    setText(gone.get(), "nowhere");
    // Neither a missing item nor Nil may create a file or raise an error.
    setText(nullptr, "nowhere");
    EXPECT_FALSE(fs::exists(dir / "gone.txt"));
    EXPECT_EQ(getComment(gone.get()), nullptr);
}
