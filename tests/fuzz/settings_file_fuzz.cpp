// The settings file over arbitrary bytes: every value read back lies in its range, and the
// resolution is one the renderer can produce.
#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "runtime/host/host.h"
#include "tests/support/temp_dir.h"

// Writes each input over the same scratch file, loads it, then queries the getters and traps on
// the first value out of range. The getters take no path, so they answer from state shared by the
// whole process, and the load has to come before them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TempDir dir;
  static const std::filesystem::path file = dir.path() / "tg_settings.txt";
  FILE* f = std::fopen(file.c_str(), "wb");
  if (f == nullptr) __builtin_trap();
  // An empty input may come with a null pointer, so the write is skipped and a zero-length file is
  // loaded.
  if (size != 0 && std::fwrite(data, 1, size, f) != size) __builtin_trap();
  // Closing flushes the buffered bytes; without it the load could find a short file.
  std::fclose(f);
  Settings_Load(file);

  unsigned w = 0, h = 0;
  Settings_InternalRes(w, h);
  if (!Settings_ValidInternalRes(w, h)) __builtin_trap();
  const int mode = Settings_DisplayMode();
  if (mode < 0 || mode > 2) __builtin_trap();
  const unsigned scale = Settings_RenderScale();
  if (scale < 1 || scale > 4) __builtin_trap();
  if (Settings_ShadowTier() < 0 || Settings_ShadowTier() > 2) __builtin_trap();
  const int msaa = Settings_Msaa();
  if (msaa != 0 && msaa != 2 && msaa != 4) __builtin_trap();
  switch (Settings_FpsCap()) {
    case 0:
    case 30:
    case 60:
    case 90:
    case 120:
    case 240:
    case 480:
      break;
    default:
      __builtin_trap();
  }
  if (Settings_Fov() < -10 || Settings_Fov() > 30) __builtin_trap();
  if (Settings_MouseSens() < 1 || Settings_MouseSens() > 10) __builtin_trap();
  const int lod = Settings_CrowdLodX10();
  // Steps of 5 only: 45 passes, 47 traps on the remainder.
  if (lod < 5 || lod > 50 || lod % 5 != 0) __builtin_trap();
  const int bias = Settings_ShadowBiasX100();
  if (bias < 25 || bias > 100 || bias % 25 != 0) __builtin_trap();
  const int aspect = Settings_Aspect();
  if (aspect != 0 && aspect != 1) __builtin_trap();
  return 0;
}
