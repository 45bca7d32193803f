// The console's virtual-memory, physical-memory, pool and XAM allocation imports over the
// guest heaps. Protection and commit are not modelled: every range is read-write at once.
#include <cstdio>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/core/imports.h"
#include "runtime/kernel/memory/heap.h"

namespace {
constexpr uint32_t kStatusInvalidParameter = 0xC000000Du;
constexpr uint32_t kStatusNoMemory = 0xC0000017u;
constexpr uint32_t kMemReserve = 0x2000u;
constexpr uint32_t kMemLargePages = 0x20000000u;
constexpr uint32_t kMemRelease = 0x8000u;

// Filled in place in guest memory by NtQueryVirtualMemory, so the field order and big-endian types
// are the layout the guest reads.
struct MemoryBasicInformation {
  be<uint32_t> BaseAddress;
  be<uint32_t> AllocationBase;
  be<uint32_t> AllocationProtect;
  be<uint32_t> RegionSize;
  be<uint32_t> State;
  be<uint32_t> Protect;
  be<uint32_t> Type;
};
static_assert(sizeof(MemoryBasicInformation) == 28);

bool MemTrace() { return TG_ENV_CACHED(Env_Present, "TG_MEM_TRACE"); }

// Both bounds are inclusive. The test picks the path for a reservation at a fixed address and the
// 64 KB granularity used when reporting a commit.
bool InLargeArena(uint32_t a) { return a >= 0x40000000u && a <= 0x7FDFFFFFu; }

// Works for any non-zero g, not just powers of two: 0x1001 with g 0x1000 gives 0x2000, and 0 stays
// 0.
uint64_t RoundUp(uint64_t v, uint64_t g) { return (v + g - 1) / g * g; }

// Guest address 0 has to be filtered here, because base + 0 is an ordinary host pointer that the
// heap could not tell from a block.
void FreeGuest(uint8_t* base, uint32_t address) {
  if (address != 0) g_heap.Free(base + address);
}
}  // namespace

// Base and size are both in and out values. A zero base asks for a new block, a reserve inside the
// large arena claims that exact address, and anything else only has its extent computed and
// reported.
TG_IMPORT(NtAllocateVirtualMemory) {
  GuestArgs a{ctx, base};
  auto* basePtr = a.Ptr<be<uint32_t>>(1);
  auto* sizePtr = a.Ptr<be<uint32_t>>(2);
  const uint32_t type = a.U32(3);
  if (basePtr == nullptr || sizePtr == nullptr) return GuestResult(ctx, kStatusInvalidParameter);
  const uint64_t size = sizePtr->get();
  // 64-bit rounding: a size near 4 GiB must fail, not wrap to a tiny block.
  const uint64_t size4 = RoundUp(size, 0x1000);
  const uint32_t at = basePtr->get();
  // A size of 0xFFFFF001 rounds to 0x100000000 and stops here, while 0xFFFFF000 is the largest
  // that passes. The sizes written back below are 32-bit, so the limit must come first.
  if (size4 > 0xFFFFFFFFu) return GuestResult(ctx, kStatusNoMemory);

  if (at == 0) {
    const bool large = (type & kMemLargePages) != 0;
    // The result is tested only after the log lines, so failed requests are traced as well.
    void* p = g_heap.AllocVirtual(size4, large);
    uint32_t guest = MmGetGuestAddress(p);
    if (size4 > 0x3FFFFF)
      std::fprintf(stderr, "[heap] big NtAllocateVirtualMemory: %u MB -> %08X\n",
                   unsigned((size + 4095) >> 20), guest);
    if (MemTrace())
      std::fprintf(stderr, "[mem] alloc NEW size=%08X type=%08X large=%d -> base=%08X end=%08X\n",
                   uint32_t(size), type, int(large), guest, uint32_t(guest + size4));
    // On failure the guest's base and size words are left as they were.
    if (p == nullptr) return GuestResult(ctx, kStatusNoMemory);
    *basePtr = guest;
    *sizePtr = uint32_t(size4);
    return GuestResult(ctx, 0);
  }

  if ((type & kMemReserve) != 0 && InLargeArena(at)) {
    uint32_t got = g_heap.ReserveVirtualAt(at, size4);
    // The heap is asked for the 4 KB-rounded size, but the guest is told the 64 KB-rounded one:
    // 0x11000 is reported as 0x20000.
    uint64_t reported = RoundUp(size4, 0x10000);
    if (MemTrace())
      std::fprintf(stderr,
                   "[mem] alloc RESERVE@%08X size=%08X type=%08X -> %s base=%08X size=%08X\n", at,
                   uint32_t(size), type, got != 0 ? "OK" : "NO_MEMORY", got, uint32_t(reported));
    if (got == 0) return GuestResult(ctx, kStatusNoMemory);
    *sizePtr = uint32_t(reported);
    return GuestResult(ctx, 0);
  }

  // A commit of a range handed out before (or a reservation elsewhere): nothing to do but
  // report the page-rounded extent.
  const uint64_t g = InLargeArena(at) ? 0x10000 : 0x1000;
  // Measures from the start of the granule holding the first byte to the end of the one holding
  // the last. With g 0x1000, address 0x1FFF and size 2 touch two pages: 0x3000 - 0x1000 = 0x2000.
  const uint64_t extent = (uint64_t(at) + size + g - 1) / g * g - uint64_t(at) / g * g;
  // A range that would run past the top of the address space is no range at all.
  if (uint64_t(at) / g * g + extent > 0x100000000ull) return GuestResult(ctx, kStatusNoMemory);
  // The region lookup serves the trace alone; a miss does not change the answer given to the
  // guest.
  if (MemTrace()) {
    uint32_t rb = 0, rs = 0;
    bool hit = g_heap.QueryRegion(at, rb, rs);
    std::fprintf(stderr,
                 "[mem] alloc COMMIT@%08X size=%08X type=%08X -> OK size=%08X  [region %s "
                 "base=%08X size=%08X end=%08X]\n",
                 at, uint32_t(size), type, uint32_t(extent), hit ? "HIT" : "**MISS**", rb, rs,
                 rb + rs);
  }
  *sizePtr = uint32_t(extent);
  GuestResult(ctx, 0);
}

TG_IMPORT(NtFreeVirtualMemory) {
  GuestArgs a{ctx, base};
  auto* basePtr = a.Ptr<be<uint32_t>>(1);
  const uint32_t freeType = a.U32(3);
  // Without the release flag, or with a null pointer or zero base, nothing is freed and the call
  // still reports success.
  if (basePtr != nullptr && (freeType & kMemRelease) != 0 && basePtr->get() != 0) {
    uint32_t at = basePtr->get();
    // The size is needed for the log and must be read before Free, while the block still exists.
    size_t size = g_heap.Size(base + at);
    if (size > 0x3FFFFF)
      std::fprintf(stderr, "[heap] big NtFreeVirtualMemory: %zu MB at %08X\n", size >> 20, at);
    g_heap.Free(base + at);
  }
  GuestResult(ctx, 0);
}

TG_IMPORT(NtQueryVirtualMemory) {
  GuestArgs a{ctx, base};
  const uint32_t address = a.U32(1);
  auto* info = a.Ptr<MemoryBasicInformation>(2);
  if (info == nullptr) return GuestResult(ctx, kStatusInvalidParameter);
  uint32_t rb = 0, rs = 0;
  if (g_heap.QueryRegion(address, rb, rs)) {
    // RegionSize runs from the queried page to the end of the region, not from its base. For a
    // region at 0x40000000 of 0x30000 bytes, address 0x40012345 gives page 0x40012000 and size
    // 0x1E000.
    uint32_t page = address & ~0xFFFu;
    *info = {page, rb, 4, rb + rs - page, 0x1000, 4, 0x20000};
    if (MemTrace())
      std::fprintf(stderr,
                   "[mem] query %08X -> base=%08X allocBase=%08X regionSize=%08X end=%08X COMMIT\n",
                   address, page, rb, rb + rs - page, rb + rs);
  } else {
    // An unknown address still succeeds, with a zero allocation base and a 64 KB region, so a
    // caller stepping by RegionSize keeps moving forward.
    TG_WARN_CAPPED(8, "[kernel] NtQueryVirtualMemory(%08X): address is in no tracked arena\n",
                   address);
    *info = {address & ~0xFFFFu, 0, 0, 0x10000, 0x10000, 1, 0};
  }
  GuestResult(ctx, 0);
}

// Just the byte count is read; the remaining arguments do not affect where the block goes.
TG_IMPORT(ExAllocatePoolTypeWithTag) {
  GuestArgs a{ctx, base};
  GuestResult(ctx, MmGetGuestAddress(g_heap.Alloc(a.U32(1))));
}

TG_IMPORT(ExFreePool) { FreeGuest(base, GuestArgs{ctx, base}.U32(1)); }

// Size and alignment are the only arguments that shape the request.
TG_IMPORT(MmAllocatePhysicalMemoryEx) {
  GuestArgs a{ctx, base};
  const uint32_t size = a.U32(2);
  const uint32_t align = a.U32(6);
  uint32_t guest = MmGetGuestAddress(g_heap.AllocPhysical(size, align, false));
  if (size > 0x3FFFFF)
    std::fprintf(stderr, "[heap] big MmAllocatePhysicalMemoryEx: %u MB align=%x -> %08X lr=%08X\n",
                 size >> 20, align, guest, uint32_t(ctx.lr));
  GuestResult(ctx, guest);
}

// The address is the second argument here, unlike in ExFreePool and XamFree, where it is the
// first.
TG_IMPORT(MmFreePhysicalMemory) { FreeGuest(base, GuestArgs{ctx, base}.U32(2)); }

TG_IMPORT(MmGetPhysicalAddress) {
  const uint32_t address = GuestArgs{ctx, base}.U32(1);
  // The low 29 bits are the physical address, so 0xA0001000 and 0xC0001000 both give 0x00001000.
  if (address >= 0xA0000000u) return GuestResult(ctx, address & 0x1FFFFFFFu);
  TG_WARN_CAPPED(8,
                 "[kernel] MmGetPhysicalAddress(%08X): not in a physical window, echoing the "
                 "virtual address (lr=%08X)\n",
                 address, uint32_t(ctx.lr));
  GuestResult(ctx, address);
}

TG_IMPORT(MmQueryAddressProtect) { GuestResult(ctx, 4); }

TG_IMPORT(MmSetAddressProtect) { GuestResult(ctx, 0); }

// Allocates nothing: it places the physical address in the 0xA0000000 window, so 0x00123000
// becomes 0xA0123000 and MmGetPhysicalAddress turns it back. Bus, length and protection are only
// logged.
TG_IMPORT(MmMapIoSpace) {
  GuestArgs a{ctx, base};
  const uint32_t mapped = (a.U32(2) & 0x1FFFFFFFu) | 0xA0000000u;
  std::fprintf(stderr, "[kernel] MmMapIoSpace(bus=%u, phys=%08X, %u bytes, protect=%X) -> %08X\n",
               a.U32(1), a.U32(2), a.U32(3), a.U32(4), mapped);
  GuestResult(ctx, mapped);
}

TG_IMPORT(XamAlloc) {
  GuestArgs a{ctx, base};
  auto* out = a.Ptr<be<uint32_t>>(3);
  if (out == nullptr) return GuestResult(ctx, kStatusInvalidParameter);
  // The address goes to the out word before the status is chosen, so the word is written on
  // failure too.
  uint32_t guest = MmGetGuestAddress(g_heap.Alloc(a.U32(2)));
  *out = guest;
  GuestResult(ctx, guest != 0 ? 0 : kStatusNoMemory);
}

// Address 0 is accepted, frees nothing and reports success.
TG_IMPORT(XamFree) {
  FreeGuest(base, GuestArgs{ctx, base}.U32(1));
  GuestResult(ctx, 0);
}
