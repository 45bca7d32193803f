// Guest memory: the 4 GiB reservation that holds the whole guest address space.
#pragma once

#include <cstddef>
#include <cstdint>

class Memory {
 public:
  // Host address of guest address 0; null until Init succeeds.
  uint8_t* base = nullptr;

  bool Init();
  uint8_t* Translate(uint32_t guest) const { return base + guest; }
};

extern Memory g_memory;

// Host pointer for a guest address (guest 0 stays null).
inline uint8_t* MmGetHostAddress(uint32_t guest) {
  return guest == 0 ? nullptr : g_memory.base + guest;
}
