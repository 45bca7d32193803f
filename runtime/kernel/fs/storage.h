// The file system, file imports, saves and content as start-up, the kernel imports, audio
// and the online glue use them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "runtime/cpu/core/guest_code.h"

// --- virtual file system: guest device paths to host paths ---

// Mounts "game" and "d" on the directory that holds the title executable.
void VfsSetGameRoot(const std::filesystem::path& gameDir);
// Device names are lower-cased; a second mount of a name replaces the first. Both empty
// the whole resolve cache.
void VfsMountDevice(const std::string& device, const std::string& hostDir);
void VfsUnmountDevice(const std::string& device);
// Drops the one cached answer for this exact guest path (after a file was created).
void VfsForget(const std::string& guestPath);
// The host path under the device's mount; empty for no device, an unmounted device, a
// '..' component or a NUL byte. Touches no file.
std::string VfsTranslate(const std::string& guestPath);
// The host file or directory that serves the guest path (overlays first), or empty.
std::string VfsResolveExisting(const std::string& guestPath);
// Whether a host path lies in one of the overlay trees beside the game directory.
bool VfsIsOverlayPath(const std::string& hostPath);

// --- file imports ---

struct _XIO_STATUS_BLOCK {
  be<uint32_t> Status;
  be<uint32_t> Information;
};
static_assert(sizeof(_XIO_STATUS_BLOCK) == 8);

struct _XOBJECT_ATTRIBUTES {
  be<uint32_t> RootDirectory;
  xpointer<_XANSI_STRING> ObjectName;
  be<uint32_t> Attributes;
};

// The typed forms of the file imports; pointers are host pointers into guest memory (null
// where the title passed 0) whose ranges the import has checked.
uint32_t NtCreateFile_x(be<uint32_t>* handleOut, uint32_t access, _XOBJECT_ATTRIBUTES* attributes,
                        _XIO_STATUS_BLOCK* status, uint64_t* allocation, uint32_t fileAttributes,
                        uint32_t share, uint32_t disposition, uint32_t options);
uint32_t NtReadFile_x(uint32_t handle, uint32_t event, uint32_t apcRoutine, uint32_t apcContext,
                      _XIO_STATUS_BLOCK* status, void* buffer, uint32_t length,
                      be<int64_t>* offset);
uint32_t NtWriteFile_x(uint32_t handle, uint32_t event, uint32_t apcRoutine, uint32_t apcContext,
                       _XIO_STATUS_BLOCK* status, const void* data, uint32_t length,
                       be<int64_t>* offset);
// The object name of the attributes ("" when any pointer is 0 or the name leaves memory).
std::string ObjectPath(const _XOBJECT_ATTRIBUTES* attributes);

// Start-up's write round trip through the typed imports; only with TG_FILE_WRITE_SELFTEST.
void FileImportsWriteSelfTest();

// --- saves and content ---

// Chooses and creates the save root and copies the saves of an older install once.
void ContentSetRootFromGameDir(const std::filesystem::path& gameDir);
// The folder of tg_settings.txt: the save root under TG_SAVE_DIR, else the saved-games
// folder (created first).
std::filesystem::path ContentSettingsDir();
// Switches the save root to the signed-in profile's folder (not under TG_SAVE_DIR).
void ContentSetProfile(const std::string& gamertag);
// The save root in force (TG_SAVE_DIR is read on every call).
std::filesystem::path ContentSaveRoot();
// The folder name of a profile's saves (sanitised; hashed for "" and "default").
std::string ContentProfileFolder(const std::string& gamertag);
// The folder name of a container's FileName field.
std::string ContentFolderName(const std::string& fileName);

// The host implementation behind a XAM export ordinal that the title resolves at run
// time (XexGetProcedureAddress), or null when content provides none.
PPCFunc* ContentMintedExportForOrdinal(uint32_t ordinal);
// ContentDispatchAppMessage, the content application's messages, is declared with the
// message routing in runtime/kernel/xam/kbm/input.h.

// The running title's id; the executable loader above defines it.
uint32_t XexTitleId();
