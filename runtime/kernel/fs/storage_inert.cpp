// The file system and content are not built yet: settings live in the game directory.
#include "runtime/kernel/fs/storage.h"

namespace {
std::filesystem::path g_settingsDir;
}

void VfsSetGameRoot(const std::filesystem::path&) {}
void ContentSetRootFromGameDir(const std::filesystem::path& gameDir) { g_settingsDir = gameDir; }
std::filesystem::path ContentSettingsDir() { return g_settingsDir; }
void FileImportsWriteSelfTest() {}
PPCFunc* ContentMintedExportForOrdinal(uint32_t) { return nullptr; }
