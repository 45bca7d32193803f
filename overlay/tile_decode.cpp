// Achievement pictures come from the service: they are measured before they are decoded,
// and anything too large is refused.
#include <cstdint>
#include <cstring>

#include "overlay/overlay_internal.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace qnet_overlay {

bool DecodeTile(const std::string& bytes, DecodedTile& out) {
  out = DecodedTile();
  if (bytes.empty() || bytes.size() > kMaxTileBytes) return false;
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int length = static_cast<int>(bytes.size());
  int width = 0, height = 0, channels = 0;
  if (!stbi_info_from_memory(data, length, &width, &height, &channels)) return false;
  if (width <= 0 || height <= 0 || width > kMaxTileSide || height > kMaxTileSide) return false;
  int got_w = 0, got_h = 0;
  stbi_uc* pixels = stbi_load_from_memory(data, length, &got_w, &got_h, &channels, 4);
  if (!pixels) return false;
  if (got_w != width || got_h != height) {
    stbi_image_free(pixels);
    return false;
  }
  const uint64_t size = uint64_t(width) * uint64_t(height) * 4;
  out.width = width;
  out.height = height;
  out.rgba.assign(pixels, pixels + size);
  stbi_image_free(pixels);
  return true;
}

}  // namespace qnet_overlay
