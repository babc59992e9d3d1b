// The plug-in's load sequence through the real loader: what it registers, in
// which order and form, at which framework versions, and how the application
// binds to it.
#include "tests/fileinfo/plugin_fixture.h"

#include <dlfcn.h>
#include <sys/stat.h>

using namespace fitest;
using rb::plugins::Registration;

namespace {

const std::vector<std::string> kMethodTexts = {
    "Constructor(f as FolderItem,whichInfoHint as Integer)",
    "ContentModificationDate() as Date",
    "CreationDate() as Date",
    "AccessDate() as Date",
    "BackupDate() as Date",
    "AttributeModificationDate() as Date",
    "ContentModificationDateUTC() as Date",
    "CreationDateUTC() as Date",
    "AccessDateUTC() as Date",
    "BackupDateUTC() as Date",
    "AttributeModificationDateUTC() as Date",
    "Permissions() as UnixPermissions",
    "DesktopLocation() as Point",
    "Flags() as Integer",
    "DesktopLabelNumber() as Integer",
    "DocumentType() as String",
};

const std::vector<std::string> kGlobalTexts = {
    "GetDesktopComment(f as FolderItem) as String",
    "SetDesktopComment(f as FolderItem,Value as String)",
    "GetMacOSClassicDesktopComment(f as FolderItem) as String",
    "SetUnixPermissions(f as FolderItem,permissions as UnixPermissions)",
    "GetUnixPermissions(f as FolderItem) as UnixPermissions",
};

const std::vector<std::string> kFlagNames = {"OwnerRead", "OwnerWrite", "OwnerExecute", "GroupRead", "GroupWrite",
                                             "GroupExecute", "OtherRead", "OtherWrite", "OtherExecute"};

std::vector<std::string> RegisteredNames()
{
    std::vector<std::string> names;
    for (const Registration& r : rb::plugins::Registrations())
        names.push_back((r.kind == Registration::ClassKind ? "class " : "") + r.name);
    return names;
}

std::vector<std::string> ExpectedOrder()
{
    std::vector<std::string> names = {"class UnixPermissions"};
    names.insert(names.end(), kGlobalTexts.begin(), kGlobalTexts.end());
    names.push_back("class FolderItemInfo");
    return names;
}

// The file a registered entry point lives in.
std::string FileOf(void* entry)
{
    Dl_info dl{};
    if (!entry || !::dladdr(entry, &dl) || !dl.dli_fname)
        return {};
    return fs::weakly_canonical(dl.dli_fname).string();
}

class Registering : public PluginTest {};

} // namespace

TEST_F(Registering, RecordsOrderAndDeclarationTexts)
{
    ASSERT_TRUE(loadFresh());
    EXPECT_EQ(rb::plugins::DeclaredInterfaceVersion(), 9);
    EXPECT_EQ(RegisteredNames(), ExpectedOrder());

    const auto* perms = rb::plugins::FindClass("UnixPermissions");
    ASSERT_NE(perms, nullptr);
    EXPECT_EQ(perms->superName, "");
    EXPECT_EQ(perms->dataSize, 9u);
    EXPECT_EQ(perms->constructor, nullptr);
    EXPECT_EQ(perms->destructor, nullptr);
    EXPECT_TRUE(perms->methods.empty());
    ASSERT_EQ(perms->properties.size(), 9u);
    for (std::size_t i = 0; i < 9; ++i) {
        SCOPED_TRACE(kFlagNames[i]);
        EXPECT_EQ(perms->properties[i].name, kFlagNames[i]);
        EXPECT_EQ(perms->properties[i].type, "Boolean");
        EXPECT_TRUE(perms->properties[i].standardAccessors);
        EXPECT_EQ(perms->properties[i].parameter, PluginWord(i));
    }

    const auto* fii = rb::plugins::FindClass("FolderItemInfo");
    ASSERT_NE(fii, nullptr);
    EXPECT_EQ(fii->superName, "");
    EXPECT_NE(fii->constructor, nullptr);
    EXPECT_NE(fii->destructor, nullptr);
    EXPECT_TRUE(fii->properties.empty());
    EXPECT_EQ(fii->methodRecordWords, 4);
    ASSERT_EQ(fii->methods.size(), kMethodTexts.size());
    for (std::size_t i = 0; i < kMethodTexts.size(); ++i) {
        EXPECT_EQ(fii->methods[i].declaration, kMethodTexts[i]);
        // Only the three property-like methods carry a setter.
        EXPECT_EQ(fii->methods[i].setter != nullptr, i >= 12 && i <= 14) << kMethodTexts[i];
    }

    const auto& globals = rb::plugins::GlobalMethods();
    ASSERT_EQ(globals.size(), kGlobalTexts.size());
    for (std::size_t i = 0; i < globals.size(); ++i) {
        EXPECT_EQ(globals[i].declaration, kGlobalTexts[i]);
        EXPECT_EQ(globals[i].setter, nullptr);
    }
}

// The framework version decides whether anything is registered and in which
// record form the class's methods reach the framework.
TEST_F(Registering, VersionGates)
{
    struct Case {
        double version;
        bool registers;
        int recordWords;
    } cases[] = {{5.49, false, 0}, {5.5, true, 3}, {5.8, true, 3}, {5.9, true, 4}, {7.0, true, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        rb::plugins::ResetForTesting();
        rb::plugins::LoadOptions options;
        options.frameworkVersion = c.version;
        ASSERT_TRUE(loadFresh(options));
        EXPECT_EQ(rb::plugins::DeclaredInterfaceVersion(), 9);   // declared before the gate
        if (!c.registers) {
            EXPECT_TRUE(rb::plugins::Registrations().empty());
            EXPECT_EQ(rb::plugins::FindClass("FolderItemInfo"), nullptr);
            continue;
        }
        EXPECT_EQ(RegisteredNames(), ExpectedOrder());
        const auto* fii = rb::plugins::FindClass("FolderItemInfo");
        ASSERT_NE(fii, nullptr);
        EXPECT_EQ(fii->methodRecordWords, c.recordWords);
        // Read in its own form, every record keeps its function, setter and text.
        ASSERT_EQ(fii->methods.size(), kMethodTexts.size());
        for (std::size_t i = 0; i < kMethodTexts.size(); ++i)
            EXPECT_EQ(fii->methods[i].declaration, kMethodTexts[i]);
        EXPECT_NE(rb::plugins::LookupEntry("FolderItemInfo.Flags() as Integer.Set"), nullptr);
        // Global methods keep their 4-word records at every version.
        ASSERT_EQ(rb::plugins::GlobalMethods().size(), kGlobalTexts.size());
        for (std::size_t i = 0; i < kGlobalTexts.size(); ++i)
            EXPECT_EQ(rb::plugins::GlobalMethods()[i].declaration, kGlobalTexts[i]);
    }
}

TEST_F(Registering, MissingFrameworkServices)
{
    struct Case {
        std::vector<std::string> missing;
        std::vector<std::string> expected;
        int declared;
    } cases[] = {
        {{"REALGetRBVersion"}, {}, 9},
        {{"RegisterPluginVersion"}, ExpectedOrder(), 0},
        {{"PluginRegisterMethod"}, {"class UnixPermissions", "class FolderItemInfo"}, 9},
        {{"PluginRegisterClass"}, kGlobalTexts, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.missing.front());
        rb::plugins::ResetForTesting();
        rb::plugins::LoadOptions options;
        options.missingServices = c.missing;
        ASSERT_TRUE(loadFresh(options));
        EXPECT_EQ(RegisteredNames(), c.expected);
        EXPECT_EQ(rb::plugins::DeclaredInterfaceVersion(), c.declared);
    }
}

// Without the object or date services the plug-in gives Nil instead of
// calling into nothing.
TEST_F(Registering, MissingObjectServicesGiveNil)
{
    rb::plugins::LoadOptions options;
    options.missingServices = {"PluginNewInstance", "REALBuildString"};
    ASSERT_TRUE(loadFresh(options));
    fs::path f = makeFile("a.txt");
    Obj o = info(f, 992);
    EXPECT_FALSE(call(o, "ContentModificationDate() as Date"));
    EXPECT_FALSE(call(o, "Permissions() as UnixPermissions"));
    EXPECT_FALSE(call(o, "DesktopLocation() as Point"));
    auto docType = entry<REALstringStruct* (*)(REALobjectStruct*)>("FolderItemInfo.DocumentType() as String");
    EXPECT_EQ(docType(o.get()), nullptr);
}

// Without the file-reference service the object has no file: its dates are
// the framework's zeroed data, and nothing is written anywhere.
TEST_F(Registering, MissingFileReferenceService)
{
    rb::plugins::LoadOptions options;
    options.missingServices = {"REALFSRefFromFolderItem"};
    ASSERT_TRUE(loadFresh(options));
    fs::path f = makeFile("a.txt");
    SetTimes(f, 1600000000, 1600000000);
    Obj o = info(f, 992);
    EXPECT_EQ(seconds(o, "ContentModificationDateUTC() as Date"), 0.0);
    setInt(o, "Flags() as Integer", 0x100);
    EXPECT_FALSE(GetAttr(f, "user.pellora.finderinfo"));
}

// The application reads the nine flags in place: one byte each from byte 24
// of the object, in property order.
TEST_F(Registering, UnixPermissionsFlagsLieInPlace)
{
    ASSERT_TRUE(loadFresh());
    fs::path f = makeFile("r.txt");
    fs::permissions(f, fs::perms(0444));
    File file(f);
    auto get = entry<REALobjectStruct* (*)(REALfolderItemStruct*)>("GetUnixPermissions(f as FolderItem) as UnixPermissions");
    Obj p(get(file.get()));
    ASSERT_TRUE(p);
    EXPECT_EQ(rb::plugins::ClassName(p.get()), "UnixPermissions");
    const uint8_t expected[9] = {1, 0, 0, 1, 0, 0, 1, 0, 0};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(p.byte(24 + i), expected[i]) << kFlagNames[i];
}

// LoadPlugins: the application finds the plug-in beside itself (or where the
// settings name), binds its 21 entries and uses them for the copy engine's date.
class Binding : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        for (const char* name : {"PELLORA_PLUGIN_DIR", "PELLORA_BINARY_DIR"}) {
            if (const char* v = std::getenv(name))
                saved.emplace_back(name, v);
        }
    }
    void TearDown() override
    {
        ::unsetenv("PELLORA_PLUGIN_DIR");
        for (auto& [name, value] : saved)
            ::setenv(name.c_str(), value.c_str(), 1);
        rb::SetAppFolder("");
        PluginTest::TearDown();
    }
    std::vector<std::pair<std::string, std::string>> saved;
};

TEST_F(Binding, FindsThePluginInTheBuildFolder)
{
    ASSERT_TRUE(fs::exists(BuiltPlugin())) << BuiltPlugin();
    rb::SetAppFolder(dir.string());   // no plugins folder there
    ASSERT_TRUE(rb::LoadPlugins()) << rb::plugins::LastError();
    EXPECT_EQ(FileOf(rb::plugins::LookupEntry("FolderItemInfo.__init")), fs::weakly_canonical(BuiltPlugin()).string());

    // The 21 entries the application binds, by their texts.
    std::vector<std::string> texts = {"FolderItemInfo.__init", "FolderItemInfo.__exit"};
    for (const auto& m : kMethodTexts)
        texts.push_back("FolderItemInfo." + m);
    for (const char* s : {"DesktopLabelNumber() as Integer", "Flags() as Integer", "DesktopLocation() as Point"})
        texts.push_back(std::string("FolderItemInfo.") + s + ".Set");
    ASSERT_EQ(texts.size(), 21u);
    for (const auto& t : texts)
        EXPECT_NE(rb::plugins::LookupEntry(t), nullptr) << t;
    EXPECT_EQ(rb::plugins::LookupEntry("FolderItemInfo.Permissions() as UnixPermissions.Set"), nullptr);
}

TEST_F(Binding, PluginFolderSettingAndApplicationFolderComeFirst)
{
    // An application folder with its own copy.
    fs::create_directories(dir / "app" / "plugins");
    fs::copy_file(BuiltPlugin(), dir / "app" / "plugins" / "fileinfo.so");
    rb::SetAppFolder((dir / "app").string());
    ASSERT_TRUE(rb::LoadPlugins());
    EXPECT_EQ(FileOf(rb::plugins::LookupEntry("FolderItemInfo.__init")),
              fs::weakly_canonical(dir / "app" / "plugins" / "fileinfo.so").string());

    // The plug-in folder setting wins over the application folder.
    rb::plugins::ResetForTesting();
    fs::create_directories(dir / "setting");
    fs::copy_file(BuiltPlugin(), dir / "setting" / "fileinfo.so");
    ::setenv("PELLORA_PLUGIN_DIR", (dir / "setting").c_str(), 1);
    ASSERT_TRUE(rb::LoadPlugins());
    EXPECT_EQ(FileOf(rb::plugins::LookupEntry("FolderItemInfo.__init")),
              fs::weakly_canonical(dir / "setting" / "fileinfo.so").string());
}

TEST_F(Binding, WithoutThePluginNothingIsCreated)
{
    ::setenv("PELLORA_PLUGIN_DIR", dir.c_str(), 1);
    ::unsetenv("PELLORA_BINARY_DIR");
    rb::SetAppFolder(dir.string());
    EXPECT_FALSE(rb::LoadPlugins());
    EXPECT_EQ(rb::FolderItemInfo::Create(std::make_shared<rb::FolderItem>(dir)), nullptr);
}

// The copy engine's path: Create with the hint 992, then the local
// content-modification date as an rb::Date.
TEST_F(Binding, CopyEngineDateComesThroughThePlugin)
{
    ScopedTZ tz("EST5");
    fs::path f = makeFile("doc.txt");
    const std::time_t mtime = 1614834367;   // 2021-03-04 05:06:07 UTC
    SetTimes(f, mtime, mtime);
    rb::SetAppFolder(dir.string());
    auto info = rb::FolderItemInfo::Create(std::make_shared<rb::FolderItem>(f));
    ASSERT_NE(info, nullptr) << rb::plugins::LastError();
    std::optional<rb::Date> d = info->ContentModificationDate();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->TotalSeconds(), double(mtime) + k1904 - 5 * 3600);
    EXPECT_EQ(d->SQLDateTime(), "2021-03-04 00:06:07");

    // Each call gives a new Date that the caller releases; the object's
    // copy does not change with the file.
    SetTimes(f, mtime + 100, mtime + 100);
    EXPECT_EQ(info->ContentModificationDate()->TotalSeconds(), d->TotalSeconds());
    auto fresh = rb::FolderItemInfo::Create(std::make_shared<rb::FolderItem>(f));
    EXPECT_EQ(fresh->ContentModificationDate()->TotalSeconds(), d->TotalSeconds() + 100);
}
