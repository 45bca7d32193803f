// Guest memory: the 4 GiB reservation that holds the whole guest address space, the
// aliased physical windows and the dispatch table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "generated/ppc_context.h"

class Memory {
 public:
  // Host address of guest address 0; null until Init succeeds.
  uint8_t* base = nullptr;

  // Reserves the space, maps and proves the physical windows, applies huge-page advice
  // and the null page, and fills the dispatch table from PPCFuncMappings. Aborts the
  // process after its message on any failure of the mappings; true once done (a second
  // call does nothing).
  bool Init();
  uint8_t* Translate(uint32_t guest) const { return base + guest; }

  // Stores `host` in the dispatch slot of `guest`; false (with a log line) when the
  // address has no slot.
  bool InsertFunction(uint32_t guest, PPCFunc* host);
  // The dispatch slot of a code address; null outside the code range or when empty.
  PPCFunc* FindFunction(uint32_t guest) const;
  // Installs every entry of a mapping table up to its {0, null} end.
  void InstallFunctions(const PPCFuncMapping* table, size_t* installed, size_t* refused);
};

extern Memory g_memory;

// The physical windows: one 512 MiB block seen at three guest addresses.
inline constexpr uint32_t kPhysicalWindows[3] = {0xA0000000u, 0xC0000000u, 0xE0000000u};
inline constexpr uint32_t kPhysicalSize = 0x20000000u;

// Guest page 0 is no-access: pointers into it are treated as null.
inline constexpr uint32_t kNullPageBytes = 0x1000;

// The dispatch table's pages, read-only once installed: no import may write there for the
// guest (a store would end the process inside the import).
inline constexpr uint64_t kDispatchTablePagesBegin = uint64_t(PPC_DISPATCH_BASE) & ~0xFFFull;
inline constexpr uint64_t kDispatchTablePagesEnd =
    (uint64_t(PPC_DISPATCH_BASE) + 2 * uint64_t(PPC_CODE_SIZE) + 0xFFF) & ~0xFFFull;

// Host pointer for the guest range [guest, guest + length), or null when the range touches
// the no-access null page, the dispatch table's pages or runs past the end of the 4 GiB
// space (the sum is 64-bit, so a range never wraps into page 0).
inline uint8_t* MmGetHostRange(uint32_t guest, uint64_t length, uint8_t* base = g_memory.base) {
  if (guest < kNullPageBytes || length > (uint64_t(1) << 32) - guest) return nullptr;
  if (guest < kDispatchTablePagesEnd && guest + length > kDispatchTablePagesBegin) return nullptr;
  return base + guest;
}

// Host pointer for a guest address (guest 0 stays null).
inline uint8_t* MmGetHostAddress(uint32_t guest) {
  return guest == 0 ? nullptr : g_memory.base + guest;
}

// Guest address of a host pointer into guest memory (null stays 0).
inline uint32_t MmGetGuestAddress(const void* host) {
  return host == nullptr ? 0u : uint32_t(static_cast<const uint8_t*>(host) - g_memory.base);
}

// Whether a host pointer lies inside the guest reservation.
inline bool MmIsGuestPointer(const void* host) {
  auto p = static_cast<const uint8_t*>(host);
  return g_memory.base != nullptr && p >= g_memory.base && p - g_memory.base < (1ll << 32);
}
