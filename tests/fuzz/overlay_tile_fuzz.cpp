// The achievement-picture decoder over arbitrary bytes: a picture it accepts is within the
// caps and its pixel buffer matches its size.
#include <cstdint>
#include <string>

#include "overlay/overlay_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qnet_overlay::DecodedTile tile;
  const bool ok =
      qnet_overlay::DecodeTile(std::string(reinterpret_cast<const char*>(data), size), tile);
  if (ok) {
    if (tile.width <= 0 || tile.height <= 0 || tile.width > qnet_overlay::kMaxTileSide ||
        tile.height > qnet_overlay::kMaxTileSide)
      __builtin_trap();
    if (tile.rgba.size() != size_t(tile.width) * size_t(tile.height) * 4) __builtin_trap();
    if (size > qnet_overlay::kMaxTileBytes) __builtin_trap();
  } else if (!tile.rgba.empty() || tile.width != 0) {
    __builtin_trap();
  }
  return 0;
}
