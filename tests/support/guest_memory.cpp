/*
 * Initialises guest memory and then the heap on first use, aborting if the heap fails.
 */
#include "tests/support/guest_memory.h"

#include <cstdlib>

#include "runtime/cpu/core/memory.h"
#include "runtime/kernel/memory/heap.h"

uint8_t* EnsureTestGuestMemory() {
  if (g_memory.base == nullptr) {
    g_memory.Init();
    if (!g_heap.Init()) std::abort();
  }
  return g_memory.base;
}
