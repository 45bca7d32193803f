// The first-run checks' inside, over explicit folders so that tests can point them at
// temporary install trees; `FirstRun::Check`, `Explain` and `Gate` (package.h) use the
// install's own folders.
#pragma once

#include <filesystem>
#include <string>

#include "runtime/host/package/package.h"

namespace FirstRun {

constexpr uint32_t kTitleId = 0x4D5307A2;
constexpr uintmax_t kMinPackageBytes = 1048576;

// The folders and the program the checks and the explanations name.
struct Places {
  std::filesystem::path package;      // where the user puts the console package
  std::filesystem::path game;         // where it is unpacked
  std::filesystem::path shaderCache;  // the translated shader modules
  std::filesystem::path program;      // this program, as the explanations tell the user to run it
};
Places InstallPlaces();

// True exactly for "LIVE", "CON " and "PIRS".
bool IsXContentMagic(const std::string& magic);

// Walks `folder` recursively. Strict: the first file of at least 1 MiB that begins with a
// package magic and carries this game's title id (or none) at 0x360. Lenient: the first file
// of at least 1 MiB that does not begin with a package magic. Writes nothing when it finds
// nothing.
bool FindPackage(const std::filesystem::path& folder, std::filesystem::path* found,
                 std::string* magic, bool strict);

Status CheckAt(const Places& places, const std::string& xexPath,
               const std::filesystem::path& shaderDir);
std::string ExplainAt(const Places& places, int status, const std::string& xexPath);

}  // namespace FirstRun
