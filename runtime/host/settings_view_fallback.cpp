// The settings store's defaults, answered until the store itself is linked in: every
// definition here is weak, so the store's own definitions replace them.
#include <cstdlib>

#include "runtime/host/settings_view.h"

__attribute__((weak)) int Settings_EffectiveLanguage() {
  const char* v = std::getenv("TG_LANGUAGE");
  if (v != nullptr) {
    long n = std::strtol(v, nullptr, 10);
    if (n >= 1 && n <= 8) return int(n);
  }
  return 1;
}
__attribute__((weak)) int Settings_DisplayMode() { return 1; }
__attribute__((weak)) void Settings_InternalRes(uint32_t& width, uint32_t& height) {
  width = 1280;
  height = 800;
}
__attribute__((weak)) bool Settings_VSync() { return false; }
__attribute__((weak)) int Settings_FpsCap() { return 0; }
