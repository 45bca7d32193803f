// The input layout of the PM4 ring fuzz target, shared with its seed writer.
#pragma once

#include <cstdint>

namespace pm4fuzz {
// A window of physical memory just below the end of the GPU's store arena: the ring sits
// at its start and seed buffers point into it. Above it, up to the end of physical memory,
// lie the canaries that no GPU store may reach.
inline constexpr uint32_t kWindowPhysical = 0x1FFD0000u;
inline constexpr uint32_t kWindowBytes = 0x20000u;
inline constexpr uint32_t kWindowVirtual = 0xA0000000u + kWindowPhysical;
inline constexpr uint32_t kCanaryVirtual = kWindowVirtual + kWindowBytes;
inline constexpr uint32_t kCanaryBytes = 0x10000u;

// Header, then the bytes copied into the window.
struct Header {
  uint8_t sizeSelect;  // ring dwords = 16 << (sizeSelect % 8)
  uint8_t reserved;
  uint16_t cursor;  // little-endian, taken modulo the ring size
  uint16_t writePointers[4];
};
static_assert(sizeof(Header) == 12);

inline uint32_t RingDwords(uint8_t sizeSelect) { return 16u << (sizeSelect % 8); }
}  // namespace pm4fuzz
