// The guest heaps' documented edge cases on the real guest memory.
#include "runtime/kernel/memory/heap.h"

#include <gtest/gtest.h>

#include "runtime/cpu/core/memory.h"
#include "tests/support/guest_memory.h"

namespace {
class HeapTest : public ::testing::Test {
 protected:
  // g_heap hands out guest memory, so that memory must exist before the first allocation.
  void SetUp() override { EnsureTestGuestMemory(); }
};

TEST_F(HeapTest, UserHeapLimits) {
  // A zero-byte request still yields a real block with 32 usable bytes, and the write below uses
  // it.
  void* p = g_heap.Alloc(0);
  ASSERT_NE(p, nullptr);
  static_cast<uint8_t*>(p)[0] = 1;
  EXPECT_EQ(g_heap.Size(p), 32u);
  g_heap.Free(p);
  // This is 256 MB, less than the 383 MB region queried below, so the refusal comes from a limit
  // on one request and not from the region's size.
  EXPECT_EQ(g_heap.Alloc(0x10000000), nullptr);
  uint32_t base = 0, size = 0;
  // For the user heap the answer is the whole region, not the block around the address.
  ASSERT_TRUE(g_heap.QueryRegion(0x88001234, base, size));
  EXPECT_EQ(base, 0x88000000u);
  EXPECT_EQ(size, 0x17F00000u);
  EXPECT_FALSE(g_heap.QueryRegion(0x82000000, base, size));
}

TEST_F(HeapTest, StrayAndDoubleUserFreesAreRefused) {
  void* a = g_heap.Alloc(100);
  void* b = g_heap.Alloc(100);
  g_heap.Free(a);
  // Three frees that must change nothing: a repeated one, an address outside the heaps, and a
  // pointer inside a live block.
  g_heap.Free(a);
  g_heap.Free(g_memory.base + 0x82000000);
  g_heap.Free(static_cast<uint8_t*>(b) + 64);
  std::string why;
  EXPECT_TRUE(g_heap.CheckInvariants(&why)) << why;
  EXPECT_EQ(g_heap.Size(a), 0u);
  // 100 bytes plus a 32-byte header make 132, which takes a 256-byte fragment and leaves 224
  // usable.
  EXPECT_EQ(g_heap.Size(b), 224u);  // a 256-byte fragment
  g_heap.Free(b);
}

TEST_F(HeapTest, PhysicalAlignmentAndGranularity) {
  struct Case {
    size_t size, align;
    // An alignment of 0 means 4096 but keeps the 16-byte granule, so 100 becomes 112. Sizes go up
    // to whole 4096-byte pages when the request is larger than a page (5000 becomes 8192) or the
    // alignment asked for is (0x3000 becomes 0x4000, and 64 bytes become 4096).
    uint32_t wantAlign, wantSize;
  } cases[] = {
      {100, 0, 4096, 112},        {5000, 16, 16, 8192}, {10, 1, 16, 16},
      {64, 48, 64, 64},  // not a power of two: rounded up to 64
      {64, 0x3000, 0x4000, 4096},
  };
  for (const Case& c : cases) {
    void* p = g_heap.AllocPhysical(c.size, c.align, false);
    ASSERT_NE(p, nullptr);
    uint32_t g = MmGetGuestAddress(p);
    EXPECT_EQ(g % c.wantAlign, 0u) << c.size << "/" << c.align;
    EXPECT_EQ(g_heap.Size(p), c.wantSize) << c.size << "/" << c.align;
    EXPECT_GE(g, 0xA0000000u);
    g_heap.Free(p);
  }
}

TEST_F(HeapTest, PhysicalTopDownAndAliasFree) {
  void* high = g_heap.AllocPhysical(4096, 4096, true);
  ASSERT_NE(high, nullptr);
  // The block's end, 0xBFFEF000 + 0x1000 = 0xBFFF0000, is the top of the arena. This holds only
  // while nothing else occupies the top, so earlier tests must free their blocks.
  EXPECT_EQ(MmGetGuestAddress(high), 0xBFFEF000u);
  g_heap.Free(static_cast<uint8_t*>(high) + 0x40000000);  // through the 0xE0000000 window
  EXPECT_EQ(g_heap.Size(high), 0u);
  void* low = g_heap.AllocPhysical(256, 8, false);
  ASSERT_NE(low, nullptr);
  g_heap.Free(static_cast<uint8_t*>(low) + 0x20000000);  // through the 0xC0000000 window
  EXPECT_EQ(g_heap.Size(low), 0u);
  std::string why;
  EXPECT_TRUE(g_heap.CheckInvariants(&why)) << why;
}

TEST_F(HeapTest, ReserveVirtualAtExactAddress) {
  // One byte reserves a full 64 KiB granule. Repeating the call fails with 0 because the address
  // is taken; no other address is chosen.
  EXPECT_EQ(g_heap.ReserveVirtualAt(0x40010000, 1), 0x40010000u);
  EXPECT_EQ(g_heap.ReserveVirtualAt(0x40010000, 1), 0u);
  EXPECT_EQ(g_heap.ReserveVirtualAt(0x40010001, 1), 0u);
  EXPECT_EQ(g_heap.ReserveVirtualAt(0x7FDF0000, 0x20000), 0u);
  EXPECT_EQ(g_heap.Size(g_memory.base + 0x40010000), 0x10000u);
  uint32_t base = 0, size = 0;
  // The last byte of the block still leads to its base and size. In this arena the query describes
  // the block, not the region.
  ASSERT_TRUE(g_heap.QueryRegion(0x4001FFFF, base, size));
  EXPECT_EQ(base, 0x40010000u);
  EXPECT_EQ(size, 0x10000u);
  g_heap.Free(g_memory.base + 0x40010000);
}

TEST_F(HeapTest, VirtualIsZeroFilledAnd64KGranular) {
  auto* p = static_cast<uint8_t*>(g_heap.AllocVirtual(0x1800, false));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(MmGetGuestAddress(p) % 0x10000, 0u);
  EXPECT_EQ(g_heap.Size(p), 0x10000u);
  p[5] = 9;
  g_heap.Free(p);
  auto* q = static_cast<uint8_t*>(g_heap.AllocVirtual(0x1800, false));
  // Getting the same address back is what gives the next check its meaning: the byte set to 9 must
  // have been cleared between the two allocations.
  ASSERT_EQ(q, p);
  EXPECT_EQ(q[5], 0);
  g_heap.Free(q);
}

TEST_F(HeapTest, NeighbouringFreesMergeIntoOneRange) {
  RangeArena arena;
  arena.freeRanges.emplace(0x10000, 0x30000);
  uint32_t a = RangeFirstFit(arena, 0x10000, 0x10000, false);
  uint32_t b = RangeFirstFit(arena, 0x10000, 0x10000, false);
  uint32_t c = RangeFirstFit(arena, 0x10000, 0x10000, false);
  EXPECT_EQ(arena.freeRanges.size(), 0u);
  // Freeing the outer two leaves two separate ranges with b between them. Freeing b must then join
  // it to both neighbours at once.
  ASSERT_TRUE(RangeFree(arena, a));
  ASSERT_TRUE(RangeFree(arena, c));
  EXPECT_EQ(arena.freeRanges.size(), 2u);
  ASSERT_TRUE(RangeFree(arena, b));
  ASSERT_EQ(arena.freeRanges.size(), 1u);
  EXPECT_EQ(arena.freeRanges.at(0x10000), 0x30000u);
}

TEST(HeapReport, ExhaustionListsTheLargestBlocks) {
  RangeArena arena;
  arena.freeRanges.emplace(0x10000, 0x100000);
  // Twenty blocks of 4 KB to 80 KB add up to 840 KB. They fit the 1 MB arena, and the report's
  // whole megabytes show 0.
  for (int i = 0; i < 20; ++i) RangeFirstFit(arena, 16, 0x1000 * (i + 1), false);
  testing::internal::CaptureStderr();
  ReportExhaustion("physical", 123, arena);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[heap] physical arena exhausted allocating 123 bytes: 20 blocks / 0 MB"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("size=80 KB"), std::string::npos) << out;
  // Entries are numbered from 0, so the list stops after the 16 largest of the 20 blocks.
  EXPECT_NE(out.find("top[15]"), std::string::npos);
  EXPECT_EQ(out.find("top[16]"), std::string::npos);
}
}  // namespace
