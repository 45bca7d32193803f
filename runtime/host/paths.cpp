// Install paths. The root is the executable's own directory until the root search lands.
#include <unistd.h>

#include <cstdio>

#include "runtime/host/host.h"

namespace fs = std::filesystem;

namespace HostPaths {
namespace {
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
}  // namespace

const fs::path& ExeDir() {
  static const fs::path dir = ReadExeDir();
  return dir;
}
const fs::path& ShippedDir() {
  static const fs::path dir = ExeDir();
  return dir;
}
const fs::path& Root() {
  static const fs::path root = ExeDir();
  return root;
}
const char* RootSource() { return "exe-dir"; }
fs::path Assets() { return Root() / "assets"; }
fs::path Package() { return Assets() / "package"; }
fs::path Game() { return Assets() / "game"; }
fs::path GameXex() { return Game() / "default.xex"; }
fs::path SaveDir() { return Assets() / "save"; }
fs::path ShaderCache() { return Assets() / "shader_spv"; }
fs::path VsRecipes() {
  std::error_code ec;
  fs::path shipped = ShippedDir() / "vs_recipes.bin";
  if (fs::exists(shipped, ec)) return shipped;
  return Root() / "tools" / "release" / "vs_recipes.bin";
}
fs::path Config() { return Root() / "config"; }
fs::path Tools() { return Root() / "tools"; }
fs::path SavedGames() { return Root() / "saves"; }
void Report() {
  std::fprintf(stderr, "[paths] root %s (%s), exe %s\n", Root().c_str(), RootSource(),
               ExeDir().c_str());
}
}  // namespace HostPaths
