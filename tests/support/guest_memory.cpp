#include "tests/support/guest_memory.h"

#include <sys/mman.h>

#include <cstdlib>

#include "runtime/kernel/memory.h"

uint8_t* EnsureTestGuestMemory() {
  if (g_memory.base == nullptr) {
    // Until guest memory has its own set-up, tests reserve the 4 GiB themselves.
    void* p = mmap(nullptr, 1ull << 32, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) std::abort();
    g_memory.base = static_cast<uint8_t*>(p);
  }
  return g_memory.base;
}
