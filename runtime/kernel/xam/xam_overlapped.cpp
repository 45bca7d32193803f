// Completion of the title's overlapped requests: the result is in guest memory before the
// event is set, so a waiter woken by the event reads it.
#include <atomic>
#include <cstdio>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/core/memory.h"
#include "runtime/kernel/objects/kernel_objects.h"
#include "runtime/kernel/objects/waits.h"
#include "runtime/kernel/xam/kbm/input.h"

void CompleteOverlapped(GuestOverlapped* overlapped, uint32_t result, uint32_t length) {
  if (overlapped == nullptr) return;
  overlapped->result = result;
  overlapped->length = length;
  overlapped->extendedError = 0;
  if (uint32_t routine = overlapped->completionRoutine; routine != 0) {
    static std::atomic<int> reported{0};
    if (reported.fetch_add(1, std::memory_order_relaxed) < 8)
      std::fprintf(stderr, "[xam] overlapped completion routine %08X NOT dispatched\n", routine);
  }
  uint32_t event = overlapped->event;
  if (IsKernelHandleValue(event)) SignalGuestEvent(event);
}

void Xam_CompleteOverlapped(uint32_t overlapped, uint32_t result, uint32_t length) {
  if (overlapped == 0) return;
  auto* record =
      reinterpret_cast<GuestOverlapped*>(MmGetHostRange(overlapped, sizeof(GuestOverlapped)));
  if (record == nullptr) {
    TG_WARN_CAPPED(8, "[xam] overlapped %08X leaves guest memory — not completed\n", overlapped);
    return;
  }
  CompleteOverlapped(record, result, length);
}
