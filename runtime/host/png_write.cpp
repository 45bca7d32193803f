// The one translation unit that carries stb_image_write's implementation.
#include <mutex>

#include "runtime/host/png_write_internal.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

namespace {
// Encodes 8-bit pixels into a PNG held in memory: PngWrite_Encode empties the caller's vector,
// then stb hands over the finished bytes through Append, which adds them at its end.
void Append(void* context, void* data, int size) {
  auto* png = static_cast<std::vector<uint8_t>*>(context);
  const auto* bytes = static_cast<const uint8_t*>(data);
  png->insert(png->end(), bytes, bytes + size);
}
// stb keeps its compression level in a global.
std::mutex g_levelMutex;
}  // namespace

bool PngWrite_Encode(const uint8_t* pixels, uint32_t width, uint32_t height, int channels,
                     int level, std::vector<uint8_t>& png) {
  png.clear();
  // Dividing the width limit by 4 keeps width * channels inside a signed int for up to four
  // channels: 536870911 * 4 = 2147483644.
  if (!pixels || width == 0 || height == 0 || width > 0x7FFFFFFFu / 4 || height > 0x7FFFFFFFu)
    return false;
  std::lock_guard<std::mutex> lock(g_levelMutex);
  stbi_write_png_compression_level = level;
  const int ok = stbi_write_png_to_func(Append, &png, int(width), int(height), channels, pixels,
                                        int(width) * channels);
  if (!ok) png.clear();
  return ok != 0;
}
