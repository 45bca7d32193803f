// Builds PNG files for decoder tests: any colour type and depth, chosen row filters, and a
// zlib stream at a chosen level and strategy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PngFixture {
  uint32_t width = 1;
  uint32_t height = 1;
  uint8_t depth = 8;
  uint8_t colour = 2;            // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
  std::vector<uint8_t> samples;  // unfiltered rows, no filter bytes
  std::vector<uint8_t> palette;  // PLTE body; omitted when empty
  int filter = -1;               // 0..4 for every row; -1 cycles 0..4 row by row
  int level = 6;                 // zlib level
  int strategy = 0;              // zlib strategy (Z_FIXED for fixed Huffman codes)
  size_t idatChunk = 0;          // split IDAT into chunks of this size; 0 keeps one chunk
  bool iend = true;
};

// Bytes a pixel for a colour type and depth.
int PngFixture_BytesPerPixel(uint8_t colour, uint8_t depth);
std::vector<uint8_t> PngFixture_Chunk(const char* type, const std::vector<uint8_t>& body);
std::vector<uint8_t> PngFixture_Zlib(const std::vector<uint8_t>& raw, int level, int strategy);
// The filtered scanlines (each row led by its filter byte).
std::vector<uint8_t> PngFixture_Scanlines(const PngFixture& f);
// The PNG signature followed by IHDR, the IHDR bytes only.
std::vector<uint8_t> PngFixture_Head(const PngFixture& f);
std::vector<uint8_t> PngFixture_Build(const PngFixture& f);
// Writes bytes to a file; false on failure.
bool PngFixture_Write(const std::string& path, const std::vector<uint8_t>& bytes);
