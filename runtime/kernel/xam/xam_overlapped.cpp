// Completion of the title's overlapped requests: the result is in guest memory before the
// event is set, so a waiter woken by the event reads it.
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/core/memory.h"
#include "runtime/kernel/objects/kernel_objects.h"
#include "runtime/kernel/objects/waits.h"
#include "runtime/kernel/xam/kbm/input.h"
#include "runtime/kernel/xam/xam_internal.h"

namespace {
std::mutex g_dispatchMutex;
// Overlapped records under dispatch (a count: two threads may reuse one record) and those
// completed while they were.
std::map<uint32_t, int> g_dispatching;
std::set<uint32_t> g_completedInDispatch;

void NoteCompletion(uint32_t overlapped) {
  std::lock_guard lock(g_dispatchMutex);
  if (g_dispatching.count(overlapped) != 0) g_completedInDispatch.insert(overlapped);
}
}  // namespace

XamGlue& Xam_Glue() {
  static XamGlue glue;
  return glue;
}

void Xam_BeginDispatch(uint32_t overlapped) {
  if (overlapped == 0) return;
  std::lock_guard lock(g_dispatchMutex);
  ++g_dispatching[overlapped];
}

bool Xam_EndDispatch(uint32_t overlapped) {
  if (overlapped == 0) return false;
  std::lock_guard lock(g_dispatchMutex);
  bool completed = g_completedInDispatch.count(overlapped) != 0;
  if (--g_dispatching[overlapped] == 0) {
    g_dispatching.erase(overlapped);
    g_completedInDispatch.erase(overlapped);
  }
  return completed;
}

uint32_t Xam_OverlappedResult(const GuestOverlapped* overlapped) {
  uint32_t raw = std::atomic_ref<uint32_t>(const_cast<uint32_t&>(overlapped->result.raw))
                     .load(std::memory_order_acquire);
  return be<uint32_t>::Swap(raw);
}

GuestOverlapped* Xam_CheckedOverlapped(uint32_t address, bool* ok) {
  *ok = true;
  if (address == 0) return nullptr;
  // A misaligned record is refused like one off memory: its result word is stored atomically.
  auto* record =
      (address & 3u) != 0
          ? nullptr
          : reinterpret_cast<GuestOverlapped*>(MmGetHostRange(address, sizeof(GuestOverlapped)));
  *ok = record != nullptr;
  return record;
}

void CompleteOverlapped(GuestOverlapped* overlapped, uint32_t result, uint32_t length) {
  Xam_CompleteOverlappedWith(overlapped, result, length, 0);
}

void Xam_CompleteOverlappedWith(GuestOverlapped* overlapped, uint32_t result, uint32_t length,
                                uint32_t extendedError) {
  if (overlapped == nullptr) return;
  NoteCompletion(MmGetGuestAddress(overlapped));
  overlapped->length = length;
  overlapped->extendedError = extendedError;
  // The result word last and released: a poller that sees it also sees the length.
  std::atomic_ref<uint32_t>(overlapped->result.raw)
      .store(be<uint32_t>::Swap(result), std::memory_order_release);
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
  bool ok;
  GuestOverlapped* record = Xam_CheckedOverlapped(overlapped, &ok);
  if (record == nullptr) {
    TG_WARN_CAPPED(8, "[xam] overlapped %08X misaligned or leaves guest memory — not completed\n",
                   overlapped);
    return;
  }
  CompleteOverlapped(record, result, length);
}
