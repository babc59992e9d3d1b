// Plug-in entry, the framework services it resolves and its registration
// records.
#include "fileinfo.h"

#include <atomic>
#include <new>

// The resolver handed to REALPluginMain; while it is null, every service lookup yields null.
PluginResolver gResolver = nullptr;
int32_t gClassOffset = 0;
// Entry points resolved once by PluginEntry; each stays null when the framework does not offer it,
// so callers test them before use, as GetUnixPermissions does with ENewInstance.
REALstringStruct* (*EBuildString)(const void* bytes, intptr_t count) = nullptr;
REALobjectStruct* (*ENewInstance)(const char* className) = nullptr;
void (*EDateTotalSecondsSetter)(REALobjectStruct* date, intptr_t parameter, double seconds) = nullptr;

namespace {

// Turns a function into the untyped entry that the method records hold.
void* AsEntry(auto function)
{
    return reinterpret_cast<void*>(function);
}

// The entry point of a service, resolved at the first call that finds it and
// kept. Every writer stores the same value.
template <typename Fn>
Fn Service(std::atomic<void*>& cache, const char* name)
{
    // The acquire load pairs with the release store below, so a thread that sees a cached entry
    // sees the stored value itself.
    void* entry = cache.load(std::memory_order_acquire);
    if (!entry) {
        entry = HCallResolver(name);
        // A failed lookup is not cached: a call made before the resolver is set, or for a service
        // the framework lacks, asks the resolver again next time.
        if (entry)
            cache.store(entry, std::memory_order_release);
    }
    return reinterpret_cast<Fn>(entry);
}

const char kBoolean[] = "Boolean";

// Each flag is a Boolean property whose standard getter and setter use the byte at the given
// offset of the instance data; offsets 0 to 8 are nine consecutive bytes.
#define FLAG_PROPERTY(name, offset) \
    { 0, name, kBoolean, 0, PLUGIN_STANDARD_ACCESSOR, PLUGIN_STANDARD_ACCESSOR, offset, {0, 0, 0} }

PluginProperty UnixPermissionsProperties[] = {
    FLAG_PROPERTY("OwnerRead", 0),
    FLAG_PROPERTY("OwnerWrite", 1),
    FLAG_PROPERTY("OwnerExecute", 2),
    FLAG_PROPERTY("GroupRead", 3),
    FLAG_PROPERTY("GroupWrite", 4),
    FLAG_PROPERTY("GroupExecute", 5),
    FLAG_PROPERTY("OtherRead", 6),
    FLAG_PROPERTY("OtherWrite", 7),
    FLAG_PROPERTY("OtherExecute", 8),
};

// An entry with a second function pairs a getter with a setter under one declaration, as
// DesktopLocation, Flags and DesktopLabelNumber do; the other entries have no setter.
PluginMethod FolderItemInfoMethods[] = {
    {AsEntry(FolderItemInfo_Constructor1), nullptr, "Constructor(f as FolderItem,whichInfoHint as Integer)", 0},
    {AsEntry(FolderItemInfo_ContentModificationDate), nullptr, "ContentModificationDate() as Date", 0},
    {AsEntry(FolderItemInfo_CreationDate), nullptr, "CreationDate() as Date", 0},
    {AsEntry(FolderItemInfo_AccessDate), nullptr, "AccessDate() as Date", 0},
    {AsEntry(FolderItemInfo_BackupDate), nullptr, "BackupDate() as Date", 0},
    {AsEntry(FolderItemInfo_AttributeModificationDate), nullptr, "AttributeModificationDate() as Date", 0},
    {AsEntry(FolderItemInfo_ContentModificationDateUTC), nullptr, "ContentModificationDateUTC() as Date", 0},
    {AsEntry(FolderItemInfo_CreationDateUTC), nullptr, "CreationDateUTC() as Date", 0},
    {AsEntry(FolderItemInfo_AccessDateUTC), nullptr, "AccessDateUTC() as Date", 0},
    {AsEntry(FolderItemInfo_BackupDateUTC), nullptr, "BackupDateUTC() as Date", 0},
    {AsEntry(FolderItemInfo_AttributeModificationDateUTC), nullptr, "AttributeModificationDateUTC() as Date", 0},
    {AsEntry(FolderItemInfo_Permissions), nullptr, "Permissions() as UnixPermissions", 0},
    {AsEntry(FolderItemInfo_GetLocation), AsEntry(FolderItemInfo_SetLocation), "DesktopLocation() as Point", 0},
    {AsEntry(FolderItemInfo_GetFlags), AsEntry(FolderItemInfo_SetFlags), "Flags() as Integer", 0},
    {AsEntry(FolderItemInfo_GetLabelNumber), AsEntry(FolderItemInfo_SetLabelNumber), "DesktopLabelNumber() as Integer", 0},
    {AsEntry(FolderItemInfo_GetDocumentType), nullptr, "DocumentType() as String", 0},
};

PluginMethod pluginMethodArray[] = {
    {AsEntry(GetFileComment), nullptr, "GetDesktopComment(f as FolderItem) as String", 0},
    {AsEntry(SetFileComment), nullptr, "SetDesktopComment(f as FolderItem,Value as String)", 0},
    {AsEntry(GetMacOSClassicFileComment), nullptr, "GetMacOSClassicDesktopComment(f as FolderItem) as String", 0},
    {AsEntry(SetUnixPermissions), nullptr, "SetUnixPermissions(f as FolderItem,permissions as UnixPermissions)", 0},
    {AsEntry(GetUnixPermissions), nullptr, "GetUnixPermissions(f as FolderItem) as UnixPermissions", 0},
};

// Element count of a fixed array, e.g. 9 for UnixPermissionsProperties and 16 for
// FolderItemInfoMethods, so the counts in the class records always match their tables.
constexpr PluginWord Count(const auto& table)
{
    return PluginWord(sizeof table / sizeof table[0]);
}

} // namespace

// A class of properties only, with no constructor or destructor; its instance data is one
// UnixPermissionsData.
PluginClassDefinition UnixPermissionsClass = {
    PLUGIN_INTERFACE_VERSION,
    "UnixPermissions",
    nullptr,
    PluginWord(sizeof(UnixPermissionsData)),
    0,
    nullptr,
    nullptr,
    UnixPermissionsProperties,
    Count(UnixPermissionsProperties),
    nullptr,
    0,
    {},
};

// A class with constructor, destructor and the method table but no properties; its instance data
// is one FolderItemInfoData.
PluginClassDefinition FolderItemInfoClass = {
    PLUGIN_INTERFACE_VERSION,
    "FolderItemInfo",
    nullptr,
    PluginWord(sizeof(FolderItemInfoData)),
    0,
    FolderItemInfo_Constructor,
    FolderItemInfo_Destructor,
    nullptr,
    0,
    FolderItemInfoMethods,
    Count(FolderItemInfoMethods),
    {},
};

void* HCallResolver(const char* name)
{
    return gResolver ? gResolver(name) : nullptr;
}

double REALGetRBVersion()
{
    static std::atomic<void*> cache{nullptr};
    auto fn = Service<double (*)()>(cache, "REALGetRBVersion");
    // Without the service the version reads 0.0, which is below both thresholds used in this file,
    // so PluginEntry then registers nothing.
    return fn ? fn() : 0.0;
}

void REALRegisterClass(PluginClassDefinition* definition)
{
    static std::atomic<void*> cache{nullptr};
    auto fn = Service<void (*)(PluginClassDefinition*)>(cache, "PluginRegisterClass");
    // Below 5.9 the method table is rewritten as three-word records holding function, setter and
    // declaration, and the definition is pointed at the copy; the records' last word is not
    // carried over.
    if (REALGetRBVersion() < 5.9) {
        // Older frameworks read method records of three words. The copy
        // stays for the life of the process.
        const PluginWord count = definition->methodCount;
        auto* records = static_cast<PluginMethod*>(definition->methods);
        // At least one record is allocated, so a class with no methods still gets an array to
        // point at.
        auto* copy = new (std::nothrow) PluginMethodV3[count > 0 ? count : 1];
        if (!copy)
            return;   // cannot be described to this framework: stays unregistered
        for (PluginWord i = 0; i < count; ++i)
            copy[i] = {records[i].function, records[i].setter, records[i].declaration};
        definition->methods = copy;
    }
    // A framework without the class service registers nothing.
    if (fn)
        fn(definition);
}

void REALRegisterMethod(PluginMethod* method)
{
    static std::atomic<void*> cache{nullptr};
    auto fn = Service<void (*)(PluginMethod*)>(cache, "PluginRegisterMethod");
    if (fn)
        fn(method);
}

// Each wrapper keeps its own cache and returns false, null or nothing when the service is absent;
// the out-parameters are then left as the caller set them.
bool REALFSRefFromFolderItem(REALfolderItemStruct* f, FSRef* ref, void* nameOut)
{
    static std::atomic<void*> cache{nullptr};
    auto fn = Service<bool (*)(REALfolderItemStruct*, FSRef*, void*)>(cache, "REALFSRefFromFolderItem");
    return fn ? fn(f, ref, nameOut) : false;
}

bool REALFSSpecFromFolderItem(FSSpec* spec, REALfolderItemStruct* f)
{
    static std::atomic<void*> cache{nullptr};
    auto fn = Service<bool (*)(FSSpec*, REALfolderItemStruct*)>(cache, "REALFSSpecFromFolderItem");
    return fn ? fn(spec, f) : false;
}

bool REALStatFromFolderItem(REALfolderItemStruct* f, PluginItemStat* st)
{
    static std::atomic<void*> cache{nullptr};
    auto fn = Service<PluginStatFromFolderItemFunction>(cache, "REALStatFromFolderItem");
    return fn ? fn(f, st) : false;
}

bool REALLocalTimeOffset(int64_t unixSeconds, int64_t* offsetSeconds)
{
    static std::atomic<void*> cache{nullptr};
    auto fn = Service<PluginLocalTimeOffsetFunction>(cache, "REALLocalTimeOffset");
    return fn ? fn(unixSeconds, offsetSeconds) : false;
}

CFStringRef REALGetStringCFString(REALstringStruct* s, bool flag)
{
    static std::atomic<void*> cache{nullptr};
    // The host's own type: the text comes back as the caller's to release.
    auto fn = Service<PluginStringToUnicodeFunction>(cache, "REALGetStringCFString");
    return fn ? fn(s, flag) : nullptr;
}

void REALSetStringEncoding(REALstringStruct* s, uint32_t encoding)
{
    static std::atomic<void*> cache{nullptr};
    auto fn = Service<void (*)(REALstringStruct*, uint32_t)>(cache, "REALSetStringEncoding");
    if (fn)
        fn(s, encoding);
}

void* REALGetClassData(REALobjectStruct* object, PluginClassDefinition* definition)
{
    // The instance data lies definition->dataOffset bytes past the object's start, so the object
    // has to be of that definition's class.
    return reinterpret_cast<char*>(object) + definition->dataOffset;
}

extern "C" void PluginEntry()
{
    // Below 5.5 nothing is resolved or registered.
    if (REALGetRBVersion() < 5.5)
        return;
    gClassOffset = 24;
    // Resolved before the classes are registered; a missing service leaves its pointer null.
    EBuildString = reinterpret_cast<decltype(EBuildString)>(HCallResolver("REALBuildString"));
    ENewInstance = reinterpret_cast<decltype(ENewInstance)>(HCallResolver("PluginNewInstance"));
    EDateTotalSecondsSetter = reinterpret_cast<decltype(EDateTotalSecondsSetter)>(HCallResolver("dateTotalSecondsSetter"));

    // UnixPermissions is registered first: the global methods and FolderItemInfo's Permissions()
    // name it as a parameter or return type.
    REALRegisterClass(&UnixPermissionsClass);
    for (PluginMethod& m : pluginMethodArray)
        REALRegisterMethod(&m);
    REALRegisterClass(&FolderItemInfoClass);
}

extern "C" void REALPluginMain(PluginResolver resolver)
{
    // Stored first, because every lookup after it, including the version query in PluginEntry,
    // goes through HCallResolver.
    gResolver = resolver;
    // The interface version is announced only when the framework offers that service; PluginEntry
    // runs either way.
    auto registerVersion = reinterpret_cast<void (*)(int32_t)>(HCallResolver("RegisterPluginVersion"));
    if (registerVersion)
        registerVersion(PLUGIN_INTERFACE_VERSION);
    PluginEntry();
}
