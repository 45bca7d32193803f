// The resolve's decisions as pure functions over register values, for the renderer and its
// tests: surface size, copy rectangle, key base, tile folding, clears and the write-back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr uint32_t kRegSurfaceInfo = 0x2000;
inline constexpr uint32_t kRegColorInfo = 0x2001;
inline constexpr uint32_t kRegScreenScissorTL = 0x200E;
inline constexpr uint32_t kRegScreenScissorBR = 0x200F;
inline constexpr uint32_t kRegWindowOffset = 0x2080;
inline constexpr uint32_t kRegWindowScissorTL = 0x2081;
inline constexpr uint32_t kRegWindowScissorBR = 0x2082;
inline constexpr uint32_t kRegModeControl = 0x2208;
inline constexpr uint32_t kRegCopyControl = 0x2318;
inline constexpr uint32_t kRegCopyDestBase = 0x2319;
inline constexpr uint32_t kRegCopyDestPitch = 0x231A;
inline constexpr uint32_t kRegCopyDestInfo = 0x231B;
inline constexpr uint32_t kRegDepthClear = 0x231D;
inline constexpr uint32_t kRegColorClear = 0x231E;
inline constexpr uint32_t kSnapshotCap = 4096;

// A copy-mode draw: RB_MODECONTROL's low three bits are 6.
inline bool IsCopyMode(uint32_t modeControl) { return (modeControl & 7) == 6; }

// The pass histogram's bucket: 0 for no draw, else min(floor(log2 d) + 1, 14).
uint32_t PassBucket(uint64_t draws);
// The resolve timing class: 0 below 2 draws, 1 below 256, else 2.
uint32_t TimingClass(uint64_t draws);

struct SurfaceSize {
  uint32_t width = 0, height = 0;
  bool capped = false;  // the pitch or the height went past the snapshot cap
};
// The snapshot's guest size from the destination pitch and height; `limitW`/`limitH` are
// the cap (4,096, or the EDRAM extent with the small-EDRAM arm, which counts nothing).
SurfaceSize SnapshotSize(uint32_t pitch, uint32_t height, uint32_t limitW, uint32_t limitH,
                         bool countCap);

struct CopyRect {
  uint32_t sx = 0, sy = 0, w = 0, h = 0;
  bool clipped = false;  // the EDRAM stand-in was smaller than the rectangle
};
// The copy rectangle from the window scissor corners inside a GW x GH surface, clipped to
// the EDRAM extent in title units.
CopyRect CopyRectFor(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint32_t gw, uint32_t gh,
                     uint32_t edramW, uint32_t edramH);

// The address of the tile that holds the rectangle's origin, 29 bits, low two bits clear.
uint32_t KeyBase(uint32_t destBase, uint32_t x0, uint32_t y0, uint32_t pitch);

struct FoldCandidate {
  uint32_t base = 0;
  uint32_t guestWidth = 0, guestHeight = 0;
};
struct Fold {
  bool folded = false;
  uint32_t base = 0, dx = 0, dy = 0;
};
// The existing surface of the same kind whose tile grid holds the destination address.
Fold FoldIntoSurface(uint32_t keyBase, uint32_t x0, uint32_t y0, uint32_t pitch, uint32_t height,
                     uint32_t gw, uint32_t gh, uint32_t w, uint32_t h,
                     const std::vector<FoldCandidate>& candidates);

// RB_DEPTH_CLEAR as a depth in [0, 1] and a stencil.
void DepthClearValue(uint32_t reg, float& depth, uint32_t& stencil);
// The deferred clear's scoped extent in host pixels: the surface times the 4x factor,
// clipped to the image; the whole image without a surface size or when `fullRect`.
void ClearExtent(uint32_t gw, uint32_t gh, uint32_t sw, uint32_t sh, uint32_t factor,
                 uint32_t imageW, uint32_t imageH, bool fullRect, uint32_t& w, uint32_t& h);

// A float to a 16-bit float by truncation: signed zero or a denormal below the half range,
// infinity above it.
uint16_t HalfFromFloatTruncate(float value);

struct WritebackShape {
  uint32_t width = 0, height = 0, pitch = 0;  // destination, pixels
  uint32_t srcWidth = 0, srcHeight = 0;       // RGBA8 source, tightly packed
  uint32_t format = 0, endian = 0;
};
// Converts the source pixels into the destination surface starting at `dest`: a box
// average per destination pixel (or the first pixel of the box with `pointSample`), format
// 30 as red half floats, any other format as four bytes in R, G, B, A order (A, B, G, R
// with endian 2).
void ConvertWriteback(const WritebackShape& shape, const uint8_t* src, uint8_t* dest,
                      bool pointSample);
// Bytes the destination covers from its first byte.
size_t WritebackSpan(const WritebackShape& shape);
