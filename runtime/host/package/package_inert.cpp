// The keyboard-prompt overlay generator is not built yet: it is never owed and cannot run.
#include "runtime/host/package/package.h"

namespace OverlayGen {
bool WantedAtBoot() { return false; }
bool Generate(const Progress&, std::string& error) {
  error = "this build has no keyboard-prompt overlay generator";
  return false;
}
}  // namespace OverlayGen
