// The guest heaps: the user heap over its constant-time allocator, and the three range
// arenas as first-fit maps of free ranges with a hash map of live blocks.
#include "runtime/kernel/memory/heap.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/cpu/core/memory.h"
#include "runtime/kernel/memory/user_heap_internal.h"

// Serves guest allocations from four arenas and finds the owner of a block again from its address
// alone. User-heap calls run under userMutex_ and go to the fragment allocator; the other three
// arenas share rangeMutex_ and move ranges between a free map and a live map. Init has to succeed
// first: until then the free maps are empty and user_ is null, so allocations fail. The two
// mutexes are never held together.
GuestHeap g_heap;

namespace {
constexpr uint64_t k64K = 0x10000;

// `a` must be a power of two. The 64-bit sum keeps guest addresses near 4 GiB from wrapping, but a
// huge host size can still wrap to a small result, so callers also test the raw size.
// AlignUp(0x10001, 0x10000) gives 0x20000.
uint64_t AlignUp(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }
uint64_t AlignDown(uint64_t v, uint64_t a) { return v & ~(a - 1); }

}  // namespace

// Address 0 can mean failure because the lowest arena starts at 0x10000. A successful RangeAlloc
// erases the entry behind the iterator, so the loops return at once; a failed one leaves the map
// untouched and the walk can go on.
uint32_t RangeFirstFit(RangeArena& arena, uint32_t align, uint32_t length, bool topDown) {
  if (!topDown) {
    for (auto it = arena.freeRanges.begin(); it != arena.freeRanges.end(); ++it)
      if (uint32_t at = RangeAlloc(arena, it, align, length, false)) return at;
    return 0;
  }
  for (auto it = arena.freeRanges.end(); it != arena.freeRanges.begin();) {
    --it;
    if (uint32_t at = RangeAlloc(arena, it, align, length, true)) return at;
  }
  return 0;
}

namespace {
// Indexed by the first three values of GuestHeap::Arena, so the two orders must match; kUser has
// no entry here.
const char* ArenaName(int which) {
  static const char* const kNames[] = {"physical", "small-page", "large-page"};
  return kNames[which];
}
}  // namespace

// Example: from a free range 0x1000..0x6000, align 0x4000 and length 0x1000 place the block at
// 0x4000. 0x1000..0x4000 and 0x5000..0x6000 go back as free ranges.
uint32_t RangeAlloc(RangeArena& arena, std::map<uint32_t, uint32_t>::iterator range, uint32_t align,
                    uint32_t length, bool topDown) {
  const uint64_t base = range->first;
  const uint64_t end = base + range->second;
  uint64_t start = AlignUp(base, align);
  // The size test keeps end - length from dropping below the range. If the highest aligned spot
  // lies below `start`, no aligned spot fits, and the check after this rejects the range.
  if (topDown && range->second >= length) {
    uint64_t high = AlignDown(end - length, align);
    if (high >= start) start = high;
  }
  if (length == 0 || start + length > end) return 0;
  // The base and end were copied above because erasing invalidates the iterator. The live block
  // separates the two remainders, so they never touch each other.
  arena.freeRanges.erase(range);
  if (start > base) arena.freeRanges.emplace(uint32_t(base), uint32_t(start - base));
  if (start + length < end)
    arena.freeRanges.emplace(uint32_t(start + length), uint32_t(end - start - length));
  arena.live[uint32_t(start)] = length;
  return uint32_t(start);
}

bool RangeFree(RangeArena& arena, uint32_t address) {
  auto block = arena.live.find(address);
  if (block == arena.live.end()) return false;
  uint64_t base = address;
  uint64_t end = base + block->second;
  arena.live.erase(block);
  auto next = arena.freeRanges.find(uint32_t(end));
  // A block ending at exactly 4 GiB has an end that casts to 0, so the lookup result counts only
  // when the end fits in 32 bits.
  if (end <= 0xFFFFFFFFu && next != arena.freeRanges.end()) {
    end += next->second;
    arena.freeRanges.erase(next);
  }
  // Free ranges do not overlap, so the entry just below the block is the sole candidate for a
  // merge from the front.
  auto prev = arena.freeRanges.lower_bound(address);
  if (prev != arena.freeRanges.begin()) {
    --prev;
    if (uint64_t(prev->first) + prev->second == base) {
      base = prev->first;
      arena.freeRanges.erase(prev);
    }
  }
  arena.freeRanges.emplace(uint32_t(base), uint32_t(end - base));
  return true;
}

// Reads both maps, so the allocators call it with rangeMutex_ held. The largest free range may
// exceed the request when alignment is what made it fail.
void ReportExhaustion(const char* arenaName, size_t request, const RangeArena& arena) {
  size_t used = 0, free = 0, largest = 0;
  for (const auto& [b, s] : arena.live) used += s;
  for (const auto& [b, s] : arena.freeRanges) {
    free += s;
    largest = std::max<size_t>(largest, s);
  }
  std::fprintf(stderr,
               "[heap] %s arena exhausted allocating %zu bytes: %zu blocks / %zu MB used, %zu MB "
               "free (largest %zu MB)\n",
               arenaName, request, arena.live.size(), used >> 20, free >> 20, largest >> 20);
  std::vector<std::pair<uint32_t, uint32_t>> blocks(arena.live.begin(), arena.live.end());
  // The live map has no order, so equal sizes are sorted by address to keep the report stable.
  std::sort(blocks.begin(), blocks.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  for (size_t i = 0; i < blocks.size() && i < 16; ++i)
    std::fprintf(stderr, "[heap]   %s top[%zu] guest=%08X size=%u KB\n", arenaName, i,
                 blocks[i].first, blocks[i].second / 1024);
}

bool RangeArenaCheck(const RangeArena& arena, const std::map<uint32_t, uint32_t>& extent,
                     std::string* why) {
  auto fail = [&](const char* text) {
    if (why != nullptr) *why = text;
    return false;
  };
  uint64_t lastEnd = 0;
  bool first = true;
  for (const auto& [b, s] : arena.freeRanges) {
    if (s == 0) return fail("empty free range");
    // Touching ranges count as an error too: RangeFree should have merged them, and first fit
    // never joins two ranges for one request.
    if (!first && b <= lastEnd) return fail("free ranges overlap or touch");
    lastEnd = uint64_t(b) + s;
    first = false;
  }
  // Free and live ranges are sorted together and joined wherever they touch. An overlap fails at
  // once; a lost or foreign range shows up as a difference from the extent.
  std::vector<std::pair<uint64_t, uint64_t>> all;
  for (const auto& [b, s] : arena.freeRanges) all.emplace_back(b, uint64_t(b) + s);
  for (const auto& [b, s] : arena.live) all.emplace_back(b, uint64_t(b) + s);
  std::sort(all.begin(), all.end());
  std::vector<std::pair<uint64_t, uint64_t>> merged;
  for (const auto& r : all) {
    if (!merged.empty() && r.first < merged.back().second)
      return fail("a live block overlaps another block or a free range");
    if (!merged.empty() && r.first == merged.back().second)
      merged.back().second = r.second;
    else
      merged.push_back(r);
  }
  // The extent is joined the same way, so touching pieces compare equal to one whole range.
  std::vector<std::pair<uint64_t, uint64_t>> want;
  for (const auto& [b, s] : extent) {
    if (!want.empty() && b == want.back().second)
      want.back().second = uint64_t(b) + s;
    else
      want.emplace_back(b, uint64_t(b) + s);
  }
  if (merged != want) return fail("free ranges and live blocks do not cover the arena exactly");
  return true;
}

// A repeated call changes nothing, and a failed one leaves user_ null so it can be tried again. No
// mutex is taken, so this must finish before other threads use the heap.
bool GuestHeap::Init() {
  if (user_ != nullptr) return true;
  if (g_memory.base == nullptr) return false;
  user_ = UserHeapInit(g_memory.base + kUserBase, kUserSize);
  if (user_ == nullptr) return false;
  physical_.freeRanges.try_emplace(kPhysicalBase, kPhysicalSize);
  small_.freeRanges.try_emplace(kSmallBase, kSmallSize);
  // The large-page arena starts as two ranges, 0x40000000..0x7FC80000 and 0x7FC90000..0x7FE00000.
  // The 64 KiB between them is never handed out, and CheckInvariants repeats these numbers, so
  // change both together.
  large_.freeRanges.try_emplace(kLargeBase, 0x3FC80000u);
  large_.freeRanges.try_emplace(0x7FC90000u, 0x170000u);
  return true;
}

void* GuestHeap::Alloc(size_t size) {
  if (size == 0) size = 1;
  std::lock_guard<std::mutex> lock(userMutex_);
  void* p = UserHeapAllocate(user_, size);
  if (p == nullptr) {
    std::fprintf(stderr, "[heap] user heap exhausted allocating %zu bytes\n", size);
    return nullptr;
  }
  // Recorded under the same lock as the allocation; Free and Size recognise a user-heap block by
  // this entry alone.
  userLive_.insert(MmGetGuestAddress(p));
  return p;
}

// Callers pass the rounded length, so the padding behind the request is cleared as well.
void* GuestHeap::RangeZeroed(uint32_t guest, uint32_t length) {
  uint8_t* p = g_memory.base + guest;
  std::memset(p, 0, length);
  return p;
}

void* GuestHeap::AllocPhysical(size_t size, size_t align, bool topDown) {
  if (size == 0) size = 1;
  // 24 becomes 32 and 5000 becomes 8192. An alignment larger than the arena becomes 0, which marks
  // the request as impossible and keeps bit_ceil within range.
  if (align == 0)
    align = 4096;
  else if (align <= 16)
    align = 16;
  // The title's alignments are not always powers of two: round up rather than misalign.
  else if (align > kPhysicalSize)
    align = 0;
  else
    align = std::bit_ceil(align);
  std::lock_guard<std::mutex> lock(rangeMutex_);
  // 100 bytes take 112 and 5000 bytes take 8192. The granule rounds the length alone; the start
  // follows `align`, so a multi-page block need not begin on a page.
  uint64_t granule = (size < 4096 && align <= 4096) ? 16 : 4096;
  uint64_t length = AlignUp(size, granule);
  uint32_t at = 0;
  // Both values are tested because rounding a huge size can wrap to a small length.
  if (align != 0 && size <= kPhysicalSize && length <= kPhysicalSize)
    at = RangeFirstFit(physical_, uint32_t(align), uint32_t(length), topDown);
  if (at == 0) {
    // Reported for the first failure alone; later ones just return null.
    if (!physicalReported_) ReportExhaustion(ArenaName(0), size, physical_);
    physicalReported_ = true;
    return nullptr;
  }
  return RangeZeroed(at, uint32_t(length));
}

void* GuestHeap::AllocVirtual(size_t size, bool large) {
  if (size == 0) size = 1;
  std::lock_guard<std::mutex> lock(rangeMutex_);
  uint32_t at = 0;
  uint64_t length = AlignUp(size, k64K);
  // Below 2 GiB the rounded length still fits the 32-bit cast, and no wrapped length gets through.
  if (size < 0x80000000u) {
    at = RangeFirstFit(large ? large_ : small_, k64K, uint32_t(length), false);
    // Because of this fallback, the returned address does not prove which page size was asked for.
    if (at == 0) at = RangeFirstFit(large ? small_ : large_, k64K, uint32_t(length), false);
  }
  if (at == 0) {
    // The first eight failures print both arenas, since both were tried.
    if (virtualReports_ < 8) {
      ++virtualReports_;
      ReportExhaustion(ArenaName(1), size, small_);
      ReportExhaustion(ArenaName(2), size, large_);
    }
    return nullptr;
  }
  return RangeZeroed(at, uint32_t(length));
}

// Reserving 0x18000 bytes at 0x50000000 rounds to 0x20000 and leaves free ranges ending at
// 0x50000000 and starting at 0x50020000. There is no fallback: a range that is partly taken, or
// that reaches into the gap between the two initial ranges, gives 0.
uint32_t GuestHeap::ReserveVirtualAt(uint32_t address, size_t size) {
  if (address < kLargeBase || address >= kLargeEnd || address % k64K != 0) return 0;
  uint64_t length = AlignUp(size == 0 ? 1 : size, k64K);
  if (size > kLargeEnd || uint64_t(address) + length > kLargeEnd) return 0;
  std::lock_guard<std::mutex> lock(rangeMutex_);
  // upper_bound finds the first range above the address, so the one before it is the only range
  // that can contain it.
  auto it = large_.freeRanges.upper_bound(address);
  if (it == large_.freeRanges.begin()) return 0;
  --it;
  uint64_t rangeEnd = uint64_t(it->first) + it->second;
  if (rangeEnd < uint64_t(address) + length) return 0;
  // Carve exactly at the address: the front remainder stays free, as does the tail.
  uint32_t base = it->first, rangeSize = it->second;
  large_.freeRanges.erase(it);
  if (address > base) large_.freeRanges.emplace(base, address - base);
  if (uint64_t(address) + length < uint64_t(base) + rangeSize)
    large_.freeRanges.emplace(uint32_t(address + length),
                              uint32_t(uint64_t(base) + rangeSize - address - length));
  large_.live[address] = uint32_t(length);
  RangeZeroed(address, uint32_t(length));
  return address;
}

// The bounds match the arena constants. Whatever lies outside the three range arenas counts as
// kUser, even addresses beyond the user heap; the userLive_ lookup then turns those away.
GuestHeap::Arena GuestHeap::Classify(uint32_t guest) {
  if (guest >= 0xA0000000u && guest <= 0xBFFEFFFFu) return Arena::kPhysical;
  if (guest >= 0x10000u && guest <= 0x3FFFFFFFu) return Arena::kSmall;
  if (guest >= 0x40000000u && guest <= 0x7FDFFFFFu) return Arena::kLarge;
  return Arena::kUser;
}

// kUser would land on the large-page arena, so callers must handle it first.
RangeArena& GuestHeap::ArenaOf(Arena a) {
  return a == Arena::kPhysical ? physical_ : a == Arena::kSmall ? small_ : large_;
}

namespace {
// The guest address a host pointer names, with the physical aliases folded onto the
// first window; false for pointers outside guest memory.
bool FoldedGuest(void* hostPointer, uint32_t& guest) {
  if (!MmIsGuestPointer(hostPointer)) return false;
  guest = MmGetGuestAddress(hostPointer);
  // 0xC0001000 and 0xE0001000 both become 0xA0001000, the address under which the live map knows
  // the block.
  if (guest >= 0xC0000000u) guest = (guest & 0x1FFFFFFFu) | 0xA0000000u;
  return true;
}
}  // namespace

void GuestHeap::Free(void* hostPointer) {
  if (hostPointer == nullptr) return;
  uint32_t guest = 0;
  if (!FoldedGuest(hostPointer, guest)) {
    std::fprintf(stderr, "[heap] free of %p ignored: not a pointer into guest memory\n",
                 hostPointer);
    return;
  }
  Arena a = Classify(guest);
  if (a == Arena::kUser) {
    std::lock_guard<std::mutex> lock(userMutex_);
    // UserHeapFree does not check its pointer, so a second free has to stop here. Erasing and
    // freeing share one lock, so two threads cannot both release a block.
    if (userLive_.erase(guest) == 0) {
      std::fprintf(stderr, "[heap] free of unknown user-heap block 0x%zx ignored\n", size_t(guest));
      return;
    }
    UserHeapFree(user_, g_memory.base + guest);
    return;
  }
  std::lock_guard<std::mutex> lock(rangeMutex_);
  if (!RangeFree(ArenaOf(a), guest))
    std::fprintf(stderr, "[heap] free of unknown %s block 0x%zx ignored\n", ArenaName(int(a)),
                 size_t(guest));
}

// Gives the rounded size, not the requested one: 8192 for a 5000-byte physical block.
size_t GuestHeap::Size(void* hostPointer) {
  uint32_t guest = 0;
  if (hostPointer == nullptr || !FoldedGuest(hostPointer, guest)) return 0;
  Arena a = Classify(guest);
  if (a == Arena::kUser) {
    std::lock_guard<std::mutex> lock(userMutex_);
    // Without a live entry there is no header to read in front of the pointer.
    if (userLive_.count(guest) == 0) return 0;
    return UserHeapBlockSize(user_, g_memory.base + guest);
  }
  std::lock_guard<std::mutex> lock(rangeMutex_);
  const RangeArena& arena = ArenaOf(a);
  auto it = arena.live.find(guest);
  return it == arena.live.end() ? 0 : it->second;
}

// Any address inside a block matches, at the cost of a walk over the live blocks. The outputs stay
// unchanged when it returns false.
bool GuestHeap::QueryRegion(uint32_t address, uint32_t& base, uint32_t& size) {
  {
    std::lock_guard<std::mutex> lock(rangeMutex_);
    for (const RangeArena* arena : {&small_, &large_, &physical_}) {
      for (const auto& [b, s] : arena->live) {
        if (address >= b && uint64_t(address) < uint64_t(b) + s) {
          base = b;
          size = s;
          return true;
        }
      }
    }
  }
  if (address >= kUserBase && address - kUserBase < kUserSize) {
    base = kUserBase;
    size = kUserSize;
    return true;
  }
  return false;
}

// The inner scope releases the user lock before the range lock is taken. Checking stops at the
// first failure, so `why` keeps that reason.
bool GuestHeap::CheckInvariants(std::string* why) {
  {
    std::lock_guard<std::mutex> lock(userMutex_);
    if (user_ == nullptr) {
      if (why != nullptr) *why = "not initialised";
      return false;
    }
    if (!UserHeapCheck(user_, why)) return false;
  }
  std::lock_guard<std::mutex> lock(rangeMutex_);
  return RangeArenaCheck(physical_, {{kPhysicalBase, kPhysicalSize}}, why) &&
         RangeArenaCheck(small_, {{kSmallBase, kSmallSize}}, why) &&
         RangeArenaCheck(large_, {{kLargeBase, 0x3FC80000u}, {0x7FC90000u, 0x170000u}}, why);
}
