// Feeds arbitrary bytes to the glyph-swap reader: whatever it keeps must respect the
// file's limits, and an incomplete read never marks entries ambiguous.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/kernel/xam/kbm_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<kbm::SwapGlyph> out;
  std::string log;
  const bool complete =
      kbm::ReadGlyphSwap(std::string_view(reinterpret_cast<const char*>(data), size), out, log);
  if (out.size() > 64) __builtin_trap();
  for (const kbm::SwapGlyph& g : out) {
    if (g.name.size() > 64 || g.pad.size() > 0x20000 || g.pad.size() != g.keyboard.size())
      __builtin_trap();
    if (!complete && g.ambiguous) __builtin_trap();
  }
  if (!complete && !log.empty()) __builtin_trap();
  return 0;
}
