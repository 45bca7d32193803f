// The pure functions behind HostPaths, so the searches can be checked over any tree.
#pragma once

#include <filesystem>
#include <string>

namespace HostPaths {
// The root search as a function of its inputs, so it can be checked over any tree.
// A null member means the variable is unset.
struct RootInputs {
  const char* tgRoot = nullptr;
  const char* appImage = nullptr;
  const char* appDir = nullptr;
};
struct RootResult {
  std::filesystem::path root;
  const char* source = "unresolved";
  std::string notes;  // the lines to print, each ending in a line feed
};
RootResult ResolveRoot(const std::filesystem::path& exeDir, const RootInputs& env);
// The saved-games base for XDG_DATA_HOME and HOME (null when unset) and the account's
// home directory from the password database (empty when unknown).
std::filesystem::path SavedGamesFor(const char* xdgDataHome, const char* home,
                                    const std::string& accountHome);
// The vertex-shader recipe file: the shipped copy when present, else the root's tools copy.
std::filesystem::path VsRecipesFor(const std::filesystem::path& shippedDir,
                                   const std::filesystem::path& root);
}  // namespace HostPaths
