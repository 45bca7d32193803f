// Wait imports: single and multiple waits on dispatcher headers and on handles.
#include <atomic>
#include <cstdio>
#include <vector>

#include "runtime/cpu/core/clock.h"
#include "runtime/cpu/core/env.h"
#include "runtime/cpu/core/imports.h"
#include "runtime/cpu/threads.h"
#include "runtime/kernel/objects/kernel_objects.h"
#include "runtime/kernel/objects/waits.h"

// Waits the title may pass at once; more is a malformed call.
inline constexpr uint32_t kMaxWaitObjects = 64;

namespace {}  // namespace

// Arguments count from 1 and the first is in r3, so this reads the header from r3 and the timeout
// pointer from r7. Arguments 2 to 4 are not read: an alertable flag passed here has no effect.
TG_IMPORT(KeWaitForSingleObject) {
  GuestArgs a{ctx, base};
  GuestResult(ctx,
              WaitDispatcher(a.Ptr<_XDISPATCHER_HEADER>(1), GuestTimeoutMs(a.Ptr<be<int64_t>>(5))));
}

TG_IMPORT(NtWaitForSingleObjectEx) {
  GuestArgs a{ctx, base};
  uint32_t handle = a.U32(1);
  // An alertable call runs the thread's pending APCs before the handle is looked up. If one ran,
  // the call ends with kStatusUserApc without waiting, even when the handle is dead.
  if (a.U32(3) != 0) {
    bool ran = DrainThreadApcs();
    // The call stands left of || so that due timer APCs fire even when the drain above already ran
    // something.
    ran = FireDueTimerApcs() || ran;
    if (ran) {
      GuestResult(ctx, kStatusUserApc);
      return;
    }
  }
  KernelObject* object = LookupKernelObject(handle);
  if (object == nullptr) {
    std::fprintf(stderr, "[kernel] NtWaitForSingleObjectEx on non-kernel/dead handle 0x%X\n",
                 handle);
    GuestResult(ctx, kStatusInvalidHandle);
    return;
  }
  GuestResult(ctx, WaitObject(object, GuestTimeoutMs(a.Ptr<be<int64_t>>(4)), handle));
}

namespace {
// A wait-all has one timeout for the whole wait, not one per object.
class WaitAllDeadline {
 public:
  // The clock starts at construction, so build this directly before the first wait it covers.
  explicit WaitAllDeadline(uint32_t ms) : ms_(ms), start_(SteadyNs()) {}
  // Infinite and zero timeouts pass through unchanged. Otherwise the rest is rounded up: 10 ms
  // with 2.5 ms gone gives 8, and 0.3 ms left gives 1, so a wait does not turn into a zero timeout
  // early. Once the time is used up, later objects get 0.
  uint32_t LeftMs() const {
    if (ms_ == kWaitInfinite || ms_ == 0) return ms_;
    const int64_t leftNs = int64_t(ms_) * 1'000'000 - (SteadyNs() - start_);
    return leftNs <= 0 ? 0u : uint32_t((leftNs + 999'999) / 1'000'000);
  }

 private:
  uint32_t ms_;
  int64_t start_;
};
}  // namespace

// A count of 0 is accepted even with a null array: wait-all then succeeds at once, and wait-any
// hands on an empty list. The alertable flag matters only to wait-any.
uint32_t KeWaitForMultipleObjects_x(uint32_t count, xpointer<_XDISPATCHER_HEADER>* objects,
                                    uint32_t waitType, uint32_t alertable,
                                    const be<int64_t>* timeout) {
  if (count > kMaxWaitObjects || (count != 0 && objects == nullptr)) {
    TG_WARN_CAPPED(4, "[kernel] KeWaitForMultipleObjects: %u objects at %p refused (lr=%08X)\n",
                   count, static_cast<void*>(objects), CallerLr());
    return kStatusInvalidParameter;
  }
  static std::atomic<uint64_t> nullOccurrences{0};
  // The whole array is checked before the first wait, so a null in the last slot refuses the call
  // while no object has been touched. The log shows occurrences 1 to 4, then each multiple of
  // 4096.
  for (uint32_t i = 0; i < count; ++i) {
    if (objects[i]) continue;
    uint64_t n = nullOccurrences.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n <= 4 || n % 4096 == 0)
      std::fprintf(stderr,
                   "[kernel] KeWaitForMultipleObjects: object %u of %u is NULL (lr=%08X, "
                   "occurrence %llu) — returning STATUS_INVALID_PARAMETER\n",
                   i, count, CallerLr(), static_cast<unsigned long long>(n));
    return kStatusInvalidParameter;
  }
  uint32_t ms = GuestTimeoutMs(timeout);
  // Type 0 is wait-all. Objects are waited on one after another in array order against one
  // deadline: with 100 ms in total, if the first takes 30, the second gets 70.
  if (waitType == 0) {
    WaitAllDeadline deadline(ms);
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t status = WaitDispatcher(objects[i].get(), deadline.LeftMs());
      // Wait-all has always reported success; the title may rely on it, so only say so.
      if (status != kStatusSuccess)
        TG_WARN_CAPPED(1,
                       "[kernel] KeWaitForMultipleObjects wait-all: object %u of %u ended with "
                       "0x%X; reporting success as before\n",
                       i, count, status);
    }
    return kStatusSuccess;
  }
  std::vector<WaitAnyEntry> entries(count);
  for (uint32_t i = 0; i < count; ++i) {
    _XDISPATCHER_HEADER* header = objects[i].get();
    uint32_t unused = 0;
    // Each entry keeps the object's array position and its guest address next to the host
    // pointers.
    entries[i] = {DispatcherObject(*header, &unused), header, i, objects[i].guest()};
  }
  static std::atomic<int> timeoutReports{0};
  return WaitAnyPoll(entries, ms, alertable != 0, WaitAnyUsesWakeRecords(), timeoutReports);
}

TG_IMPORT(KeWaitForMultipleObjects) {
  GuestArgs a{ctx, base};
  GuestResult(ctx, KeWaitForMultipleObjects_x(a.U32(1), a.Ptr<xpointer<_XDISPATCHER_HEADER>>(2),
                                              a.U32(3), a.U32(6), a.Ptr<be<int64_t>>(7)));
}

TG_IMPORT(NtWaitForMultipleObjectsEx) {
  GuestArgs a{ctx, base};
  uint32_t count = a.U32(1);
  auto* handles = a.Ptr<be<uint32_t>>(2);
  if (count > kMaxWaitObjects || (count != 0 && handles == nullptr)) {
    GuestResult(ctx, kStatusInvalidParameter);
    return;
  }
  // Dead handles are left out, but a kept entry stores its position in the title's array: for a
  // dead handle followed by a live one, the single entry has index 1. The wait-all below therefore
  // waits on the live handles only.
  std::vector<WaitAnyEntry> entries;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t h = handles[i];
    if (KernelObject* object = LookupKernelObject(h)) entries.push_back({object, nullptr, i, h});
  }
  // Without a single live object the wait could only end by its timeout, or never.
  if (entries.empty()) {
    TG_WARN_CAPPED(4,
                   "[kernel] NtWaitForMultipleObjectsEx: none of %u handles is live (lr=%08X) — "
                   "returning STATUS_INVALID_HANDLE\n",
                   count, CallerLr());
    // A count of 0 also ends here, unlike in KeWaitForMultipleObjects_x, where an empty wait-all
    // succeeds.
    GuestResult(ctx, kStatusInvalidHandle);
    return;
  }
  uint32_t ms = GuestTimeoutMs(a.Ptr<be<int64_t>>(6));
  // As above, 0 means wait-all. The alertable argument, number 5, is read only on the wait-any
  // path.
  if (a.U32(3) == 0) {
    GuestThread::WaitScope scope(GuestThread::WaitKind::kMulti);
    WaitAllDeadline deadline(ms);
    for (WaitAnyEntry& e : entries) {
      uint32_t status = e.object->Wait(deadline.LeftMs());
      if (status != kStatusSuccess)
        TG_WARN_CAPPED(1,
                       "[kernel] NtWaitForMultipleObjectsEx wait-all: handle %08X ended with "
                       "0x%X; reporting success as before\n",
                       e.id, status);
    }
    GuestResult(ctx, kStatusSuccess);
    return;
  }
  static std::atomic<int> timeoutReports{0};
  GuestResult(ctx,
              WaitAnyPoll(entries, ms, a.U32(5) != 0, WaitAnyUsesWakeRecords(), timeoutReports));
}
