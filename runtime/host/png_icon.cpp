// The PNG tile decoder and the window icon.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <SDL.h>

#include "runtime/host/host.h"
#include "runtime/host/png_icon_internal.h"

namespace PngIcon {
namespace {
constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

uint32_t ReadBe32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void Refuse(const std::filesystem::path& path, const char* why) {
  std::fprintf(stderr, "[icon] %s: %s — keeping the default window icon\n", path.c_str(), why);
}

bool Fail(const char** why, const char* reason) {
  if (why) *why = reason;
  return false;
}

// Reverses a row's filter in place, left to right, because a reads bytes this loop has already
// restored; prev must be a restored row too. Neighbours outside the image count as 0, and sums
// wrap modulo 256: 200 + 100 is stored as 44.
void Unfilter(uint8_t* cur, const uint8_t* prev, size_t stride, int bpp, uint8_t filter) {
  for (size_t i = 0; i < stride; ++i) {
    const int a = i >= size_t(bpp) ? cur[i - bpp] : 0;
    const int b = prev ? prev[i] : 0;
    const int c = (prev && i >= size_t(bpp)) ? prev[i - bpp] : 0;
    int predictor = 0;
    switch (filter) {
      case 1:
        predictor = a;
        break;
      case 2:
        predictor = b;
        break;
      case 3:
        predictor = (a + b) >> 1;
        break;
      case 4:
        predictor = Paeth(a, b, c);
        break;
      default:
        break;
    }
    cur[i] = uint8_t(cur[i] + predictor);
  }
}

struct Tile {
  Image image;
  bool loaded = false;
};
Tile g_tile;
bool g_waylandChecked = false;
}  // namespace

// Picks the neighbour closest to a + b - c, with ties going to a, then b. For a = 50, b = 60, c =
// 50 the estimate is 60, the distances are 10, 0 and 10, and b wins.
int Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  if (pb <= pc) return b;
  return c;
}

// Gathers the chunks, checks the format, inflates, unfilters and expands to RGBA. A bad palette
// index is found after out has been resized, so out is usable just when the result is true.
bool Decode(const uint8_t* data, size_t size, Image& out, const char** why) {
  // 33 bytes are the signature plus a whole IHDR chunk, 8 + 25, so size - offset can't underflow
  // when the loop starts.
  if (size < 33 || std::memcmp(data, kSignature, 8) != 0) return Fail(why, "not a PNG");
  bool header = false;
  uint32_t width = 0, height = 0;
  uint8_t depth = 0, colour = 0, interlace = 0;
  std::vector<uint8_t> palette;
  std::vector<uint8_t> zlib;
  size_t offset = 8;
  while (size - offset >= 12) {
    const uint64_t length = ReadBe32(data + offset);
    // length is 64 bits wide so that a huge chunk length can't wrap past this test; 12 covers the
    // length, type and CRC fields.
    if (offset + length + 12 > size) return Fail(why, "truncated chunk");
    const uint8_t* type = data + offset + 4;
    const uint8_t* body = data + offset + 8;
    if (std::memcmp(type, "IHDR", 4) == 0 && length == 13) {
      width = ReadBe32(body);
      height = ReadBe32(body + 4);
      depth = body[8];
      colour = body[9];
      interlace = body[12];
      header = true;
    } else if (std::memcmp(type, "PLTE", 4) == 0) {
      palette.assign(body, body + length);
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      // The zlib stream may be split over several IDAT chunks at any byte, so they are joined
      // before decoding.
      zlib.insert(zlib.end(), body, body + length);
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      break;
    }
    offset += size_t(length) + 12;
  }
  if (!header) return Fail(why, "no IHDR");
  if (depth != 8) return Fail(why, "only 8-bit channels are handled");
  if (interlace != 0) return Fail(why, "interlaced PNGs are not handled");
  if (width < 1 || width > 4096 || height < 1 || height > 4096)
    return Fail(why, "implausible dimensions");
  int bpp;
  if (colour == 2) {
    bpp = 3;
  } else if (colour == 6) {
    bpp = 4;
  } else if (colour == 3) {
    if (palette.size() < 3) return Fail(why, "palette image without a PLTE");
    bpp = 1;
  } else {
    return Fail(why, "colour type is not RGB, RGBA or palette");
  }
  // Six bytes are the two-byte zlib header plus the four-byte checksum trailer, neither of which
  // is passed to Inflate. The low nibble 8 means DEFLATE, and bit 0x20 would ask for a preset
  // dictionary.
  if (zlib.size() < 6 || (zlib[0] & 0x0F) != 8 || (zlib[1] & 0x20) != 0)
    return Fail(why, "IDAT is not a zlib stream");
  const size_t stride = size_t(width) * size_t(bpp);
  // A row starts with one filter byte: 64x64 RGBA needs 64 * (1 + 256) = 16448 bytes.
  const size_t expected = size_t(height) * (1 + stride);
  std::vector<uint8_t> raw;
  if (!Inflate(zlib.data() + 2, zlib.size() - 6, raw, expected) || raw.size() != expected)
    return Fail(why, "the compressed image data did not inflate to the expected size");
  for (size_t y = 0; y < height; ++y) {
    uint8_t* row = raw.data() + y * (stride + 1);
    if (row[0] > 4) return Fail(why, "unknown scanline filter");
    Unfilter(row + 1, y > 0 ? row + 1 - (stride + 1) : nullptr, stride, bpp, row[0]);
  }
  out.width = width;
  out.height = height;
  out.pixels.resize(size_t(width) * height * 4);
  uint8_t* dst = out.pixels.data();
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* src = raw.data() + y * (stride + 1) + 1;
    for (size_t x = 0; x < width; ++x, dst += 4) {
      if (bpp == 1) {
        const size_t i = src[x];
        // A palette of 6 bytes allows indices 0 and 1; index 2 would need bytes up to 8.
        if (3 * i + 2 >= palette.size()) return Fail(why, "palette index out of range");
        std::memcpy(dst, palette.data() + 3 * i, 3);
        dst[3] = 255;
      } else {
        std::memcpy(dst, src + x * size_t(bpp), size_t(bpp));
        if (bpp == 3) dst[3] = 255;
      }
    }
  }
  return true;
}

bool Load(const std::filesystem::path& path, Image& out) {
  std::ifstream file(path, std::ios::binary);
  // A file that can't be opened fails without a message; one that won't decode prints its reason.
  if (!file) return false;
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                   std::istreambuf_iterator<char>());
  const char* why = nullptr;
  if (!Decode(bytes.data(), bytes.size(), out, &why)) {
    Refuse(path, why);
    return false;
  }
  return true;
}

const Image& GameTile() {
  if (!g_tile.loaded) {
    const std::filesystem::path path = HostPaths::Game() / "X_IMAGEID_GAME.PNG";
    // Loading into a local keeps a half-decoded picture out of g_tile, whose empty pixels tell
    // ApplyGameIcon that there is no tile.
    Image image;
    if (Load(path, image)) {
      std::fprintf(stderr, "[icon] window icon: %s (%ux%u)\n", path.c_str(), image.width,
                   image.height);
      g_tile.image = std::move(image);
      g_tile.loaded = true;
    }
  }
  return g_tile.image;
}
}  // namespace PngIcon

void ApplyGameIcon(SDL_Window* window) {
  if (!window) return;
  const PngIcon::Image& tile = PngIcon::GameTile();
  if (tile.pixels.empty()) return;
  // The surface borrows the tile's pixels, so freeing it leaves them alone; RGBA32 names a byte
  // order, matching Decode's output on either endianness.
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(
      const_cast<uint8_t*>(tile.pixels.data()), int(tile.width), int(tile.height), 32,
      int(tile.width * 4), SDL_PIXELFORMAT_RGBA32);
  if (!surface) return;
  SDL_SetWindowIcon(window, surface);
  SDL_FreeSurface(surface);
  if (!PngIcon::g_waylandChecked) {
    // Set on the first icon applied, so the notice below prints at most once per process.
    PngIcon::g_waylandChecked = true;
    const char* driver = SDL_GetCurrentVideoDriver();
    if (driver && std::strcmp(driver, "wayland") == 0)
      std::fprintf(stderr,
                   "[icon] the wayland video driver takes no window icon (SDL2); the title bar "
                   "keeps the compositor's default here\n");
  }
}
