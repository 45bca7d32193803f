// Shader translation is not built yet: nothing is owed and nothing translates.
#include <cstdio>

#include "runtime/shader/shader.h"

namespace ShaderTranslator {
int TranslateDirectory(const char* ucodeDir, const char*) {
  std::fprintf(stderr, "[shader] this build has no shader translator; %s not translated\n",
               ucodeDir);
  return 1;
}
}  // namespace ShaderTranslator

namespace ShaderPrebuild {
bool WantedAtBoot(const std::filesystem::path&, const std::filesystem::path&) { return false; }
int BuildFromDisc(const std::filesystem::path&, const std::filesystem::path&, const Progress&,
                  const std::filesystem::path&, const std::filesystem::path&) {
  std::fprintf(stderr, "[shader] this build has no shader translator; no cache was built\n");
  return 1;
}
}  // namespace ShaderPrebuild
