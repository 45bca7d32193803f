// The boot-time prebuild is not built yet: nothing is owed and no cache is built.
#include <cstdio>

#include "runtime/shader/shader.h"

namespace ShaderPrebuild {
bool WantedAtBoot(const std::filesystem::path&, const std::filesystem::path&) { return false; }
int BuildFromDisc(const std::filesystem::path&, const std::filesystem::path&, const Progress&,
                  const std::filesystem::path&, const std::filesystem::path&) {
  std::fprintf(stderr, "[shader] this build has no shader translator; no cache was built\n");
  return 1;
}
}  // namespace ShaderPrebuild
