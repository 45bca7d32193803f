// Stand-in bodies, in the shape of the title's own functions, of the engine functions that
// the host's fence-wait, tweak and rumble hooks replace: each records what it received in
// the record block, so scenes and tests can see what the title was asked to do.
#include <cstring>

#include "ppc_recomp_shared.h"
#include "standin_hooks.h"

using namespace standin_hooks;

namespace {
void CopyWords(uint8_t* base, uint32_t to, uint32_t from, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) PPC_STORE_U32(to + 4 * i, PPC_LOAD_U32(from + 4 * i));
}
float LoadFloat(uint8_t* base, uint32_t at) {
  const uint32_t bits = PPC_LOAD_U32(at);
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}
void StoreFloat(uint8_t* base, uint32_t at, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  PPC_STORE_U32(at, bits);
}

// The GPU stores the read pointer while the title reads it.
uint32_t LoadShared(uint8_t* base, uint32_t at) {
  if ((at & 3) != 0) return PPC_LOAD_U32(at);
  return __builtin_bswap32(
      __atomic_load_n(reinterpret_cast<uint32_t*>(base + at), __ATOMIC_ACQUIRE));
}

// Whether the device's read pointer has moved past `target`. A device without a fence
// word has nothing to wait for.
bool RingReady(uint8_t* base, uint32_t device, uint32_t target) {
  const uint32_t fence = PPC_LOAD_U32(device + kDeviceFenceWordAt);
  if (fence < 0x1000) return true;
  const uint32_t w = LoadShared(base, device + kDeviceWriteAt);
  const uint32_t r = LoadShared(base, fence);
  return w - target >= w - r;
}
}  // namespace

// One pass of the ring-space wait's loop: r3 = the address of a word holding the device,
// the target in the wait's frame; r3 = 1 when the read pointer is past it.
PPC_FUNC_IMPL(sub_825B7668) {
  const uint32_t device = PPC_LOAD_U32(ctx.r3.u32);
  const uint32_t target = PPC_LOAD_U32(ctx.r3.u32 + 4);
  ctx.r3.u64 = RingReady(base, device, target) ? 1 : 0;
}
PPC_WEAK_FUNC(sub_825B7668);

// The graphics library's wait for ring space: r3 = device, r4 = target. Loops over its body
// until the read pointer the GPU stores has moved past the target.
PPC_FUNC_IMPL(sub_825B5FB8) {
  const uint32_t sp = ctx.r1.u32;
  PPC_STORE_U32(sp - 8, uint32_t(ctx.lr));
  PPC_STORE_U32(sp - 0x60, sp);
  ctx.r1.u64 = sp - 0x60;
  const uint32_t device = ctx.r3.u32, target = ctx.r4.u32;
  const uint32_t slot = ctx.r1.u32 + 0x50;
  do {
    PPC_STORE_U32(slot, device);
    PPC_STORE_U32(slot + 4, target);
    ctx.r3.u64 = slot;
    ctx.lr = 0x825B6010;
    sub_825B7668(ctx, base);
  } while (!RingReady(base, device, target));
  ctx.r1.u64 = sp;
  ctx.lr = PPC_LOAD_U32(sp - 8);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_825B5FB8);

// Physics pool creation: r4 = its settings record.
PPC_FUNC_IMPL(sub_828B9E70) {
  CopyWords(base, kPoolSeen, ctx.r4.u32, 8);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_828B9E70);

// Physics job queue creation: r4 = its settings record.
PPC_FUNC_IMPL(sub_828B1CD0) {
  CopyWords(base, kQueueSeen, ctx.r4.u32, 4);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_828B1CD0);

// The leaderboard update: r3 = board, f1 = time step. The board's timer runs up to the
// flush constant, then the board is marked dirty for writing.
PPC_FUNC_IMPL(sub_82537660) {
  const uint32_t board = ctx.r3.u32;
  const float timer = LoadFloat(base, board + 0x168) + float(ctx.f1.f64);
  if (timer >= LoadFloat(base, 0x820757BC)) {
    PPC_STORE_U8(board + 0x80, 1);
    StoreFloat(base, board + 0x168, 0.0f);
  } else {
    StoreFloat(base, board + 0x168, timer);
  }
  ctx.r3.u64 = PPC_LOAD_U8(board + 0x80);
}
PPC_WEAK_FUNC(sub_82537660);

// Write one board: success.
PPC_FUNC_IMPL(sub_825375E8) { ctx.r3.u64 = 1; }
PPC_WEAK_FUNC(sub_825375E8);

// The session statistics write: success.
PPC_FUNC_IMPL(sub_8259FD90) { ctx.r3.u64 = 1; }
PPC_WEAK_FUNC(sub_8259FD90);

// The renderer's shader pools: sized from the three title words.
PPC_FUNC_IMPL(sub_8275A168) {
  PPC_STORE_U32(kShaderPoolsSeen, PPC_LOAD_U32(0x82A00D34));
  PPC_STORE_U32(kShaderPoolsSeen + 4, PPC_LOAD_U32(0x82A00D2C));
  PPC_STORE_U32(kShaderPoolsSeen + 8, PPC_LOAD_U32(0x82A00D24));
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_8275A168);

// The software texture heap's size.
PPC_FUNC_IMPL(sub_82484BF8) { ctx.r3.u64 = PPC_LOAD_U32(kTextureHeapSize); }
PPC_WEAK_FUNC(sub_82484BF8);

// A heap-block allocation: r3 = size; a block, or 0 when the size is above the limit.
PPC_FUNC_IMPL(sub_82792530) {
  const uint32_t size = ctx.r3.u32, limit = PPC_LOAD_U32(kBlockLimit);
  PPC_STORE_U32(kBlockSeen, size);
  ctx.r3.u64 = limit != 0 && size > limit ? 0 : 0x88F00000u;
}
PPC_WEAK_FUNC(sub_82792530);

// A heap creation: r4 = size.
PPC_FUNC_IMPL(sub_82790278) {
  PPC_STORE_U32(kHeapSeen, ctx.r4.u32);
  ctx.r3.u64 = 1;
}
PPC_WEAK_FUNC(sub_82790278);

// A zombie variant's classification: r5 = its name, copied as it is seen.
PPC_FUNC_IMPL(sub_8273B160) {
  const uint32_t name = ctx.r5.u32;
  uint32_t n = 0;
  for (; n < 63; ++n) {
    const uint8_t c = PPC_LOAD_U8(name + n);
    if (c == 0) break;
    PPC_STORE_U8(kNameSeen + n, c);
  }
  PPC_STORE_U8(kNameSeen + n, 0);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_8273B160);

// The crowd scale lookup: r4 = group; r3 = the address of its scale float.
PPC_FUNC_IMPL(sub_82732290) { ctx.r3.u64 = kCrowdScales + 4 * (ctx.r4.u32 % kCrowdGroups); }
PPC_WEAK_FUNC(sub_82732290);

// The static geometry's switch distances.
PPC_FUNC_IMPL(sub_8236DB18) { ctx.f1.f64 = double(LoadFloat(base, kWorldDistance)); }
PPC_WEAK_FUNC(sub_8236DB18);
PPC_FUNC_IMPL(sub_8236DB58) { ctx.f1.f64 = double(LoadFloat(base, kWorldDistance)); }
PPC_WEAK_FUNC(sub_8236DB58);

// The rumble tick, the motor setter and stop-all: counted.
PPC_FUNC_IMPL(sub_828003D8) { PPC_STORE_U32(kRumbleTicks, PPC_LOAD_U32(kRumbleTicks) + 1); }
PPC_WEAK_FUNC(sub_828003D8);
PPC_FUNC_IMPL(sub_82801130) {
  PPC_STORE_U32(kMotorCalls, PPC_LOAD_U32(kMotorCalls) + 1);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_82801130);
PPC_FUNC_IMPL(sub_82801210) {
  PPC_STORE_U32(kStopCalls, PPC_LOAD_U32(kStopCalls) + 1);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_82801210);
