// Install paths: the root is found once per process, everything else is derived from it.
#include <cstdio>
#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

#include "runtime/host/host.h"
#include "runtime/host/paths_internal.h"

namespace fs = std::filesystem;

namespace HostPaths {
namespace {
constexpr const char* kSavedGamesFolder = "Pale Harbor 2 Tollgate";

bool IsSetNonEmpty(const char* v) { return v != nullptr && v[0] != '\0'; }

bool IsDirectory(const fs::path& p) {
  // The error_code overload keeps a missing or unreadable path from throwing; it simply counts as
  // no directory.
  std::error_code ec;
  return fs::is_directory(p, ec);
}

fs::path ReadExeDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) {
    std::fprintf(stderr,
                 "[paths] could not locate the executable — every asset path will be resolved "
                 "relative to \".\".\n");
    return ".";
  }
  buf[n] = '\0';
  return fs::path(buf).parent_path();
}

// The account's home directory from the password database, empty when there is none.
std::string AccountHome() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? size_t(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  // A zero return with found null means the user has no entry. pw_dir points into buf, so the
  // returned string must copy it before buf goes away.
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr)
    return {};
  return found->pw_dir;
}

struct Resolved {
  fs::path root;
  const char* source = "unresolved";
};

const Resolved& Resolution() {
  // The static runs the search once, on first use, so its notes print once and later changes to
  // the variables have no effect.
  static const Resolved resolved = [] {
    RootInputs env{std::getenv("TG_ROOT"), std::getenv("APPIMAGE"), std::getenv("APPDIR")};
    RootResult r = ResolveRoot(ExeDir(), env);
    if (!r.notes.empty()) std::fputs(r.notes.c_str(), stderr);
    return Resolved{std::move(r.root), r.source};
  }();
  return resolved;
}
}  // namespace

// Tries TG_ROOT, then the AppImage's directory, then the walk for an assets directory, and takes
// the first that works. A variable whose path doesn't fit adds a note and the search goes on;
// Resolution prints the notes.
RootResult ResolveRoot(const fs::path& exeDir, const RootInputs& env) {
  RootResult r;
  if (IsSetNonEmpty(env.tgRoot)) {
    if (IsDirectory(env.tgRoot)) {
      r.root = env.tgRoot;
      r.source = "TG_ROOT";
      return r;
    }
    r.notes += std::string("[paths] TG_ROOT=") + env.tgRoot +
               " is not a directory — ignoring it and falling back to the executable walk.\n";
  }
  // The AppImage variables count only when exeDir starts with APPDIR, since a program started from
  // some other AppImage inherits them too.
  if (IsSetNonEmpty(env.appImage) && IsSetNonEmpty(env.appDir) &&
      exeDir.native().rfind(env.appDir, 0) == 0) {
    fs::path image = env.appImage;
    std::error_code ec;
    if (fs::is_regular_file(image, ec) && IsDirectory(image.parent_path())) {
      r.root = image.parent_path();
      r.source = "appimage";
      return r;
    }
    r.notes += std::string("[paths] APPIMAGE=") + env.appImage +
               " is not a file beside a directory — ignoring it and falling back to the "
               "executable walk.\n";
  }
  fs::path dir = exeDir;
  // Looks in exeDir and up to four parents: from /opt/g/build/bin that is bin, build, g, opt and
  // the root. The parent equals dir at the file system root and is empty for ".", and both end the
  // walk.
  for (int examined = 0; examined < 5; ++examined) {
    if (IsDirectory(dir / "assets")) {
      r.root = dir;
      r.source = "assets-walk";
      return r;
    }
    fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) break;
    dir = parent;
  }
  r.root = exeDir;
  r.source = "exe-dir";
  return r;
}

fs::path SavedGamesFor(const char* xdgDataHome, const char* home, const std::string& accountHome) {
  // XDG_DATA_HOME already names the data directory, so .local/share is added just to a home
  // directory: /home/u gives /home/u/.local/share plus the folder.
  if (IsSetNonEmpty(xdgDataHome)) return fs::path(xdgDataHome) / kSavedGamesFolder;
  // An empty HOME is as good as none: asking the account database keeps saves out of
  // whatever directory the process happened to start in.
  fs::path base = IsSetNonEmpty(home)    ? fs::path(home)
                  : !accountHome.empty() ? fs::path(accountHome)
                                         : fs::path(".");
  return base / ".local" / "share" / kSavedGamesFolder;
}

fs::path VsRecipesFor(const fs::path& shippedDir, const fs::path& root) {
  fs::path shipped = shippedDir / "vs_recipes.bin";
  std::error_code ec;
  fs::file_type type = fs::status(shipped, ec).type();
  // A shipped path whose status can't be determined falls back to the root's copy, the same as a
  // missing one.
  if (type != fs::file_type::not_found && type != fs::file_type::unknown &&
      type != fs::file_type::none)
    return shipped;
  return root / "tools" / "release" / "vs_recipes.bin";
}

const fs::path& ExeDir() {
  static const fs::path dir = ReadExeDir();
  return dir;
}
const fs::path& ShippedDir() {
  static const fs::path dir = ExeDir();
  return dir;
}
const fs::path& Root() { return Resolution().root; }
const char* RootSource() { return Resolution().source; }
fs::path Assets() { return Root() / "assets"; }
fs::path Package() { return Assets() / "package"; }
fs::path Game() { return Assets() / "game"; }
fs::path GameXex() { return Game() / "default.xex"; }
fs::path SaveDir() { return Assets() / "save"; }
fs::path ShaderCache() { return Assets() / "shader_spv"; }
fs::path VsRecipes() { return VsRecipesFor(ShippedDir(), Root()); }
fs::path Config() { return Root() / "config"; }
fs::path Tools() { return Root() / "tools"; }
fs::path SavedGames() {
  const char* home = std::getenv("HOME");
  // The account database is asked just when HOME is unset or empty. The environment is read on
  // each call, unlike for the cached root.
  return SavedGamesFor(std::getenv("XDG_DATA_HOME"), home,
                       IsSetNonEmpty(home) ? std::string() : AccountHome());
}
void Report() {
  // Root() is evaluated as an argument, so notes from a first search appear ahead of this line.
  std::fprintf(stderr, "[paths] root %s (%s), exe %s\n", Root().c_str(), RootSource(),
               ExeDir().c_str());
}
}  // namespace HostPaths
