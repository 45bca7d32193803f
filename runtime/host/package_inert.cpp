// Package preparation is not built yet: nothing is found, owed or unpacked, and the
// gate lets the title try to start.
#include "runtime/host/package.h"

namespace FirstRun {
bool FoundPackage(std::filesystem::path*) { return false; }
int Check(const std::string&) { return 0; }
bool Gate(bool, const std::string&) { return true; }
}  // namespace FirstRun

namespace StfsExtract {
bool Extract(const std::filesystem::path&, const std::filesystem::path&, std::string& error,
             const Progress&) {
  error = "this build cannot unpack console packages";
  return false;
}
}  // namespace StfsExtract

namespace OverlayGen {
bool WantedAtBoot() { return false; }
bool Generate(const Progress&, std::string& error) {
  error = "this build has no keyboard-prompt overlay generator";
  return false;
}
}  // namespace OverlayGen
