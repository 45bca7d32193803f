// The shared constant block both shader stages read: zeroing, the draw-state fields, the user
// clip planes and the dependent vertex-fetch table. Offsets are the shader interface's.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/cpu/core/env.h"
#include "runtime/gpu/cache/shader_meta.h"
#include "runtime/gpu/draw/draw_consts.h"
#include "runtime/gpu/draw/draw_internal.h"
#include "runtime/gpu/draw_stats.h"
#include "runtime/gpu/vulkan/numeric_switches_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "runtime/shader/shader_abi.h"

namespace {
// The block as the draw path writes it, checked field by field against the shader interface.
namespace L {
// Byte offsets from the start of the block. The four index arrays stand 64 bytes apart, which
// leaves room for sixteen 32-bit entries in each.
constexpr uint32_t kTex2D = 0, kTex3D = 64, kTexCube = 128, kSamplers = 192;
constexpr uint32_t kBooleans = 256, kSwappedTexcoords = 260, kHalfPixelOffset = 264,
                   kAlphaThreshold = 272, kParamGenMask = 276, kTessGrid = 280, kAlphaToMask = 284,
                   kTex1D = 288, kPosScale = 352, kPosOffset = 360;
// Loop constants fill 128 bytes (384 to 512) and bool constants 32 (512 to 544).
// SharedBlock_DrawState copies exactly these sizes, so a longer copy would run into the next
// field.
constexpr uint32_t kLoopConstants = 384, kBoolConstants = 512, kDepFetch = 544;
// From 2080 to the end there are 112 bytes; the six planes of 16 bytes use the first 96.
constexpr uint32_t kDepRows = 96, kDepRowBytes = 16, kClipPlanes = 2080, kBytes = 2192;
constexpr uint32_t kScopedHead = 544, kTail = kClipPlanes;  // zeroed: [0, 544) and [2080, end)
}  // namespace L
static_assert(L::kTex2D == ShaderAbi::kShared2DIndices);
static_assert(L::kTex3D == ShaderAbi::kShared3DIndices);
static_assert(L::kTexCube == ShaderAbi::kSharedCubeIndices);
static_assert(L::kSamplers == ShaderAbi::kSharedSamplerIndices);
static_assert(L::kBooleans == ShaderAbi::kSharedBooleans);
static_assert(L::kSwappedTexcoords == ShaderAbi::kSharedSwappedTexcoords);
static_assert(L::kHalfPixelOffset == ShaderAbi::kSharedHalfPixelOffset);
static_assert(L::kAlphaThreshold == ShaderAbi::kSharedAlphaThreshold);
static_assert(L::kParamGenMask == ShaderAbi::kSharedParamGenMask);
static_assert(L::kTessGrid == ShaderAbi::kSharedTessGrid);
static_assert(L::kAlphaToMask == ShaderAbi::kSharedAlphaToMask);
static_assert(L::kTex1D == ShaderAbi::kShared1DIndices);
static_assert(L::kPosScale == ShaderAbi::kSharedPosScale);
static_assert(L::kPosOffset == ShaderAbi::kSharedPosOffset);
static_assert(L::kLoopConstants == ShaderAbi::kSharedLoopConstants);
static_assert(L::kBoolConstants == ShaderAbi::kSharedBoolConstants);
static_assert(L::kDepFetch == ShaderAbi::kSharedDepFetch);
static_assert(L::kDepRows == ShaderAbi::kDepFetchEntries);
static_assert(L::kDepRowBytes == ShaderAbi::kDepFetchEntryBytes);
static_assert(L::kClipPlanes == ShaderAbi::kSharedClipPlanes);
static_assert(L::kBytes == ShaderAbi::kSharedBlockBytes);
// 544 + 96 * 16 = 2080. SharedBlock_Zero treats the table as the one gap between its head and its
// tail, so a field placed in between would go uncleared.
static_assert(L::kDepFetch + L::kDepRows * L::kDepRowBytes == L::kClipPlanes);

// Register numbers count 32-bit words, not bytes: `regs + kRegUcp0 + 4 * i` steps over one plane
// of four floats.
constexpr uint32_t kRegSurfaceInfo = 0x2000, kRegAlphaRef = 0x210E, kRegColorControl = 0x2202,
                   kRegClipControl = 0x2204, kRegUcp0 = 0x2388, kRegBooleans = 0x4900,
                   kRegLoops = 0x4908, kRegFetch = 0x4800, kRegAlu = 0x4000;
// About half of one 8-bit alpha step (1/255 is roughly 0.0039), so a threshold moved by it does
// not reach the neighbouring 8-bit value.
constexpr float kAlphaEps = 0.001953125f;  // 2^-9

SharedArms ReadArms() {
  SharedArms a;
  a.fullZero = Env_Present("TG_VK_FULL_SHARED_ZERO");
  a.zeroPoison = Env_Present("TG_VK_SHARED_ZERO_POISON");
  a.a2mMode = uint32_t(Env_Number("TG_VK_A2M_MODE", 2, 0, 2));
  a.a2mAnySurface = Env_Present("TG_VK_A2M_ANY_SURFACE");
  a.noAlphaTest = Env_Present("TG_VK_NO_ALPHA_TEST");
  a.noClipPlanes = Env_Present("TG_VK_NO_CLIP_PLANES");
  a.texcoordSwap = Env_Present("TG_VK_TEXCOORD_SWAP");
  a.clipPoison = Env_Present("TG_VK_CLIP_POISON");
  a.clipBias = Shared_ClipBiasSwitch();
  a.clipShift = Shared_ClipShiftSwitch();
  return a;
}

// The environment is read on the first call, whoever makes it. The result is a mutable reference,
// so a later SharedArms_Set shows at the next use without another read.
SharedArms& Arms() {
  static SharedArms arms = ReadArms();
  return arms;
}

// `offset` is in bytes. memcpy keeps the store valid whatever the alignment of `block`.
void Put32(uint8_t* block, uint32_t offset, uint32_t v) { std::memcpy(block + offset, &v, 4); }
void PutF(uint8_t* block, uint32_t offset, float v) { std::memcpy(block + offset, &v, 4); }
// Reinterprets the register's bits and converts nothing: 0x3F800000 reads as 1.0.
float RegF(const uint32_t* regs, uint32_t reg) {
  float f;
  std::memcpy(&f, regs + reg, 4);
  return f;
}

// With the switch set, slot 0 reads fetch constant 95 and slot 95 reads 0; numbers from 96 up pass
// unchanged. FetchSlot applies the same rule to ordinary streams, and the two must agree.
uint32_t DepFetchSlot(uint32_t n) {
  static const bool invert = Env_Present("TG_VK_FETCH_SLOT_INVERT");
  return invert && n < 96 ? 95 - n : n;
}

// `index` must be below kDepRows, which both callers check first: row 96 would already be the
// first clip plane.
void ZeroRow(uint8_t* block, uint32_t index) {
  std::memset(block + L::kDepFetch + index * L::kDepRowBytes, 0, L::kDepRowBytes);
}
}  // namespace

const SharedArms& SharedArms_Get() { return Arms(); }
void SharedArms_Set(const SharedArms& arms) { Arms() = arms; }

// Asks for the cache lines for writing, over the two ranges the scoped zero clears. The table
// between them is left out because few of its rows may be touched.
void SharedBlock_Prefetch(uint8_t* block) {
  for (uint32_t at = 0; at < L::kScopedHead; at += 64) __builtin_prefetch(block + at, 1, 3);
  // The tail starts in the middle of a line, so the start is rounded down: 2080 becomes 2048.
  for (uint32_t at = L::kTail & ~63u; at < L::kBytes; at += 64)
    __builtin_prefetch(block + at, 1, 3);
}

// Clears the head, the tail and just the table rows this vertex shader lists, leaving the other
// rows with whatever the memory held. A shader that reads a row missing from `indirectSlots` would
// therefore see stale data.
void SharedBlock_Zero(uint8_t* block, const ShaderMeta& vs) {
  const SharedArms& a = Arms();
  static bool announced = false;
  if (!announced) {
    announced = true;
    std::fputs(a.fullZero ? "[vk] shared block: FULL zero (TG_VK_FULL_SHARED_ZERO=1, the control)\n"
                          : "[vk] shared block: SCOPED zero (part 122 default; "
                            "TG_VK_FULL_SHARED_ZERO=1 is the control)\n",
               stderr);
  }
  if (a.fullZero) {
    std::memset(block, 0, L::kBytes);
    StatAdd(g_drawStats.prezeroBytesInline, L::kBytes);
    return;
  }
  std::memset(block, 0, L::kScopedHead);
  // Must come before the row loop. Rows the shader lists are cleared again below, while a row read
  // without being listed shows all-ones instead of plausible leftovers.
  if (a.zeroPoison) std::memset(block + L::kDepFetch, 0xFF, L::kClipPlanes - L::kDepFetch);
  uint64_t rows = 0;
  for (uint16_t index : vs.indirectSlots)
    if (index < L::kDepRows) {
      ZeroRow(block, index);
      ++rows;
    }
  // SharedBlock_DrawState writes enabled planes and skips the rest, so a disabled plane is zero
  // because of this clear.
  std::memset(block + L::kTail, 0, L::kBytes - L::kTail);
  // With two listed rows: 544 + 112 + 32 = 688 bytes written, and 2192 - 688 = 1504 counted as
  // saved.
  const uint64_t written = L::kScopedHead + (L::kBytes - L::kTail) + rows * L::kDepRowBytes;
  StatAdd(g_drawStats.prezeroBytesInline, written);
  StatAdd(g_drawStats.sharedZeroDraws, 1);
  StatAdd(g_drawStats.sharedZeroBytes, L::kBytes - written);
}

// Fills the register-derived fields of a block that SharedBlock_Zero has already cleared. The
// position scale, position offset and half-pixel fields are left to DoDraw.
void SharedBlock_DrawState(uint8_t* block, const uint32_t* regs, const ShaderMeta& vs,
                           const DrawConstBlocks& blocks) {
  const SharedArms& a = Arms();
  // Texcoord swap mask (a control arm: the shaders already unswizzle 16-bit texcoords).
  uint32_t swap = 0;
  if (a.texcoordSwap) {
    for (const VertexAttr& attr : vs.attributes) {
      if (attr.location < 4 || attr.indirect != 0) continue;
      if (attr.format != 25 && attr.format != 26 && attr.format != 31 && attr.format != 32)
        continue;
      const int bit = attr.location < 12 ? attr.location - 4 : attr.location - 8;
      // The bound keeps the shift defined; shifting a 32-bit value by 32 or more is not.
      if (bit < 32) swap |= 1u << bit;
    }
    if (swap != 0) TG_COUNT_OWN("draw: 16-bit texcoord DOUBLE-unswizzle republished (control arm)");
  }
  Put32(block, L::kSwappedTexcoords, swap);

  // Alpha threshold: the shader keeps alpha >= threshold, so GREATER moves up by one step and
  // EQUAL at 1.0 down by one.
  const uint32_t cc = regs[kRegColorControl];
  float threshold = RegF(regs, kRegAlphaRef);
  // Bit 3 switches the alpha test on and the low three bits choose the comparison. A reference of
  // 0.5 with GREATER becomes 0.501953125; 1.0 with EQUAL becomes 0.998046875. BuildPipelineKey
  // reads the same bits to decide whether the test runs, so both must change together.
  if (cc & 8) {
    const uint32_t func = cc & 7;
    if (func == 4)
      threshold += kAlphaEps;
    else if (func == 2 && threshold >= 1.0f)
      threshold -= kAlphaEps;
  }
  PutF(block, L::kAlphaThreshold, threshold);

  uint32_t a2m = 0;
  if ((cc & 16) && !a.noAlphaTest) {
    const uint32_t msaa = (regs[kRegSurfaceInfo] >> 16) & 3;
    // A surface whose field is not 2 gets mode 0 unless the any-surface switch is set. Mode 0 from
    // the environment also lands in the declined counter.
    a2m = (msaa == 2 || a.a2mAnySurface) ? a.a2mMode : 0;
    if (a2m != 0)
      TG_COUNT_OWN("draw: ALPHA-TO-MASK on a 4x surface — per-sample dither published");
    else
      TG_COUNT_FAMILY_OWN(4, "draw: ALPHA-TO-MASK with RB_SURFACE_INFO msaa=%u — dither declined",
                          msaa);
  }
  Put32(block, L::kAlphaToMask, a2m);

  if (!a.noClipPlanes) {
    // Written before the loop, so an enabled guest plane 0 replaces it.
    if (a.clipPoison) {
      const float poison[4] = {0, 0, 0, -1};
      std::memcpy(block + L::kClipPlanes, poison, 16);
      TG_COUNT_OWN("draw: TG_VK_CLIP_POISON plane published");
    }
    const uint32_t enabled = regs[kRegClipControl] & 0x3F;
    // `vsBase` counts four-float constants, hence the factor of 4 to reach words.
    const uint32_t* c = regs + kRegAlu + 4 * blocks.vsBase;
    for (uint32_t i = 0; i < 6; ++i) {
      if (!(enabled & (1u << i))) continue;
      float plane[4];
      std::memcpy(plane, regs + kRegUcp0 + 4 * i, 16);
      // Runs before the bias and the shift, which both work on the compensated plane.
      const ClipComp done = CompensateClipPlane(plane, c, blocks.fovResult, blocks.aspectResult);
      if (done.fov) TG_COUNT_OWN("draw: user clip plane compensated for the fov slider");
      if (done.wide) TG_COUNT_OWN("draw: user clip plane compensated for the wide projection");
      if (done.narrow) TG_COUNT_OWN("draw: user clip plane compensated for the narrow projection");
      if (a.clipBias != 0) {
        // Scaling by the length makes the bias independent of how the plane equation is scaled.
        // For (0, 0, 3, 4) the length is 5, so a bias of 0.01 adds 0.05 to the last component.
        const float len = std::sqrt(plane[0] * plane[0] + plane[1] * plane[1] +
                                    plane[2] * plane[2] + plane[3] * plane[3]);
        plane[3] += len * a.clipBias;
        TG_COUNT_OWN("draw: user clip plane BIASED (TG_VK_CLIP_BIAS)");
      }
      if (a.clipShift != 0) {
        // A shift of 0.10001 takes 1 from the third component and adds 1.0001 to the fourth. It
        // follows the bias so that the length above is not affected by it.
        plane[2] -= a.clipShift / 0.10001f;
        plane[3] += a.clipShift * 1.0001f / 0.10001f;
        TG_COUNT_OWN("draw: user clip plane SHIFTED (TG_VK_CLIP_SHIFT)");
      }
      std::memcpy(block + L::kClipPlanes + 16 * i, plane, 16);
      TG_COUNT_FAMILY_OWN(6, "draw: user clip plane %u published", i);
    }
  }

  // The eight bool words sit directly before the 32 loop words in the registers, but after them in
  // the block. The first bool word is stored a second time at kBooleans.
  std::memcpy(block + L::kBoolConstants, regs + kRegBooleans, 32);
  std::memcpy(block + L::kLoopConstants, regs + kRegLoops, 128);
  Put32(block, L::kBooleans, regs[kRegBooleans]);
}

// Publishes one row per indirect attribute: device address low, address high, size in words, zero.
// A stream that cannot be used leaves its row zero and the draw goes on.
void SharedBlock_DependentFetches(uint8_t* memory, uint8_t* block, const uint32_t* regs,
                                  const ShaderMeta& vs) {
  for (const VertexAttr& attr : vs.attributes) {
    if (attr.indirect == 0 || attr.fetchSlot >= L::kDepRows) continue;
    // Whatever the arena held in this row must not survive a stream that fails below.
    ZeroRow(block, attr.fetchSlot);
    // The switch changes which register pair is read. The row written stays at `attr.fetchSlot`,
    // the number the shader metadata uses.
    const uint32_t slot = DepFetchSlot(attr.fetchSlot);
    const uint32_t word0 = regs[kRegFetch + 2 * slot], word1 = regs[kRegFetch + 2 * slot + 1];
    const uint32_t size = (word1 >> 2) & 0xFFFFFF;
    const uint32_t address = word0 & 0x1FFFFFFC;
    const uint32_t endian = word1 & 3;
    // A stream may end exactly at the limit: address 0x1FFEFFF0 with 4 words passes, with 5 it is
    // refused.
    if (size == 0 || uint64_t(address) + 4ull * size > 0x1FFF0000ull) {
      TG_COUNT_OWN("draw: dependent fetch stream outside the physical arena");
      continue;
    }
    const StreamLoc loc = UploadStream(memory, 0xA0000000u | address, size_t(size) * 4, endian, 2);
    if (loc.buffer == nullptr) continue;
    const uint64_t device = loc.buffer->address + loc.offset;
    const uint32_t row[4] = {uint32_t(device), uint32_t(device >> 32), size, 0};
    std::memcpy(block + L::kDepFetch + attr.fetchSlot * L::kDepRowBytes, row, 16);
    TG_COUNT_OWN("draw: dependent fetch stream published");
  }
}
