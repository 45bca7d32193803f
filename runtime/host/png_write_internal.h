// PNG encoding for bug-report pictures and the stand-in title's icon.
#pragma once

#include <cstdint>
#include <vector>

// Encodes tightly packed 8-bit pixels of `channels` (3 RGB, 4 RGBA) bytes each at the given
// zlib level; false when encoding fails.
bool PngWrite_Encode(const uint8_t* pixels, uint32_t width, uint32_t height, int channels,
                     int level, std::vector<uint8_t>& png);
