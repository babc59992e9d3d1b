#pragma once
// The file services the plug-in is written against, on Linux:
//  - catalogue information (dates, node flags, POSIX mode, Finder information)
//    from statx, stat/chmod and one user extended attribute that holds the
//    32-byte Finder-information layout;
//  - the UTC to local time conversion of the C library (through the
//    framework where it offers it);
//  - kind strings from the shared MIME database;
//  - Unicode strings;
//  - the item comment, read and written as the extended attribute
//    "user.xdg.comment", both through the comment kit and through the
//    desktop-database calls.
// Dates are whole seconds since 1904-01-01 00:00:00 UTC.
#include "rbframework/plugin.h"

#include <cstdint>

typedef int32_t FMStatus;

enum : FMStatus {
    kFMNoErr = 0,
    kFMNoSuchVolume = -35,
    kFMIOError = -36,
    kFMFileNotFound = -43,
    kFMParamError = -50,
    kFMPermissionError = -54,
    kFMNoComment = -5012,
};

// Catalogue request bits.
enum : uint32_t {
    kCatInfoNodeFlags = 0x2,
    kCatInfoCreateDate = 0x20,
    kCatInfoContentMod = 0x40,
    kCatInfoAttrMod = 0x80,
    kCatInfoAccessDate = 0x100,
    kCatInfoBackupDate = 0x200,
    kCatInfoPermissions = 0x400,
    kCatInfoFinderInfo = 0x800,
    kCatInfoFinderXInfo = 0x1000,
};

// Node flag: the item is a folder.
inline constexpr uint16_t kNodeIsDirectory = 0x10;

// Seconds from 1904-01-01 to 1970-01-01.
inline constexpr int64_t kSeconds1904To1970 = 2082844800;

// The name of the extended attribute that holds an item's Finder information
// (16 bytes, then 16 bytes of extended Finder information, big-endian).
inline constexpr const char* kFinderInfoAttribute = "user.pellora.finderinfo";
// The name of the extended attribute that holds an item's comment (UTF-8).
inline constexpr const char* kCommentAttribute = "user.xdg.comment";

// A 48-bit count of seconds since 1904-01-01 00:00:00 UTC and a fraction.
struct UTCDateTime {
    uint16_t highSeconds;
    uint32_t lowSeconds;
    uint16_t fraction;
};

struct FSPermissionInfo {
    uint32_t userID;
    uint32_t groupID;
    uint32_t mode;      // the full POSIX mode, type bits included
};

// The 16 bytes of Finder information, in the machine's byte order. Files and
// folders share the layout of bytes 8-15.
struct FinderPoint {
    int16_t v;
    int16_t h;
};
struct FileInfo {
    uint32_t fileType;
    uint32_t fileCreator;
    uint16_t finderFlags;
    FinderPoint location;
    uint16_t reservedField;
};
static_assert(sizeof(FileInfo) == 16);

struct FSCatalogInfo {
    uint16_t nodeFlags;
    UTCDateTime createDate;
    UTCDateTime contentModDate;
    UTCDateTime attributeModDate;
    UTCDateTime accessDate;
    UTCDateTime backupDate;
    FSPermissionInfo permissions;
    uint8_t finderInfo[16];
    uint8_t extFinderInfo[16];
};

// Fills the parts of `info` that `whichInfo` names; the other parts keep
// their values. On failure nothing is written. `known`: the item's stat as
// its folder's listing took it, read in place of the file when it holds
// every part asked for (all but the creation date and the Finder
// information); otherwise the file is looked at.
FMStatus FSGetCatalogInfo(const FSRef* ref, uint32_t whichInfo, FSCatalogInfo* info,
                          const PluginItemStat* known = nullptr);
// Writes the permission information (the mode bits 07777) and the Finder
// information of `info` as `whichInfo` names them; other bits are ignored.
FMStatus FSSetCatalogInfo(const FSRef* ref, uint32_t whichInfo, const FSCatalogInfo* info);

// UTC seconds since 1904 to local seconds since 1904. On failure (a result
// outside 32 bits) `localSeconds` is left as it was.
FMStatus ConvertUTCToLocalTime(uint32_t utcSeconds, uint32_t* localSeconds);

// Unicode strings.
typedef const PluginUnicodeText* CFStringRef;
inline constexpr uint32_t kTextEncodingUTF16 = PLUGIN_ENCODING_UTF16;
inline constexpr uint32_t kTextEncodingUTF8 = PLUGIN_ENCODING_UTF8;
// A new string of UTF-8 bytes; null when they are no valid UTF-8.
CFStringRef CFStringCreateWithUTF8(const char* bytes, std::size_t length);
long CFStringGetLength(CFStringRef s);
// Writes the text in the encoding (UTF-16 or UTF-8), zero-terminated; false
// when it does not fit into bufferSize bytes.
bool CFStringGetCString(CFStringRef s, char* buffer, long bufferSize, uint32_t encoding);
void CFRelease(CFStringRef s);
// An empty string that nobody releases.
CFStringRef EmptyCFString();

// The kind string of the item (a new string), from the shared MIME database.
FMStatus LSCopyKindStringForRef(const FSRef* ref, CFStringRef* outKind);

// The desktop database of a volume.
struct DTParamBlock {
    uint64_t volume;          // in: the volume
    int32_t databaseRef;      // set by PBDTGetPath
    const char* directory;    // in: the parent folder
    const char* name;         // in: the item's name
    char* buffer;             // in: where the comment goes
    int32_t requestCount;     // in: room in buffer
    int32_t actualCount;      // out: bytes written to buffer
};
FMStatus PBDTGetPath(DTParamBlock* pb);
FMStatus PBDTGetCommentSync(DTParamBlock* pb);

// The comment kit. The idle routine is called while a call waits; it sets the
// sleep time in ticks (1/60 s) and gives true to cancel the wait.
typedef bool (*AEIdleProcPtr)(void* event, int32_t* sleepTime, void** mouseRegion);
typedef AEIdleProcPtr AEIdleUPP;
AEIdleUPP NewAEIdleUPP(AEIdleProcPtr proc);
void DisposeAEIdleUPP(AEIdleUPP upp);
// Reads the item's comment into a new string. On failure (no comment, no
// item) `comment` is left as it was.
FMStatus MoreFEGetCommentCFString(const FSRef* ref, CFStringRef* comment, AEIdleUPP idle);
// Sets the item's comment; an empty string removes it.
FMStatus MoreFESetCommentCFString(const FSRef* ref, CFStringRef comment, AEIdleUPP idle);
