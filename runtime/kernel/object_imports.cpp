// Object imports: creating, signalling, duplicating and closing events, semaphores,
// mutants and timers.
#include <atomic>
#include <cstdio>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/core/imports.h"
#include "runtime/cpu/threads.h"
#include "runtime/kernel/objects/kernel_objects.h"
#include "runtime/kernel/objects/waits.h"

namespace {
// Writes an optional big-endian out value.
void PutOut(be<uint32_t>* out, uint32_t value) {
  if (out != nullptr) *out = value;
}

// The four creators share their shape: a required out handle, 0xC0000017 without storage.
template <typename T, typename... Args>
uint32_t CreateInto(be<uint32_t>* outHandle, Args... args) {
  // Tested before creation, so no object is registered whose handle could not be handed back.
  if (outHandle == nullptr) return kStatusInvalidParameter;
  // The new object starts with one reference, the one that NtClose later drops.
  T* object = CreateKernelObject<T>(args...);
  *outHandle = object != nullptr ? KernelHandleOf(object) : 0u;
  return object != nullptr ? kStatusSuccess : kStatusNoMemory;
}

// The live Event behind a handle, reporting handles that should have been one.
std::atomic<int> g_deadEventReports{0};
// Values that cannot be kernel handles fail silently and do not use up the report budget, which is
// 32 lines shared by all callers.
Event* EventFor(const char* import, uint32_t handle) {
  Event* e = LookupKernelObject<Event>(handle);
  if (e == nullptr && IsKernelHandleValue(handle) &&
      g_deadEventReports.fetch_add(1, std::memory_order_relaxed) < 32) {
    // The same choice as KernelCallerIdentity, so the id printed here matches the owner recorded
    // in a mutant.
    uint32_t who = g_ppcContext != nullptr && g_ppcContext->r13.u32 != 0
                       ? g_ppcContext->r13.u32
                       : GuestThread::GetCurrentThreadId();
    std::fprintf(stderr, "[kobj] %s on dead/unknown handle %08X lr=%08X tid=%08X\n", import, handle,
                 g_ppcContext != nullptr ? uint32_t(g_ppcContext->lr) : 0u, who);
  }
  return e;
}

// The handle of the calling thread's current-thread object, or the pseudo handle itself.
uint32_t ResolveCurrentThread(uint32_t handle) {
  if (handle != kCurrentThreadHandle) return handle;
  GuestThreadSelf* self = GuestThread::Self();
  // A thread without a self object gets the pseudo handle back unchanged.
  return self != nullptr ? MmGetGuestAddress(self) : kCurrentThreadHandle;
}
}  // namespace

// A third argument of 0 makes a manual-reset event, which stays signalled until cleared; any other
// value makes one that a successful wait resets. A non-zero fourth argument starts it signalled.
TG_IMPORT(NtCreateEvent) {
  GuestArgs a{ctx, base};
  GuestResult(ctx, CreateInto<Event>(a.Ptr<be<uint32_t>>(1), a.U32(3) == 0, a.U32(4) != 0));
}

TG_IMPORT(NtSetEvent) {
  GuestArgs a{ctx, base};
  auto* previous = a.Ptr<be<uint32_t>>(2);
  Event* e = EventFor("NtSetEvent", a.U32(1));
  if (e == nullptr) {
    // The out word is written on a bad handle too, so the guest does not read a stale state.
    PutOut(previous, 0);
    GuestResult(ctx, kStatusInvalidHandle);
    return;
  }
  PutOut(previous, e->Set() ? 1 : 0);
  GuestResult(ctx, kStatusSuccess);
}

TG_IMPORT(NtClearEvent) {
  GuestArgs a{ctx, base};
  Event* e = EventFor("NtClearEvent", a.U32(1));
  if (e != nullptr) e->Reset();
  GuestResult(ctx, e != nullptr ? kStatusSuccess : kStatusInvalidHandle);
}

namespace {
// The event behind a guest KEVENT header, bound on first use; null after answering r3.
Event* EventOfHeader(PPCContext& ctx, const GuestArgs& a) {
  auto* header = a.Ptr<_XDISPATCHER_HEADER>(1);
  // The header's type and signal state seed the host event only when it is bound; later calls find
  // the same event through the tag left in the header.
  Event* e = header != nullptr ? QueryKernelObject<Event>(*header) : nullptr;
  if (e == nullptr) GuestResult(ctx, header == nullptr ? kStatusInvalidParameter : kStatusNoMemory);
  return e;
}
}  // namespace

TG_IMPORT(KeSetEvent) {
  Event* e = EventOfHeader(ctx, GuestArgs{ctx, base});
  // EventOfHeader has already set the result, so returning here must not overwrite it.
  if (e == nullptr) return;
  e->Set();
  GuestResult(ctx, 1);
}

TG_IMPORT(KeResetEvent) {
  Event* e = EventOfHeader(ctx, GuestArgs{ctx, base});
  if (e == nullptr) return;
  e->Reset();
  GuestResult(ctx, 0);
}

// The third argument is the initial count and the fourth the maximum; a maximum of 0 means Release
// applies no guest limit.
TG_IMPORT(NtCreateSemaphore) {
  GuestArgs a{ctx, base};
  GuestResult(ctx, CreateInto<Semaphore>(a.Ptr<be<uint32_t>>(1), a.U32(3), a.U32(4)));
}

TG_IMPORT(NtReleaseSemaphore) {
  GuestArgs a{ctx, base};
  auto* previous = a.Ptr<be<uint32_t>>(3);
  Semaphore* s = LookupKernelObject<Semaphore>(a.U32(1));
  if (s == nullptr) {
    PutOut(previous, 0);
    GuestResult(ctx, kStatusInvalidHandle);
    return;
  }
  uint32_t old = 0;
  uint32_t status = s->Release(a.U32(2), &old);
  // A refused release leaves the out word untouched, whereas a bad handle sets it to 0.
  if (status == kStatusSuccess) PutOut(previous, old);
  GuestResult(ctx, status);
}

// With a non-zero third argument the creating thread owns the mutant with recursion 1 and must
// release it once before another thread can acquire it.
TG_IMPORT(NtCreateMutant) {
  GuestArgs a{ctx, base};
  GuestResult(ctx, CreateInto<Mutant>(a.Ptr<be<uint32_t>>(1), a.U32(3) != 0));
}

TG_IMPORT(NtReleaseMutant) {
  GuestArgs a{ctx, base};
  auto* previous = a.Ptr<be<uint32_t>>(2);
  Mutant* m = LookupKernelObject<Mutant>(a.U32(1));
  if (m == nullptr) {
    PutOut(previous, 0);
    GuestResult(ctx, kStatusInvalidHandle);
    return;
  }
  // Read before Release lowers it: a mutant held twice reports 2 and is left at 1. The count is
  // reported even when the release is then refused.
  PutOut(previous, m->Recursion());
  GuestResult(ctx, m->Release());
}

TG_IMPORT(NtCreateTimer) {
  GuestArgs a{ctx, base};
  GuestResult(ctx, CreateInto<Timer>(a.Ptr<be<uint32_t>>(1), a.U32(3) == 0));
}

TG_IMPORT(NtSetTimerEx) {
  GuestArgs a{ctx, base};
  Timer* t = LookupKernelObject<Timer>(a.U32(1));
  if (t == nullptr) {
    GuestResult(ctx, kStatusInvalidHandle);
    return;
  }
  // The due time is handed on as a pointer to the guest's big-endian 64-bit value. Arguments 4 and
  // 6 are not read.
  ArmTimer(*t, a.Ptr<be<int64_t>>(2), a.U32(3), a.U32(5), a.U32(7));
  GuestResult(ctx, kStatusSuccess);
}

TG_IMPORT(NtCancelTimer) {
  GuestArgs a{ctx, base};
  auto* state = a.Ptr<be<uint32_t>>(2);
  Timer* t = LookupKernelObject<Timer>(a.U32(1));
  if (t == nullptr) {
    PutOut(state, 0);
    GuestResult(ctx, kStatusInvalidHandle);
    return;
  }
  // Timer::Wait tests and clears armed under this mutex, so the old state and the disarm must be
  // one step. A thread already waiting is not woken; it keeps polling until the timer is armed
  // again or its timeout passes.
  std::lock_guard lock(t->mutex);
  PutOut(state, t->armed ? 1 : 0);
  t->armed = false;
  GuestResult(ctx, kStatusSuccess);
}

TG_IMPORT(NtClose) {
  GuestArgs a{ctx, base};
  uint32_t handle = a.U32(1);
  // This value is -1, which IsKernelHandleValue rejects; testing it first keeps it out of the
  // unrecognized-handle log.
  if (handle == 0xFFFFFFFFu) {
    GuestResult(ctx, kStatusInvalidHandle);
  } else if (IsKernelHandleValue(handle)) {
    // Drops one reference, so the object survives while duplicates remain. A stale handle is
    // ignored there and still answers success.
    DestroyKernelObject(handle);
    GuestResult(ctx, kStatusSuccess);
  } else {
    std::fprintf(stderr, "[kernel] NtClose on unrecognized handle 0x%X\n", handle);
    GuestResult(ctx, kStatusInvalidHandle);
  }
}

// A duplicate is the same handle value with one more reference. After one create and one duplicate
// the count is 2, and it takes two NtClose calls to destroy the object.
TG_IMPORT(NtDuplicateObject) {
  GuestArgs a{ctx, base};
  uint32_t source = a.U32(1);
  auto* out = a.Ptr<be<uint32_t>>(2);
  if (out == nullptr) {
    GuestResult(ctx, kStatusInvalidParameter);
  } else if (source == kCurrentThreadHandle) {
    *out = ResolveCurrentThread(source);
    GuestResult(ctx, kStatusSuccess);
  } else if (ReferenceKernelObject(source)) {
    *out = source;
    GuestResult(ctx, kStatusSuccess);
  } else {
    *out = 0u;
    GuestResult(ctx, kStatusInvalidHandle);
  }
}

// The object pointer given out is the handle itself, since a handle is the object's guest address.
// The handle is not looked up and no reference is taken.
TG_IMPORT(ObReferenceObjectByHandle) {
  GuestArgs a{ctx, base};
  PutOut(a.Ptr<be<uint32_t>>(3), ResolveCurrentThread(a.U32(1)));
  GuestResult(ctx, kStatusSuccess);
}

// Does nothing, and ObDereferenceObject matches it; counting in just one of the two would
// unbalance the references that NtClose relies on.
TG_IMPORT(ObReferenceObject) { GuestResult(ctx, kStatusSuccess); }
TG_IMPORT(ObDereferenceObject) { GuestResult(ctx, kStatusSuccess); }
TG_IMPORT(KiApcNormalRoutineNop) { GuestResult(ctx, kStatusSuccess); }
