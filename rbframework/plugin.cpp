// The plug-in host: loading, the named services, the registration tables,
// framework objects and strings, and the application's binding of the
// file-info plug-in.
#include "rbframework/plugin.h"

#include "rbframework/application.h"
#include "rbframework/date.h"
#include "rbframework/folderitem.h"

#include <QByteArrayView>
#include <QString>
#include <QStringDecoder>
#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <type_traits>
#include <utility>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace rb {
namespace plugins {
namespace {

// A registered class as the host keeps it.
struct ClassEntry {
    // The registration as built from a plug-in's definition, or by AddBuiltInClasses for Date,
    // Point and FolderItem.
    Class info;
    // Built-in classes set up and tear down their own data.
    void (*initData)(void* data) = nullptr;
    void (*destroyData)(void* data) = nullptr;
};

// Every framework object starts with this header; the class data follows.
struct ObjectHeader {
    const ClassEntry* cls;
    // Starts at 1 in CreateObject; LockObject adds one, and UnlockObject tears the object down
    // when it drops from 1 to 0.
    std::atomic<intptr_t> refs;
    void* reserved;
};
// DataOf adds kClassDataOffset to the object's address and SvcRegisterClass reports the same
// offset to the plug-in, so the header must fill exactly that many bytes.
static_assert(sizeof(ObjectHeader) == kClassDataOffset, "class data must start at 24");

// Method records hold at most this many entries; anything larger is no
// table a plug-in meant.
constexpr PluginWord kMaxRecords = 4096;

// The recursive mutex lets SetError lock again while SvcRegisterClass or SvcRegisterMethod already
// holds it.
struct Host {
    std::recursive_mutex mutex;
    // Class entries are never freed: live objects point at them.
    std::vector<std::unique_ptr<ClassEntry>> all;
    // Keyed by name; a later plug-in class of the same name replaces the map entry, while the
    // older entry stays in all.
    std::map<std::string, ClassEntry*> classes;
    std::vector<Method> globals;
    std::vector<Registration> registrations;
    // The flat index LookupEntry reads: "Class.__init", "Class.__exit", "Class." plus a method's
    // declaration, the same with ".Set" for setters, and a global method's bare declaration.
    std::map<std::string, void*> entries;
    // Set by each LoadPlugin from its options; REALGetRBVersion answers it and SvcRegisterClass
    // picks the method record width from it.
    double version = kFrameworkVersion;
    // Service names Resolve refuses, replaced by each LoadPlugin.
    std::set<std::string> missing;
    // Reset to 0 by LoadPlugin before the plug-in's main runs, so it holds what the last loaded
    // plug-in declared, or 0.
    int declaredVersion = 0;
    std::string lastError;
    // The built-in entries, kept so an object's header can be compared against them without a map
    // look-up.
    const ClassEntry* dateClass = nullptr;
    const ClassEntry* pointClass = nullptr;
    const ClassEntry* folderItemClass = nullptr;
};

Host& host();

void SetError(const std::string& text)
{
    Host& h = host();
    std::lock_guard lock(h.mutex);
    h.lastError = text;
}

// The host owns the entry; the map only points at it.
ClassEntry* AddClass(Host& h, Class info)
{
    auto entry = std::make_unique<ClassEntry>();
    entry->info = std::move(info);
    ClassEntry* e = entry.get();
    h.all.push_back(std::move(entry));
    h.classes[e->info.name] = e;
    return e;
}

void AddBuiltInClasses(Host& h)
{
    Class date;
    date.name = "Date";
    date.dataSize = sizeof(Date);
    date.builtIn = true;
    ClassEntry* d = AddClass(h, date);
    // The data area is raw memory, so the Date is built in place and later destroyed by an
    // explicit destructor call before its block is freed. Point needs neither: the block is
    // zeroed, so X and Y, at data offsets 0 and 4, start at 0.
    d->initData = [](void* p) { new (p) Date(); };
    d->destroyData = [](void* p) { static_cast<Date*>(p)->~Date(); };
    h.dateClass = d;

    Class point;
    point.name = "Point";
    point.dataSize = 2 * sizeof(int32_t);
    point.builtIn = true;
    point.properties = {{"X", "Integer", true, 0, nullptr, nullptr}, {"Y", "Integer", true, 4, nullptr, nullptr}};
    h.pointClass = AddClass(h, point);

    Class file;
    file.name = "FolderItem";
    file.dataSize = sizeof(FolderItemPtr);
    file.builtIn = true;
    ClassEntry* f = AddClass(h, file);
    f->initData = [](void* p) { new (p) FolderItemPtr(); };
    f->destroyData = [](void* p) { static_cast<FolderItemPtr*>(p)->~FolderItemPtr(); };
    h.folderItemClass = f;
}

Host& host()
{
    // Made on the first call and never deleted, so the classes and entries stay valid to the end
    // of the process.
    static Host* h = [] {
        auto* created = new Host;
        AddBuiltInClasses(*created);
        return created;
    }();
    return *h;
}

// The object's address is its header's; the class data starts kClassDataOffset bytes after it.
ObjectHeader* Header(REALobjectStruct* o)
{
    return reinterpret_cast<ObjectHeader*>(o);
}

void* DataOf(REALobjectStruct* o)
{
    return reinterpret_cast<char*>(o) + kClassDataOffset;
}

// The blocks of the last objects freed on this thread, a few of them, each
// kept for the next object of its size: the objects made and freed for every
// file a run dates (a FolderItemInfo, which holds a 4 KiB path, the file
// object handed to it, the Date it answers) then cost no trip through the
// allocator.
struct SpareBlocks {
    // One kept block and the size it was allocated with; a null block marks a free slot.
    struct Spare {
        void* block = nullptr;
        std::size_t size = 0;
    };
    static constexpr std::size_t kKept = 4;
    Spare kept[kKept];
    std::size_t next = 0;  // the one given up when every one is taken
    ~SpareBlocks()
    {
        for (Spare& s : kept)
            std::free(s.block);
    }
};
thread_local SpareBlocks t_spares;

// Reuse needs an exact size match. The reused block is zeroed, so a caller sees the same as a
// fresh calloc block. Example: a FolderItemInfo freed and another made on the same thread takes
// the same block.
void* NewBlock(std::size_t size)
{
    for (SpareBlocks::Spare& s : t_spares.kept) {
        if (s.block && s.size == size) {
            void* block = std::exchange(s.block, nullptr);
            std::memset(block, 0, size);
            return block;
        }
    }
    return std::calloc(1, size);
}

// The first free slot takes the block. When all four are full, slots are replaced in turn: with
// next at 5, slot 1 is replaced, its old block is freed, and next becomes 6. A block freed on one
// thread is kept only for that thread.
void FreeBlock(void* block, std::size_t size)
{
    for (SpareBlocks::Spare& s : t_spares.kept) {
        if (!s.block) {
            s = {block, size};
            return;
        }
    }
    SpareBlocks::Spare& s = t_spares.kept[t_spares.next++ % SpareBlocks::kKept];
    std::free(std::exchange(s.block, block));
    s.size = size;
}

// The size must match the one UnlockObject passes to FreeBlock: offset plus the class's data size.
// Built-in set-up runs before the plug-in constructor, so the constructor sees a built data area.
// The result is null only when no memory is had.
REALobjectStruct* CreateObject(const ClassEntry* cls)
{
    const std::size_t size = kClassDataOffset + cls->info.dataSize;
    void* block = NewBlock(size);
    if (!block)
        return nullptr;
    // Placement of the header in the zeroed block, with one count held by the caller.
    auto* header = new (block) ObjectHeader{cls, {1}, nullptr};
    auto* o = reinterpret_cast<REALobjectStruct*>(header);
    if (cls->initData)
        cls->initData(DataOf(o));
    if (cls->info.constructor)
        cls->info.constructor(o);
    return o;
}

// The item a file object holds (no count of its holders taken: the object
// keeps it for the call).
const FolderItem* FolderItemOf(REALfolderItemStruct* f)
{
    if (!f)
        return nullptr;
    auto* o = reinterpret_cast<REALobjectStruct*>(f);
    // Any object that is not of the built-in FolderItem class gives nullptr, so a plug-in cannot
    // pass another object off as a file.
    if (Header(o)->cls != host().folderItemClass)
        return nullptr;
    return static_cast<FolderItemPtr*>(DataOf(o))->get();
}

REALstringStruct* BuildString(const void* bytes, intptr_t count)
{
    // The length must fit 32 bits and not be negative; otherwise nullptr.
    if (count < 0 || count > INT32_MAX)
        return nullptr;
    auto* s = static_cast<REALstringStruct*>(std::calloc(1, sizeof(REALstringStruct)));
    if (!s)
        return nullptr;
    // Prefix byte, the text, and room for a two-byte terminator.
    s->buffer = static_cast<unsigned char*>(std::calloc(1, std::size_t(count) + 3));
    if (!s->buffer) {
        std::free(s);
        return nullptr;
    }
    // One count, which UnlockString drops. NONE is the encoding of a string a plug-in builds;
    // NewString sets UTF-8 afterwards.
    s->refCount = 1;
    s->length = count;
    s->capacity = count;
    s->encoding = PLUGIN_ENCODING_NONE;
    // Only the low byte of the length: 300 bytes gives 44. The zeroed buffer supplies the
    // terminator.
    s->buffer[0] = static_cast<unsigned char>(count & 0xFF);
    if (bytes && count)
        std::memcpy(s->Text(), bytes, std::size_t(count));
    return s;
}

// ---- services ---------------------------------------------------------

void SvcRegisterPluginVersion(int32_t version)
{
    // Recorded as given, taken without the host mutex.
    host().declaredVersion = version;
}

double SvcGetVersion()
{
    return host().version;
}

void SvcRegisterClass(PluginClassDefinition* def)
{
    Host& h = host();
    std::lock_guard lock(h.mutex);
    // A definition with the wrong interface version, no name, a data size above 16 MiB (1 << 24),
    // more than 4096 properties or methods, or a non-zero count with no array is refused whole:
    // nothing is registered and only the error is kept.
    if (!def || def->version != PLUGIN_INTERFACE_VERSION || !def->name || !*def->name || def->dataSize < 0
        || def->dataSize > (1 << 24) || def->propertyCount < 0 || def->propertyCount > kMaxRecords
        || def->methodCount < 0 || def->methodCount > kMaxRecords
        || (def->propertyCount && !def->properties) || (def->methodCount && !def->methods)) {
        SetError(std::string("class definition not accepted: ") + (def && def->name ? def->name : "(unnamed)"));
        return;
    }
    auto existing = h.classes.find(def->name);
    // A plug-in class may replace an earlier plug-in class of the same name, but never a built-in
    // one.
    if (existing != h.classes.end() && existing->second->info.builtIn) {
        SetError(std::string("class name taken: ") + def->name);
        return;
    }

    Class c;
    c.name = def->name;
    c.superName = def->superName ? def->superName : "";
    c.dataSize = std::size_t(def->dataSize);
    c.constructor = def->constructor;
    c.destructor = def->destructor;
    for (PluginWord i = 0; i < def->propertyCount; ++i) {
        const PluginProperty& p = def->properties[i];
        // A property without a name is skipped silently; the same holds below for a method without
        // a declaration or a function.
        if (!p.name)
            continue;
        Property prop;
        prop.name = p.name;
        prop.type = p.type ? p.type : "";
        // Standard accessors only when both getter and setter ask for them.
        prop.standardAccessors = p.getter == PLUGIN_STANDARD_ACCESSOR && p.setter == PLUGIN_STANDARD_ACCESSOR;
        prop.parameter = p.parameter;
        prop.getter = p.getter;
        prop.setter = p.setter;
        c.properties.push_back(prop);
    }
    // Before 5.9 the framework reads method records of three words.
    c.methodRecordWords = h.version < 5.9 ? 3 : 4;
    const auto* words = static_cast<const PluginWord*>(def->methods);
    for (PluginWord i = 0; i < def->methodCount; ++i) {
        const PluginWord* r = words + i * c.methodRecordWords;
        Method m;
        m.function = reinterpret_cast<void*>(r[0]);
        m.setter = reinterpret_cast<void*>(r[1]);
        const char* decl = reinterpret_cast<const char*>(r[2]);
        if (!decl || !m.function)
            continue;
        m.declaration = decl;
        c.methods.push_back(m);
    }

    // Written back into the plug-in's definition so the plug-in finds its data at the same offset
    // DataOf uses.
    def->dataOffset = PluginWord(kClassDataOffset);
    ClassEntry* e = AddClass(h, c);
    const std::string prefix = e->info.name + ".";
    // Registered even when null; LookupEntry then gives nullptr, which BindFileInfo accepts for
    // these two entries only.
    h.entries[prefix + "__init"] = reinterpret_cast<void*>(e->info.constructor);
    h.entries[prefix + "__exit"] = reinterpret_cast<void*>(e->info.destructor);
    for (const Method& m : e->info.methods) {
        // Keyed by the exact declaration text, e.g. "FolderItemInfo.CreationDate() as Date";
        // BindFileInfo looks entries up by the same text.
        h.entries[prefix + m.declaration] = m.function;
        if (m.setter)
            h.entries[prefix + m.declaration + ".Set"] = m.setter;
    }
    h.registrations.push_back({Registration::ClassKind, e->info.name});
}

void SvcRegisterMethod(PluginMethod* record)
{
    Host& h = host();
    std::lock_guard lock(h.mutex);
    if (!record || !record->declaration || !*record->declaration || !record->function) {
        SetError("method record not accepted");
        return;
    }
    // A repeated declaration overwrites the index entry, while both records stay in globals.
    Method m{record->declaration, record->function, record->setter};
    h.globals.push_back(m);
    h.entries[m.declaration] = m.function;
    if (m.setter)
        h.entries[m.declaration + ".Set"] = m.setter;
    h.registrations.push_back({Registration::MethodKind, m.declaration});
}

REALstringStruct* SvcBuildString(const void* bytes, intptr_t count)
{
    return BuildString(bytes, count);
}

// A null name gives nullptr. Other names go through NewInstance, which refuses FolderItem, so a
// plug-in cannot make a file object without an item.
REALobjectStruct* SvcNewInstance(const char* className)
{
    // A date, which a plug-in makes for every date it answers, is a built-in
    // class that stays for the life of the process: no look-up.
    if (className && std::strcmp(className, "Date") == 0)
        return CreateObject(host().dateClass);
    return className ? NewInstance(className) : nullptr;
}

void SvcDateTotalSecondsSetter(REALobjectStruct* date, intptr_t, double seconds)
{
    // Anything but a Date object is ignored.
    if (date && Header(date)->cls == host().dateClass)
        static_cast<Date*>(DataOf(date))->TotalSeconds(seconds);
}

bool SvcFSRefFromFolderItem(REALfolderItemStruct* f, FSRef* ref, void*)
{
    if (!ref)
        return false;
    // The path and its terminator are written; the rest of the record is
    // cleared only where no path is given (asked for every file a run dates:
    // clearing 4 KiB each time cost more than the rest of the call).
    // The path is written straight into the record: an item asked once (a
    // file a run dates) builds and keeps no path of its own.
    const FolderItem* item = FolderItemOf(f);
    const std::size_t length = item ? item->PathLength() : 0;
    // The length must leave a byte for the terminator: a 10-byte path fills bytes 0 to 9 and byte
    // 10 gets the zero.
    if (length > 0 && length < sizeof ref->path) {
        item->CopyPath(ref->path);
        ref->path[length] = '\0';
        // A path with a zero byte inside its length cannot be passed as C text, so it falls
        // through to the cleared record and false.
        if (!std::memchr(ref->path, '\0', length))
            return true;
    }
    std::memset(ref, 0, sizeof *ref);
    return false;
}

bool SvcFSSpecFromFolderItem(FSSpec* spec, REALfolderItemStruct* f)
{
    if (!spec)
        return false;
    // Cleared first, so every early failure leaves the record zeroed.
    std::memset(spec, 0, sizeof *spec);
    const FolderItem* item = FolderItemOf(f);
    if (!item)
        return false;
    const fs::path path(item->AbsolutePath());
    if (path.empty() || !path.is_absolute())
        return false;
    // "/a/b" gives parent "/a" and name "b"; a path ending in "/" has no file name, so the whole
    // path becomes the parent and the name stays empty.
    const std::string parent = path.has_filename() ? path.parent_path().string() : path.string();
    const std::string name = path.has_filename() ? path.filename().string() : std::string();
    if (parent.size() >= sizeof spec->parent || name.size() >= sizeof spec->name)
        return false;
    std::memcpy(spec->parent, parent.c_str(), parent.size() + 1);
    std::memcpy(spec->name, name.c_str(), name.size() + 1);
    struct stat st {};
    // A failure here leaves parent and name filled in and returns false.
    if (::stat(spec->parent, &st) != 0)
        return false;
    spec->volume = uint64_t(st.st_dev);
    return true;
}

bool SvcStatFromFolderItem(REALfolderItemStruct* f, PluginItemStat* out)
{
    if (!out)
        return false;
    const FolderItem* item = FolderItemOf(f);
    // The status the item already keeps from its listing; no new system call is made. False when
    // the item has none.
    const struct stat* st = item ? item->ListedStat() : nullptr;
    if (!st)
        return false;
    const ListedBirth& birth = item->ListedBirthTime();
    static_assert(ListedBirth::NotLooked == kPluginBirthNotLooked && ListedBirth::NoneKept == kPluginBirthNoneKept &&
                      ListedBirth::Kept == kPluginBirthKept,
                  "the plug-ins read the state as it is stored");
    *out = PluginItemStat{PluginWord(st->st_mode), PluginWord(st->st_uid), PluginWord(st->st_gid),
                          PluginWord(st->st_mtim.tv_sec), PluginWord(st->st_mtim.tv_nsec),
                          PluginWord(st->st_ctim.tv_sec), PluginWord(st->st_ctim.tv_nsec),
                          PluginWord(st->st_atim.tv_sec), PluginWord(st->st_atim.tv_nsec),
                          PluginWord(birth.state), PluginWord(birth.at.tv_sec), PluginWord(birth.at.tv_nsec)};
    return true;
}

static_assert(std::is_same_v<decltype(&SvcStatFromFolderItem), PluginStatFromFolderItemFunction>,
              "the plug-ins call this service through PluginStatFromFolderItemFunction");

bool SvcLocalTimeOffset(int64_t unixSeconds, int64_t* offsetSeconds)
{
    if (!offsetSeconds)
        return false;
    // False when Date has no offset for that time; the output is then left unchanged.
    const std::optional<long> offset = Date::LocalOffsetAt(std::time_t(unixSeconds));
    if (!offset)
        return false;
    *offsetSeconds = *offset;
    return true;
}

static_assert(std::is_same_v<decltype(&SvcLocalTimeOffset), PluginLocalTimeOffsetFunction>,
              "the plug-ins call this service through PluginLocalTimeOffsetFunction");

PluginUnicodeText* SvcGetStringCFString(REALstringStruct* s, bool)
{
    if (!s)
        return nullptr;
    // For UTF-16 the length counts bytes: 7 bytes give 3 units and the odd last byte is dropped.
    // Any other encoding, NONE included, is decoded as UTF-8, and invalid UTF-8 gives nullptr.
    const std::size_t n = REALstringStruct::Length(s);
    if (s->encoding == PLUGIN_ENCODING_UTF16) {
        std::vector<char16_t> units(n / 2);
        if (!units.empty())
            std::memcpy(units.data(), s->Text(), units.size() * sizeof(char16_t));
        return NewPluginUnicodeText(units.data(), units.size());
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(QByteArrayView(reinterpret_cast<const char*>(s->Text()), qsizetype(n)));
    if (decoder.hasError())
        return nullptr;   // no Unicode text can be made of it
    return NewPluginUnicodeText(reinterpret_cast<const char16_t*>(text.utf16()), std::size_t(text.size()));
}

static_assert(std::is_same_v<decltype(&SvcGetStringCFString), PluginStringToUnicodeFunction>,
              "the plug-ins call this service through PluginStringToUnicodeFunction");

void SvcSetStringEncoding(REALstringStruct* s, uint32_t encoding)
{
    // The value is stored as given; StringValue and SvcGetStringCFString treat only UTF-16 apart.
    if (s)
        s->encoding = PluginWord(encoding);
}

// The table plug-ins look services up in. A name in the missing set gives nullptr even when the
// service exists, as if the host lacked it; an unknown name also gives nullptr.
void* Resolve(const char* name)
{
    if (!name)
        return nullptr;
    static const std::map<std::string, void*> services = {
        {"RegisterPluginVersion", reinterpret_cast<void*>(&SvcRegisterPluginVersion)},
        {"REALGetRBVersion", reinterpret_cast<void*>(&SvcGetVersion)},
        {"PluginRegisterClass", reinterpret_cast<void*>(&SvcRegisterClass)},
        {"PluginRegisterMethod", reinterpret_cast<void*>(&SvcRegisterMethod)},
        {"REALBuildString", reinterpret_cast<void*>(&SvcBuildString)},
        {"PluginNewInstance", reinterpret_cast<void*>(&SvcNewInstance)},
        {"dateTotalSecondsSetter", reinterpret_cast<void*>(&SvcDateTotalSecondsSetter)},
        {"REALFSRefFromFolderItem", reinterpret_cast<void*>(&SvcFSRefFromFolderItem)},
        {"REALFSSpecFromFolderItem", reinterpret_cast<void*>(&SvcFSSpecFromFolderItem)},
        {"REALStatFromFolderItem", reinterpret_cast<void*>(&SvcStatFromFolderItem)},
        {"REALLocalTimeOffset", reinterpret_cast<void*>(&SvcLocalTimeOffset)},
        {"REALGetStringCFString", reinterpret_cast<void*>(&SvcGetStringCFString)},
        {"REALSetStringEncoding", reinterpret_cast<void*>(&SvcSetStringEncoding)},
    };
    Host& h = host();
    {
        std::lock_guard lock(h.mutex);
        if (h.missing.count(name))
            return nullptr;
    }
    auto it = services.find(name);
    return it == services.end() ? nullptr : it->second;
}

// ---- the application's binding of the file-info plug-in ---------------

const char* const kFolderItemInfoDeclarations[16] = {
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
// The three setters bound last, in this order, to entries 18 to 20.
const char* const kFolderItemInfoSetters[3] = {
    "DesktopLabelNumber() as Integer",
    "Flags() as Integer",
    "DesktopLocation() as Point",
};

// The state of the one attempt to load and bind the file-info plug-in; guarded by mutex except
// settled.
struct Binding {
    std::mutex mutex;
    bool attempted = false;
    bool bound = false;
    // attempted, for the calls after the first that do not lock the mutex
    std::atomic<bool> settled{false};
    // The class of the bound entries, as it was registered when they were.
    const ClassEntry* infoClass = nullptr;
    // In lookup order: __init, __exit, the 16 methods, the 3 setters.
    void* entries[21] = {};
};

Binding& binding()
{
    static Binding b;
    return b;
}

// Indexes into Binding::entries, following BindFileInfo's order: __init, __exit, then the
// declarations, the constructor first.
enum { kInit = 0, kExit = 1, kConstructor = 2, kContentModificationDate = 3 };

std::string ExecutableFolder()
{
    char buf[PATH_MAX];
    // readlink adds no terminator, so only its n bytes are used; empty when the link cannot be
    // read.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    return fs::path(std::string(buf, std::size_t(n))).parent_path().string();
}

std::vector<std::string> PluginFolders()
{
    // Searched in this order; LoadPlugins stops at the first folder whose fileinfo.so loads. Each
    // environment folder is added only when set and non-empty.
    std::vector<std::string> folders;
    if (const char* e = std::getenv("PELLORA_PLUGIN_DIR"); e && *e)
        folders.push_back(e);
    folders.push_back((fs::path(AppFolder()) / "plugins").string());
    if (std::string exe = ExecutableFolder(); !exe.empty())
        folders.push_back((fs::path(exe) / "plugins").string());
    if (const char* e = std::getenv("PELLORA_BINARY_DIR"); e && *e)
        folders.push_back((fs::path(e) / "bin" / "plugins").string());
    return folders;
}

bool BindFileInfo(void* (&entries)[21], const ClassEntry*& infoClass)
{
    int i = 0;
    bool all = true;
    // Every one of the 21 entries is looked up even after one is missing, each with its own error,
    // so the last missing entry is the one LastError shows.
    auto bind = [&](const std::string& text) {
        entries[i] = LookupEntry(text);
        // The class's own set-up and tear-down entries may be empty.
        if (!entries[i] && i > kExit) {
            SetError("plug-in entry missing: " + text);
            all = false;
        }
        ++i;
    };
    {
        Host& h = host();
        // The class pointer is kept with the entries so objects are made of the class registered
        // at binding time, even if the name is registered again later.
        std::lock_guard lock(h.mutex);
        auto it = h.classes.find("FolderItemInfo");
        infoClass = it == h.classes.end() ? nullptr : it->second;
    }
    if (!infoClass) {
        SetError("the class FolderItemInfo is not registered");
        return false;
    }
    bind("FolderItemInfo.__init");
    bind("FolderItemInfo.__exit");
    for (const char* d : kFolderItemInfoDeclarations)
        bind(std::string("FolderItemInfo.") + d);
    for (const char* d : kFolderItemInfoSetters)
        bind(std::string("FolderItemInfo.") + d + ".Set");
    return all;
}

} // namespace

// ---- public host API ----------------------------------------------------

bool LoadPlugin(const std::string& path, const LoadOptions& options)
{
    // Version, refused services and the declared version are set before dlopen so they apply while
    // the plug-in's main registers.
    Host& h = host();
    {
        std::lock_guard lock(h.mutex);
        h.version = options.frameworkVersion;
        h.missing = std::set<std::string>(options.missingServices.begin(), options.missingServices.end());
        h.declaredVersion = 0;
    }
    // RTLD_NOW makes an unresolved symbol fail here rather than at a later call; RTLD_LOCAL keeps
    // the plug-in's symbols from later loads.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* err = ::dlerror();
        SetError("cannot load " + path + ": " + (err ? err : "unknown error"));
        return false;
    }
    auto main = reinterpret_cast<PluginMainFunction>(::dlsym(handle, "REALPluginMain"));
    if (!main) {
        SetError(path + " has no entry REALPluginMain");
        ::dlclose(handle);
        return false;
    }
    // A plug-in stays loaded for the life of the process.
    main(&Resolve);
    // True once main has run, whether or not anything was registered; a refused registration shows
    // only in LastError.
    return true;
}

std::string LastError()
{
    Host& h = host();
    std::lock_guard lock(h.mutex);
    return h.lastError;
}

const std::vector<Registration>& Registrations()
{
    return host().registrations;
}

const Class* FindClass(const std::string& name)
{
    Host& h = host();
    std::lock_guard lock(h.mutex);
    auto it = h.classes.find(name);
    return it == h.classes.end() ? nullptr : &it->second->info;
}

const std::vector<Method>& GlobalMethods()
{
    return host().globals;
}

int DeclaredInterfaceVersion()
{
    return host().declaredVersion;
}

void* LookupEntry(const std::string& text)
{
    Host& h = host();
    std::lock_guard lock(h.mutex);
    auto it = h.entries.find(text);
    return it == h.entries.end() ? nullptr : it->second;
}

// FolderItem is refused: its data must hold an item, which only NewFolderItemObject puts there.
REALobjectStruct* NewInstance(const std::string& className)
{
    const ClassEntry* cls = nullptr;
    {
        Host& h = host();
        std::lock_guard lock(h.mutex);
        auto it = h.classes.find(className);
        if (it == h.classes.end() || it->second->info.name == "FolderItem")
            return nullptr;
        cls = it->second;
    }
    return CreateObject(cls);
}

void LockObject(REALobjectStruct* o)
{
    if (o)
        Header(o)->refs.fetch_add(1, std::memory_order_relaxed);
}

void UnlockObject(REALobjectStruct* o)
{
    if (!o)
        return;
    ObjectHeader* header = Header(o);
    // fetch_sub gives the count before the decrement, so 1 means this was the last holder; acq_rel
    // makes the other holders' writes visible before the teardown.
    if (header->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    const ClassEntry* cls = header->cls;
    // Plug-in destructor first, then the built-in tear-down, then the block goes to the spares
    // with the size CreateObject used.
    if (cls->info.destructor)
        cls->info.destructor(o);
    if (cls->destroyData)
        cls->destroyData(DataOf(o));
    header->~ObjectHeader();
    FreeBlock(o, kClassDataOffset + cls->info.dataSize);
}

void* ClassData(REALobjectStruct* o)
{
    return o ? DataOf(o) : nullptr;
}

std::string ClassName(REALobjectStruct* o)
{
    return o ? Header(o)->cls->info.name : std::string();
}

REALfolderItemStruct* NewFolderItemObject(const FolderItemPtr& f)
{
    // The object holds its own copy of the shared pointer and one count, which the caller releases
    // with UnlockFolderItem.
    REALobjectStruct* o = CreateObject(host().folderItemClass);
    if (!o)
        return nullptr;
    *static_cast<FolderItemPtr*>(DataOf(o)) = f;
    return reinterpret_cast<REALfolderItemStruct*>(o);
}

void UnlockFolderItem(REALfolderItemStruct* f)
{
    UnlockObject(reinterpret_cast<REALobjectStruct*>(f));
}

std::optional<Date> DateValue(REALobjectStruct* date)
{
    if (!date || Header(date)->cls != host().dateClass)
        return std::nullopt;
    // A copy of the date; anything but a Date object gives nullopt.
    return *static_cast<const Date*>(DataOf(date));
}

REALstringStruct* NewString(const std::string& utf8)
{
    REALstringStruct* s = BuildString(utf8.data(), intptr_t(utf8.size()));
    if (s)
        s->encoding = PLUGIN_ENCODING_UTF8;
    return s;
}

void UnlockString(REALstringStruct* s)
{
    // At zero both the buffer and the record are freed.
    if (!s || --s->refCount > 0)
        return;
    std::free(s->buffer);
    std::free(s);
}

std::optional<std::string> StringValue(const REALstringStruct* s)
{
    if (!s)
        return std::nullopt;
    const std::size_t n = REALstringStruct::Length(s);
    // UTF-16 text is converted to UTF-8; any other encoding is returned as its bytes, unconverted.
    if (s->encoding == PLUGIN_ENCODING_UTF16) {
        QString text = QString::fromUtf16(reinterpret_cast<const char16_t*>(s->Text()), qsizetype(n / 2));
        return text.toStdString();
    }
    return std::string(reinterpret_cast<const char*>(s->Text()), n);
}

void ResetForTesting()
{
    Host& h = host();
    {
        std::lock_guard lock(h.mutex);
        // Built-in classes stay; plug-in classes leave the map, and loaded libraries stay loaded.
        for (auto it = h.classes.begin(); it != h.classes.end();)
            it = it->second->info.builtIn ? std::next(it) : h.classes.erase(it);
        h.globals.clear();
        h.registrations.clear();
        h.entries.clear();
        h.version = kFrameworkVersion;
        h.missing.clear();
        h.declaredVersion = 0;
        h.lastError.clear();
    }
    Binding& b = binding();
    std::lock_guard lock(b.mutex);
    // Cleared so the next LoadPlugins searches and binds again.
    b.attempted = false;
    b.bound = false;
    b.infoClass = nullptr;
    std::fill(std::begin(b.entries), std::end(b.entries), nullptr);
    b.settled.store(false, std::memory_order_release);
}

} // namespace plugins

// ---- the application's API ---------------------------------------------

bool LoadPlugins()
{
    using namespace plugins;
    // The settled flag is read without the lock; its acquire pairs with the release in Settle, so
    // a caller that sees it also sees bound.
    Binding& b = binding();
    // Asked once per file of a run: after the first call, no lock.
    if (b.settled.load(std::memory_order_acquire))
        return b.bound;
    std::lock_guard lock(b.mutex);
    if (b.attempted)
        return b.bound;
    b.attempted = true;
    // Sets settled on every way out of this function, exceptions included, after attempted and
    // bound have their final values.
    struct Settle {
        Binding& b;
        ~Settle() { b.settled.store(true, std::memory_order_release); }
    } settle{b};
    const std::vector<std::string> folders = PluginFolders();
    // Preset so that, when no folder has the file, LastError says so; a later failure replaces it.
    SetError("fileinfo.so is in none of the plug-in folders");
    for (const std::string& folder : folders) {
        const std::string file = (fs::path(folder) / "fileinfo.so").string();
        std::error_code ec;
        if (!fs::is_regular_file(file, ec))
            continue;
        // A file that fails to load moves the search to the next folder, but once one loads, its
        // binding result is final: the loop breaks even when binding failed.
        if (!LoadPlugin(file))
            continue;
        b.bound = BindFileInfo(b.entries, b.infoClass);
        break;
    }
    if (!b.bound)
        qWarning("The file-info plug-in is not available: %s", LastError().c_str());
    return b.bound;
}

std::unique_ptr<FolderItemInfo> FolderItemInfo::Create(const FolderItemPtr& f, int whichInfoHint)
{
    std::optional<FolderItemInfo> made = Make(f, whichInfoHint);
    if (!made)
        return nullptr;
    // A heap copy of what Make gives.
    return std::unique_ptr<FolderItemInfo>(new FolderItemInfo(std::move(*made)));
}

std::optional<FolderItemInfo> FolderItemInfo::Make(const FolderItemPtr& f, int whichInfoHint)
{
    // Only true when BindFileInfo found every entry past __exit, so the constructor entry below is
    // not null.
    if (!LoadPlugins())
        return std::nullopt;
    using Constructor = void (*)(REALobjectStruct*, REALfolderItemStruct*, int32_t);
    auto construct = reinterpret_cast<Constructor>(plugins::binding().entries[plugins::kConstructor]);
    // Made of the class recorded at binding time, not looked up by name again.
    REALobjectStruct* o = plugins::CreateObject(plugins::binding().infoClass);
    if (!o)
        return std::nullopt;
    // A null item gives the constructor a null file. The file object is released right after the
    // call, so the plug-in keeps it only if it takes a count of its own.
    REALfolderItemStruct* file = f ? plugins::NewFolderItemObject(f) : nullptr;
    construct(o, file, int32_t(whichInfoHint));
    plugins::UnlockFolderItem(file);
    return FolderItemInfo(o);
}

std::optional<Date> FolderItemInfo::ContentModificationDate()
{
    using Getter = REALobjectStruct* (*)(REALobjectStruct*);
    auto get = reinterpret_cast<Getter>(plugins::binding().entries[plugins::kContentModificationDate]);
    if (!get)
        return std::nullopt;
    // A null or non-Date answer gives nullopt; the code releases one count of the returned object
    // after copying the date.
    REALobjectStruct* date = get(object_);
    std::optional<Date> value = plugins::DateValue(date);
    plugins::UnlockObject(date);
    return value;
}

FolderItemInfo::~FolderItemInfo()
{
    // Drops the count CreateObject gave; the plug-in's destructor runs when no other holder
    // remains.
    plugins::UnlockObject(object_);
}

} // namespace rb
