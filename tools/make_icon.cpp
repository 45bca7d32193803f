// Writes the stand-in title's tile picture, "X_IMAGEID_GAME.PNG": a 64x64 RGBA harbour light
// over a dusk gradient, the same bytes on every build.
#include <cstdio>
#include <vector>

#include "runtime/host/png_write_internal.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <out.png>\n", argv[0]);
    return 2;
  }
  constexpr int kSize = 64;
  std::vector<uint8_t> rgba(kSize * kSize * 4);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      uint8_t* p = &rgba[(y * kSize + x) * 4];
      const bool sea = y >= 44;
      p[0] = uint8_t(sea ? 16 : 40 + y * 2);
      p[1] = uint8_t(sea ? 40 + (x + y) % 8 : 30 + y);
      p[2] = uint8_t(sea ? 90 : 110 - y);
      p[3] = 255;
      const int dx = x - 40, dy = y - 20;
      if (dx * dx + dy * dy <= 25) {  // the light
        p[0] = 250;
        p[1] = 210;
        p[2] = 90;
      }
      if (x >= 38 && x <= 42 && y > 24 && y < 44) {  // the tower
        p[0] = p[1] = p[2] = 220;
      }
      if ((x < 2 || y < 2 || x >= kSize - 2 || y >= kSize - 2)) p[3] = 0;  // transparent rim
    }
  }
  std::vector<uint8_t> png;
  if (!PngWrite_Encode(rgba.data(), kSize, kSize, 4, 8, png)) return 1;
  std::FILE* f = std::fopen(argv[1], "wb");
  if (!f) return 1;
  const bool ok = std::fwrite(png.data(), 1, png.size(), f) == png.size();
  return (std::fclose(f) == 0 && ok) ? 0 : 1;
}
