#pragma once
// The file-info plug-in: shared declarations of its parts.
#include "filemanager.h"
#include "rbframework/plugin.h"

#include <cstdint>

#define FILEINFO_EXPORT __attribute__((visibility("default")))

extern "C" {
FILEINFO_EXPORT void REALPluginMain(PluginResolver resolver);
FILEINFO_EXPORT void PluginEntry();
}

// Written while the plug-in loads, never released.
extern PluginResolver gResolver;
extern int32_t gClassOffset;
extern REALstringStruct* (*EBuildString)(const void* bytes, intptr_t count);
extern REALobjectStruct* (*ENewInstance)(const char* className);
extern void (*EDateTotalSecondsSetter)(REALobjectStruct* date, intptr_t parameter, double seconds);

// The registration records.
extern PluginClassDefinition UnixPermissionsClass;
extern PluginClassDefinition FolderItemInfoClass;

// Service wrappers: each resolves its service at its first call; when the
// framework has none it does nothing and gives 0.
void* HCallResolver(const char* name);
double REALGetRBVersion();
void REALRegisterClass(PluginClassDefinition* definition);
void REALRegisterMethod(PluginMethod* method);
bool REALFSRefFromFolderItem(REALfolderItemStruct* f, FSRef* ref, void* nameOut);
bool REALFSSpecFromFolderItem(FSSpec* spec, REALfolderItemStruct* f);
bool REALStatFromFolderItem(REALfolderItemStruct* f, PluginItemStat* st);
// False also where the framework offers no such service.
bool REALLocalTimeOffset(int64_t unixSeconds, int64_t* offsetSeconds);
CFStringRef REALGetStringCFString(REALstringStruct* s, bool flag);
void REALSetStringEncoding(REALstringStruct* s, uint32_t encoding);
void* REALGetClassData(REALobjectStruct* object, PluginClassDefinition* definition);

// A new framework string in UTF-16 of a Unicode string, or null.
REALstringStruct* CFStringToREALString(CFStringRef s);

// The class data of a FolderItemInfo object.
struct FolderItemInfoData {
    uint32_t fetchedInfo;       // catalogue bits already fetched into catalogInfo
    FSRef fileRef;
    FSCatalogInfo catalogInfo;
};

// The nine flags of a UnixPermissions object, OwnerRead to OtherExecute.
struct UnixPermissionsData {
    uint8_t flags[9];
};
// The mode bit of each flag, in flag order.
inline constexpr uint32_t kPermissionBits[9] = {0400, 0200, 0100, 040, 020, 010, 04, 02, 01};
void ModeToPermissions(uint32_t mode, UnixPermissionsData* p);

// FolderItemInfo (class methods take the object first).
void FolderItemInfo_Constructor(REALobjectStruct* self);
void FolderItemInfo_Destructor(REALobjectStruct* self);
void FolderItemInfo_Constructor1(REALobjectStruct* self, REALfolderItemStruct* f, int32_t whichInfoHint);
REALobjectStruct* FolderItemInfo_ContentModificationDate(REALobjectStruct* self);
REALobjectStruct* FolderItemInfo_CreationDate(REALobjectStruct* self);
REALobjectStruct* FolderItemInfo_AccessDate(REALobjectStruct* self);
REALobjectStruct* FolderItemInfo_BackupDate(REALobjectStruct* self);
REALobjectStruct* FolderItemInfo_AttributeModificationDate(REALobjectStruct* self);
REALobjectStruct* FolderItemInfo_ContentModificationDateUTC(REALobjectStruct* self);
REALobjectStruct* FolderItemInfo_CreationDateUTC(REALobjectStruct* self);
REALobjectStruct* FolderItemInfo_AccessDateUTC(REALobjectStruct* self);
REALobjectStruct* FolderItemInfo_BackupDateUTC(REALobjectStruct* self);
REALobjectStruct* FolderItemInfo_AttributeModificationDateUTC(REALobjectStruct* self);
REALobjectStruct* FolderItemInfo_Permissions(REALobjectStruct* self);
REALobjectStruct* FolderItemInfo_GetLocation(REALobjectStruct* self);
void FolderItemInfo_SetLocation(REALobjectStruct* self, REALobjectStruct* point);
int32_t FolderItemInfo_GetFlags(REALobjectStruct* self);
void FolderItemInfo_SetFlags(REALobjectStruct* self, int32_t value);
int32_t FolderItemInfo_GetLabelNumber(REALobjectStruct* self);
void FolderItemInfo_SetLabelNumber(REALobjectStruct* self, int32_t value);
REALstringStruct* FolderItemInfo_GetDocumentType(REALobjectStruct* self);

// Global methods.
REALobjectStruct* GetUnixPermissions(REALfolderItemStruct* f);
void SetUnixPermissions(REALfolderItemStruct* f, REALobjectStruct* permissions);
REALstringStruct* GetFileComment(REALfolderItemStruct* f);
void SetFileComment(REALfolderItemStruct* f, REALstringStruct* value);
REALstringStruct* GetMacOSClassicFileComment(REALfolderItemStruct* f);
