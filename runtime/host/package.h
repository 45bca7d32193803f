// Package and asset preparation as start-up, the launcher and the file system use it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace FirstRun {
// True when the user's console package is in the install tree; its path goes to *package.
bool FoundPackage(std::filesystem::path* package);
// 0 ready, 1 no executable and no package, 2 package not unpacked, 3 no shader module.
int Check(const std::string& xexPath);
// True when the title may start; otherwise it has printed why not.
bool Gate(bool rendererOn, const std::string& xexPath);
}  // namespace FirstRun

namespace StfsExtract {
using Progress = std::function<void(uint64_t done, uint64_t total)>;
bool Extract(const std::filesystem::path& package, const std::filesystem::path& outDir,
             std::string& error, const Progress& progress);
}  // namespace StfsExtract

namespace OverlayGen {
using Progress = std::function<void(const char* text, float fraction)>;
bool WantedAtBoot();
bool Generate(const Progress& progress, std::string& error);
}  // namespace OverlayGen
