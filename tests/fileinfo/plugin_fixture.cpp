/*
 * Supports the file-info plug-in tests. SetUp gives each test a new temporary folder and resets
 * the plug-in host, and TearDown resets it again and removes the folder. loadFresh copies the
 * built plug-in into that folder under a new numbered name and loads the copy, so SetUp must run
 * first. The FolderItemInfo helpers find registered entries by "FolderItemInfo." plus a
 * declaration and call them, with fallbacks when an entry is missing. The free helpers set times,
 * extended attributes and modes straight through POSIX calls, so tests can check the plug-in
 * against the file system.
 */
#include "tests/fileinfo/plugin_fixture.h"
#include "tests/support/harness.h"

#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace fitest {

fs::path BuiltPlugin()
{
    return rbtest::binaryDir() / "bin" / "plugins" / "fileinfo.so";
}

int32_t Obj::int32At(std::size_t offset) const
{
    int32_t v;
    // memcpy reads the four bytes at any offset, with no need for the address to be aligned for
    // int32_t.
    std::memcpy(&v, reinterpret_cast<const char*>(o_) + offset, sizeof v);
    return v;
}

ScopedTZ::ScopedTZ(const char* tz)
{
    // The previous TZ is kept so that the destructor can restore it, or unset TZ if there was
    // none; tzset makes the C library's time functions use the new zone.
    if (const char* old = std::getenv("TZ"))
        old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
}

ScopedTZ::~ScopedTZ()
{
    if (old_)
        ::setenv("TZ", old_->c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

void PluginTest::SetUp()
{
    rb::plugins::ResetForTesting();
    // mkdtemp replaces the XXXXXX in tmpl itself, so on success tmpl holds the created folder's
    // path; the ASSERT ends SetUp when it fails.
    char tmpl[] = "/tmp/pellora-fileinfo-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
}

void PluginTest::TearDown()
{
    rb::plugins::ResetForTesting();
    // Every call here takes an error_code, so clean-up never throws, even on a partly removed
    // tree.
    std::error_code ec;
    // Folders made read-only by a test must not stop the clean-up.
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir, ec);
}

bool PluginTest::loadFresh(const rb::plugins::LoadOptions& options)
{
    // Each copy is a separate instance of the plug-in: its records and its
    // cached service entries start as the file has them.
    fs::path copy = dir / ("fileinfo-" + std::to_string(++copies) + ".so");
    std::error_code ec;
    fs::copy_file(BuiltPlugin(), copy, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        ADD_FAILURE() << "cannot copy " << BuiltPlugin() << ": " << ec.message();
        return false;
    }
    // The result is returned as well as checked, so callers can ASSERT on it and stop the test.
    bool ok = rb::plugins::LoadPlugin(copy.string(), options);
    EXPECT_TRUE(ok) << rb::plugins::LastError();
    return ok;
}

Obj PluginTest::info(REALfolderItemStruct* f, int32_t hint)
{
    Obj o(rb::plugins::NewInstance("FolderItemInfo"));
    EXPECT_TRUE(o);
    // When NewInstance fails, the empty Obj is returned and the constructor is not called.
    if (!o)
        return o;
    auto ctor = entry<void (*)(REALobjectStruct*, REALfolderItemStruct*, int32_t)>(
        "FolderItemInfo.Constructor(f as FolderItem,whichInfoHint as Integer)");
    // A missing constructor entry has already been reported by entry; the object is then returned
    // without being constructed.
    if (ctor)
        ctor(o.get(), f, hint);
    return o;
}

Obj PluginTest::info(const fs::path& p, int32_t hint)
{
    // The File lives only for this call: the FolderItem is released when info returns.
    File f(p);
    return info(f.get(), hint);
}

Obj PluginTest::call(const Obj& self, const std::string& declaration)
{
    auto fn = entry<REALobjectStruct* (*)(REALobjectStruct*)>("FolderItemInfo." + declaration);
    // A missing entry gives an empty Obj instead of a call through a null pointer.
    return Obj(fn ? fn(self.get()) : nullptr);
}

int32_t PluginTest::callInt(const Obj& self, const std::string& declaration)
{
    auto fn = entry<int32_t (*)(REALobjectStruct*)>("FolderItemInfo." + declaration);
    // -1 marks a missing entry.
    return fn ? fn(self.get()) : -1;
}

void PluginTest::setInt(const Obj& self, const std::string& declaration, int32_t value)
{
    // Setters are registered under the getter's declaration followed by ".Set".
    auto fn = entry<void (*)(REALobjectStruct*, int32_t)>("FolderItemInfo." + declaration + ".Set");
    if (fn)
        fn(self.get(), value);
}

double PluginTest::seconds(const Obj& self, const std::string& declaration)
{
    Obj d = call(self, declaration);
    EXPECT_EQ(rb::plugins::ClassName(d.get()), "Date") << declaration;
    std::optional<rb::Date> v = rb::plugins::DateValue(d.get());
    // -1 when the returned object holds no Date value.
    return v ? v->TotalSeconds() : -1;
}

fs::path PluginTest::makeFile(const std::string& name, const std::string& content)
{
    fs::path p = dir / name;
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // the path is returned.
    std::ofstream(p) << content;
    return p;
}

fs::path PluginTest::makeFolder(const std::string& name)
{
    fs::path p = dir / name;
    fs::create_directories(p);
    return p;
}

void SetTimes(const fs::path& p, std::time_t atime, std::time_t mtime)
{
    // utimensat takes the access time at index 0 and the modification time at index 1, here with
    // zero nanoseconds; flags 0 follows symbolic links.
    struct timespec ts[2] = {{atime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << std::strerror(errno);
}

std::optional<std::string> GetAttr(const fs::path& p, const char* name)
{
    char buf[4096];
    // A missing attribute, or a value longer than the 4096-byte buffer, makes getxattr fail, and
    // both give nullopt.
    ssize_t n = ::getxattr(p.c_str(), name, buf, sizeof buf);
    if (n < 0)
        return std::nullopt;
    return std::string(buf, std::size_t(n));
}

void SetAttr(const fs::path& p, const char* name, const std::string& value)
{
    ASSERT_EQ(::setxattr(p.c_str(), name, value.data(), value.size(), 0), 0) << std::strerror(errno);
}

unsigned ModeOf(const fs::path& p)
{
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // 07777 keeps the nine permission bits together with set-user-ID, set-group-ID and sticky, and
    // drops the file type; if stat fails, the zeroed st gives 0.
    return st.st_mode & 07777;
}

} // namespace fitest
