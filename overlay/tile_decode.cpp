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
namespace {

uint32_t Be32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 |
         uint32_t(uint8_t(b[at + 2])) << 8 | uint32_t(uint8_t(b[at + 3]));
}

// A PNG without its empty IDAT chunks, which carry no data (stb_image copies from a null
// buffer for an empty first one), and cut before a chunk that claims more bytes than are
// left or at a partial chunk (stb_image grows its buffer to the claimed length before it
// reads). Anything that
// is no PNG is passed on as it is.
std::string WithoutEmptyDataChunks(const std::string& b) {
  static const char kSignature[] = "\x89PNG\r\n\x1a\n";
  if (b.size() < 8 || b.compare(0, 8, kSignature, 8) != 0) return b;
  std::string out = b.substr(0, 8);
  size_t at = 8;
  while (at + 12 <= b.size()) {
    const uint64_t length = Be32(b, at);
    if (length > b.size() - at - 12) return out;
    const bool empty_data = length == 0 && b.compare(at + 4, 4, "IDAT") == 0;
    if (!empty_data) out.append(b, at, size_t(12 + length));
    at += size_t(12 + length);
  }
  return out;  // a partial chunk at the end would be read as a header too
}

// Whether every Huffman table of a JPEG holds at most 256 codes: this stb_image writes past
// its code-length table for more. A JPEG whose markers do not parse is refused too; bytes
// that are no JPEG pass.
bool JpegTablesFit(const std::string& b) {
  auto at8 = [&](size_t i) { return uint8_t(b[i]); };
  // The decoder takes fill bytes before the start marker too.
  size_t at = 0;
  while (at < b.size() && at8(at) == 0xFF) ++at;
  if (at == 0 || at >= b.size() || at8(at) != 0xD8) return true;
  ++at;
  while (at < b.size()) {
    if (at8(at) != 0xFF) return false;
    while (at < b.size() && at8(at) == 0xFF) ++at;  // fill bytes
    if (at >= b.size()) return false;
    const uint8_t marker = at8(at++);
    if (marker == 0xD9) return true;
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;
    if (at + 2 > b.size()) return false;
    const size_t length = size_t(at8(at)) << 8 | at8(at + 1);
    if (length < 2 || at + length > b.size()) return false;
    if (marker == 0xC4) {
      size_t p = at + 2;
      const size_t end = at + length;
      while (p < end) {
        ++p;  // table class and id
        if (p + 16 > end) return false;
        size_t codes = 0;
        for (int i = 0; i < 16; ++i) codes += at8(p + i);
        p += 16;
        if (codes > 256 || p + codes > end) return false;
        p += codes;
      }
    }
    at += length;
    if (marker == 0xDA) {  // entropy-coded data runs to the next marker
      while (at + 1 < b.size() &&
             !(at8(at) == 0xFF && at8(at + 1) != 0 && (at8(at + 1) < 0xD0 || at8(at + 1) > 0xD7))) {
        ++at;
      }
      if (at + 1 >= b.size()) return true;  // no end marker: the decoder judges the rest
    }
  }
  return true;
}

}  // namespace

bool DecodeTile(const std::string& encoded, DecodedTile& out) {
  out = DecodedTile();
  if (encoded.empty() || encoded.size() > kMaxTileBytes) return false;
  if (!JpegTablesFit(encoded)) return false;
  const std::string bytes = WithoutEmptyDataChunks(encoded);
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
