// UnixPermissions: the nine POSIX permission bits of a file or folder.
#include "fileinfo.h"

namespace {

// Reads the item's permission information and fills the nine flags; all
// flags are 0 when it cannot be read.
void FSGetUserPermissions(const FSRef* ref, UnixPermissionsData* p)
{
    FSCatalogInfo info{};
    FSGetCatalogInfo(ref, kCatInfoPermissions, &info);
    ModeToPermissions(info.permissions.mode, p);
}

// Writes the nine flags into the item's mode. Only the nine permission bits
// change: the set-user-ID, set-group-ID and sticky bits keep their values.
// Nothing is written when the current mode cannot be read.
FMStatus FSSetUserPermissions(const FSRef* ref, const UnixPermissionsData* p)
{
    FSCatalogInfo info{};
    FMStatus st = FSGetCatalogInfo(ref, kCatInfoPermissions, &info);
    if (st != kFMNoErr)
        return st;
    uint32_t mode = info.permissions.mode & ~uint32_t(0777);
    for (int i = 0; i < 9; ++i) {
        if (p->flags[i] != 0)
            mode |= kPermissionBits[i];
    }
    info.permissions.mode = mode;
    return FSSetCatalogInfo(ref, kCatInfoPermissions, &info);
}

} // namespace

void ModeToPermissions(uint32_t mode, UnixPermissionsData* p)
{
    if (!p)
        return;
    for (int i = 0; i < 9; ++i)
        p->flags[i] = (mode & kPermissionBits[i]) ? 1 : 0;
}

REALobjectStruct* GetUnixPermissions(REALfolderItemStruct* f)
{
    if (!f || !ENewInstance)
        return nullptr;
    REALobjectStruct* p = ENewInstance("UnixPermissions");
    if (!p)
        return nullptr;
    FSRef ref{};
    REALFSRefFromFolderItem(f, &ref, nullptr);
    FSGetUserPermissions(&ref, static_cast<UnixPermissionsData*>(REALGetClassData(p, &UnixPermissionsClass)));
    return p;
}

void SetUnixPermissions(REALfolderItemStruct* f, REALobjectStruct* permissions)
{
    if (!f || !permissions)
        return;
    FSRef ref{};
    REALFSRefFromFolderItem(f, &ref, nullptr);
    FSSetUserPermissions(&ref, static_cast<const UnixPermissionsData*>(REALGetClassData(permissions, &UnixPermissionsClass)));
}
