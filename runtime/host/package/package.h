// Package and asset preparation as start-up, the launcher and the file system use it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace FirstRun {
enum Status : int {
  kReady = 0,          // the title executable and at least one translated shader are there
  kNoPackage = 1,      // no title executable and no usable package
  kNotUnpacked = 2,    // no title executable, but a package waits to be unpacked
  kNoShaderCache = 3,  // the title executable is there, the shader cache holds no module
};
// True when the user's console package is in the install tree; its path goes to *package
// when `package` is not null.
bool FoundPackage(std::filesystem::path* package);
Status Check(const std::string& xexPath);
// What is missing and what to do, for the user; empty for kReady and unknown values.
std::string Explain(int status, const std::string& xexPath);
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
