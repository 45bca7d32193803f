// The shared sub-arena's chunk states between a pre-zeroing worker and the draw thread: a slot
// reported pre-zeroed is zero when the draw thread gets it, and a chunk the draw thread claimed
// is never written by the worker afterwards.
#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gpu/draw/draw_consts.h"
#include "runtime/gpu/draw/guard_pool.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"

namespace {
// Zeroes the frame's chunks from other threads while the test's thread allocates: a thread
// of its own, or the guard pool's workers through the constants' own chunk function.
using Zeroer = void (*)(GuardPool* pool, std::thread& worker);

void WorkerAndDrawThreadNeverZeroTheSameChunk(Zeroer start, GuardPool* pool) {
  constexpr uint64_t kRegion = 1024 * kSharedSlotBytes;  // eight chunks per frame slot
  Renderer r;
  Renderer* saved = R;
  R = &r;
  std::vector<uint8_t> sub(2 * kRegion);
  r.sharedSubArena.mapped = sub.data();
  r.sharedSubArena.size = sub.size();
  const DrawConstArms savedArms = DrawConstArms_Get();
  DrawConstArms arms;
  arms.prezero = true;
  DrawConstArms_Set(arms);
  SubArenaFrame& s = DrawConst_SubArena();
  for (int round = 0; round < 100; ++round) {
    std::fill(sub.begin(), sub.end(), 0x55);
    s.used = 1024;  // last frame's use posts every chunk
    DrawConst_SubArenaFrame(uint32_t(round & 1), 2);
    ASSERT_EQ(s.chunks, 8u);
    std::thread worker;
    start(pool, worker);
    std::vector<bool> pre(1024);
    std::vector<uint64_t> offsets(1024);
    for (uint32_t n = 0; n < 1024; ++n) {
      bool z = false;
      offsets[n] = ArenaAllocShared(z);
      ASSERT_NE(offsets[n], kArenaFail);
      pre[n] = z;
      if (z) {
        const uint8_t* slot = sub.data() + offsets[n];
        ASSERT_TRUE(std::all_of(slot, slot + 2192, [](uint8_t b) { return b == 0; })) << n;
      }
    }
    if (worker.joinable()) worker.join();
    if (pool) pool->DrainPrezero();
    for (uint32_t c = 0; c < 8; ++c) {
      const uint8_t* chunk = sub.data() + offsets[c * kPrezeroChunkSlots];
      const uint8_t want = pre[c * kPrezeroChunkSlots] ? 0 : 0x55;
      ASSERT_TRUE(std::all_of(chunk, chunk + kPrezeroChunkSlots * kSharedSlotBytes,
                              [want](uint8_t b) { return b == want; }))
          << "round " << round << " chunk " << c;
      for (uint32_t i = 0; i < kPrezeroChunkSlots; ++i)
        ASSERT_EQ(pre[c * kPrezeroChunkSlots + i], pre[c * kPrezeroChunkSlots]);
    }
  }
  r.sharedSubArena = Buffer{};
  DrawConst_SubArenaFrame(0, 2);
  DrawConstArms_Set(savedArms);
  R = saved;
}

TEST(DrawConstPrezero, WorkerAndDrawThreadNeverZeroTheSameChunk) {
  WorkerAndDrawThreadNeverZeroTheSameChunk(
      [](GuardPool*, std::thread& worker) {
        worker = std::thread([] {
          for (uint32_t c = 0; c < DrawConst_SubArena().chunks; ++c) DrawConst_PrezeroChunk(c);
        });
      },
      nullptr);
}

// The pool's pre-zero step claims the constants' chunks and zeroes them with the constants'
// own function: one state array, the same guarantee.
TEST(DrawConstPrezero, GuardWorkersZeroTheConstantsChunksThroughTheirFunction) {
  GuardPoolOptions o;
  o.workers = 3;
  GuardPool pool(o);
  uint8_t byte = 0;
  pool.File(&byte, 1, 16, false);  // workers start at the first hand-off that carries jobs
  pool.HandOff();
  WorkerAndDrawThreadNeverZeroTheSameChunk(
      [](GuardPool* p, std::thread&) {
        p->PostPrezero(
            DrawConst_SubArena().chunks,
            [](void*, uint32_t chunk) { return DrawConst_PrezeroChunk(chunk); }, nullptr);
      },
      &pool);
  EXPECT_LE(pool.Stats().prezeroChunks.load() + pool.Stats().prezeroSkips.load(), 100u * 8);
}
}  // namespace
