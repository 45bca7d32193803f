/*
 * Loads a binary PPM into memory, refusing one whose pixel data does not match its header, and
 * prints single pixels as hexadecimal text for comparisons.
 */
#include "tests/support/ppm.h"

#include <cstdio>
#include <fstream>
#include <iterator>

std::string Ppm::At(uint32_t x, uint32_t y, const char* sep) const {
  if (x >= width || y >= height) return "";
  const auto* p =
      reinterpret_cast<const unsigned char*>(pixels.data()) + (size_t(y) * width + x) * 3;
  char hex[32];
  std::snprintf(hex, sizeof hex, "%02X%s%02X%s%02X", p[0], sep, p[1], sep, p[2]);
  return hex;
}

Ppm ReadPpm(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  Ppm p;
  unsigned maxValue = 0;
  if (!(in >> magic >> p.width >> p.height >> maxValue)) return {};
  // Skips exactly one separator byte; skipping whitespace in general would eat pixel bytes such as
  // 0x20.
  in.get();
  p.pixels.assign(std::istreambuf_iterator<char>(in), {});
  if (magic != "P6" || maxValue != 255 || p.pixels.size() != size_t(p.width) * p.height * 3)
    return {};
  return p;
}
