// File services on Linux: statx, chmod, extended attributes, the C library's
// local time and the shared MIME database.
#include "filemanager.h"

#include "fileinfo.h"

#include <QByteArray>
#include <QFile>
#include <QMimeDatabase>
#include <QMimeType>
#include <QString>
#include <QStringDecoder>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace {

FMStatus StatusOfErrno(int e)
{
    switch (e) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        return kFMFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return kFMPermissionError;
    case EINVAL:
    case EFAULT:
        return kFMParamError;
    default:
        return kFMIOError;
    }
}

bool HasPath(const FSRef* ref)
{
    return ref && ref->path[0] != '\0' && std::memchr(ref->path, '\0', sizeof ref->path) != nullptr;
}

// The whole value of an extended attribute. kFMNoComment when the item has
// no such attribute (or its file system keeps none).
FMStatus ReadAttribute(const char* path, const char* name, std::string& value)
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        ssize_t size = ::getxattr(path, name, nullptr, 0);
        if (size < 0)
            break;
        value.assign(std::size_t(size), '\0');
        if (size == 0)
            return kFMNoErr;
        ssize_t got = ::getxattr(path, name, value.data(), value.size());
        if (got >= 0) {
            value.resize(std::size_t(got));
            return kFMNoErr;
        }
        if (errno != ERANGE)   // ERANGE: it grew in between; ask again
            break;
    }
    value.clear();
    if (errno == ENODATA || errno == ENOTSUP)
        return kFMNoComment;
    return StatusOfErrno(errno);
}

UTCDateTime ToUTCDateTime(int64_t seconds, uint32_t nanoseconds)
{
    UTCDateTime t{};
    if (seconds > INT64_MAX - kSeconds1904To1970)
        seconds = INT64_MAX - kSeconds1904To1970;
    int64_t s = seconds + kSeconds1904To1970;
    if (s < 0)
        return t;   // before 1904: the earliest date there is
    if (s > int64_t(0xFFFFFFFFFFFF))
        s = int64_t(0xFFFFFFFFFFFF);
    t.highSeconds = uint16_t(uint64_t(s) >> 32);
    t.lowSeconds = uint32_t(uint64_t(s));
    t.fraction = uint16_t((uint64_t(nanoseconds) << 16) / 1000000000u);
    return t;
}

UTCDateTime ToUTCDateTime(const struct statx_timestamp& ts)
{
    return ToUTCDateTime(int64_t(ts.tv_sec), ts.tv_nsec);
}

// The parts of the catalogue information a stat holds.
constexpr uint32_t kCatInfoOfStat = kCatInfoNodeFlags | kCatInfoContentMod | kCatInfoAttrMod | kCatInfoAccessDate
    | kCatInfoBackupDate | kCatInfoPermissions;

// The parts a listing's stat answers for: with the creation date where the
// listing looked at the birth time (kept or not).
uint32_t PartsOf(const PluginItemStat& st)
{
    return st.birth != kPluginBirthNotLooked ? kCatInfoOfStat | kCatInfoCreateDate : kCatInfoOfStat;
}

// The listing's stat as statx gives it, for what it holds.
struct statx StatxOf(const PluginItemStat& st)
{
    struct statx stx {};
    stx.stx_mask = STATX_BASIC_STATS;
    if (st.birth == kPluginBirthKept) {
        stx.stx_mask |= STATX_BTIME;
        stx.stx_btime = {int64_t(st.btimeSec), uint32_t(st.btimeNsec), 0};
    }
    stx.stx_mode = uint16_t(st.mode);
    stx.stx_uid = uint32_t(st.uid);
    stx.stx_gid = uint32_t(st.gid);
    stx.stx_mtime = {int64_t(st.mtimeSec), uint32_t(st.mtimeNsec), 0};
    stx.stx_ctime = {int64_t(st.ctimeSec), uint32_t(st.ctimeNsec), 0};
    stx.stx_atime = {int64_t(st.atimeSec), uint32_t(st.atimeNsec), 0};
    return stx;
}

uint16_t Get16BE(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t Get32BE(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
void Put16BE(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
void Put32BE(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v); }

// Stored (big-endian) Finder information to the machine's order and back.
// Bytes 0-7 are two 32-bit words for a file and four 16-bit words for a
// folder; bytes 8-15 are four 16-bit words for both.
void FinderInfoFromStored(const uint8_t* stored, bool folder, uint8_t* out)
{
    if (folder) {
        for (int i = 0; i < 4; ++i) {
            uint16_t v = Get16BE(stored + 2 * i);
            std::memcpy(out + 2 * i, &v, 2);
        }
    } else {
        for (int i = 0; i < 2; ++i) {
            uint32_t v = Get32BE(stored + 4 * i);
            std::memcpy(out + 4 * i, &v, 4);
        }
    }
    for (int i = 4; i < 8; ++i) {
        uint16_t v = Get16BE(stored + 2 * i);
        std::memcpy(out + 2 * i, &v, 2);
    }
}

void FinderInfoToStored(const uint8_t* in, bool folder, uint8_t* stored)
{
    if (folder) {
        for (int i = 0; i < 4; ++i) {
            uint16_t v;
            std::memcpy(&v, in + 2 * i, 2);
            Put16BE(stored + 2 * i, v);
        }
    } else {
        for (int i = 0; i < 2; ++i) {
            uint32_t v;
            std::memcpy(&v, in + 4 * i, 4);
            Put32BE(stored + 4 * i, v);
        }
    }
    for (int i = 4; i < 8; ++i) {
        uint16_t v;
        std::memcpy(&v, in + 2 * i, 2);
        Put16BE(stored + 2 * i, v);
    }
}

// The stored 32 bytes; all zero when the item has none.
FMStatus ReadStoredFinderInfo(const char* path, uint8_t stored[32])
{
    std::memset(stored, 0, 32);
    std::string value;
    FMStatus st = ReadAttribute(path, kFinderInfoAttribute, value);
    if (st == kFMNoComment)
        return kFMNoErr;
    if (st != kFMNoErr)
        return st;
    std::memcpy(stored, value.data(), value.size() < 32 ? value.size() : 32);
    return kFMNoErr;
}

bool StatItem(const char* path, struct statx& stx, unsigned mask)
{
    return ::statx(AT_FDCWD, path, AT_STATX_SYNC_AS_STAT, mask, &stx) == 0;
}

PluginUnicodeText* NewText(const QString& s)
{
    return NewPluginUnicodeText(reinterpret_cast<const char16_t*>(s.utf16()), std::size_t(s.size()));
}

std::string JoinPath(const char* directory, const char* name)
{
    std::string path = directory;
    if (name && *name) {
        if (path.empty() || path.back() != '/')
            path += '/';
        path += name;
    }
    return path;
}

} // namespace

FMStatus FSGetCatalogInfo(const FSRef* ref, uint32_t whichInfo, FSCatalogInfo* info, const PluginItemStat* known)
{
    if (!info)
        return kFMParamError;
    if (!HasPath(ref))
        return kFMFileNotFound;
    struct statx stx {};
    if (known && (whichInfo & ~PartsOf(*known)) == 0)
        stx = StatxOf(*known);
    else if (!StatItem(ref->path, stx, STATX_BASIC_STATS | STATX_BTIME))
        return StatusOfErrno(errno);
    const bool folder = S_ISDIR(stx.stx_mode);

    // Read everything first, so that a failure writes nothing.
    uint8_t stored[32];
    if (whichInfo & (kCatInfoFinderInfo | kCatInfoFinderXInfo)) {
        FMStatus st = ReadStoredFinderInfo(ref->path, stored);
        if (st != kFMNoErr)
            return st;
    }

    if (whichInfo & kCatInfoNodeFlags)
        info->nodeFlags = folder ? kNodeIsDirectory : 0;
    if (whichInfo & kCatInfoCreateDate) {
        // A file system that keeps no birth time gives no creation date.
        info->createDate = (stx.stx_mask & STATX_BTIME) ? ToUTCDateTime(stx.stx_btime) : UTCDateTime{};
    }
    if (whichInfo & kCatInfoContentMod)
        info->contentModDate = ToUTCDateTime(stx.stx_mtime);
    if (whichInfo & kCatInfoAttrMod)
        info->attributeModDate = ToUTCDateTime(stx.stx_ctime);
    if (whichInfo & kCatInfoAccessDate)
        info->accessDate = ToUTCDateTime(stx.stx_atime);
    if (whichInfo & kCatInfoBackupDate)
        info->backupDate = UTCDateTime{};   // this platform keeps no backup date
    if (whichInfo & kCatInfoPermissions) {
        info->permissions.userID = stx.stx_uid;
        info->permissions.groupID = stx.stx_gid;
        info->permissions.mode = stx.stx_mode;
    }
    if (whichInfo & kCatInfoFinderInfo)
        FinderInfoFromStored(stored, folder, info->finderInfo);
    if (whichInfo & kCatInfoFinderXInfo)
        std::memcpy(info->extFinderInfo, stored + 16, 16);
    return kFMNoErr;
}

FMStatus FSSetCatalogInfo(const FSRef* ref, uint32_t whichInfo, const FSCatalogInfo* info)
{
    if (!info)
        return kFMParamError;
    if (!HasPath(ref))
        return kFMFileNotFound;
    struct statx stx {};
    if (!StatItem(ref->path, stx, STATX_TYPE | STATX_MODE))
        return StatusOfErrno(errno);
    const bool folder = S_ISDIR(stx.stx_mode);

    if (whichInfo & kCatInfoPermissions) {
        if (::chmod(ref->path, mode_t(info->permissions.mode & 07777)) != 0)
            return StatusOfErrno(errno);
    }
    if (whichInfo & (kCatInfoFinderInfo | kCatInfoFinderXInfo)) {
        // Keep the half that is not being written.
        uint8_t stored[32];
        FMStatus st = ReadStoredFinderInfo(ref->path, stored);
        if (st != kFMNoErr)
            return st;
        if (whichInfo & kCatInfoFinderInfo)
            FinderInfoToStored(info->finderInfo, folder, stored);
        if (whichInfo & kCatInfoFinderXInfo)
            std::memcpy(stored + 16, info->extFinderInfo, 16);
        bool empty = true;
        for (uint8_t b : stored)
            empty = empty && b == 0;
        if (empty) {
            if (::removexattr(ref->path, kFinderInfoAttribute) != 0 && errno != ENODATA)
                return StatusOfErrno(errno);
        } else if (::setxattr(ref->path, kFinderInfoAttribute, stored, sizeof stored, 0) != 0) {
            return StatusOfErrno(errno);
        }
    }
    return kFMNoErr;
}

FMStatus ConvertUTCToLocalTime(uint32_t utcSeconds, uint32_t* localSeconds)
{
    if (!localSeconds)
        return kFMParamError;
    // The zone as the process last read it (localtime_r reads it once; the
    // host reads it again with tzset when it wants a change seen): reading
    // it here would cost a look at the zone file for every date. The
    // framework answers as localtime_r does, from the readings it keeps for
    // the thread (no turn at the C library's lock of the zone for a second
    // it was asked already); without that service, the C library answers.
    std::time_t t = std::time_t(int64_t(utcSeconds) - kSeconds1904To1970);
    int64_t offset = 0;
    if (!REALLocalTimeOffset(int64_t(t), &offset)) {
        struct tm tm {};
        if (!::localtime_r(&t, &tm))
            return kFMParamError;
        offset = tm.tm_gmtoff;
    }
    int64_t local = int64_t(utcSeconds) + offset;
    if (local < 0 || local > int64_t(UINT32_MAX))
        return kFMParamError;
    *localSeconds = uint32_t(local);
    return kFMNoErr;
}

CFStringRef CFStringCreateWithUTF8(const char* bytes, std::size_t length)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString s = decoder.decode(QByteArrayView(bytes, qsizetype(length)));
    if (decoder.hasError())
        return nullptr;
    return NewText(s);
}

long CFStringGetLength(CFStringRef s)
{
    return s ? long(s->length) : 0;
}

bool CFStringGetCString(CFStringRef s, char* buffer, long bufferSize, uint32_t encoding)
{
    if (!s || !buffer || bufferSize <= 0)
        return false;
    if (encoding == kTextEncodingUTF16) {
        std::size_t bytes = (s->length + 1) * sizeof(char16_t);
        if (bytes > std::size_t(bufferSize))
            return false;
        std::memcpy(buffer, s->chars, bytes);   // the terminator included
        return true;
    }
    if (encoding == kTextEncodingUTF8) {
        QByteArray utf8 = QString::fromUtf16(s->chars, qsizetype(s->length)).toUtf8();
        if (std::size_t(utf8.size()) + 1 > std::size_t(bufferSize))
            return false;
        std::memcpy(buffer, utf8.constData(), std::size_t(utf8.size()) + 1);
        return true;
    }
    return false;
}

CFStringRef EmptyCFString()
{
    static char16_t nothing[1] = {0};
    static const PluginUnicodeText empty{0, nothing};
    return &empty;
}

void CFRelease(CFStringRef s)
{
    if (s && s != EmptyCFString())
        std::free(const_cast<PluginUnicodeText*>(s));
}

FMStatus LSCopyKindStringForRef(const FSRef* ref, CFStringRef* outKind)
{
    if (!outKind)
        return kFMParamError;
    *outKind = nullptr;
    if (!HasPath(ref))
        return kFMFileNotFound;
    struct stat st {};
    if (::stat(ref->path, &st) != 0)
        return StatusOfErrno(errno);
    static const QMimeDatabase database;   // thread-safe; loads the shared database once
    QMimeType type = database.mimeTypeForFile(QFile::decodeName(ref->path));
    QString kind = type.isValid() ? type.comment() : QString();
    if (kind.isEmpty())
        return kFMFileNotFound;
    *outKind = NewText(kind);
    return *outKind ? kFMNoErr : kFMIOError;
}

FMStatus PBDTGetPath(DTParamBlock* pb)
{
    // Comments live on the items of every volume; a volume of 0 names none.
    if (!pb)
        return kFMParamError;
    pb->databaseRef = 0;
    if (pb->volume == 0)
        return kFMNoSuchVolume;
    pb->databaseRef = 1;
    return kFMNoErr;
}

FMStatus PBDTGetCommentSync(DTParamBlock* pb)
{
    if (!pb)
        return kFMParamError;
    pb->actualCount = 0;
    if (pb->databaseRef == 0 || !pb->directory || !*pb->directory || !pb->buffer || pb->requestCount < 0)
        return kFMParamError;
    // The parent folder must still be on the volume the database belongs to.
    struct stat st {};
    if (::stat(pb->directory, &st) != 0 || !S_ISDIR(st.st_mode))
        return kFMFileNotFound;
    if (uint64_t(st.st_dev) != pb->volume)
        return kFMNoSuchVolume;
    std::string value;
    FMStatus status = ReadAttribute(JoinPath(pb->directory, pb->name).c_str(), kCommentAttribute, value);
    if (status != kFMNoErr)
        return status;
    std::size_t n = value.size() < std::size_t(pb->requestCount) ? value.size() : std::size_t(pb->requestCount);
    std::memcpy(pb->buffer, value.data(), n);
    pb->actualCount = int32_t(n);
    return kFMNoErr;
}

AEIdleUPP NewAEIdleUPP(AEIdleProcPtr proc)
{
    return proc;
}

void DisposeAEIdleUPP(AEIdleUPP)
{
}

FMStatus MoreFEGetCommentCFString(const FSRef* ref, CFStringRef* comment, AEIdleUPP idle)
{
    if (!comment || !idle)
        return kFMParamError;
    if (!HasPath(ref))
        return kFMFileNotFound;
    std::string value;
    FMStatus st = ReadAttribute(ref->path, kCommentAttribute, value);
    if (st != kFMNoErr)
        return st;
    // A comment written by another program may not be valid UTF-8: its
    // faulty sequences read as replacement characters.
    CFStringRef s = NewText(QString::fromUtf8(value.data(), qsizetype(value.size())));
    if (!s)
        return kFMIOError;
    *comment = s;
    return kFMNoErr;
}

FMStatus MoreFESetCommentCFString(const FSRef* ref, CFStringRef comment, AEIdleUPP idle)
{
    if (!comment || !idle)
        return kFMParamError;
    if (!HasPath(ref))
        return kFMFileNotFound;
    struct stat st {};
    if (::stat(ref->path, &st) != 0)
        return StatusOfErrno(errno);
    if (comment->length == 0) {
        if (::removexattr(ref->path, kCommentAttribute) != 0 && errno != ENODATA)
            return StatusOfErrno(errno);
        return kFMNoErr;
    }
    QByteArray utf8 = QString::fromUtf16(comment->chars, qsizetype(comment->length)).toUtf8();
    if (::setxattr(ref->path, kCommentAttribute, utf8.constData(), std::size_t(utf8.size()), 0) != 0)
        return StatusOfErrno(errno);
    return kFMNoErr;
}
