#include "runtime/kernel/objects/kernel_objects.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>
#include <unordered_set>

#include <x86intrin.h>

#include "runtime/cpu/core/clock.h"
#include "runtime/cpu/core/env.h"
#include "runtime/cpu/threads.h"

std::recursive_mutex g_kernelLock;

namespace {
std::unordered_set<uint32_t> g_liveHandles;
std::unordered_set<const void*> g_kernelVtables;
// Destroyed objects, oldest first, whose storage is not yet back in the arena.
std::deque<void*> g_quarantine;

using Clock = std::chrono::steady_clock;

// Polls `ready` (which takes the object's lock itself) for up to TG_WAIT_SPIN_US before
// a wait blocks; true when it succeeded during the spin.
template <typename Ready>
bool SpinPhase(uint32_t ms, Ready ready) {
  uint64_t us = WaitSpinUs();
  // The wait's own timeout bounds the spin.
  if (ms != kWaitInfinite) us = std::min<uint64_t>(us, uint64_t(ms) * 1000);
  if (ms == 0 || us == 0) return false;
  auto until = Clock::now() + std::chrono::microseconds(us);
  while (Clock::now() < until) {
    if (ready()) return true;
    for (int i = 0; i < 4; ++i) _mm_pause();
  }
  return false;
}

// Waits on `cv` until `pred` holds or `ms` pass; true when it holds.
template <typename Pred>
bool BlockUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
                Pred pred) {
  // A poll looks once under the lock. Through the condition variable it would sleep on a
  // deadline already past until the timer fires, and a set in that window would wake it
  // there: every wait-any poll round would turn into a short wait on that object.
  if (ms == 0) return pred();
  if (ms == kWaitInfinite) {
    cv.wait(lock, pred);
    return true;
  }
  return cv.wait_until(lock, Clock::now() + std::chrono::milliseconds(ms), pred);
}

// Tries the object's lock and consumes the condition if it holds.
template <typename Consume>
bool TryConsume(std::mutex& mutex, Consume consume) {
  if (!mutex.try_lock()) return false;
  bool ok = consume();
  mutex.unlock();
  return ok;
}
}  // namespace

uint32_t WaitSpinUs() {
  // A spin beyond a second only burns a core; the wait itself blocks instead.
  static const uint32_t us = uint32_t(Env_Number("TG_WAIT_SPIN_US", 0, 0, 1'000'000));
  return us;
}

uint32_t KernelCallerIdentity() {
  // A context whose r13 is still 0 would look like "free"; its thread id never does.
  if (g_ppcContext != nullptr && g_ppcContext->r13.u32 != 0) return g_ppcContext->r13.u32;
  return GuestThread::GetCurrentThreadId();
}

// --- registries ---

void NoteKernelVtable(const void* vtable) {
  if (vtable == nullptr) return;
  std::lock_guard lock(g_kernelLock);
  g_kernelVtables.insert(vtable);
}

bool KernelObjectIsIntact(const KernelObject* object) {
  if (object == nullptr) return false;
  std::lock_guard lock(g_kernelLock);
  return g_kernelVtables.count(StoredVtable(object)) != 0;
}

void RegisterKernelHandle(uint32_t handle) {
  std::lock_guard lock(g_kernelLock);
  g_liveHandles.insert(handle);
}

bool IsLiveKernelHandle(uint32_t handle) {
  std::lock_guard lock(g_kernelLock);
  return g_liveHandles.count(handle) != 0;
}

KernelObject* LookupKernelObject(uint32_t handle) {
  if (!IsKernelHandleValue(handle)) return nullptr;
  std::lock_guard lock(g_kernelLock);
  if (g_liveHandles.count(handle) == 0) return nullptr;
  KernelObject* object = KernelObjectAt(handle);
  return KernelObjectIsIntact(object) ? object : nullptr;
}

void DestroyKernelObject(uint32_t handle) {
  KernelObject* object = nullptr;
  {
    std::lock_guard lock(g_kernelLock);
    if (g_liveHandles.count(handle) == 0) {
      TG_WARN_CAPPED(16, "[kobj] destroy of unknown/stale handle %08X ignored\n", handle);
      return;
    }
    object = KernelObjectAt(handle);
    if (!KernelObjectIsIntact(object)) {
      TG_WARN_CAPPED(16,
                     "[kobj] handle %08X: vtable pointer %p is not one we installed — the guest "
                     "overwrote the object. Destructor NOT called; handle retired, memory left "
                     "quarantined.\n",
                     handle, StoredVtable(object));
      g_liveHandles.erase(handle);
      return;
    }
    if (object->refCount.fetch_sub(1, std::memory_order_acq_rel) - 1 > 0) return;
    // Out of the table: no lookup reaches it again, so its retirement needs no lock.
    g_liveHandles.erase(handle);
  }
  object->Retire();
  {
    std::lock_guard lock(g_kernelLock);
    object->~KernelObject();
    // The storage waits in quarantine before the arena may hand it out again, so a stale
    // handle used soon after its close still names no live object; a title that creates
    // and closes objects in a loop reuses the oldest storage instead of exhausting the arena.
    g_quarantine.push_back(object);
    if (g_quarantine.size() > kKernelObjectQuarantine) {
      g_heap.Free(g_quarantine.front());
      g_quarantine.pop_front();
    }
  }
}

bool ReferenceKernelObject(uint32_t handle) {
  std::lock_guard lock(g_kernelLock);
  KernelObject* object = LookupKernelObject(handle);
  if (object == nullptr) return false;
  object->refCount.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// --- binding of guest dispatcher headers ---

namespace {
constexpr char kBindTag[4] = {'X', 'O', 'B', 'J'};

template <typename T, typename Make>
T* BindHeader(_XDISPATCHER_HEADER& header, Make make) {
  std::lock_guard lock(g_kernelLock);
  if (std::memcmp(&header.WaitListFLink, kBindTag, 4) == 0) {
    if (T* bound = LookupKernelObject<T>(header.WaitListBLink)) return bound;
    // A tag naming no live object of this class (a copied or forged header): bind anew.
  }
  T* object = make();
  if (object == nullptr) {
    TG_WARN_CAPPED(8,
                   "[kobj] no physical-arena storage to bind the dispatcher object at %08X — "
                   "left unbound\n",
                   MmGetGuestAddress(&header));
    return nullptr;
  }
  // The tag goes on only once the object exists, so a tagged header always names one.
  header.WaitListBLink = KernelHandleOf(object);
  std::memcpy(&header.WaitListFLink, kBindTag, 4);
  return object;
}
}  // namespace

template <>
Event* QueryKernelObject<Event>(_XDISPATCHER_HEADER& header) {
  return BindHeader<Event>(header, [&] {
    return CreateKernelObject<Event>(header.Type == kDispatcherNotificationEvent,
                                     header.SignalState.get() != 0);
  });
}

template <>
Semaphore* QueryKernelObject<Semaphore>(_XDISPATCHER_HEADER& header) {
  return BindHeader<Semaphore>(header, [&] {
    auto& sem = reinterpret_cast<_XKSEMAPHORE&>(header);
    return CreateKernelObject<Semaphore>(uint32_t(sem.Header.SignalState.get()),
                                         uint32_t(sem.Limit.get()));
  });
}

// --- the classes ---

uint32_t KernelObject::Wait(uint32_t) { return kStatusTimeout; }
void KernelObject::AddAnyWaiter(WaitAnyBlock*) {}
void KernelObject::RemoveAnyWaiter(WaitAnyBlock*) {}

void WaitAnyList::Remove(WaitAnyBlock* block) {
  blocks_.erase(std::remove(blocks_.begin(), blocks_.end(), block), blocks_.end());
}

void WaitAnyBlock::Bump() {
  {
    std::lock_guard lock(mutex_);
    counter_.fetch_add(1, std::memory_order_acq_rel);
  }
  cv_.notify_all();
}

uint64_t WaitAnyBlock::WaitForChange(uint64_t seen, uint32_t ms) {
  if (SpinPhase(ms, [&] { return Counter() != seen; })) return Counter();
  std::unique_lock lock(mutex_);
  BlockUntil(cv_, lock, ms, [&] { return Counter() != seen; });
  return Counter();
}

bool Event::Set() {
  std::lock_guard lock(mutex);
  bool was = signalled;
  signalled = true;
  cv.notify_all();
  waiters.BumpAll();
  return was;
}

bool Event::Reset() {
  std::lock_guard lock(mutex);
  bool was = signalled;
  signalled = false;
  return was;
}

bool Event::IsSignalled() {
  std::lock_guard lock(mutex);
  return signalled;
}

uint32_t Event::Wait(uint32_t ms) {
  auto consume = [&] {
    if (!signalled) return false;
    if (!manualReset) signalled = false;
    return true;
  };
  if (SpinPhase(ms, [&] { return TryConsume(mutex, consume); })) return kStatusSuccess;
  std::unique_lock lock(mutex);
  if (!BlockUntil(cv, lock, ms, [&] { return signalled; })) return kStatusTimeout;
  consume();
  return kStatusSuccess;
}

void Event::AddAnyWaiter(WaitAnyBlock* block) {
  std::lock_guard lock(mutex);
  waiters.Add(block);
}

void Event::RemoveAnyWaiter(WaitAnyBlock* block) {
  std::lock_guard lock(mutex);
  waiters.Remove(block);
}

uint32_t Semaphore::Wait(uint32_t ms) {
  auto consume = [&] {
    if (count == 0) return false;
    --count;
    return true;
  };
  if (SpinPhase(ms, [&] { return TryConsume(mutex, consume); })) return kStatusSuccess;
  std::unique_lock lock(mutex);
  if (!BlockUntil(cv, lock, ms, [&] { return count > 0; })) return kStatusTimeout;
  consume();
  return kStatusSuccess;
}

uint32_t Semaphore::Release(uint32_t n, uint32_t* previous) {
  static const bool noLimit = Env_Present("TG_NO_SEM_LIMIT");
  std::lock_guard lock(mutex);
  uint64_t next = uint64_t(count) + n;
  // Past 32 bits the count would wrap and lose releases, limit or not.
  if ((!noLimit && maximum != 0 && next > maximum) || next > 0xFFFFFFFFull) {
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
      std::fprintf(stderr,
                   "[kernel] NtReleaseSemaphore refused: count %u + %u would pass the guest's own "
                   "maximum %u — returning STATUS_SEMAPHORE_LIMIT_EXCEEDED, as NT does "
                   "(TG_NO_SEM_LIMIT=1 restores the unbounded behaviour)\n",
                   count, n, maximum);
    return kStatusSemaphoreLimitExceeded;
  }
  if (previous != nullptr) *previous = count;
  count = uint32_t(next);
  cv.notify_all();
  waiters.BumpAll();
  return kStatusSuccess;
}

void Semaphore::AddAnyWaiter(WaitAnyBlock* block) {
  std::lock_guard lock(mutex);
  waiters.Add(block);
}

void Semaphore::RemoveAnyWaiter(WaitAnyBlock* block) {
  std::lock_guard lock(mutex);
  waiters.Remove(block);
}

Mutant::Mutant(bool initiallyOwned) {
  if (initiallyOwned) {
    owner = KernelCallerIdentity();
    recursion = 1;
  }
}

uint32_t Mutant::Wait(uint32_t ms) {
  uint32_t me = KernelCallerIdentity();
  std::unique_lock lock(mutex);
  if (!BlockUntil(cv, lock, ms, [&] { return owner == 0 || owner == me; })) return kStatusTimeout;
  owner = me;
  ++recursion;
  return kStatusSuccess;
}

uint32_t Mutant::Release() {
  uint32_t me = KernelCallerIdentity();
  std::lock_guard lock(mutex);
  if (recursion == 0 || owner != me) return kStatusUnsuccessful;
  if (--recursion == 0) {
    owner = 0;
    cv.notify_one();
  }
  return kStatusSuccess;
}

uint32_t Mutant::Recursion() {
  std::lock_guard lock(mutex);
  return recursion;
}

uint32_t Timer::Wait(uint32_t ms) {
  int64_t start = SteadyNs();
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (armed && SteadyNs() >= due) {
        if (period != 0)
          due += int64_t(period) * 1'000'000;
        else if (!manualReset)
          armed = false;
        return kStatusSuccess;
      }
    }
    if (ms != kWaitInfinite && SteadyNs() - start >= int64_t(ms) * 1'000'000) return kStatusTimeout;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
