// Guest vertex and index streams: the byte-order readers, primitive expansion into the frame
// arena, the per-frame location table of stream copies, and the vertex and index bind caches
// with the batched vertex binds.
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "runtime/cpu/core/env.h"
#include "runtime/gpu/cache/flat_cache.h"
#include "runtime/gpu/draw/draw_consts.h"
#include "runtime/gpu/draw/draw_internal.h"
#include "runtime/gpu/draw/par_record.h"
#include "runtime/gpu/draw_path.h"
#include "runtime/gpu/draw_stats.h"
#include "runtime/gpu/pm4/command_processor.h"
#include "runtime/gpu/vulkan/frame_timing_internal.h"
#include "runtime/gpu/vulkan/profile_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"

namespace {
// Goes through memcpy because a guest address need not be aligned for the type, and a direct cast
// would be undefined then. The value comes back in host order with no swap.
uint16_t Load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
// Swaps the two bytes inside each 16-bit half and leaves the halves in place: 0x11223344 becomes
// 0x22114433.
uint32_t Swap16In32(uint32_t v) { return ((v & 0x00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FFu); }
// Exchanges the halves and leaves the bytes inside them alone: 0x11223344 becomes 0x33441122.
uint32_t Halves(uint32_t v) { return (v << 16) | (v >> 16); }

// The per-frame location table: a stream copied once this frame is served from its copy.
FlatCache<StreamLoc> g_locs;
// Stands in for g_locs when the flat cache is off. Under the verifier it is filled beside g_locs
// so that lookups can be compared.
std::unordered_map<uint64_t, StreamLoc> g_locMap;
uint64_t g_locDisagree = 0;

bool SameLoc(const StreamLoc& a, const StreamLoc& b) {
  return a.buffer == b.buffer && a.offset == b.offset;
}

// Bind caches of the current command buffer, and the batch of vertex binds not issued yet.
struct BindCache {
  // A false flag means the binding's state is unknown, so the buffer and offset beside it must not
  // be compared. The 16 slots match the bits used in g_pendMask.
  bool vValid[16] = {};
  VkBuffer vBuffer[16] = {};
  uint64_t vOffset[16] = {};
  bool iValid = false;
  VkBuffer iBuffer = VK_NULL_HANDLE;
  uint64_t iOffset = 0;
  uint32_t iType = 0x7FFFFFFF;
};
BindCache g_bind;
// Bit b set means slot b of the two arrays below holds a bind that is still to be issued. Where
// the bit is clear, the slot is stale and must not be read.
uint32_t g_pendMask = 0;
VkBuffer g_pendBuffer[16] = {};
uint64_t g_pendOffset[16] = {};

// Puts one run of consecutive bindings into the command buffer, or only notes the skipped call
// when driver recording is off. count must not exceed 16, the size of the local offset array.
void IssueVertexBinds(uint32_t first, uint32_t count, const VkBuffer* buffers,
                      const uint64_t* offsets) {
  if (NoDriverRecord()) {
    DrawPath_SkipRecordCall();
    return;
  }
  VkDeviceSize offs[16];
  for (uint32_t i = 0; i < count; ++i) offs[i] = offsets[i];
  g_dfn.CmdBindVertexBuffers(R->cmd, first, count, buffers, offs);
}
}  // namespace

// Copies guest data while undoing its byte order, chosen by the low two bits: 0 is a plain copy, 1
// swaps bytes in 16-bit units, 2 reverses 32-bit units, 3 exchanges 16-bit halves. Tail bytes
// short of a whole unit are not written, so 7 bytes in mode 1 write only 6. That is why callers
// using modes 2 and 3 round the size up to 4 first.
void CopySwapped(uint8_t* dst, const uint8_t* src, size_t bytes, uint32_t byteOrder) {
  switch (byteOrder & 3) {
    case 0:
      std::memcpy(dst, src, bytes);
      return;
    case 1:
      for (size_t i = 0; i + 2 <= bytes; i += 2) {
        dst[i] = src[i + 1];
        dst[i + 1] = src[i];
      }
      return;
    case 2:
      for (size_t i = 0; i + 4 <= bytes; i += 4) {
        const uint32_t v = __builtin_bswap32(Load32(src + i));
        std::memcpy(dst + i, &v, 4);
      }
      return;
    default:
      for (size_t i = 0; i + 4 <= bytes; i += 4) {
        const uint32_t v = Halves(Load32(src + i));
        std::memcpy(dst + i, &v, 4);
      }
      return;
  }
}

// Fetches index k in host order. A draw without indices gets k itself and the pointer is never
// touched, so it may be null.
uint32_t ReadIndex(const uint8_t* indices, uint32_t k, bool index32, uint32_t byteOrder,
                   bool indexed) {
  if (!indexed) return k;
  const uint32_t mode = byteOrder & 3;
  if (index32) {
    // The 64-bit multiplier keeps the byte offset from wrapping for a large k.
    const uint32_t v = Load32(indices + 4ull * k);
    if (mode == 1) return Swap16In32(v);
    if (mode == 2) return __builtin_bswap32(v);
    if (mode == 3) return Halves(v);
    return v;
  }
  if (mode == 0) return Load16(indices + 2ull * k);
  if (mode == 1) return __builtin_bswap16(Load16(indices + 2ull * k));
  if (mode == 2) {
    // Both indices of a pair come from one reversed 32-bit unit. On a little-endian host the bytes
    // 12 34 56 78 give 0x12345678, so even k yields 0x5678 and odd k yields 0x1234. The whole unit
    // is read even when the list ends on its first index.
    const uint32_t unit = __builtin_bswap32(Load32(indices + 4ull * (k / 2)));
    return (k & 1) ? unit >> 16 : unit & 0xFFFF;
  }
  // 16-in-32 moves whole 16-bit halves and swaps no bytes: index k sits where k ^ 1 was.
  return Load16(indices + 2ull * (k ^ 1));
}

// Size of one vertex element in 32-bit words. Zero means the format is not listed here, so a
// caller must test for it before using the result as a size.
uint32_t VertexFormatDwords(uint32_t format) {
  switch (format) {
    case 6:
    case 7:
    case 16:
    case 25:
    case 31:
    case 33:
    case 36:
      return 1;
    case 26:
    case 32:
    case 37:
      return 2;
    case 57:
      return 3;
    case 38:
      return 4;
    default:
      return 0;
  }
}

// Turns quads or rectangles into a 32-bit triangle list in the frame arena and returns its offset.
// Each primitive gives six indices. On kStreamFail outCount stays 0, so a caller cannot draw from
// a list that was never written.
int64_t ExpandIndices(uint8_t* memory, const Pm4Draw& draw, int mode, uint32_t& outCount) {
  outCount = 0;
  const uint32_t n = mode == kExpandQuad ? 4 : 3;
  if (draw.indexCount < n) {
    TG_COUNT_OWN("draw: expansion with no complete primitive");
    return kStreamFail;
  }
  // An incomplete last primitive is dropped: 10 indices of a quad list make 2 quads, 12 output
  // indices and 48 bytes.
  const uint32_t prims = draw.indexCount / n;
  const uint64_t off = ArenaAlloc(uint64_t{prims} * 24, 16);
  if (off == kArenaFail) return kStreamFail;
  outCount = prims * 6;
  uint32_t* out = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(R->arena.mapped) + off);
  const uint8_t* idx = draw.indexed ? memory + draw.indexAddr : nullptr;
  const uint32_t endian = DrawIndexEndian(draw);
  // Reading through ReadIndex leaves the output in host order and lets draws with and without
  // indices share the loops below.
  auto at = [&](uint32_t k) { return ReadIndex(idx, k, draw.index32, endian, draw.indexed); };
  if (mode == kExpandQuad) {
    for (uint32_t p = 0; p < prims; ++p) {
      const uint32_t a = at(p * 4), b = at(p * 4 + 1), c = at(p * 4 + 2), d = at(p * 4 + 3);
      // The two triangles share the diagonal from a to c and keep the quad's winding: corners 0 1
      // 2 3 become 0 1 2 and 0 2 3.
      const uint32_t tri[6] = {a, b, c, a, c, d};
      std::memcpy(out + p * 6, tri, sizeof tri);
    }
    TG_COUNT_OWN("draw: quad list expanded");
    return int64_t(off);
  }
  // A lone rectangle ignores the guest indices. Its numbers 0 to 3 address the compact four-vertex
  // layout that SynthRectStream writes, with the made-up corner in place 3.
  if (prims == 1 && !DrawSw().rectHalf) {
    const uint32_t tri[6] = {0, 1, 2, 0, 2, 3};
    std::memcpy(out, tri, sizeof tri);
  } else {
    for (uint32_t p = 0; p < prims; ++p) {
      const uint32_t a = at(p * 3), b = at(p * 3 + 1), c = at(p * 3 + 2);
      const uint32_t tri[6] = {a, b, c, a, c, b};
      std::memcpy(out + p * 6, tri, sizeof tri);
      if (prims > 1) TG_COUNT_OWN("draw: multi-rect list, fourth corners NOT synthesised");
    }
  }
  TG_COUNT_OWN("draw: rectangle list expanded");
  return int64_t(off);
}

// Gathers the three corners of one rectangle into a new arena stream and adds a fourth vertex
// behind them. corners holds vertex numbers within src, not byte offsets.
int64_t SynthRectStream(const uint8_t* src, uint64_t srcBytes, uint32_t strideDwords,
                        const uint32_t corners[3], uint32_t format) {
  const uint64_t stride = uint64_t{strideDwords} * 4;
  for (int i = 0; i < 3; ++i) {
    // The whole vertex must lie inside the source: corner 5 at a 16-byte stride needs 96 bytes.
    // Checking before the allocation means a refused stream uses no arena space.
    if (srcBytes < (uint64_t{corners[i]} + 1) * stride) {
      TG_COUNT_OWN("draw: rect corner past the end of its stream");
      return kStreamFail;
    }
  }
  const uint64_t off = ArenaAlloc(4 * stride, 16);
  if (off == kArenaFail) return kStreamFail;
  uint8_t* dst = static_cast<uint8_t*>(R->arena.mapped) + off;
  // Corners first into their own places: the source may itself sit in the arena.
  for (int i = 0; i < 3; ++i) std::memmove(dst + i * stride, src + corners[i] * stride, stride);
  if (format == 36 || format == 37 || format == 38 || format == 57) {
    // Every dword of the stride is treated as a float, not just the attribute that the format
    // describes.
    for (uint64_t d = 0; d < stride; d += 4) {
      float v0, v1, v2;
      std::memcpy(&v0, dst + d, 4);
      std::memcpy(&v1, dst + stride + d, 4);
      std::memcpy(&v2, dst + 2 * stride + d, 4);
      // The corners run round the rectangle, so the missing one lies opposite v1. From (0,0),
      // (4,0) and (4,2) this gives (0,2).
      const float v3 = v0 + v2 - v1;
      std::memcpy(dst + 3 * stride + d, &v3, 4);
    }
    TG_COUNT_OWN("draw: rect fourth corner synthesised");
  } else {
    // Packed or integer data cannot be combined as floats, so the fourth vertex takes corner 0's
    // bytes unchanged.
    std::memcpy(dst + 3 * stride, dst, stride);
    TG_COUNT_OWN("draw: rect fourth corner copied (attribute is not 32-bit float)");
  }
  return int64_t(off);
}

// Finds or makes a host-order copy of a guest stream, trying the frame's table, then the
// cross-frame store, then a fresh arena copy. Until the table is cleared, a repeated key gets the
// first copy without guest memory being looked at again.
StreamLoc UploadStream(uint8_t* memory, uint32_t guestAddress, size_t bytes, uint32_t byteOrder,
                       int kind) {
  ProfScope scope(&g_prof.phase[frametiming::kStreams]);
  const uint64_t key = StreamKey(guestAddress, bytes, byteOrder);
  const StreamLoc* hit = nullptr;
  auto prof = [](int slot, uint64_t n) { StatAdd(g_drawProf[slot], n); };
  // The static initialiser runs once, on the first call, and publishes the cache switches to the
  // profile slots.
  static const bool states = [] {
    g_drawProf[kFlatOff].store(g_flatCacheOff ? 1 : 0, std::memory_order_relaxed);
    g_drawProf[kFlatPoison].store(g_flatCacheVerifyPoison ? 1 : 0, std::memory_order_relaxed);
    return true;
  }();
  (void)states;
  prof(kFlatLookups, 1);
  if (g_flatCacheOff) {
    auto it = g_locMap.find(key);
    if (it != g_locMap.end()) hit = &it->second;
  } else {
    // The probe counter is a running total, so the difference across Find is the cost of this
    // lookup.
    const uint64_t probes = g_flatCacheProbes;
    hit = g_locs.Find(key);
    prof(kFlatProbes, g_flatCacheProbes - probes);
    if (g_flatCacheVerify) {
      prof(kFlatVerified, 1);
      auto it = g_locMap.find(key);
      const StreamLoc* other = it == g_locMap.end() ? nullptr : &it->second;
      // The tables disagree when only one of them has the key, or when both have it at different
      // places. The flat table's answer is used either way.
      if ((hit == nullptr) != (other == nullptr) || (hit && !SameLoc(*hit, *other))) {
        ++g_locDisagree;
        prof(kFlatVerifyDisagree, 1);
        if (g_locDisagree <= 8)
          std::fprintf(
              stderr, "[vk] FLAT CACHE DISAGREEMENT #%llu on key %016llx: flat %s, map %s\n",
              static_cast<unsigned long long>(g_locDisagree), static_cast<unsigned long long>(key),
              hit ? "hit" : "miss", other ? "hit" : "miss");
      }
    }
  }
  // Has to come before the early return, or the censuses would miss the hits.
  StreamStore_NoteLookup(key, hit != nullptr);
  if (hit) return *hit;
  StreamLoc loc;
  bool copied = false;
  if (!StreamStore_Upload(memory, key, guestAddress, bytes, byteOrder, kind, loc, copied)) {
    // The 32-bit modes copy whole units: an odd count of 16-bit indices still has its last
    // index in the unit the GPU would have fetched, not in arena residue.
    const uint64_t copyBytes = (byteOrder & 3) >= 2 ? (uint64_t{bytes} + 3) & ~3ull : bytes;
    // Three 16-bit indices in mode 2 are 6 bytes and copy as 8, while in mode 1 they stay 6.
    const uint64_t off = ArenaAlloc(copyBytes, 16);
    // A full arena gives an empty location that is not put in the table, so a later request for
    // the same stream tries again.
    if (off == kArenaFail) return StreamLoc{};
    CopySwapped(static_cast<uint8_t*>(R->arena.mapped) + off, memory + guestAddress, copyBytes,
                byteOrder);
    loc = StreamLoc{&R->arena, off};
    StreamStore_NoteArenaCopy(key, memory + guestAddress, copyBytes, kind);
  }
  if (!g_flatCacheOff) g_locs.Insert(key, loc);
  if (g_flatCacheOff || g_flatCacheVerify) g_locMap[key] = loc;
  return loc;
}

// Gives a CPU-readable pointer to a stored stream, or null when its buffer is not mapped. The
// mirror is read through mirrorStoreBase at the same offset.
const uint8_t* StreamLocHost(const StreamLoc& loc) {
  if (loc.buffer == &R->storeMirror && R->mirrorStoreBase)
    return static_cast<const uint8_t*>(R->mirrorStoreBase) + loc.offset;
  if (!loc.buffer || !loc.buffer->mapped) return nullptr;
  return static_cast<const uint8_t*>(loc.buffer->mapped) + loc.offset;
}

// Locations name places in the arena, so they must be forgotten before that space is reused. An
// old one would then point at another stream's bytes.
void DrawPath_ClearStreamTable() {
  g_locs.Clear();
  g_locMap.clear();
  StreamStore_Frame();
}

// Skips a bind that the command buffer already has, and otherwise queues it or issues it at once.
// With batching on, nothing reaches the command buffer until BindBatchFlush, which must therefore
// run before the draw.
void BindVertexBufferCached(uint32_t binding, VkBuffer buffer, uint64_t offset) {
  TG_COUNT_OWN("bind: vertex buffer calls");
  const DrawSwitches& sw = DrawSw();
  if (binding >= 16) {
    BindRunCensus_Note(binding, true);
    // A binding past 15 has no mask bit or cache slot and is issued directly. Flushing first keeps
    // the binds in the order they were asked for.
    if (!sw.noBindBatch) BindBatchFlush();
    IssueVertexBinds(binding, 1, &buffer, &offset);
    return;
  }
  // The comparison is with what was issued, not with what is pending. Asking twice for the same
  // pending bind just writes its slot again.
  const bool same = !sw.noBindCache && g_bind.vValid[binding] &&
                    g_bind.vBuffer[binding] == buffer && g_bind.vOffset[binding] == offset;
  BindRunCensus_Note(binding, !same);
  if (same) {
    TG_COUNT_OWN("bind: vertex buffer unchanged (cache hit)");
    // A pending different bind of the same binding is superseded by the cached one.
    g_pendMask &= ~(1u << binding);
    return;
  }
  if (!sw.noBindBatch) {
    g_pendBuffer[binding] = buffer;
    g_pendOffset[binding] = offset;
    g_pendMask |= 1u << binding;
    return;
  }
  IssueVertexBinds(binding, 1, &buffer, &offset);
  g_bind.vValid[binding] = true;
  g_bind.vBuffer[binding] = buffer;
  g_bind.vOffset[binding] = offset;
}

// Issues the pending binds with one call per unbroken run of bindings. A mask of binary 1011 gives
// two calls, bindings 0 to 1 and then binding 3.
void BindBatchFlush() {
  if (!g_pendMask) return;
  const DrawSwitches& sw = DrawSw();
  uint32_t b = 0;
  while (b < 16) {
    if (!(g_pendMask & (1u << b))) {
      ++b;
      continue;
    }
    uint32_t end = b;
    while (end < 16 && (g_pendMask & (1u << end))) ++end;
    // Indexed from the start of the run, as the Vulkan call expects. The poison switch shifts each
    // offset by 16 to give the verifier below something to find.
    uint64_t offsets[16];
    for (uint32_t i = b; i < end; ++i)
      offsets[i - b] = g_pendOffset[i] + (sw.verifyBindBatchPoison ? 16 : 0);
    IssueVertexBinds(b, end - b, g_pendBuffer + b, offsets);
    TG_COUNT_OWN("bind: batched vertex bind calls");
    if (sw.verifyBindBatch) {
      // The batch must bind exactly what one call per binding would have bound.
      for (uint32_t i = b; i < end; ++i) {
        if (offsets[i - b] != g_pendOffset[i]) {
          static uint64_t bad = 0;
          ++bad;
          TG_COUNT_OWN("bind: batch verify disagreement");
          if (bad <= 8)
            std::fprintf(stderr,
                         "[vk] BIND BATCH DISAGREEMENT #%llu: binding %u batched offset %llu, "
                         "per-call offset %llu\n",
                         static_cast<unsigned long long>(bad), i,
                         static_cast<unsigned long long>(offsets[i - b]),
                         static_cast<unsigned long long>(g_pendOffset[i]));
        }
      }
    }
    // Only now do the binds count as issued, so later requests can be matched against them.
    for (uint32_t i = b; i < end; ++i) {
      g_bind.vValid[i] = true;
      g_bind.vBuffer[i] = g_pendBuffer[i];
      g_bind.vOffset[i] = g_pendOffset[i];
    }
    b = end;
  }
  g_pendMask = 0;
}

// Drops the queued binds and leaves g_bind alone, since it still describes what was really issued.
void BindBatchDiscard() { g_pendMask = 0; }

// Index binds are never batched. The type is part of the match because the same buffer and offset
// read as 16-bit and as 32-bit indices are different binds.
void BindIndexBufferCached(VkBuffer buffer, uint64_t offset, VkIndexType type) {
  if (!DrawSw().noBindCache && g_bind.iValid && g_bind.iBuffer == buffer &&
      g_bind.iOffset == offset && g_bind.iType == uint32_t(type)) {
    TG_COUNT_OWN("bind: index buffer unchanged (cache hit)");
    return;
  }
  if (NoDriverRecord())
    DrawPath_SkipRecordCall();
  else
    g_dfn.CmdBindIndexBuffer(R->cmd, buffer, offset, type);
  // Updated even when recording is off, so the cache hits and misses the same way in both modes.
  g_bind.iValid = true;
  g_bind.iBuffer = buffer;
  g_bind.iOffset = offset;
  g_bind.iType = uint32_t(type);
}

// A new command buffer starts with nothing bound. A flag kept from the last one would suppress a
// bind that the new one needs.
void DrawPath_ResetBindCache() {
  g_bind = BindCache{};
  g_pendMask = 0;
}
