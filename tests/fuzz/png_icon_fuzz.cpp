// Feeds arbitrary bytes to the icon decoder, both as a PNG file and as a raw DEFLATE stream.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/host/png_icon_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PngIcon::Image image;
  if (PngIcon::Decode(data, size, image)) {
    if (image.pixels.size() != size_t(image.width) * image.height * 4) __builtin_trap();
  }
  if (size >= 2) {
    const size_t expected = (size_t(data[0]) << 8 | data[1]) * 4;
    std::vector<uint8_t> out;
    if (PngIcon::Inflate(data + 2, size - 2, out, expected) && out.size() > expected)
      __builtin_trap();
  }
  return 0;
}
