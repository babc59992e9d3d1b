#pragma once
// The framework's plug-in interface.
//
// A plug-in is a shared library exporting REALPluginMain. The framework loads
// it, calls REALPluginMain with its resolver of named services, and the
// plug-in registers its classes and global methods through those services.
// The application then binds the entry points it uses by their declaration
// texts ("Class.Declaration", "Class.Declaration.Set", "Class.__init").
//
// The first half of this header is the binary interface shared with the
// plug-ins: plain C records and types, header-only, so a plug-in includes it
// without linking the framework. Every record field is one pointer-sized word.
// The second half is the framework's own API (namespace rb).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Binary interface between the framework and its plug-ins.
// ---------------------------------------------------------------------------
extern "C" {

// One field of a registration record.
typedef intptr_t PluginWord;

// The version of the record layout below.
#define PLUGIN_INTERFACE_VERSION 9

// A framework object: a 24-byte header owned by the framework, then the
// instance's class data at the offset that registration stores in word 5 of
// the class definition (24 for every class).
struct REALobjectStruct;
// A framework file object (a FolderItem).
struct REALfolderItemStruct;

// Text encodings a framework string can be tagged with.
#define PLUGIN_ENCODING_NONE 0u
#define PLUGIN_ENCODING_UTF16 0x100u        // UTF-16 in the machine's byte order
#define PLUGIN_ENCODING_UTF8 0x08000100u

// A framework string. `buffer[0]` is a one-byte length prefix (the low 8 bits
// of `length`); the text begins at `buffer + 1`. The framework allocates room
// for `capacity` text bytes plus a terminating zero.
struct REALstringStruct {
    PluginWord refCount;
    PluginWord length;      // byte length of the text
    PluginWord capacity;    // bytes of room after the prefix
    PluginWord encoding;    // PLUGIN_ENCODING_*
    unsigned char* buffer;

    unsigned char* Text() { return buffer + 1; }
    const unsigned char* Text() const { return buffer + 1; }
    // Byte length of a string, 0 for a null string.
    static std::size_t Length(const REALstringStruct* s) { return s ? std::size_t(s->length) : 0; }
};

// Unicode text handed between the framework and a plug-in (what the
// conversion service "REALGetStringCFString" gives). One malloc'd block,
// released with std::free by whoever owns it.
struct PluginUnicodeText {
    std::size_t length;   // UTF-16 units
    char16_t* chars;      // points just after this header, zero-terminated
};
inline PluginUnicodeText* NewPluginUnicodeText(const char16_t* chars, std::size_t length)
{
    void* block = std::malloc(sizeof(PluginUnicodeText) + (length + 1) * sizeof(char16_t));
    if (!block)
        return nullptr;
    auto* t = static_cast<PluginUnicodeText*>(block);
    t->length = length;
    t->chars = reinterpret_cast<char16_t*>(t + 1);
    if (length)
        std::memcpy(t->chars, chars, length * sizeof(char16_t));
    t->chars[length] = 0;
    return t;
}

// The conversion service "REALGetStringCFString": a framework string as
// Unicode text the caller then owns, or null when the string gives none. The
// host defines it and the plug-in calls it through this one type.
typedef PluginUnicodeText* (*PluginStringToUnicodeFunction)(REALstringStruct* s, bool flag);

// The file reference that "REALFSRefFromFolderItem" fills: the item's absolute
// POSIX path, zero-terminated; empty when the file object gives none.
struct FSRef {
    char path[4096];
};
// The file spec record that "REALFSSpecFromFolderItem" fills: the volume
// (device number of the parent folder), the parent folder's absolute path and
// the item's name. All zero when the file object gives none.
struct FSSpec {
    uint64_t volume;
    char parent[4096];
    char name[256];
};

// What the service "REALStatFromFolderItem" gives of a file object that the
// listing of its folder made: the item's stat as the listing took it (links
// followed), so that a plug-in need not look at the file again. Times are
// seconds and nanoseconds since 1970-01-01 00:00:00 UTC. The service gives
// false, and fills nothing, for any other file object.
struct PluginItemStat {
    PluginWord mode;    // the full POSIX mode, type bits included
    PluginWord uid;
    PluginWord gid;
    PluginWord mtimeSec, mtimeNsec;
    PluginWord ctimeSec, ctimeNsec;
    PluginWord atimeSec, atimeNsec;
    // The birth time (kPluginBirth...): not looked at by the listing (the
    // stat does not answer for it), none kept by the file system, or held
    // in btimeSec and btimeNsec.
    PluginWord birth;
    PluginWord btimeSec, btimeNsec;
};
inline constexpr PluginWord kPluginBirthNotLooked = 0, kPluginBirthNoneKept = 1, kPluginBirthKept = 2;
typedef bool (*PluginStatFromFolderItemFunction)(REALfolderItemStruct* f, PluginItemStat* st);

// The service "REALLocalTimeOffset": the offset of local time from UTC at
// an instant (seconds since 1970-01-01 00:00:00 UTC), in seconds, as the
// C library's localtime_r gives it in the zone the process last read; false
// where it gives none. The framework keeps the readings it was last asked
// for on each thread, so the dates of one folder's files, which often
// share their second, cost one conversion.
typedef bool (*PluginLocalTimeOffsetFunction)(int64_t unixSeconds, int64_t* offsetSeconds);

typedef void (*PluginObjectFunction)(REALobjectStruct* object);

// Class definition: 32 words.
struct PluginClassDefinition {
    PluginWord version;                 // 1: PLUGIN_INTERFACE_VERSION
    const char* name;                   // 2
    const char* superName;              // 3: null for none
    PluginWord dataSize;                // 4: bytes of class data per instance
    PluginWord dataOffset;              // 5: set by the framework at registration
    PluginObjectFunction constructor;   // 6
    PluginObjectFunction destructor;    // 7
    struct PluginProperty* properties;  // 8
    PluginWord propertyCount;           // 9
    void* methods;                      // 10: PluginMethod records (3-word
                                        //     PluginMethodV3 before framework 5.9)
    PluginWord methodCount;             // 11
    PluginWord unused[21];
};

// Getter and setter value of a property that uses the framework's standard
// accessors; its parameter is then the byte offset in the class data.
#define PLUGIN_STANDARD_ACCESSOR (reinterpret_cast<void*>(intptr_t(-1)))

// Property record: 10 words.
struct PluginProperty {
    PluginWord reserved;
    const char* name;
    const char* type;
    PluginWord flags;
    void* getter;
    void* setter;
    PluginWord parameter;
    PluginWord unused[3];
};

// Method record: 4 words (interface 9 at framework 5.9 and later).
struct PluginMethod {
    void* function;
    void* setter;           // null when the method is no property
    const char* declaration;
    PluginWord flags;
};
// The older 3-word method record of class method tables before 5.9.
struct PluginMethodV3 {
    void* function;
    void* setter;
    const char* declaration;
};

typedef void* (*PluginResolver)(const char* serviceName);
typedef void (*PluginMainFunction)(PluginResolver resolver);

} // extern "C"

static_assert(sizeof(PluginClassDefinition) == 32 * sizeof(PluginWord));
static_assert(sizeof(PluginProperty) == 10 * sizeof(PluginWord));
static_assert(sizeof(PluginMethod) == 4 * sizeof(PluginWord));
static_assert(sizeof(PluginMethodV3) == 3 * sizeof(PluginWord));

// ---------------------------------------------------------------------------
// The framework's side.
// ---------------------------------------------------------------------------
namespace rb {

class FolderItem;
using FolderItemPtr = std::shared_ptr<FolderItem>;
class Date;

// Loads the plug-ins once: fileinfo.so from $PELLORA_PLUGIN_DIR,
// <AppFolder()>/plugins, <executable's folder>/plugins, or
// $PELLORA_BINARY_DIR/bin/plugins. True when fileinfo is loaded and bound.
bool LoadPlugins();

// The plug-in's class FolderItemInfo, bound by its declaration texts.
inline constexpr int kFolderItemInfoDatesHint = 992;  // fetch hint 0x3E0: the five catalogue dates
class FolderItemInfo {
public:
    // A new object for the file, fetching the parts of its catalogue
    // information that the hint names (992: the five dates). nullptr when
    // the plug-in is not loaded.
    static std::unique_ptr<FolderItemInfo> Create(const FolderItemPtr& f, int whichInfoHint = 992);
    // The same object held by the caller itself (no allocation of its own,
    // for an object made for every file of a run); nothing when the plug-in
    // is not loaded.
    static std::optional<FolderItemInfo> Make(const FolderItemPtr& f, int whichInfoHint = 992);
    FolderItemInfo(FolderItemInfo&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    FolderItemInfo& operator=(FolderItemInfo&&) = delete;
    // The content-modification date in local time; nullopt when the plug-in
    // gives none.
    std::optional<Date> ContentModificationDate();
    ~FolderItemInfo();
    FolderItemInfo(const FolderItemInfo&) = delete;
    FolderItemInfo& operator=(const FolderItemInfo&) = delete;

    REALobjectStruct* object() const { return object_; }

private:
    explicit FolderItemInfo(REALobjectStruct* object) : object_(object) {}
    REALobjectStruct* object_;
};

// The plug-in host: what the framework keeps of loaded plug-ins.
namespace plugins {

// The version the framework reports to plug-ins ("REALGetRBVersion").
inline constexpr double kFrameworkVersion = 6.0;
// Offset of the class data within every framework object.
inline constexpr std::size_t kClassDataOffset = 24;

struct LoadOptions {
    double frameworkVersion = kFrameworkVersion;
    // Services the resolver answers with null (to try a plug-in against an
    // older framework).
    std::vector<std::string> missingServices;
};

// Loads one plug-in file and runs its REALPluginMain. False (with a reason
// in LastError()) when the file cannot be loaded or has no entry.
bool LoadPlugin(const std::string& path, const LoadOptions& options = {});
std::string LastError();

struct Property {
    std::string name, type;
    bool standardAccessors = false;
    PluginWord parameter = 0;
    void* getter = nullptr;
    void* setter = nullptr;
};
struct Method {
    std::string declaration;
    void* function = nullptr;
    void* setter = nullptr;
};
struct Class {
    std::string name, superName;
    std::size_t dataSize = 0;
    PluginObjectFunction constructor = nullptr;
    PluginObjectFunction destructor = nullptr;
    std::vector<Property> properties;
    std::vector<Method> methods;
    int methodRecordWords = 4;   // the record form read from the plug-in
    bool builtIn = false;
};
// One registration, in the order the plug-ins made them.
struct Registration {
    enum Kind { ClassKind, MethodKind } kind;
    std::string name;            // class name or declaration text
};

const std::vector<Registration>& Registrations();
const Class* FindClass(const std::string& name);
const std::vector<Method>& GlobalMethods();
// The interface version the last plug-in declared (0 when it declared none).
int DeclaredInterfaceVersion();

// The entry point registered under a text: "Class.__init", "Class.__exit",
// "Class.<declaration>", "Class.<declaration>.Set", or a global method's
// declaration. nullptr when nothing is registered under it.
void* LookupEntry(const std::string& text);

// Objects. Every object is reference counted; New* give the caller's reference.
REALobjectStruct* NewInstance(const std::string& className);
void LockObject(REALobjectStruct* o);
void UnlockObject(REALobjectStruct* o);
void* ClassData(REALobjectStruct* o);
std::string ClassName(REALobjectStruct* o);
REALfolderItemStruct* NewFolderItemObject(const FolderItemPtr& f);
void UnlockFolderItem(REALfolderItemStruct* f);
// The Date held by a framework Date object.
std::optional<Date> DateValue(REALobjectStruct* date);

// Strings. NewString tags the text as UTF-8.
REALstringStruct* NewString(const std::string& utf8);
void UnlockString(REALstringStruct* s);
// The text of a framework string in UTF-8 (converted from UTF-16 when it is
// tagged so); nullopt for a null string.
std::optional<std::string> StringValue(const REALstringStruct* s);

// Forgets every registration and binding (tests).
void ResetForTesting();

} // namespace plugins
} // namespace rb
