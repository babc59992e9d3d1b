// FolderItemInfo: a file's catalogue information, fetched part by part.
#include "fileinfo.h"

#include <cstring>

namespace {

// The instance data the framework keeps for this object; every accessor below reads and updates
// the same FolderItemInfoData.
FolderItemInfoData* Data(REALobjectStruct* self)
{
    return static_cast<FolderItemInfoData*>(REALGetClassData(self, &FolderItemInfoClass));
}

// Fetches the part with the bits unless every one of them was fetched before.
void Fetch(FolderItemInfoData* d, uint32_t bits)
{
    // Only a request with a bit not yet in fetchedInfo goes to the file. For example, with
    // fetchedInfo 0x40 and bits 0x840, 0x40 differs from 0x840, so both parts are read again.
    if ((d->fetchedInfo & bits) != bits) {
        // The status is ignored and the bits are marked fetched anyway. A part whose fetch failed
        // is not asked for again, and it reads as whatever catalogInfo already held, because
        // FSGetCatalogInfo writes nothing on failure.
        FSGetCatalogInfo(&d->fileRef, bits, &d->catalogInfo);
        d->fetchedInfo |= bits;
    }
}

// Setters start from the item's current node flags and Finder information.
bool SetterFetch(FolderItemInfoData* d)
{
    constexpr uint32_t bits = kCatInfoNodeFlags | kCatInfoFinderInfo;
    // This ignores fetchedInfo and always reads the file, so a change starts from the item's
    // current flags rather than from a cached copy.
    FMStatus st = FSGetCatalogInfo(&d->fileRef, bits, &d->catalogInfo);
    d->fetchedInfo |= bits;
    return st == kFMNoErr;
}

// Writes the Finder information back, unless the fetch before the change
// failed: writing then could replace the item's other flags with stale ones.
void WriteBack(FolderItemInfoData* d, bool fetched)
{
    if (fetched)
        FSSetCatalogInfo(&d->fileRef, kCatInfoFinderInfo, &d->catalogInfo);
}

FileInfo ReadFinderInfo(const FolderItemInfoData* d)
{
    FileInfo fi;
    // finderFlags and location lie in bytes 8-15, which files and folders share, so the fields
    // used below mean the same for both.
    std::memcpy(&fi, d->catalogInfo.finderInfo, sizeof fi);
    return fi;
}

void StoreFinderInfo(FolderItemInfoData* d, const FileInfo& fi)
{
    std::memcpy(d->catalogInfo.finderInfo, &fi, sizeof fi);
}

REALobjectStruct* NewDate(uint32_t seconds)
{
    // Without the framework's instance or setter entry points, there is no Date, and the caller
    // gets null.
    if (!ENewInstance || !EDateTotalSecondsSetter)
        return nullptr;
    REALobjectStruct* date = ENewInstance("Date");
    if (date)
        EDateTotalSecondsSetter(date, 0, double(seconds));
    return date;
}

// A new Date whose TotalSeconds are the catalogue date's low 32 bits.
REALobjectStruct* UTCToRBDate(const UTCDateTime& t)
{
    // highSeconds is dropped, so a date 2^32 seconds or more after 1904 wraps around.
    return NewDate(t.lowSeconds);
}

// The same, converted to local time first. When the conversion fails the
// seconds stay as they are.
REALobjectStruct* UTCToLocalRBDate(const UTCDateTime& t)
{
    // This starts from the UTC value, so a failed conversion leaves the seconds unchanged.
    uint32_t local = t.lowSeconds;
    ConvertUTCToLocalTime(t.lowSeconds, &local);
    return NewDate(local);
}

REALobjectStruct* DateOf(REALobjectStruct* self, uint32_t bits, UTCDateTime FSCatalogInfo::*field, bool local)
{
    FolderItemInfoData* d = Data(self);
    Fetch(d, bits);
    const UTCDateTime& t = d->catalogInfo.*field;
    return local ? UTCToLocalRBDate(t) : UTCToRBDate(t);
}

// This reads 32 bits at a byte offset into the object through memcpy, so no alignment is assumed.
int32_t PointField(REALobjectStruct* point, int offset)
{
    int32_t v;
    std::memcpy(&v, reinterpret_cast<char*>(point) + offset, sizeof v);
    return v;
}

void SetPointField(REALobjectStruct* point, int offset, int32_t v)
{
    std::memcpy(reinterpret_cast<char*>(point) + offset, &v, sizeof v);
}

} // namespace

REALstringStruct* CFStringToREALString(CFStringRef s)
{
    // A null or empty string gives null, not an empty framework string.
    long n = CFStringGetLength(s);
    if (!s || n <= 0 || !EBuildString)
        return nullptr;
    // The text takes two bytes per UTF-16 unit plus a two-byte terminator; for example, 5 units
    // need 12 bytes.
    const intptr_t room = 2 * intptr_t(n) + 2;
    REALstringStruct* str = EBuildString(nullptr, room);
    if (!str)
        return nullptr;
    // The capacity is checked before writing, because the buffer may be smaller than asked.
    bool ok = str->capacity >= room
        && CFStringGetCString(s, reinterpret_cast<char*>(str->Text()), long(room), kTextEncodingUTF16);
    // On failure the string is still returned, with length 0.
    const intptr_t length = ok ? 2 * intptr_t(n) : 0;
    str->length = length;
    // Only the low byte of the length goes into buffer[0]; for example, a length of 300 stores 44.
    str->buffer[0] = uint8_t(length & 0xFF);
    REALSetStringEncoding(str, kTextEncodingUTF16);
    return str;
}

void FolderItemInfo_Constructor(REALobjectStruct*)
{
}

void FolderItemInfo_Destructor(REALobjectStruct*)
{
}

void FolderItemInfo_Constructor1(REALobjectStruct* self, REALfolderItemStruct* f, int32_t whichInfoHint)
{
    FolderItemInfoData* d = Data(self);
    // The hinted parts count as fetched even if the fetch below fails, so later getters read
    // catalogInfo for them without retrying.
    d->fetchedInfo = uint32_t(whichInfoHint);
    REALFSRefFromFolderItem(f, &d->fileRef, nullptr);
    if (whichInfoHint != 0) {
        // An item that its folder's listing made comes with the stat the
        // listing took: the first fetch reads that rather than the file.
        PluginItemStat listed{};
        const bool known = REALStatFromFolderItem(f, &listed);
        // When the listing's stat covers every hinted part, the file is not touched; otherwise
        // FSGetCatalogInfo runs its own statx.
        FSGetCatalogInfo(&d->fileRef, uint32_t(whichInfoHint), &d->catalogInfo, known ? &listed : nullptr);
    }
}

REALobjectStruct* FolderItemInfo_ContentModificationDate(REALobjectStruct* self)
{
    // Each local getter converts the UTC date with the process's current zone, and each UTC getter
    // below returns the stored seconds unchanged.
    return DateOf(self, kCatInfoContentMod, &FSCatalogInfo::contentModDate, true);
}

REALobjectStruct* FolderItemInfo_CreationDate(REALobjectStruct* self)
{
    // This is zero when the file system keeps no birth time.
    return DateOf(self, kCatInfoCreateDate, &FSCatalogInfo::createDate, true);
}

REALobjectStruct* FolderItemInfo_AccessDate(REALobjectStruct* self)
{
    return DateOf(self, kCatInfoAccessDate, &FSCatalogInfo::accessDate, true);
}

REALobjectStruct* FolderItemInfo_BackupDate(REALobjectStruct* self)
{
    // The backup date is always zero here. West of UTC its local conversion falls below 0 and
    // fails, so the Date stays at 0.
    return DateOf(self, kCatInfoBackupDate, &FSCatalogInfo::backupDate, true);
}

REALobjectStruct* FolderItemInfo_AttributeModificationDate(REALobjectStruct* self)
{
    return DateOf(self, kCatInfoAttrMod, &FSCatalogInfo::attributeModDate, true);
}

REALobjectStruct* FolderItemInfo_ContentModificationDateUTC(REALobjectStruct* self)
{
    return DateOf(self, kCatInfoContentMod, &FSCatalogInfo::contentModDate, false);
}

REALobjectStruct* FolderItemInfo_CreationDateUTC(REALobjectStruct* self)
{
    return DateOf(self, kCatInfoCreateDate, &FSCatalogInfo::createDate, false);
}

REALobjectStruct* FolderItemInfo_AccessDateUTC(REALobjectStruct* self)
{
    return DateOf(self, kCatInfoAccessDate, &FSCatalogInfo::accessDate, false);
}

REALobjectStruct* FolderItemInfo_BackupDateUTC(REALobjectStruct* self)
{
    return DateOf(self, kCatInfoBackupDate, &FSCatalogInfo::backupDate, false);
}

REALobjectStruct* FolderItemInfo_AttributeModificationDateUTC(REALobjectStruct* self)
{
    return DateOf(self, kCatInfoAttrMod, &FSCatalogInfo::attributeModDate, false);
}

REALobjectStruct* FolderItemInfo_Permissions(REALobjectStruct* self)
{
    FolderItemInfoData* d = Data(self);
    // The mode passed on still carries the file-type bits.
    Fetch(d, kCatInfoPermissions);
    if (!ENewInstance)
        return nullptr;
    REALobjectStruct* p = ENewInstance("UnixPermissions");
    if (p)
        ModeToPermissions(d->catalogInfo.permissions.mode,
                          static_cast<UnixPermissionsData*>(REALGetClassData(p, &UnixPermissionsClass)));
    return p;
}

REALobjectStruct* FolderItemInfo_GetLocation(REALobjectStruct* self)
{
    if (!ENewInstance)
        return nullptr;
    REALobjectStruct* point = ENewInstance("Point");
    if (!point)
        return nullptr;
    FolderItemInfoData* d = Data(self);
    Fetch(d, kCatInfoNodeFlags | kCatInfoFinderInfo);
    const FileInfo fi = ReadFinderInfo(d);
    SetPointField(point, gClassOffset, fi.location.h);
    SetPointField(point, gClassOffset + 4, fi.location.v);
    return point;
}

void FolderItemInfo_SetLocation(REALobjectStruct* self, REALobjectStruct* point)
{
    if (!point)
        return;   // no location given: nothing changes
    FolderItemInfoData* d = Data(self);
    bool fetched = SetterFetch(d);
    FileInfo fi = ReadFinderInfo(d);
    // Only the low 16 bits survive; for example, 70000 becomes 4464.
    fi.location.h = int16_t(uint16_t(PointField(point, gClassOffset)));
    fi.location.v = int16_t(uint16_t(PointField(point, gClassOffset + 4)));
    StoreFinderInfo(d, fi);
    WriteBack(d, fetched);
}

int32_t FolderItemInfo_GetFlags(REALobjectStruct* self)
{
    FolderItemInfoData* d = Data(self);
    Fetch(d, kCatInfoNodeFlags | kCatInfoFinderInfo);
    return ReadFinderInfo(d).finderFlags;
}

void FolderItemInfo_SetFlags(REALobjectStruct* self, int32_t value)
{
    FolderItemInfoData* d = Data(self);
    bool fetched = SetterFetch(d);
    FileInfo fi = ReadFinderInfo(d);
    // The upper 16 bits of value are dropped.
    fi.finderFlags = uint16_t(uint32_t(value) & 0xFFFF);
    StoreFinderInfo(d, fi);
    WriteBack(d, fetched);
}

int32_t FolderItemInfo_GetLabelNumber(REALobjectStruct* self)
{
    FolderItemInfoData* d = Data(self);
    Fetch(d, kCatInfoNodeFlags | kCatInfoFinderInfo);
    // The label is bits 1-3 of finderFlags; for example, flags 0x000A give 5.
    return (ReadFinderInfo(d).finderFlags & 0x000E) >> 1;
}

void FolderItemInfo_SetLabelNumber(REALobjectStruct* self, int32_t value)
{
    FolderItemInfoData* d = Data(self);
    bool fetched = SetterFetch(d);
    // Out-of-range labels are clamped: 9 becomes 7 and -2 becomes 0.
    const int32_t label = value > 7 ? 7 : value < 0 ? 0 : value;
    FileInfo fi = ReadFinderInfo(d);
    // 0xFFF1 clears bits 1-3 before the label goes in; for example, flags 0x0103 with label 5
    // become 0x010B.
    fi.finderFlags = uint16_t((fi.finderFlags & 0xFFF1) | (label << 1));
    StoreFinderInfo(d, fi);
    WriteBack(d, fetched);
}

REALstringStruct* FolderItemInfo_GetDocumentType(REALobjectStruct* self)
{
    FolderItemInfoData* d = Data(self);
    CFStringRef kind = nullptr;
    // The status is ignored; on failure kind stays null, and the result is null.
    LSCopyKindStringForRef(&d->fileRef, &kind);
    REALstringStruct* result = CFStringToREALString(kind);
    // CFRelease frees the string that LSCopyKindStringForRef allocated.
    if (kind)
        CFRelease(kind);
    return result;
}
