// The CPU half of a texture upload: the format table, the face geometry, the Xenos 2D tiled
// order, byte-swap modes, the packed mip tail and the mip chain's checks, decoding a fetch's
// texels from the guest's physical window into dense levels with their copy regions. No
// Vulkan call: the upload, the benchmark and the fuzz target share it.
#pragma once

#include <cstdint>
#include <vector>

#include <vulkan/vulkan.h>

#include "runtime/gpu/cache/texture_fetch.h"

// Guest addresses of the physical window textures are read through.
inline constexpr uint32_t kTexWindowBase = 0xA0000000u;
inline constexpr uint32_t kTexWindowEnd = 0xBFFF0000u;  // ranges end at or below it

struct TexFormatInfo {
  VkFormat vk;
  uint32_t block;  // texels per block edge: 1 or 4
  uint32_t bytes;  // per block
};
// The Vulkan format and block of a Xenos format number; null when unmapped.
const TexFormatInfo* XenosTextureFormat(uint32_t format);

struct TexGeometry {
  uint32_t widthBlocks = 0, heightBlocks = 0, pitchBlocks = 0;
  uint32_t fpPitch = 0, fpRows = 0;  // the footprint, in blocks
  uint64_t faceBytes = 0, faceStride = 0, span = 0;
  uint32_t faces = 1;
};
TexGeometry TexGeometryFor(const xenos::TextureFetch& f, const TexFormatInfo& info, bool cube,
                           bool replicated);

// Byte offset inside a face of block (x, y) in the tiled order, for a footprint pitch in
// blocks (a multiple of 32) and log2 of the bytes per block.
inline uint32_t TiledOffset(uint32_t x, uint32_t y, uint32_t fpPitch, uint32_t log2Bytes) {
  const uint32_t L = log2Bytes, P = fpPitch >> 5;
  const uint32_t macro = ((y >> 5) * P + (x >> 5)) << (L + 7);
  const uint32_t micro = (((y & 6) << 2) | (x & 7)) << L;
  const uint32_t offset =
      macro + ((micro & ~15u) << 1) + (micro & 15) + ((y & 8) << (L + 3)) + ((y & 1) << 4);
  const uint32_t address = ((offset & ~511u) << 3) + ((offset & 448) << 2) + (offset & 63) +
                           ((y & 16) << 7) + (((((y & 8) >> 2) + (x >> 3)) & 3) << 6);
  return (address >> L) << L;
}

// Whether a level lies in the packed mip tail, and its offset inside the tail tile in blocks.
bool PackedLevelOffset(uint32_t width, uint32_t height, uint32_t block, uint32_t level, uint32_t& x,
                       uint32_t& y);
// The mean luma of the RGB565 colour endpoints of every whole block in the range; -1 when
// the range holds no whole block.
double EndpointLuma(uint32_t stride, uint32_t colourOffset, const uint8_t* data, uint64_t bytes);
// The image view's component mapping for a fetch's 12-bit swizzle.
VkComponentMapping XenosSwizzle(uint32_t swizzle);
// Copies n bytes of a byte stream from src[offset] with endian mode 0..3 applied unit by unit;
// a unit reaching past `limit` (from src) is left as it is in dst.
void CopySwapped(uint8_t* dst, const uint8_t* src, uint64_t offset, uint64_t n, uint32_t endian,
                 uint64_t limit);

struct TexDecodeOptions {
  bool noPackedSmall = false, noMips = false, noMipTail = false, mipTint = false;
  bool verifyMipGuard = false, verifyMipGuardPoison = false;
  // The largest decoded base level accepted (the staging capacity); larger is refused.
  uint64_t maxBytes = 0x2000000;
};
// The switches read once: TG_VK_NO_PACKED_SMALL, TG_VK_NO_MIPS, TG_VK_NO_MIP_TAIL,
// TG_VK_MIP_TINT, TG_VK_VERIFY_MIP_GUARD(_POISON).
TexDecodeOptions TexDecodeOptionsFromEnv();

enum class TexDecodeStatus { kOk, kUnmapped, kExtent, kNonPow2, kOutside, kTooLarge };

struct TexDecoded {
  TexDecodeStatus status = TexDecodeStatus::kOk;
  const TexFormatInfo* info = nullptr;
  TexGeometry geo;
  uint32_t source = 0;  // window address of the base level's first byte
  std::vector<uint8_t> data;
  std::vector<VkBufferImageCopy> regions;  // offsets in `data`
  uint32_t levels = 0;
  uint64_t skippedBlocks = 0, faceBlocks = 0;
  bool smallPacked = false;
  bool allZero = false, uniform = false;
  uint64_t mipDisagreements = 0;
  // Named event counters in the order they happened; the caller counts them.
  std::vector<const char*> events;
};

// Decodes fetch f for a 2D (cube false) or cube request from the physical window: `window`
// is the host address of guest 0xA0000000 and `windowBytes` how many bytes are readable there.
void DecodeTexture(const uint8_t* window, uint64_t windowBytes, const xenos::TextureFetch& f,
                   bool cube, bool replicated, const TexDecodeOptions& options, TexDecoded& out);
