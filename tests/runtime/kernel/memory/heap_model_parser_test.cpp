// Randomised model checks of the user-heap allocator and the range arenas: every step is
// compared with a plain reference model and every invariant is checked after it.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cpu/core/memory.h"
#include "runtime/kernel/memory/heap.h"
#include "runtime/kernel/memory/user_heap_internal.h"
#include "tests/support/guest_memory.h"

namespace {
// `tag` is the byte written over the `asked` bytes at `p`; finding another value there later means
// some other block or header was written over it.
struct Live {
  uint8_t* p;
  size_t asked;
  uint8_t tag;
};

TEST(UserHeapModel, RandomAllocFreeKeepsBlocksDisjointAndInvariantsTrue) {
  constexpr size_t kSize = 1 << 20;
  // The size is a multiple of the alignment, as aligned_alloc requires.
  void* arena = std::aligned_alloc(64, kSize);
  UserHeapInstance* heap = UserHeapInit(arena, kSize);
  ASSERT_NE(heap, nullptr);
  // The fixed seed makes a failure repeatable: the step number in the message leads to the same
  // state on the next run.
  std::mt19937 rng(1234);
  std::vector<Live> live;
  std::string why;
  for (int step = 0; step < 20000; ++step) {
    // Allocations are slightly favoured, so the live set tends to grow and the heap comes under
    // pressure. With nothing live there is nothing to free, so the step has to allocate.
    bool alloc = live.empty() || rng() % 100 < 55;
    if (alloc) {
      // About one request in eight is drawn from sizes up to 40000 bytes and the rest from up to
      // 600, which mixes large and small fragments.
      size_t asked = 1 + rng() % (rng() % 8 == 0 ? 40000 : 600);
      auto* p = static_cast<uint8_t*>(UserHeapAllocate(heap, asked));
      // A full or fragmented heap may refuse a request. That is a valid outcome, and the step ends
      // without a new block.
      if (p == nullptr) continue;
      // The lowest possible block still has the heap's own instance data and its own header in
      // front of it.
      ASSERT_GE(p, static_cast<uint8_t*>(arena) + kUserHeapInstanceSize + kUserHeapHeaderSize);
      ASSERT_LE(p + asked, static_cast<uint8_t*>(arena) + kSize);
      ASSERT_GE(UserHeapBlockSize(heap, p), asked);
      uint8_t tag = uint8_t(rng());
      std::memset(p, tag, asked);
      live.push_back({p, asked, tag});
    } else {
      size_t i = rng() % live.size();
      Live l = live[i];
      for (size_t k = 0; k < l.asked; ++k) ASSERT_EQ(l.p[k], l.tag) << "block overwritten";
      UserHeapFree(heap, l.p);
      live.erase(live.begin() + long(i));
    }
    ASSERT_TRUE(UserHeapCheck(heap, &why)) << "step " << step << ": " << why;
    // Each span starts at the block's header, so a block running into its neighbour's header
    // counts as an overlap. Once sorted by start, comparing adjacent spans is enough to rule out
    // an overlap between any two.
    std::vector<std::pair<uint8_t*, uint8_t*>> spans;
    for (const Live& l : live) spans.emplace_back(l.p - kUserHeapHeaderSize, l.p + l.asked);
    std::sort(spans.begin(), spans.end());
    for (size_t k = 1; k < spans.size(); ++k) ASSERT_LE(spans[k - 1].second, spans[k].first);
  }
  for (const Live& l : live) UserHeapFree(heap, l.p);
  ASSERT_TRUE(UserHeapCheck(heap, &why)) << why;
  // Everything returned: one fragment of the whole capacity can be handed out again.
  EXPECT_NE(UserHeapAllocate(heap, UserHeapCapacity(heap) / 2), nullptr);
  std::free(arena);
}

TEST(UserHeapModel, InitRefusesBadArenas) {
  alignas(64) static uint8_t buffer[1024];
  EXPECT_EQ(UserHeapInit(nullptr, 4096), nullptr);
  // The first call has no memory, the second a start that is off the 64-byte alignment, and the
  // third too few bytes.
  EXPECT_EQ(UserHeapInit(buffer + 8, 900), nullptr);
  EXPECT_EQ(UserHeapInit(buffer, 639), nullptr);
  UserHeapInstance* h = UserHeapInit(buffer, 1024);
  ASSERT_NE(h, nullptr);
  // 1024 - 448 = 576 bytes go to overhead. An arena of 639 bytes would have just 63 left after the
  // same overhead.
  EXPECT_EQ(UserHeapCapacity(h), 448u);
  EXPECT_EQ(UserHeapAllocate(h, 0), nullptr);
  // The capacity includes block headers, so a request for all 448 bytes cannot fit. A size of 0 is
  // refused at this level, whereas g_heap.Alloc(0) returns a block.
  EXPECT_EQ(UserHeapAllocate(h, 448), nullptr);
}

// A reference arena: one flag per 16-byte unit, with the lowest (or highest) aligned
// free run as the expected answer of a first fit.
struct ReferenceArena {
  uint32_t base;
  std::vector<bool> used;

  // Tries every aligned start from the bottom. Bottom-up returns the first free run, and top-down
  // collects the runs and returns the last. For base 0x100000, a 32-byte request at 0x100010
  // checks units 1 and 2. A result of 0 means no fit, so `base` must not be 0, and `align` must be
  // a power of two.
  uint32_t Fit(uint32_t align, uint32_t length, bool topDown) const {
    std::vector<uint32_t> hits;
    uint64_t end = uint64_t(base) + 16 * used.size();
    for (uint64_t a = (base + align - 1) & ~uint64_t(align - 1); a + length <= end; a += align) {
      bool free = true;
      for (uint64_t u = (a - base) / 16; u < (a + length - base) / 16 && free; ++u) free = !used[u];
      if (free) {
        if (!topDown) return uint32_t(a);
        hits.push_back(uint32_t(a));
      }
    }
    return hits.empty() ? 0 : hits.back();
  }
  // `at` and `length` must be multiples of 16, or the division would mark the wrong units.
  void Mark(uint32_t at, uint32_t length, bool v) {
    for (uint32_t u = (at - base) / 16; u < (at + length - base) / 16; ++u) used[u] = v;
  }
};

TEST(RangeArenaModel, FirstFitMatchesReferenceAndInvariantsHold) {
  const uint32_t kBase = 0x100000, kSize = 0x10000;
  // The arena's full range, which the checker needs beside the arena itself to know what the free
  // and used ranges should add up to.
  const std::map<uint32_t, uint32_t> extent{{kBase, kSize}};
  RangeArena arena;
  arena.freeRanges.emplace(kBase, kSize);
  ReferenceArena ref{kBase, std::vector<bool>(kSize / 16)};
  std::mt19937 rng(99);
  std::vector<std::pair<uint32_t, uint32_t>> live;
  std::string why;
  for (int step = 0; step < 6000; ++step) {
    if (live.empty() || rng() % 100 < 55) {
      // Alignments run from 16 to 1024 in powers of two, and lengths from 16 to 1024 in steps of
      // 16, so the unit map stays exact.
      uint32_t align = 16u << (rng() % 7);
      uint32_t length = 16 * (1 + rng() % 64);
      bool topDown = rng() % 3 == 0;
      uint32_t want = ref.Fit(align, length, topDown);
      uint32_t got = RangeFirstFit(arena, align, length, topDown);
      ASSERT_EQ(got, want) << "step " << step;
      if (got == 0) continue;
      ASSERT_EQ(got % align, 0u);
      ref.Mark(got, length, true);
      live.emplace_back(got, length);
    } else {
      size_t i = rng() % live.size();
      ASSERT_TRUE(RangeFree(arena, live[i].first));
      ASSERT_FALSE(RangeFree(arena, live[i].first)) << "a second free must be refused";
      ref.Mark(live[i].first, live[i].second, false);
      live.erase(live.begin() + long(i));
    }
    ASSERT_TRUE(RangeArenaCheck(arena, extent, &why)) << "step " << step << ": " << why;
  }
  for (const auto& l : live) ASSERT_TRUE(RangeFree(arena, l.first));
  // With everything freed, the pieces must have merged back into the single starting range.
  ASSERT_EQ(arena.freeRanges.size(), 1u);
  EXPECT_EQ(arena.freeRanges.begin()->second, kSize);
}

// The global heap across all four arenas: blocks never overlap, sizes agree, stray and
// repeated frees change nothing, and every invariant holds after each step.
TEST(GuestHeapModel, EveryArenaAgainstALiveSet) {
  EnsureTestGuestMemory();
  std::mt19937 rng(7);
  struct Block {
    void* p;
    size_t size;
  };
  std::vector<Block> live;
  std::string why;
  for (int step = 0; step < 3000; ++step) {
    // Kind 0 is the user heap, 1 the physical arena, and 2 and 3 the two virtual arenas, told
    // apart by the flag passed to AllocVirtual.
    unsigned kind = rng() % 4;
    if (live.empty() || rng() % 100 < 55) {
      size_t size = 1 + rng() % 9000;
      void* p = kind == 0   ? g_heap.Alloc(size)
                : kind == 1 ? g_heap.AllocPhysical(size, 1u << (rng() % 14), rng() % 2)
                            : g_heap.AllocVirtual(size, kind == 3);
      ASSERT_NE(p, nullptr);
      ASSERT_GE(g_heap.Size(p), size);
      // Keeps the rounded size the heap reports, not the size asked for, so the overlap check
      // below covers the padding too.
      live.push_back({p, g_heap.Size(p)});
    } else {
      size_t i = rng() % live.size();
      g_heap.Free(live[i].p);
      // A size of 0 is how the heap says that an address is not the start of a live block.
      EXPECT_EQ(g_heap.Size(live[i].p), 0u);
      g_heap.Free(live[i].p);  // refused with a line, nothing changes
      live.erase(live.begin() + long(i));
    }
    if (step % 16 == 0) {
      // A pointer into the middle of a block is no block at all.
      if (!live.empty()) g_heap.Free(static_cast<uint8_t*>(live[0].p) + 32);
      ASSERT_TRUE(g_heap.CheckInvariants(&why)) << "step " << step << ": " << why;
    }
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    for (const Block& b : live) {
      // Guest addresses put the blocks of all four arenas on one number line, so one sort also
      // catches an overlap between arenas.
      uint32_t g = MmGetGuestAddress(b.p);
      spans.emplace_back(g, g + uint32_t(b.size));
    }
    std::sort(spans.begin(), spans.end());
    for (size_t k = 1; k < spans.size(); ++k) ASSERT_LE(spans[k - 1].second, spans[k].first);
  }
  for (const Block& b : live) g_heap.Free(b.p);
  ASSERT_TRUE(g_heap.CheckInvariants(&why)) << why;
}
}  // namespace
