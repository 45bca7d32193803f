// Test support for the texture path: puts dense texels into guest memory the way the guest
// stores them (the Xenos 2D tiled order or linear rows, the endian mode's byte swap applied in
// reverse, at a block offset inside a packed tail tile) and builds the six fetch dwords. The
// tiled order here is the forward mapping, assembled bit by bit, apart from the untiler.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

// Byte offset of block (x, y) in a tiled face of `fpPitch` blocks per row (a multiple of 32),
// blocks of 2^log2Bytes bytes.
uint64_t ForwardTiledOffset(uint32_t x, uint32_t y, uint32_t fpPitch, uint32_t log2Bytes);

struct GuestTexture {
  uint32_t wb = 0, hb = 0;  // dense size in blocks
  uint32_t bpb = 4;         // bytes per block (a power of two when tiled)
  bool tiled = true;
  uint32_t endian = 0;
  uint32_t fpPitch = 0;     // footprint pitch in blocks: 0 = align32(wb) (also for linear rows)
  uint32_t ox = 0, oy = 0;  // block offset inside the footprint (packed tails)
};
// Writes dense (wb * hb * bpb bytes) at host address `face`, the first byte of the face.
void WriteGuestTexture(uint8_t* face, const GuestTexture& t, const uint8_t* dense);
// The footprint bytes of a face: align32 pitch and rows when tiled, pitch * rows when linear.
uint64_t GuestFaceBytes(const GuestTexture& t);

struct FetchSpec {
  uint32_t type = 2;
  uint32_t format = 6;
  uint32_t width = 1, height = 1;
  uint32_t depth = 1;  // faces or layers; 6 for a cube
  uint32_t base = 0;   // guest address, 4 KiB aligned
  uint32_t endian = 0;
  bool tiled = true;
  uint32_t pitch = 0;  // in 32-texel units; 0 derives it from the width
  uint32_t dimension = 1;
  uint32_t mipMax = 0, mipMin = 0;
  uint32_t mipAddress = 0;
  bool packedMips = false;
  uint32_t swizzle = 0 | (1u << 3) | (2u << 6) | (3u << 9);  // R, G, B, A
};
std::array<uint32_t, 6> FetchWords(const FetchSpec& s);
// Stores the words as fetch constant n of a register file indexed by register number.
void WriteFetch(uint32_t* registers, uint32_t n, const FetchSpec& s);
