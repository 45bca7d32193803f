// Guest memory for the fuzz targets of guest records: the input's bytes laid in a scratch
// page and at the very end of guest memory, guest addresses drawn from input words, and a
// reader of the input's words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr uint32_t kFuzzScratch = 0x70000000u;
constexpr uint32_t kFuzzRegion = 0x1000;
constexpr uint32_t kFuzzTopPage = 0xFFFFF000u;

// A guest address from an input word: inside the scratch page, inside the last page, on the
// edge of the null page, or inside the last 64 KiB (so ranges run off the end). The touched
// pages stay few, so a long run keeps its memory.
inline uint32_t FuzzGuestAddress(uint32_t w) {
  switch (w >> 30) {
    case 0:
      return kFuzzScratch + (w & (kFuzzRegion - 1));
    case 1:
      return kFuzzTopPage + (w & (kFuzzRegion - 1));
    case 2:
      return 0x00000F00u + (w & 0x1FF);
    default:
      return w | 0xFFFF0000u;
  }
}

// The input's first page of bytes, the rest zero, in the scratch page and ending at the very
// end of guest memory (`base` from EnsureTestGuestMemory).
inline void FuzzGuestPlaceInput(uint8_t* base, const uint8_t* data, size_t size) {
  const size_t n = size < kFuzzRegion ? size : kFuzzRegion;
  std::memset(base + kFuzzScratch, 0, kFuzzRegion);
  std::memcpy(base + kFuzzScratch, data, n);
  std::memset(base + kFuzzTopPage, 0, kFuzzRegion);
  std::memcpy(base + (uint64_t(1) << 32) - n, data, n);
}

// Big-endian words and bytes of the input, zero once it is used up.
struct FuzzReader {
  const uint8_t* data;
  size_t size, at = 0;
  uint32_t Word() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | (at < size ? data[at++] : 0);
    return v;
  }
  uint8_t Byte() { return at < size ? data[at++] : 0; }
  bool done() const { return at >= size; }
};
