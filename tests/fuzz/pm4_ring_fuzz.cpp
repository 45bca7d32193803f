// The PM4 ring walk over arbitrary rings: ring size, cursor, four write pointers and the
// bytes of a window of physical memory that holds the ring and whatever buffers it calls.
#include "tests/fuzz/pm4_ring_fuzz.h"

#include <cstddef>
#include <cstring>

#include "runtime/gpu/pm4/pm4_internal.h"
#include "tests/support/guest_memory.h"

namespace {
void CountDraw(uint8_t*, const Pm4Draw&) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pm4fuzz;
  if (size < sizeof(Header)) return 0;
  Header h;
  std::memcpy(&h, data, sizeof h);
  uint8_t* base = EnsureTestGuestMemory();
  uint8_t* window = base + kWindowVirtual;
  std::memset(window, 0, kWindowBytes);
  size_t body = size - sizeof h;
  std::memcpy(window, data + sizeof h, body < kWindowBytes ? body : kWindowBytes);
  std::memset(base + kCanaryVirtual, 0xA5, kCanaryBytes);

  Pm4_ResetForTesting();
  Pm4_SetDrawSink(CountDraw);
  Pm4_SetInterruptSink(nullptr);
  Pm4_SetRptrPublishSlot(0);
  uint32_t ringDwords = RingDwords(h.sizeSelect);
  if (!Pm4_SetRingBuffer(kWindowVirtual, 4 * ringDwords)) __builtin_trap();
  Pm4_SetCursorForTesting(h.cursor);
  for (uint16_t w : h.writePointers) {
    uint32_t cursor = Pm4_Execute(base, w);
    if (cursor >= ringDwords || cursor != Pm4_Cursor()) __builtin_trap();
  }
  for (uint32_t i = 0; i < kCanaryBytes; ++i)
    if (base[kCanaryVirtual + i] != 0xA5) __builtin_trap();
  Pm4_SetDrawSink(nullptr);
  return 0;
}
