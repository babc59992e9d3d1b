// The comment kept for a file or folder: through the comment kit, and
// through the volume's desktop database.
#include "fileinfo.h"

#include <cstring>

namespace {

constexpr int kCommentBufferSize = 256;

bool MyAEIdleProc(void*, int32_t* sleepTime, void** mouseRegion)
{
    if (sleepTime)
        *sleepTime = 10;
    if (mouseRegion)
        *mouseRegion = nullptr;
    return false;
}

// The comment of the specified item from its volume's desktop database, at
// most `capacity` bytes into `buffer`, its byte count into `length`. When the
// database cannot be found `length` is not written.
FMStatus GetDesktopComment(const FSSpec* spec, char* buffer, int32_t capacity, int32_t* length)
{
    DTParamBlock pb{};
    pb.volume = spec->volume;
    FMStatus st = PBDTGetPath(&pb);
    if (st != kFMNoErr)
        return st;
    pb.name = spec->name;
    pb.directory = spec->parent;
    pb.buffer = buffer;
    pb.requestCount = capacity;
    st = PBDTGetCommentSync(&pb);
    *length = pb.actualCount;
    return st;
}

} // namespace

REALstringStruct* GetFileComment(REALfolderItemStruct* f)
{
    AEIdleUPP idle = NewAEIdleUPP(MyAEIdleProc);
    FSRef ref{};
    REALFSRefFromFolderItem(f, &ref, nullptr);
    CFStringRef comment = nullptr;
    MoreFEGetCommentCFString(&ref, &comment, idle);
    DisposeAEIdleUPP(idle);
    if (!comment)
        return nullptr;
    REALstringStruct* result = CFStringToREALString(comment);   // Nil for an empty comment
    CFRelease(comment);
    return result;
}

void SetFileComment(REALfolderItemStruct* f, REALstringStruct* value)
{
    AEIdleUPP idle = NewAEIdleUPP(MyAEIdleProc);
    FSRef ref{};
    REALFSRefFromFolderItem(f, &ref, nullptr);
    if (REALstringStruct::Length(value) == 0) {
        MoreFESetCommentCFString(&ref, EmptyCFString(), idle);
    } else if (CFStringRef c = REALGetStringCFString(value, false)) {
        MoreFESetCommentCFString(&ref, c, idle);
        CFRelease(c);
    }
    DisposeAEIdleUPP(idle);
}

REALstringStruct* GetMacOSClassicFileComment(REALfolderItemStruct* f)
{
    char buffer[kCommentBufferSize];
    std::memset(buffer, 0, sizeof buffer);
    FSSpec spec{};
    REALFSSpecFromFolderItem(&spec, f);
    // Stays 0 when the database lookup fails and the read never reports.
    int32_t length = 0;
    GetDesktopComment(&spec, buffer, kCommentBufferSize, &length);
    if (length < 0 || length > kCommentBufferSize)
        length = 0;
    return EBuildString ? EBuildString(buffer, length) : nullptr;
}
