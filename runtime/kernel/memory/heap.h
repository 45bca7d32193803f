// The guest heaps: the user heap and the physical, 4 KiB-page and 64 KiB-page arenas.
// Every allocator returns a host pointer into guest memory (null on failure); turn it
// into a guest address with MmGetGuestAddress (runtime/kernel/memory.h).
//
// Kernel objects and other host structures the title must see take their storage from
// the physical arena:
//   void* p = g_heap.AllocPhysical(sizeof(Obj), 8);   // zero-filled, low end first
//   uint32_t handle = MmGetGuestAddress(p);
//   g_heap.Free(p);                                   // any arena, any window alias
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

struct UserHeapInstance;

// One range arena: free ranges by base (never overlapping, never touching) and the live
// blocks by base.
struct RangeArena {
  std::map<uint32_t, uint32_t> freeRanges;
  std::unordered_map<uint32_t, uint32_t> live;
};

// Carves `length` bytes aligned to `align` (a power of two) out of one free range of
// the arena; the block's guest address, or 0 when it does not fit there.
uint32_t RangeAlloc(RangeArena& arena, std::map<uint32_t, uint32_t>::iterator range, uint32_t align,
                    uint32_t length, bool topDown);
// First fit over all free ranges: ascending, or with `topDown` descending, each range
// placed at its highest fitting spot; 0 when nothing fits.
uint32_t RangeFirstFit(RangeArena& arena, uint32_t align, uint32_t length, bool topDown);
// Returns a live block to the free ranges, merging with its neighbours; false when the
// address is not a live block.
bool RangeFree(RangeArena& arena, uint32_t address);
// Prints the arena's exhaustion report with its largest live blocks.
void ReportExhaustion(const char* arenaName, size_t request, const RangeArena& arena);
// Checks a range arena's invariants against its initial extent; false with the reason.
bool RangeArenaCheck(const RangeArena& arena, const std::map<uint32_t, uint32_t>& extent,
                     std::string* why);

class GuestHeap {
 public:
  // Guest layout of the arenas.
  static constexpr uint32_t kUserBase = 0x88000000u;
  static constexpr uint32_t kUserSize = 0x17F00000u;
  static constexpr uint32_t kPhysicalBase = 0xA0000000u;
  static constexpr uint32_t kPhysicalSize = 0x1FFF0000u;
  static constexpr uint32_t kSmallBase = 0x10000u;
  static constexpr uint32_t kSmallSize = 0x3FFF0000u;
  static constexpr uint32_t kLargeBase = 0x40000000u;
  static constexpr uint32_t kLargeEnd = 0x7FE00000u;

  GuestHeap() = default;
  GuestHeap(const GuestHeap&) = delete;
  GuestHeap& operator=(const GuestHeap&) = delete;

  // Builds the user heap and the initial free ranges; needs g_memory. True once done.
  bool Init();

  // User heap; size 0 counts as 1; not cleared.
  void* Alloc(size_t size);
  // Physical arena, zero-filled. align 0 means 4096; 1..16 mean 16; other values are
  // rounded up to a power of two.
  void* AllocPhysical(size_t size, size_t align, bool topDown = false);
  // Small-page (or with `large`, large-page) arena, 64 KiB granular, zero-filled; falls
  // back to the other arena.
  void* AllocVirtual(size_t size, bool large);
  // A fixed 64 KiB-aligned range of the large-page arena, zero-filled; its guest
  // address, or 0.
  uint32_t ReserveVirtualAt(uint32_t address, size_t size);
  // Any block of any arena (physical blocks also through their 0xC/0xE aliases); null,
  // and anything that is not a live block, changes nothing.
  void Free(void* hostPointer);
  // The block's size, 0 when it is not a live block.
  size_t Size(void* hostPointer);
  // The live block holding a guest address (user heap: the whole heap).
  bool QueryRegion(uint32_t address, uint32_t& base, uint32_t& size);

  // Verifies every arena's invariants (tests and diagnostics).
  bool CheckInvariants(std::string* why);

 private:
  enum class Arena { kPhysical, kSmall, kLarge, kUser, kNone };
  static Arena Classify(uint32_t guest);
  RangeArena& ArenaOf(Arena a);
  void* RangeZeroed(uint32_t guest, uint32_t length);

  std::mutex userMutex_;
  UserHeapInstance* user_ = nullptr;
  // Starts of the live user-heap blocks: a stray or repeated free must not reach the bins.
  std::unordered_set<uint32_t> userLive_;
  std::mutex rangeMutex_;
  RangeArena physical_;
  RangeArena small_;
  RangeArena large_;
  bool physicalReported_ = false;
  int virtualReports_ = 0;
};

extern GuestHeap g_heap;
