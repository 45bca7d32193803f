// The --shader-cache-status and --diag tool modes.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gnu/libc-version.h>
#include <sys/utsname.h>

#include "runtime/cpu/startup/startup.h"
#include "runtime/cpu/threads.h"
#include "runtime/gpu/renderer.h"
#include "runtime/host/host.h"
#include "runtime/host/package/package.h"
#include "runtime/kernel/fs/storage.h"
#include "runtime/shader/shader.h"

namespace fs = std::filesystem;

// Returns 0 whether or not a rebuild is owed, so a script has to read the printed text rather than
// the exit code.
int ToolMode_ShaderCacheStatus(const fs::path& cacheDir) {
  HostPaths::Report();
  std::string stamp;
  {
    std::ifstream in(cacheDir / "shader_recipe.txt");
    if (in) std::getline(in, stamp);
    // getline removes the newline alone, so a file with CRLF endings leaves a '\r' that would
    // spoil the printed stamp. A missing or blank file ends up as an empty stamp.
    while (!stamp.empty() && (stamp.back() == ' ' || stamp.back() == '\t' || stamp.back() == '\r'))
      stamp.pop_back();
  }
  unsigned vertex = 0, pixel = 0;
  std::error_code ec;
  // The error_code overloads keep a missing or unreadable directory from throwing. In that case ec
  // is set, the loop body does not run, and both counts stay 0.
  for (fs::directory_iterator it(cacheDir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".spv") continue;
    std::string name = it->path().filename().string();
    // rfind with position 0 is a prefix test. "vs_12.spv" counts as vertex, while "ps_12.spv" and
    // any other .spv name count as pixel.
    if (name.size() > 2 && name.rfind("vs_", 0) == 0)
      ++vertex;
    else
      ++pixel;
  }
  bool owed = ShaderPrebuild::WantedAtBoot(cacheDir, HostPaths::VsRecipes());
  std::printf("cache            %s\n", cacheDir.c_str());
  std::printf("modules          %u vertex, %u pixel\n", vertex, pixel);
  std::printf(
      "stamped recipe   %s\n",
      stamp.empty() ? "(none — built before 2026-10-03, or a developer cache)" : stamp.c_str());
  std::printf("this build makes %s\n", ShaderTranslator::RecipeId().c_str());
  std::printf("first-run pass   %s\n", owed ? "OWED — the modules will be rebuilt at boot"
                                            : "not owed — this cache is current");
  return 0;
}

namespace {
// The variables --diag prints as they are, in this order.
constexpr const char* kDiagVariables[] = {
    "SteamDeck",           "SteamOS",          "GAMESCOPE_WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP",
    "XDG_SESSION_DESKTOP", "XDG_SESSION_TYPE", "WAYLAND_DISPLAY",           "DISPLAY",
    "SDL_VIDEODRIVER",     "APPIMAGE",         "STEAM_COMPAT_DATA_PATH",    "TG_ROOT",
    "TG_VKDRAW",           "TG_LAUNCHER"};
// Changing the list means changing this count too, or the build stops here.
static_assert(std::size(kDiagVariables) == 14);

// Codes 0 to 2 have their own text; every other value takes the default branch and reads as a
// missing shader cache.
const char* FirstRunState(int state) {
  switch (state) {
    case 0:
      return "ready (package unpacked, shader cache present)";
    case 1:
      return "NO PACKAGE in assets/package";
    case 2:
      return "package present, not yet unpacked (first run will)";
    default:
      return "game present, no shader cache (first run builds it)";
  }
}

// Counts one directory level, without descending. A directory that cannot be opened gives 0, which
// looks the same as an empty cache.
size_t CountSpvModules(const fs::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".spv") ++n;
  return n;
}
}  // namespace

// Everything printed between LogFile::Begin and LogFile::End belongs to the report, so new output
// has to go between those two calls.
int ToolMode_Diag() {
  LogFile::Begin(HostPaths::Root(), "tg_diag.txt");
  const char* tag = "[diag]";
  std::fprintf(stderr, "%s tg_runtime --diag (built %s %s, %s)\n", tag, __DATE__, __TIME__,
               __VERSION__);
  utsname u{};
  // After a failed uname the fields are reset to empty strings, so the line below can still print
  // them.
  if (uname(&u) != 0) u = utsname{};
  std::fprintf(stderr, "%s os: %s %s %s; glibc %s\n", tag, u.sysname, u.release, u.machine,
               gnu_get_libc_version());
  {
    std::ifstream release("/etc/os-release");
    std::string line;
    // Without an os-release file the first getline fails and nothing is printed for this part.
    while (std::getline(release, line))
      if (line.rfind("PRETTY_NAME=", 0) == 0 || line.rfind("VERSION_ID=", 0) == 0)
        std::fprintf(stderr, "%s os-release: %s\n", tag, line.c_str());
  }
  for (const char* name : kDiagVariables) {
    const char* value = std::getenv(name);
    // An unset variable prints "(unset)", while one set to nothing prints an empty value after the
    // '='.
    std::fprintf(stderr, "%s env: %s=%s\n", tag, name, value != nullptr ? value : "(unset)");
  }
  // This builds the thread budget if nothing has asked for it yet. With no grants recorded, the
  // machine line is the whole summary.
  ThreadBudget_Report();
  HostPaths::Report();
  std::fprintf(stderr, "%s saved games: %s\n", tag, HostPaths::SavedGames().c_str());
  std::fprintf(stderr, "%s first-run state: %s\n", tag,
               FirstRunState(FirstRun::Check(HostPaths::GameXex().string())));
  fs::path cache = HostPaths::ShaderCache();
  std::fprintf(stderr, "%s shader cache: %zu .spv modules at %s\n", tag, CountSpvModules(cache),
               cache.c_str());
  // The content root is set before the settings directory is asked for, and the settings are
  // loaded before the getters below read them.
  ContentSetRootFromGameDir(HostPaths::Game());
  fs::path settings = ContentSettingsDir() / "tg_settings.txt";
  Settings_Load(settings);
  uint32_t width = 0, height = 0;
  Settings_InternalRes(width, height);
  std::fprintf(stderr,
               "%s settings (%s): display mode %d, internal res %ux%u, vsync %s, fps cap %d\n", tag,
               settings.c_str(), Settings_DisplayMode(), width, height,
               Settings_VSync() ? "on" : "off", Settings_FpsCap());
  Host_DiagVideo();
  // The result is held back so that the closing line is printed and the log ended before a failure
  // becomes exit code 1. The earlier checks do not affect the exit code.
  bool ok = VkRenderer_Diag();
  std::fprintf(stderr, "%s done — paste everything above into the issue\n", tag);
  LogFile::End();
  return ok ? 0 : 1;
}
