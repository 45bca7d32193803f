// The file system, file imports and content as start-up uses them.
#pragma once

#include <filesystem>

void VfsSetGameRoot(const std::filesystem::path& gameDir);
void ContentSetRootFromGameDir(const std::filesystem::path& gameDir);
std::filesystem::path ContentSettingsDir();
void FileImportsWriteSelfTest();
