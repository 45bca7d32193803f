// Critical-section and spin-lock imports.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <linux/futex.h>
#include <linux/membarrier.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <x86intrin.h>

#include "runtime/cpu/core/clock.h"
#include "runtime/cpu/core/env.h"
#include "runtime/cpu/core/imports.h"
#include "runtime/cpu/crash.h"
#include "runtime/cpu/threads.h"
#include "runtime/kernel/critical_sections_internal.h"
#include "runtime/kernel/objects/kernel_objects.h"

namespace {
struct ParkBucket {
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<int32_t> waiters{0};
  // One waiter of a section spins at a time; the others of the same section sleep until
  // it has claimed the section, so the section's line is not pulled from the owner by
  // every waiter. The spinning section's guest address (0: none); waiters for another
  // section of the bucket spin as before.
  std::atomic<uint32_t> spinning{0};
  std::atomic<uint32_t> handOvers{0};  // futex word, bumped whenever the spinner leaves
  std::atomic<int32_t> sleepers{0};
};
ParkBucket g_parkBuckets[kCsParkBuckets];

std::atomic<uint64_t> g_csEnters{0};
std::atomic<uint64_t> g_csContended{0};
std::atomic<uint64_t> g_csYielded{0};
std::atomic<uint64_t> g_csParked{0};

bool CsTrace() { return TG_ENV_CACHED(Env_Present, "TG_CS_TRACE"); }
bool CsStats() { return TG_ENV_CACHED(Env_Present, "TG_CS_STATS"); }
bool CsNoBackoff() { return TG_ENV_CACHED(Env_Present, "TG_CS_NO_BACKOFF"); }

// The recursion word is the owner's, but a misbehaving leave may touch it from elsewhere.
uint32_t LoadRecursion(_XRTL_CRITICAL_SECTION* cs) {
  return __atomic_load_n(&cs->RecursionCount, __ATOMIC_RELAXED);
}
void StoreRecursion(_XRTL_CRITICAL_SECTION* cs, uint32_t v) {
  __atomic_store_n(&cs->RecursionCount, v, __ATOMIC_RELAXED);
}
uint32_t LoadOwner(_XRTL_CRITICAL_SECTION* cs) {
  return __atomic_load_n(&cs->OwningThread, __ATOMIC_ACQUIRE);
}
bool ClaimOwner(_XRTL_CRITICAL_SECTION* cs, uint32_t me) {
  uint32_t expected = 0;
  return __atomic_compare_exchange_n(&cs->OwningThread, &expected, me, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED);
}

// The owner identity of KernelCallerIdentity, with the common case (a guest context with
// its r13) inline: enter and leave each need it, and a call costs as much as the claim.
inline uint32_t CallerIdentity() {
  const PPCContext* ctx = g_ppcContext;
  if (ctx != nullptr && ctx->r13.u32 != 0) [[likely]]
    return ctx->r13.u32;
  return KernelCallerIdentity();
}

// A leave must see a parked waiter, or the waiter must see the leave's release. With the
// process's expedited memory barrier the parking side (already slow) pays for that
// ordering and a leave is a plain store; without it the leave takes a locked exchange.
// Inline, so that a leave reads the cached answer without a call.
[[gnu::always_inline]] inline bool AsymmetricFences() {
  static const bool ok =
      syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
  return ok;
}

void Park(ParkBucket& bucket, _XRTL_CRITICAL_SECTION* cs) {
  bucket.waiters.fetch_add(1, std::memory_order_seq_cst);
  if (AsymmetricFences()) syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
  {
    std::unique_lock lock(bucket.mutex);
    // The owner is re-read under the bucket mutex, so a leave in between is not missed.
    if (__atomic_load_n(&cs->OwningThread, __ATOMIC_SEQ_CST) != 0)
      bucket.cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  bucket.waiters.fetch_sub(1, std::memory_order_seq_cst);
}

void TraceWaiter(_XRTL_CRITICAL_SECTION* cs, uint32_t me) {
  uint32_t owner = LoadOwner(cs);
  std::fprintf(stderr,
               "[csspin] self r13=%08X (entry=%08X) wants cs=%08X ownedBy r13=%08X (entry=%08X) "
               "rec=%d lr=%08X\n",
               me, ThreadEntryOf(GuestThread::GetCurrentThreadId()), MmGetGuestAddress(cs), owner,
               ThreadEntryOf(GuestThread::ThreadIdForPcr(owner)), int32_t(LoadRecursion(cs)),
               CallerLr());
  RvDumpGuestBacktrace("cs spin");
}

void CountEnter(uint32_t rounds) {
  if (rounds > 0) g_csContended.fetch_add(1, std::memory_order_relaxed);
  if (rounds > kCsPauseRounds) g_csYielded.fetch_add(1, std::memory_order_relaxed);
  if (rounds > kCsParkRound) g_csParked.fetch_add(1, std::memory_order_relaxed);
  uint64_t enters = g_csEnters.load(std::memory_order_relaxed);
  if (enters % 100000 != 0) return;
  uint64_t contended = g_csContended.load(std::memory_order_relaxed);
  std::fprintf(stderr,
               "[kernel] cs stats: enters=%llu contended=%llu (%.4f%%) yielded=%llu parked=%llu\n",
               static_cast<unsigned long long>(enters), static_cast<unsigned long long>(contended),
               enters != 0 ? 100.0 * double(contended) / double(enters) : 0.0,
               static_cast<unsigned long long>(g_csYielded.load(std::memory_order_relaxed)),
               static_cast<unsigned long long>(g_csParked.load(std::memory_order_relaxed)));
}

void InitSection(_XRTL_CRITICAL_SECTION* cs, uint8_t spin) {
  cs->SpinCount = spin;
  cs->LockCount = -1;
  StoreRecursion(cs, 0);
  __atomic_store_n(&cs->OwningThread, 0u, __ATOMIC_RELEASE);
}

// A spin lock word holds its owner big-endian, as the title's own code would write it.
be<uint32_t>* LockWord(GuestArgs& a) { return a.Ptr<be<uint32_t>>(1); }
void AcquireSpinLock(be<uint32_t>* lock) {
  if (lock == nullptr) return;
  uint32_t mine = be<uint32_t>(KernelCallerIdentity()).raw;
  for (;;) {
    uint32_t expected = 0;
    if (__atomic_compare_exchange_n(&lock->raw, &expected, mine, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED))
      return;
    sched_yield();
  }
}
void ReleaseSpinLock(be<uint32_t>* lock) {
  if (lock != nullptr) __atomic_store_n(&lock->raw, 0u, __ATOMIC_RELEASE);
}
}  // namespace

namespace {
void SleepForHandOver(ParkBucket& bucket, uint32_t section) {
  uint32_t seen = bucket.handOvers.load(std::memory_order_seq_cst);
  if (bucket.spinning.load(std::memory_order_seq_cst) != section) return;
  bucket.sleepers.fetch_add(1, std::memory_order_seq_cst);
  // Bounded like a park, so that a hand-over is never waited for longer than that.
  timespec timeout{0, 1'000'000};
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&bucket.handOvers), FUTEX_WAIT_PRIVATE, seen,
          &timeout, nullptr, 0);
  bucket.sleepers.fetch_sub(1, std::memory_order_seq_cst);
}

void EndSpinning(ParkBucket& bucket) {
  bucket.spinning.store(0, std::memory_order_seq_cst);
  bucket.handOvers.fetch_add(1, std::memory_order_seq_cst);
  if (bucket.sleepers.load(std::memory_order_seq_cst) > 0)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&bucket.handOvers), FUTEX_WAKE_PRIVATE, 1,
            nullptr, nullptr, 0);
}

// The back-off of a contended enter, by round; the number of rounds it took.
uint32_t SpinForSection(ParkBucket& bucket, _XRTL_CRITICAL_SECTION* cs, uint32_t me,
                        int64_t& lastReport) {
  for (uint32_t rounds = 0;; ++rounds) {
    if (CsTrace() && rounds % 256 == 255) {
      int64_t now = SteadyNs();
      if (now - lastReport >= 4'000'000'000) {
        TraceWaiter(cs, me);
        lastReport = now;
      }
    }
    if (CsNoBackoff() || (rounds >= kCsPauseRounds && rounds < kCsParkRound))
      sched_yield();
    else if (rounds < kCsPauseRounds)
      _mm_pause();
    else
      Park(bucket, cs);
    // Only a free section is worth the locked claim: failed claims bounce the line
    // away from the owner.
    if (LoadOwner(cs) == 0 && ClaimOwner(cs, me)) return rounds + 1;
  }
}

// The contended part of an enter, out of line so that the uncontended enter stays a short
// leaf; the number of back-off rounds it took.
[[gnu::noinline]] uint32_t ClaimContended(_XRTL_CRITICAL_SECTION* cs, uint32_t me) {
  const uint32_t section = MmGetGuestAddress(cs);
  ParkBucket& bucket = g_parkBuckets[CsParkBucket(section)];
  // The clock is read only for the trace's reports.
  int64_t lastReport = CsTrace() ? SteadyNs() : 0;
  for (;;) {
    uint32_t spinning = 0;
    if (bucket.spinning.compare_exchange_strong(spinning, section, std::memory_order_seq_cst)) {
      uint32_t rounds = SpinForSection(bucket, cs, me, lastReport);
      EndSpinning(bucket);
      return rounds;
    }
    if (spinning != section) return SpinForSection(bucket, cs, me, lastReport);
    SleepForHandOver(bucket, section);
    if (LoadOwner(cs) == 0 && ClaimOwner(cs, me)) return 1;
    if (CsTrace()) {
      int64_t now = SteadyNs();
      if (now - lastReport >= 4'000'000'000) {
        TraceWaiter(cs, me);
        lastReport = now;
      }
    }
  }
}
}  // namespace

uint32_t CsSpinningSection(uint32_t section) {
  return g_parkBuckets[CsParkBucket(section)].spinning.load(std::memory_order_seq_cst);
}

void CsEnter(_XRTL_CRITICAL_SECTION* cs) {
  if (cs == nullptr) return;
  const bool stats = CsStats();
  if (stats) g_csEnters.fetch_add(1, std::memory_order_relaxed);
  uint32_t me = CallerIdentity();
  uint32_t rounds = 0;
  if (!ClaimOwner(cs, me) && LoadOwner(cs) != me) [[unlikely]]
    rounds = ClaimContended(cs, me);
  StoreRecursion(cs, LoadRecursion(cs) + 1);
  if (stats) CountEnter(rounds);
}

bool CsTryEnter(_XRTL_CRITICAL_SECTION* cs) {
  if (cs == nullptr) return false;
  uint32_t me = CallerIdentity();
  if (!ClaimOwner(cs, me) && LoadOwner(cs) != me) return false;
  StoreRecursion(cs, LoadRecursion(cs) + 1);
  return true;
}

namespace {
[[gnu::noinline, gnu::cold]] void ReportForeignLeave(_XRTL_CRITICAL_SECTION* cs, uint32_t me,
                                                     uint32_t owner, uint32_t rec) {
  static std::atomic<uint64_t> occurrences{0};
  uint64_t n = occurrences.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n <= 8 || n % 4096 == 0)
    std::fprintf(stderr,
                 "[kernel] RtlLeaveCriticalSection on cs=%08X by r13=%08X, owned by r13=%08X "
                 "rec=%d (lr=%08X, occurrence %llu)\n",
                 MmGetGuestAddress(cs), me, owner, int32_t(rec), CallerLr(),
                 static_cast<unsigned long long>(n));
}

[[gnu::noinline]] void WakeParked(ParkBucket& bucket) {
  std::lock_guard lock(bucket.mutex);
  bucket.cv.notify_all();
}
}  // namespace

void CsLeave(_XRTL_CRITICAL_SECTION* cs) {
  if (cs == nullptr) return;
  uint32_t me = CallerIdentity();
  uint32_t owner = LoadOwner(cs);
  uint32_t rec = LoadRecursion(cs);
  if (owner != me) [[unlikely]]
    ReportForeignLeave(cs, me, owner, rec);
  // A count already at zero stays there: going negative would never free the section.
  if (int32_t(rec) <= 0) return;
  StoreRecursion(cs, --rec);
  if (rec != 0) return;
  if (AsymmetricFences()) {
    __atomic_store_n(&cs->OwningThread, 0u, __ATOMIC_RELEASE);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    __atomic_exchange_n(&cs->OwningThread, 0u, __ATOMIC_SEQ_CST);
  }
  ParkBucket& bucket = g_parkBuckets[CsParkBucket(MmGetGuestAddress(cs))];
  if (bucket.waiters.load(std::memory_order_seq_cst) > 0) [[unlikely]]
    WakeParked(bucket);
}

TG_IMPORT(RtlInitializeCriticalSection) {
  GuestArgs a{ctx, base};
  auto* cs = a.Ptr<_XRTL_CRITICAL_SECTION>(1);
  if (cs != nullptr) InitSection(cs, 0);
  GuestResult(ctx, cs != nullptr ? kStatusSuccess : kStatusInvalidParameter);
}

TG_IMPORT(RtlInitializeCriticalSectionAndSpinCount) {
  GuestArgs a{ctx, base};
  auto* cs = a.Ptr<_XRTL_CRITICAL_SECTION>(1);
  if (cs != nullptr) InitSection(cs, uint8_t((uint64_t(a.U32(2)) + 255) / 256));
  GuestResult(ctx, cs != nullptr ? kStatusSuccess : kStatusInvalidParameter);
}

TG_IMPORT(RtlEnterCriticalSection) {
  GuestArgs a{ctx, base};
  CsEnter(a.Ptr<_XRTL_CRITICAL_SECTION>(1));
}

TG_IMPORT(RtlTryEnterCriticalSection) {
  GuestArgs a{ctx, base};
  GuestResult(ctx, CsTryEnter(a.Ptr<_XRTL_CRITICAL_SECTION>(1)) ? 1 : 0);
}

TG_IMPORT(RtlLeaveCriticalSection) {
  GuestArgs a{ctx, base};
  CsLeave(a.Ptr<_XRTL_CRITICAL_SECTION>(1));
}

TG_IMPORT(KfAcquireSpinLock) {
  GuestArgs a{ctx, base};
  AcquireSpinLock(LockWord(a));
}

TG_IMPORT(KeAcquireSpinLockAtRaisedIrql) {
  GuestArgs a{ctx, base};
  AcquireSpinLock(LockWord(a));
}

TG_IMPORT(KfReleaseSpinLock) {
  GuestArgs a{ctx, base};
  ReleaseSpinLock(LockWord(a));
}

TG_IMPORT(KeReleaseSpinLockFromRaisedIrql) {
  GuestArgs a{ctx, base};
  ReleaseSpinLock(LockWord(a));
}

TG_IMPORT(KeEnterCriticalRegion) {}
TG_IMPORT(KeLeaveCriticalRegion) {}
