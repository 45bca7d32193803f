// The --shader-cache-status and --diag tool modes.
#include <sys/utsname.h>

#include <gnu/libc-version.h>

#include <cstdio>
#include <fstream>

#include "runtime/cpu/startup.h"
#include "runtime/gpu/renderer.h"
#include "runtime/host/host.h"
#include "runtime/shader/shader.h"

namespace fs = std::filesystem;

// Prints the report to stdout and returns 0 whatever it finds. A missing recipe file leaves the
// stamp empty, which the report words as its own case.
int ToolMode_ShaderCacheStatus(const fs::path& cacheDir) {
  HostPaths::Report();
  std::string stamp;
  {
    std::ifstream in(cacheDir / "shader_recipe.txt");
    if (in) std::getline(in, stamp);
  }
  unsigned vertex = 0, pixel = 0;
  std::error_code ec;
  // The error_code overloads keep a missing or unreadable directory from throwing: the iterator
  // then equals end and both counts stay 0.
  for (fs::directory_iterator it(cacheDir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".spv") continue;
    std::string name = it->path().filename().string();
    // Only the vs_ prefix marks a vertex module; every other .spv file counts as pixel.
    if (name.size() > 2 && name.rfind("vs_", 0) == 0)
      ++vertex;
    else
      ++pixel;
  }
  // The verdict comes from this call, not from comparing the two recipe lines printed around it.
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

// Begin and End bracket every line of the report. The exit code follows the renderer's check
// alone; a failed uname merely drops the OS line.
int ToolMode_Diag() {
  LogFile::Begin(HostPaths::Root(), "tg_diag.txt");
  const char* tag = "[diag]";
  std::fprintf(stderr, "%s tg_runtime --diag (built %s %s, %s)\n", tag, __DATE__, __TIME__,
               __VERSION__);
  utsname u{};
  if (uname(&u) == 0)
    std::fprintf(stderr, "%s os: %s %s %s; glibc %s\n", tag, u.sysname, u.release, u.machine,
                 gnu_get_libc_version());
  Host_DiagVideo();
  bool ok = VkRenderer_Diag();
  std::fprintf(stderr, "%s done — paste everything above into the issue\n", tag);
  LogFile::End();
  return ok ? 0 : 1;
}
