// The memory imports called as the title calls them: arguments in r3.., result in r3.
#include <initializer_list>

#include <gtest/gtest.h>

#include "runtime/cpu/core/imports.h"
#include "runtime/kernel/memory/heap.h"
#include "tests/support/guest_call.h"
#include "tests/support/guest_memory.h"

namespace {
class MemoryImports : public ::testing::Test {
 protected:
  void SetUp() override {
    base = EnsureTestGuestMemory();
    // 64 bytes of guest memory serve as the in and out parameters of the calls, since the imports
    // take guest addresses and not host pointers.
    scratch = MmGetGuestAddress(g_heap.Alloc(64));
  }
  void TearDown() override { g_heap.Free(base + scratch); }

  // Word i lies at scratch + 4 * i, so i must stay below 16.
  uint32_t Word(unsigned i) { return PPC_LOAD_U32(scratch + 4 * i); }
  void SetWord(unsigned i, uint32_t v) { PPC_STORE_U32(scratch + 4 * i, v); }
  // NtAllocateVirtualMemory(&word0, &word1, type).
  uint64_t AllocateVirtual(uint32_t at, uint32_t size, uint32_t type) {
    // Both words are read and then written back by the call: afterwards word 0 holds the address
    // actually used and word 1 the rounded size. A test that needs the original values must set
    // them again.
    SetWord(0, at);
    SetWord(1, size);
    return CallInFreshContext(__imp__NtAllocateVirtualMemory, {scratch, scratch + 4, type, 4});
  }

  uint8_t* base = nullptr;
  uint32_t scratch = 0;
};

TEST_F(MemoryImports, NewAllocationIsPageRoundedAligned64KAndZeroed) {
  ASSERT_EQ(AllocateVirtual(0, 0x1800, 0x1000), 0u);
  uint32_t at = Word(0);
  // The size reported to the caller is rounded to 4 KiB pages, 0x1800 to 0x2000, while the heap
  // block behind it takes a full 64 KiB, as the later size check shows.
  EXPECT_EQ(Word(1), 0x2000u);
  EXPECT_EQ(at % 0x10000, 0u);
  for (uint32_t i = 0; i < 0x1800; i += 0x100) EXPECT_EQ(PPC_LOAD_U8(at + i), 0);
  SetWord(0, at);
  EXPECT_EQ(CallInFreshContext(__imp__NtFreeVirtualMemory, {scratch, scratch + 4, 0x4000}), 0u);
  EXPECT_EQ(g_heap.Size(base + at), 0x10000u) << "a decommit keeps the block";
  EXPECT_EQ(CallInFreshContext(__imp__NtFreeVirtualMemory, {scratch, scratch + 4, 0x8000}), 0u);
  EXPECT_EQ(g_heap.Size(base + at), 0u);
}

TEST_F(MemoryImports, SizeNearFourGigabytesFailsInsteadOfWrapping) {
  // Rounding 0xFFFFF001 up to a 4 KiB page gives 0x100000000, which is 0 in 32 bits. Without a
  // wider sum the call would succeed with an empty block.
  EXPECT_EQ(AllocateVirtual(0, 0xFFFFF001u, 0x1000), 0xC0000017u);
  EXPECT_EQ(AllocateVirtual(0, 0xFFFFFFFFu, 0x20000000), 0xC0000017u);
  EXPECT_EQ(Word(0), 0u);
  // 0xFFFF0000 + 0x20000 passes the end of the 32-bit address space, so this is refused even
  // though the size alone is small.
  EXPECT_EQ(AllocateVirtual(0xFFFF0000u, 0x20000, 0x1000), 0xC0000017u) << "commit extent wraps";
}

TEST_F(MemoryImports, ReserveThenCommitInTheLargePageArena) {
  // Type 0x2000 reserves and 0x1000 commits. Here sizes go up in 64 KiB steps: 0x12345 becomes
  // 0x20000.
  ASSERT_EQ(AllocateVirtual(0x50000000, 0x12345, 0x2000), 0u);
  EXPECT_EQ(Word(0), 0x50000000u);
  EXPECT_EQ(Word(1), 0x20000u);
  // The range is already reserved, so a second reservation fails and does not move elsewhere.
  EXPECT_EQ(AllocateVirtual(0x50000000, 0x12345, 0x2000), 0xC0000017u);
  ASSERT_EQ(AllocateVirtual(0x50001000, 0x10, 0x1000), 0u);
  EXPECT_EQ(Word(1), 0x10000u);
  EXPECT_EQ(g_heap.Size(base + 0x50000000), 0x20000u) << "a commit allocates nothing";
  // Outside the large-page arena the granule is 4 KiB.
  ASSERT_EQ(AllocateVirtual(0x00123456, 0x10, 0x1000), 0u);
  EXPECT_EQ(Word(1), 0x1000u);

  ASSERT_EQ(CallInFreshContext(__imp__NtQueryVirtualMemory, {0x50012345, scratch}), 0u);
  // The address is rounded down to its page, 0x50012000, and the fourth word counts from there to
  // the end of the block: 0x50020000 - 0x50012000 = 0xE000. The last word is the size of the whole
  // block.
  const uint32_t committed[7] = {0x50012000, 0x50000000, 4, 0xE000, 0x1000, 4, 0x20000};
  for (unsigned i = 0; i < 7; ++i) EXPECT_EQ(Word(i), committed[i]) << i;
  ASSERT_EQ(CallInFreshContext(__imp__NtQueryVirtualMemory, {0x82012345, scratch}), 0u);
  // Outside any block the address is rounded down to 64 KiB, and the allocation base is 0.
  const uint32_t free[7] = {0x82010000, 0, 0, 0x10000, 0x10000, 1, 0};
  for (unsigned i = 0; i < 7; ++i) EXPECT_EQ(Word(i), free[i]) << i;
  EXPECT_EQ(CallInFreshContext(__imp__NtQueryVirtualMemory, {0x50012345, 0}), 0xC000000Du);
  // The query wrote its answer over the scratch words, so word 0 now holds 0x82010000. The block's
  // base must be put back before the release.
  SetWord(0, 0x50000000);
  CallInFreshContext(__imp__NtFreeVirtualMemory, {scratch, scratch + 4, 0x8000});
}

TEST_F(MemoryImports, MissingPointersAreInvalidParameters) {
  EXPECT_EQ(CallInFreshContext(__imp__NtAllocateVirtualMemory, {0, scratch + 4, 0, 4}),
            0xC000000Du);
  EXPECT_EQ(CallInFreshContext(__imp__NtAllocateVirtualMemory, {scratch, 0, 0, 4}), 0xC000000Du);
  // Here the third argument is the missing one: the place where the new block's address would be
  // written.
  EXPECT_EQ(CallInFreshContext(__imp__XamAlloc, {0, 64, 0}), 0xC000000Du);
}

TEST_F(MemoryImports, PoolXamAndPhysicalBlocksComeFromTheirArenas) {
  uint32_t pool =
      uint32_t(CallInFreshContext(__imp__ExAllocatePoolTypeWithTag, {100, 0x54455354, 1}));
  EXPECT_GE(pool, GuestHeap::kUserBase);
  ASSERT_EQ(CallInFreshContext(__imp__XamAlloc, {0, 200, scratch}), 0u);
  // The address is copied out now because the failing XamAlloc further down overwrites word 0.
  uint32_t xam = Word(0);
  EXPECT_GE(g_heap.Size(base + xam), 200u);
  uint32_t phys =
      uint32_t(CallInFreshContext(__imp__MmAllocatePhysicalMemoryEx, {0, 0x3000, 4, 0, ~0u, 0}));
  // The last argument, the alignment, was 0, and the block still starts on a 4096-byte page.
  EXPECT_EQ(phys % 4096, 0u);
  EXPECT_GE(phys, 0xA0000000u);
  EXPECT_EQ(g_heap.Size(base + phys), 0x3000u);
  ASSERT_EQ(CallInFreshContext(__imp__XamAlloc, {0, 0x20000000, scratch}), 0xC0000017u);
  // A failed call clears the result word, so the caller cannot go on using the address left there
  // by the earlier call.
  EXPECT_EQ(Word(0), 0u);

  // Any free reaches any arena: a pool free of a physical block frees it.
  PPCContext ctx{};
  ctx.r3.u64 = phys + 0x20000000u;  // through the 0xC0000000 alias
  __imp__ExFreePool(ctx, base);
  EXPECT_EQ(ctx.r3.u64, phys + 0x20000000u) << "ExFreePool leaves r3";
  EXPECT_EQ(g_heap.Size(base + phys), 0u);
  EXPECT_EQ(CallInFreshContext(__imp__XamFree, {xam}), 0u);
  // The reverse crossing: the physical free is given a pool block and releases it.
  CallInFreshContext(__imp__MmFreePhysicalMemory, {0, pool});
  EXPECT_EQ(g_heap.Size(base + pool), 0u);
}

TEST_F(MemoryImports, AddressTranslationsAndProtection) {
  // An address in the physical windows loses its window bits, so 0xC0012345 becomes 0x00012345.
  // The virtual address on the next line is in none of them and comes back unchanged.
  EXPECT_EQ(CallInFreshContext(__imp__MmGetPhysicalAddress, {0xC0012345}), 0x00012345u);
  EXPECT_EQ(CallInFreshContext(__imp__MmGetPhysicalAddress, {0x40000000}), 0x40000000u);
  // The result differs from the argument by 0x40000000, which moves the address from the
  // 0xE0000000 window to the 0xA0000000 one.
  EXPECT_EQ(CallInFreshContext(__imp__MmMapIoSpace, {1, 0xEC801000, 0x1000, 4}), 0xAC801000u);
  EXPECT_EQ(CallInFreshContext(__imp__MmQueryAddressProtect, {0x40000000}), 4u);
  EXPECT_EQ(CallInFreshContext(__imp__MmSetAddressProtect, {0x40000000, 0x1000, 1}), 0u);
}
}  // namespace
