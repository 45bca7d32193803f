// Guest device paths to host paths: the mount table, the three overlay trees beside the
// game directory, the shipped file, a case-insensitive fallback, and a cache of answers.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "runtime/cpu/core/env.h"
#include "runtime/kernel/fs/storage.h"
#include "runtime/kernel/fs/vfs_internal.h"
#include "runtime/kernel/xam/kbm/input.h"

namespace fs = std::filesystem;

namespace {
std::mutex g_mutex;
std::map<std::string, std::string> g_mounts;
std::unordered_map<std::string, std::string> g_resolved;
// Bumped by every mount, unmount and forget: an answer computed against an older table or
// before a file was created is handed back but never cached.
uint64_t g_generation = 0;
std::atomic<void (*)(const std::string&)> g_beforeRemember{nullptr};

bool ModsOff() {
  static const bool v = Env_Present("TG_NO_MODS");
  return v;
}
bool OverlayOff() {
  static const bool v = Env_Present("TG_NO_PATCHED_ASSETS");
  return v;
}
bool KbPromptsOn() {
  static const bool v = NativeKbm_Enabled() && !Env_Present("TG_NO_KB_PROMPTS");
  return v;
}

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool Exists(const fs::path& p) {
  std::error_code ec;
  fs::file_type t = fs::status(p, ec).type();
  return t != fs::file_type::not_found && t != fs::file_type::none;
}
bool IsRegular(const fs::path& p) {
  std::error_code ec;
  return fs::status(p, ec).type() == fs::file_type::regular;
}
bool IsDirectory(const fs::path& p) {
  std::error_code ec;
  return fs::status(p, ec).type() == fs::file_type::directory;
}

// The generator stamps the keyboard-prompt tree last and removes the stamp before it writes:
// a tree without one is a generation that did not finish, and none of it is served.
bool KbOverlayStamped(const std::string& game) {
  if (Exists(game + "_kbm/.tg_overlay_version")) return true;
  static std::atomic<bool> said{false};
  if (!said.exchange(true))
    std::fprintf(stderr,
                 "[kernel] VFS: the KB-PROMPT overlay %s_kbm has no stamp (its generation did not "
                 "finish) — none of it is served\n",
                 game.c_str());
  return false;
}

// A guest path split into its device and the part behind it; false when it has no device,
// a '..' component or a NUL byte (a NUL would cut the host path short of what was checked).
bool SplitGuestPath(const std::string& guest, std::string* device, std::string* rel) {
  if (guest.find('\0') != std::string::npos) return false;
  size_t colon = guest.find(':');
  if (colon == std::string::npos) return false;
  std::string dev = Lower(guest.substr(0, colon));
  if (size_t sep = dev.find_last_of("/\\"); sep != std::string::npos) dev.erase(0, sep + 1);
  std::string r = guest.substr(colon + 1);
  std::replace(r.begin(), r.end(), '\\', '/');
  size_t first = r.find_first_not_of('/');
  r.erase(0, first == std::string::npos ? r.size() : first);
  size_t start = 0;
  while (start <= r.size()) {
    size_t end = r.find('/', start);
    if (end == std::string::npos) end = r.size();
    if (r.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  *device = std::move(dev);
  *rel = std::move(r);
  return true;
}

std::string Join(const std::string& dir, const std::string& rel) {
  return rel.empty() ? dir : dir + "/" + rel;
}

std::string CaseInsensitiveResolve(const fs::path& baseDir, const std::string& rel) {
  fs::path current = baseDir;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    std::string part = rel.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    if (Exists(current / part)) {
      current /= part;
      continue;
    }
    std::string want = Lower(part);
    bool found = false;
    std::error_code ec;
    for (fs::directory_iterator it(current, ec), endIt; !ec && it != endIt; it.increment(ec)) {
      if (Lower(it->path().filename().string()) == want) {
        current = it->path();
        found = true;
        break;
      }
    }
    if (!found) return {};
  }
  return current.generic_string();
}

// Stores an answer unless a mount, unmount or forget happened since `generation` was read; the
// first stored answer for a path stays.
void Remember(const std::string& guest, const std::string& host, uint64_t generation) {
  if (auto hook = g_beforeRemember.load(std::memory_order_acquire)) hook(guest);
  std::lock_guard lock(g_mutex);
  if (generation == g_generation) g_resolved.emplace(guest, host);
}
}  // namespace

void VfsMountDevice(const std::string& device, const std::string& hostDir) {
  std::lock_guard lock(g_mutex);
  g_mounts[Lower(device)] = hostDir;
  g_resolved.clear();
  ++g_generation;
}

void VfsUnmountDevice(const std::string& device) {
  std::lock_guard lock(g_mutex);
  g_mounts.erase(Lower(device));
  g_resolved.clear();
  ++g_generation;
}

void VfsSetGameRoot(const fs::path& gameDir) {
  VfsMountDevice("game", gameDir.string());
  VfsMountDevice("d", gameDir.string());
  std::fprintf(stderr, "[kernel] VFS: game: and d: -> %s\n", gameDir.c_str());
}

void VfsForget(const std::string& guestPath) {
  std::lock_guard lock(g_mutex);
  g_resolved.erase(guestPath);
  // A miss for this path computed before the create must not be stored after it.
  ++g_generation;
}

void VfsSetBeforeRememberForTest(void (*hook)(const std::string& guestPath)) {
  g_beforeRemember.store(hook, std::memory_order_release);
}

std::string VfsTranslate(const std::string& guestPath) {
  std::string device, rel;
  if (!SplitGuestPath(guestPath, &device, &rel)) return {};
  std::lock_guard lock(g_mutex);
  auto it = g_mounts.find(device);
  if (it == g_mounts.end()) return {};
  return Join(it->second, rel);
}

bool VfsIsOverlayPath(const std::string& hostPath) {
  std::string game;
  {
    std::lock_guard lock(g_mutex);
    auto it = g_mounts.find("game");
    if (it == g_mounts.end()) return false;
    game = it->second;
  }
  for (const char* tree : {"_mods/", "_kbm/", "_patched/"}) {
    std::string prefix = game + tree;
    if (hostPath.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

std::string VfsResolveExisting(const std::string& guestPath) {
  uint64_t generation;
  std::string game;
  bool gameMounted;
  {
    std::lock_guard lock(g_mutex);
    if (auto it = g_resolved.find(guestPath); it != g_resolved.end()) return it->second;
    generation = g_generation;
    auto git = g_mounts.find("game");
    gameMounted = git != g_mounts.end();
    if (gameMounted) game = git->second;
  }
  std::string device, rel;
  if (!SplitGuestPath(guestPath, &device, &rel)) return {};
  std::string mount;
  {
    std::lock_guard lock(g_mutex);
    auto it = g_mounts.find(device);
    if (it == g_mounts.end()) return {};
    mount = it->second;
  }
  const std::string translated = Join(mount, rel);
  const std::string gamePrefix = game + "/";
  if (gameMounted && translated.compare(0, gamePrefix.size(), gamePrefix) == 0) {
    const std::string r = translated.substr(gamePrefix.size());
    // An overlay answer: printed with the switch that turns its tree off, then cached.
    auto serve = [&](const std::string& candidate, const char* tree, const char* undo) {
      std::fprintf(stderr, "[kernel] VFS: '%s' served from the %s overlay -> %s (%s)\n",
                   guestPath.c_str(), tree, candidate.c_str(), undo);
      Remember(guestPath, candidate, generation);
      return candidate;
    };
    if (!ModsOff() && IsDirectory(game + "_mods")) {
      std::string candidate = game + "_mods/" + r;
      if (!IsRegular(candidate)) candidate = CaseInsensitiveResolve(game + "_mods", r);
      if (!candidate.empty() && IsRegular(candidate))
        return serve(candidate, "MODS", "TG_NO_MODS=1 turns mods off");
    }
    if (!OverlayOff() && KbPromptsOn() && Exists(game + "_kbm/" + r) && KbOverlayStamped(game))
      return serve(game + "_kbm/" + r, "KB-PROMPT", "TG_NO_KB_PROMPTS=1 restores the pad glyphs");
    if (!OverlayOff() && Exists(game + "_patched/" + r))
      return serve(game + "_patched/" + r, "PATCHED",
                   "TG_NO_PATCHED_ASSETS=1 restores the shipped file");
  }
  if (Exists(translated)) {
    Remember(guestPath, translated, generation);
    return translated;
  }
  std::string found = CaseInsensitiveResolve(mount, rel);
  if (!found.empty())
    std::fprintf(stderr, "[kernel] VFS: '%s' matched case-insensitively -> %s\n", guestPath.c_str(),
                 found.c_str());
  Remember(guestPath, found, generation);
  return found;
}
