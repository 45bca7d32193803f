// Waits on kernel objects and guest dispatcher headers, the wait-any loop, and the two
// ways the kernel calls the title back: queued APCs and timer routines.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "runtime/kernel/objects/kernel_objects.h"

// A guest timeout (big-endian 100 ns units) in milliseconds: none waits forever, a
// negative value is relative, zero or positive polls. Large relative values clamp just
// below "forever".
uint32_t GuestTimeoutMs(const be<int64_t>* timeout);

// Whether a guest code address has a translated function to call.
bool IsGuestCallable(uint32_t address);
// Calls guest code on `ctx` with r3..r5; false (nothing called) when the address is not
// callable. r1 and lr are kept for the caller.
bool CallGuestRoutine(PPCContext& ctx, uint32_t address, uint32_t r3, uint32_t r4, uint32_t r5);

// Sets the Event behind a live handle; anything else is ignored.
void SignalGuestEvent(uint32_t handle);
// Queues an APC for the calling thread's next alertable wait.
void QueueThreadApc(uint32_t routine, uint32_t first, uint32_t second);
// Runs the calling thread's pending APCs; true when there were any.
bool DrainThreadApcs();
// Runs the calling thread's due timer routines; true when one ran.
bool FireDueTimerApcs();
// Arms a timer (NtSetTimerEx); a routine is delivered on the calling thread.
void ArmTimer(Timer& timer, const be<int64_t>* dueTime, uint32_t routine, uint32_t context,
              uint32_t periodMs);
// Number of timers on the calling thread's armed list (tests and diagnostics).
size_t ArmedTimerCount();

// The host object behind a dispatcher header; null with the status to return.
bool HandledDispatcherType(uint8_t type);
KernelObject* DispatcherObject(_XDISPATCHER_HEADER& header, uint32_t* status);
uint32_t WaitDispatcher(_XDISPATCHER_HEADER* header, uint32_t ms);
uint32_t WaitObject(KernelObject* object, uint32_t ms, uint32_t id);
void ReportStuckMultiWait(uint32_t count, const uint32_t* ids, uint32_t seconds);

// One object of a wait-any: polled through its header when it has one, else directly.
struct WaitAnyEntry {
  KernelObject* object = nullptr;
  _XDISPATCHER_HEADER* header = nullptr;
  uint32_t index = 0;  // returned when this entry ends the wait
  uint32_t id = 0;     // guest address, for the stuck report
};

// The command processor reports its two-thread split here; with TG_WAITANY_WAKE unset, the
// split turns wake records on.
void WaitAny_SetSplitOn(bool on);

// Whether wait-any registers wake records (TG_WAITANY_WAKE, else the pump split).
bool WaitAnyUsesWakeRecords();
// The wait-any loop: the index of the first object that succeeded, 0x102, or 0xC0.
// `timeoutReports` caps the timeout message per import.
uint32_t WaitAnyPoll(std::span<WaitAnyEntry> entries, uint32_t ms, bool alertable, bool wakeRecords,
                     std::atomic<int>& timeoutReports);

// The typed form of KeWaitForMultipleObjects (wait type 0 waits for all).
uint32_t KeWaitForMultipleObjects_x(uint32_t count, xpointer<_XDISPATCHER_HEADER>* objects,
                                    uint32_t waitType, uint32_t alertable,
                                    const be<int64_t>* timeout);
