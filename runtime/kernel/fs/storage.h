// The file system, file imports and content as start-up uses them.
#pragma once

#include <filesystem>

#include "generated/ppc_context.h"

void VfsSetGameRoot(const std::filesystem::path& gameDir);
void ContentSetRootFromGameDir(const std::filesystem::path& gameDir);
std::filesystem::path ContentSettingsDir();
void FileImportsWriteSelfTest();

// The host implementation behind a XAM export ordinal that the title resolves at run
// time (XexGetProcedureAddress), or null when content provides none.
PPCFunc* ContentMintedExportForOrdinal(uint32_t ordinal);
