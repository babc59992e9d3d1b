#pragma once
// Shared pieces of the file-info plug-in tests: a fresh copy of the plug-in
// per test (its service caches and records start clean), RAII holders for
// framework objects and strings, typed access to registered entries, and
// file helpers (times, extended attributes, modes).
#include "rbframework/application.h"
#include "rbframework/date.h"
#include "rbframework/folderitem.h"
#include "rbframework/plugin.h"
#include "tests/support/harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

namespace fitest {

namespace fs = std::filesystem;

// Seconds from 1904-01-01 to 1970-01-01.
constexpr double k1904 = 2082844800.0;

// The plug-in as the build puts it.
fs::path BuiltPlugin();

// Holds one reference to a framework object.
class Obj {
public:
    explicit Obj(REALobjectStruct* o = nullptr) : o_(o) {}
    ~Obj() { rb::plugins::UnlockObject(o_); }
    Obj(Obj&& other) noexcept : o_(other.o_) { other.o_ = nullptr; }
    Obj(const Obj&) = delete;
    Obj& operator=(const Obj&) = delete;
    REALobjectStruct* get() const { return o_; }
    explicit operator bool() const { return o_ != nullptr; }
    // Byte i of the object (the class data starts at 24).
    uint8_t byte(std::size_t i) const { return reinterpret_cast<const uint8_t*>(o_)[i]; }
    int32_t int32At(std::size_t offset) const;

private:
    REALobjectStruct* o_;
};

class Str {
public:
    explicit Str(REALstringStruct* s = nullptr) : s_(s) {}
    ~Str() { rb::plugins::UnlockString(s_); }
    Str(const Str&) = delete;
    Str& operator=(const Str&) = delete;
    REALstringStruct* get() const { return s_; }
    std::optional<std::string> text() const { return rb::plugins::StringValue(s_); }

private:
    REALstringStruct* s_;
};

class File {
public:
    explicit File(const fs::path& p) : File(std::make_shared<rb::FolderItem>(p)) {}
    explicit File(const rb::FolderItemPtr& item) : f_(rb::plugins::NewFolderItemObject(item)) {}
    ~File() { rb::plugins::UnlockFolderItem(f_); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    REALfolderItemStruct* get() const { return f_; }

private:
    REALfolderItemStruct* f_;
};

// Sets TZ for the scope.
class ScopedTZ {
public:
    explicit ScopedTZ(const char* tz);
    ~ScopedTZ();

private:
    std::optional<std::string> old_;
};

class PluginTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Loads a fresh copy of the plug-in; false when it cannot be loaded.
    bool loadFresh(const rb::plugins::LoadOptions& options = {});

    template <typename Fn>
    Fn entry(const std::string& text)
    {
        void* e = rb::plugins::LookupEntry(text);
        EXPECT_NE(e, nullptr) << text;
        return reinterpret_cast<Fn>(e);
    }

    // A new FolderItemInfo for the path, built through the registered constructor.
    Obj info(const fs::path& p, int32_t hint);
    Obj info(REALfolderItemStruct* f, int32_t hint);
    // Calls a registered method of FolderItemInfo that gives an object.
    Obj call(const Obj& self, const std::string& declaration);
    int32_t callInt(const Obj& self, const std::string& declaration);
    void setInt(const Obj& self, const std::string& declaration, int32_t value);
    // TotalSeconds of a Date the method gives.
    double seconds(const Obj& self, const std::string& declaration);

    fs::path makeFile(const std::string& name, const std::string& content = "x");
    fs::path makeFolder(const std::string& name);

    fs::path dir;
    int copies = 0;
};

void SetTimes(const fs::path& p, std::time_t atime, std::time_t mtime);
std::optional<std::string> GetAttr(const fs::path& p, const char* name);
void SetAttr(const fs::path& p, const char* name, const std::string& value);
unsigned ModeOf(const fs::path& p);

} // namespace fitest
