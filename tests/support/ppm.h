// Reads the binary PPM pictures the renderer dumps.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

struct Ppm {
  uint32_t width = 0, height = 0;
  std::string pixels;  // R, G, B per pixel, rows top to bottom
  // The pixel as hexadecimal channels joined by `sep` ("30C030", or "30 C0 30" with " ");
  // empty outside the picture.
  std::string At(uint32_t x, uint32_t y, const char* sep = "") const;
};

// An empty picture (width 0) when the file is missing or is not an 8-bit P6 of its size.
Ppm ReadPpm(const std::filesystem::path& path);
