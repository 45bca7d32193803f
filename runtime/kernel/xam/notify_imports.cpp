// Notification listeners and session handles. The listener list is guarded by the kernel
// lock; each listener's queue by its own mutex, taken inside the kernel lock when posting.
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "runtime/cpu/core/imports.h"
#include "runtime/kernel/objects/kernel_objects.h"
#include "runtime/kernel/xam/kbm/input.h"
#include "runtime/kernel/xam/xam_internal.h"

namespace {
// In creation order; a listener leaves it when destroyed. Guarded by g_kernelLock.
std::vector<NotifyListener*>& Listeners() {
  // A function-local static is built on first use, so the list exists no matter which static
  // initialiser asks for it first.
  static std::vector<NotifyListener*> listeners;
  return listeners;
}

}  // namespace

// Taking the kernel lock makes destruction wait for a post in progress, which holds the same lock
// while it walks the list. A listener that is not in the list is simply not found, and nothing is
// erased.
NotifyListener::~NotifyListener() {
  std::lock_guard lock(g_kernelLock);
  auto& list = Listeners();
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

bool PostGuestNotification(uint32_t id, uint32_t parameter) {
  // Bits 25 to 30 of the id select the area. For id 0x02000001 the shift gives 1, so the mask
  // tested is 1 << 1 = 2.
  const uint64_t bit = uint64_t(1) << ((id >> 25) & 63);
  bool taken = false;
  std::lock_guard lock(g_kernelLock);
  for (NotifyListener* listener : Listeners()) {
    if ((listener->areas & bit) == 0) continue;
    std::lock_guard queueLock(listener->mutex);
    listener->queue.emplace_back(id, parameter);
    taken = true;
  }
  return taken;
}

// Takes at most one notification per call: the oldest when match is 0, otherwise the oldest with
// that id, leaving the rest in order. Both outputs are cleared first, so the caller reads zeros
// when nothing is returned.
uint32_t XNotifyGetNext_x(uint32_t handle, uint32_t match, be<uint32_t>* idOut,
                          be<uint32_t>* parameterOut) {
  if (idOut != nullptr) *idOut = 0;
  if (parameterOut != nullptr) *parameterOut = 0;
  HeldObject<NotifyListener> held(handle);
  NotifyListener* listener = held.get();
  if (listener == nullptr) return 0;
  std::lock_guard lock(listener->mutex);
  auto& queue = listener->queue;
  auto it = match == 0 ? queue.begin()
                       : std::find_if(queue.begin(), queue.end(),
                                      [match](const auto& n) { return n.first == match; });
  if (it == queue.end()) return 0;
  if (idOut != nullptr) *idOut = it->first;
  if (parameterOut != nullptr) *parameterOut = it->second;
  queue.erase(it);
  return 1;
}

TG_IMPORT(XamNotifyCreateListener) {
  auto* listener = CreateKernelObject<NotifyListener>(ctx.r3.u64);
  if (listener == nullptr) return GuestResult(ctx, 0);
  {
    // Only the list insertion needs the lock; posts made before it do not reach the new listener.
    std::lock_guard lock(g_kernelLock);
    Listeners().push_back(listener);
  }
  GuestResult(ctx, KernelHandleOf(listener));
}

TG_IMPORT(XNotifyGetNext) {
  GuestArgs a{ctx, base};
  GuestResult(ctx, XNotifyGetNext_x(a.U32(1), a.U32(2), a.Ptr<be<uint32_t>>(3, 4),
                                    a.Ptr<be<uint32_t>>(4, 4)));
}

TG_IMPORT(XamSessionCreateHandle) {
  GuestArgs a{ctx, base};
  auto* out = a.Ptr<be<uint32_t>>(1, 4);
  if (out == nullptr) return GuestResult(ctx, kStatusInvalidParameter);
  *out = 0;
  // The output was zeroed before this point, so a failed creation leaves no stale handle with the
  // caller.
  auto* session = CreateKernelObject<SessionHandle>();
  if (session == nullptr) return GuestResult(ctx, kStatusNoMemory);
  *out = KernelHandleOf(session);
  std::fprintf(stderr, "[kernel] [qnet] XamSessionCreateHandle -> %08X\n", KernelHandleOf(session));
  GuestResult(ctx, kStatusSuccess);
}

TG_IMPORT(XamSessionRefObjByHandle) {
  GuestArgs a{ctx, base};
  auto* out = a.Ptr<be<uint32_t>>(2, 4);
  if (out == nullptr) return GuestResult(ctx, kStatusInvalidParameter);
  *out = 0;
  const uint32_t handle = a.U32(1);
  // The lookup is typed: the handle is echoed back only when it yields a session object.
  HeldObject<SessionHandle> held(handle);
  if (held.get() == nullptr) return GuestResult(ctx, kStatusInvalidHandle);
  *out = handle;
  GuestResult(ctx, kStatusSuccess);
}
