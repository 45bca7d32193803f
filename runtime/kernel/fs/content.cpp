// Where saves live: an explicit folder (TG_SAVE_DIR), else one folder per profile in the
// account's saved-games folder; saves of an older install are copied in once.
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "runtime/cpu/core/env.h"
#include "runtime/host/host.h"
#include "runtime/kernel/fs/file_handle_internal.h"
#include "runtime/kernel/fs/storage.h"

namespace fs = std::filesystem;

namespace {
// Written during start-up (and by the one profile switch), read without a lock after.
fs::path g_saveRoot;

bool IsDirectory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// True as soon as one finished container is found. Names with the partial marker do not count, so
// an interrupted copy is not mistaken for existing saves. A directory that is absent or unreadable
// ends the loop at once and gives false.
bool HoldsDirectory(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (IsDirectory(it->path()) &&
        it->path().filename().string().find(kPartialMarker) == std::string::npos)
      return true;
  return false;
}

// Copies one container under a partial name and renames it when whole, so the save root
// never holds half a container; a failed copy goes.
bool CopyContainer(const fs::path& from, const fs::path& to, std::string* error) {
  fs::path partial = to;
  partial += std::string(kPartialMarker) + ".migrate";
  std::error_code ec;
  // Clears what an interrupted run left under this name, so the copy starts from nothing.
  fs::remove_all(partial, ec);
  fs::copy(from, partial, fs::copy_options::recursive, ec);
  // Both names share a parent folder, so this is a plain rename on one file system, not a second
  // copy.
  if (!ec) fs::rename(partial, to, ec);
  if (ec) {
    *error = ec.message();
    std::error_code ignored;
    fs::remove_all(partial, ignored);
    return false;
  }
  return true;
}

// A container that fails is logged and skipped, and the rest still go over. The legacy folder is
// only read from.
void Migrate(const fs::path& legacy, const fs::path& root) {
  unsigned copied = 0;
  std::error_code ec;
  for (fs::directory_iterator it(legacy, ec), end; !ec && it != end; it.increment(ec)) {
    if (!IsDirectory(it->path())) continue;
    std::string error;
    if (CopyContainer(it->path(), root / it->path().filename(), &error))
      ++copied;
    else
      std::fprintf(stderr, "[kernel] content: could NOT migrate save %s: %s\n", it->path().c_str(),
                   error.c_str());
  }
  fs::path settings = legacy / "tg_settings.txt";
  std::error_code sec;
  if (fs::is_regular_file(settings, sec)) {
    fs::path target = ContentSettingsDir() / "tg_settings.txt";
    // A settings file already at the target wins, so migration does not overwrite newer settings.
    if (!fs::exists(target, sec)) fs::copy_file(settings, target, sec);
  }
  if (copied > 0)
    std::fprintf(stderr,
                 "[kernel] content: migrated %u save container(s) from %s (old copies kept there "
                 "as a backup)\n",
                 copied, legacy.c_str());
}
}  // namespace

// The environment is asked on each call, so TG_SAVE_DIR beats the stored root. While no root has
// been set, the answer is the "default" folder.
fs::path ContentSaveRoot() {
  if (Env_Present("TG_SAVE_DIR")) return Env_Value("TG_SAVE_DIR");
  if (g_saveRoot.empty()) return HostPaths::SavedGames() / "default";
  return g_saveRoot;
}

// Without TG_SAVE_DIR this is the parent of the profile folders, so a profile switch leaves the
// settings where they are.
fs::path ContentSettingsDir() {
  if (Env_Present("TG_SAVE_DIR")) return Env_Value("TG_SAVE_DIR");
  fs::path dir = HostPaths::SavedGames();
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

void ContentSetRootFromGameDir(const fs::path& gameDir) {
  // The legacy folder is a sibling of the game folder: /a/game gives /a/save.
  const fs::path legacy = gameDir.parent_path() / "save";
  g_saveRoot = Env_Present("TG_SAVE_DIR") ? fs::path(Env_Value("TG_SAVE_DIR"))
                                          : HostPaths::SavedGames() / "default";
  std::error_code createError;
  fs::create_directories(g_saveRoot, createError);
  // Once one container has arrived, later starts find it in the root and skip the migration, so
  // saves made since are not mixed with old ones.
  if (g_saveRoot != legacy && IsDirectory(legacy) && !HoldsDirectory(g_saveRoot))
    Migrate(legacy, g_saveRoot);
  const char* state = IsDirectory(g_saveRoot) ? ""
                      : createError           ? " (COULD NOT BE CREATED — saving will fail)"
                                              : " (MISSING — saving will fail)";
  std::fprintf(stderr, "[kernel] content: saves live in %s%s\n", g_saveRoot.c_str(), state);
}

// Turns a gamertag into one folder name: "Ab:c." becomes "Ab_c." and then, with the trailing dot
// dropped, "Ab_c".
std::string ContentProfileFolder(const std::string& gamertag) {
  std::string name;
  for (char c : gamertag) {
    // std::isalnum is undefined for negative values, which a plain char may hold.
    unsigned char u = static_cast<unsigned char>(c);
    name += (std::isalnum(u) || c == ' ' || c == '-' || c == '.') ? c : '_';
  }
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  // A tag of nothing but dots and spaces ends up empty here. The hash is taken over the original
  // tag, not the stripped name.
  if (name.empty() || name == "default") {
    // libstdc++'s string hash, pinned by the tests: a profile never lands in "default".
    size_t hash = std::_Hash_bytes(gamertag.data(), gamertag.size(), 0xC70F6907u);
    name = "profile_" + std::to_string(hash & 0xFFFFFF);
  }
  return name;
}

// Separators become '_', so the result is a single path component: "a:b. " gives "a_b". A name of
// only dots, such as "..", is stripped to nothing and becomes "content", so it cannot lead to the
// parent folder.
std::string ContentFolderName(const std::string& fileName) {
  std::string name;
  for (char c : fileName) {
    if (c == '\0') break;
    unsigned char u = static_cast<unsigned char>(c);
    name += (c == ':' || c == '\\' || c == '/' || u < 0x20) ? '_' : c;
  }
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  return name.empty() ? "content" : name;
}

void ContentSetProfile(const std::string& gamertag) {
  if (Env_Present("TG_SAVE_DIR")) {
    std::fprintf(stderr,
                 "[kernel] content: profile '%s' — TG_SAVE_DIR overrides, saves stay in %s\n",
                 gamertag.c_str(), ContentSaveRoot().c_str());
    return;
  }
  // Only the root for later calls changes: nothing is migrated, and containers already mounted
  // keep their folder.
  g_saveRoot = HostPaths::SavedGames() / ContentProfileFolder(gamertag);
  std::error_code ec;
  fs::create_directories(g_saveRoot, ec);
  std::fprintf(stderr, "[kernel] content: profile '%s' — saves live in %s%s\n", gamertag.c_str(),
               g_saveRoot.c_str(), ec ? " (COULD NOT BE CREATED — saving will fail)" : "");
}
