// The Draw Thread's ring-space wait: the title busy-loops until the GPU's read pointer,
// which the command processor stores into guest memory, moves past a target. Each pass of
// its loop here spins briefly and then sleeps on a futex on the read-pointer word, which
// the command processor's store wakes. The title's own loop and checks still run.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/core/guest_code.h"
#include "runtime/cpu/hooks/hooks.h"
#include "runtime/cpu/hooks/hooks_internal.h"
#include "runtime/cpu/threads.h"

PPC_EXTERN_FUNC(sub_825B5FB8);
PPC_EXTERN_FUNC(sub_825B7668);

namespace fencewait {
std::atomic<uint32_t> g_parked{0};
}

namespace {
constexpr uint32_t kFenceWordAt = 0x2A90;
constexpr uint32_t kWriteAt = 0x2A9C;

// The innermost ring-space wait of this thread.
struct ThreadWait {
  bool inside = false;
  uint32_t device = 0;
  uint32_t target = 0;
};
thread_local ThreadWait t_wait;

// Guest address of the fence word the parked thread sleeps on; 0 when none.
std::atomic<uint32_t> g_slot{0};

struct Counters {
  std::atomic<uint64_t> bodyCalls{0}, readyAtEntry{0}, spinResolved{0}, parks{0}, parksWoken{0},
      parkTimeouts{0}, parksMissed{0}, parkRetries{0}, contended{0}, passthrough{0}, wakeCalls{0},
      storeChecks{0};
} g_count;

void Bump(std::atomic<uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

std::atomic<void (*)()> g_beforeReread{nullptr};

uint32_t SpinUs() {
  static const uint32_t us = uint32_t(Env_Number("TG_FENCE_PARK_SPIN_US", 50, 0, 10'000'000));
  return us;
}

// The trace lines left, shared by the body and wake lines.
std::atomic<int64_t>& Budget() {
  static std::atomic<int64_t> left{
      int64_t(Env_Number("TG_FENCE_PARK_TRACE", 0, 0, uint64_t(INT32_MAX)))};
  return left;
}
bool TakeBudget() {
  auto& left = Budget();
  int64_t v = left.load(std::memory_order_relaxed);
  while (v > 0)
    if (left.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) return true;
  return false;
}
bool BudgetLeft() { return Budget().load(std::memory_order_relaxed) > 0; }

long LinuxTid() { return long(syscall(SYS_gettid)); }

uint32_t LoadWord(uint8_t* base, uint32_t address) {
  return __builtin_bswap32(
      __atomic_load_n(reinterpret_cast<uint32_t*>(base + address), __ATOMIC_ACQUIRE));
}

// Ready once R has moved past T, in unsigned 32-bit arithmetic.
bool Ready(uint32_t w, uint32_t t, uint32_t r) { return w - t >= w - r; }

// Prints each of the first eight guest threads that reach the wait once.
void ReportThread() {
  static std::mutex mutex;
  static uint32_t seen[8];
  static std::atomic<uint32_t> count{0};
  if (count.load(std::memory_order_acquire) >= 8) return;
  const uint32_t tid = GuestThread::GetCurrentThreadId();
  std::lock_guard lock(mutex);
  const uint32_t n = count.load(std::memory_order_relaxed);
  for (uint32_t i = 0; i < n; ++i)
    if (seen[i] == tid) return;
  if (n >= 8) return;
  seen[n] = tid;
  count.store(n + 1, std::memory_order_release);
  const char* who = "";
  if (tid == GuestThread::ThreadIdOfName("Draw Thread"))
    who = " (the Draw Thread)";
  else if (tid == GuestThread::ThreadIdOfName("Main Thread"))
    who = " (the Main Thread)";
  std::fprintf(stderr, "[fencewait] guest tid %08X reached the D3D ring-space wait%s\n", tid, who);
}

// Restores the outer wait of this thread when the inner one ends, however it ends.
struct WaitFrame {
  ThreadWait saved;
  WaitFrame(uint32_t device, uint32_t target) : saved(t_wait) { t_wait = {true, device, target}; }
  ~WaitFrame() { t_wait = saved; }
  WaitFrame(const WaitFrame&) = delete;
  WaitFrame& operator=(const WaitFrame&) = delete;
};

long FutexWait(uint8_t* word, uint32_t expectedRaw) {
  timespec timeout{0, 1'000'000};
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expectedRaw,
                 &timeout, nullptr, 0);
}
}  // namespace

bool FenceWait_Enabled() {
  static const bool on = [] {
    const bool off = Env_Present("TG_FENCE_PARK") && Env_Value("TG_FENCE_PARK")[0] == '0';
    if (off)
      std::fprintf(stderr,
                   "[fencewait] the Draw Thread's fence wait SPINS (TG_FENCE_PARK=0 — the "
                   "pre-part-107 behaviour)\n");
    else
      std::fprintf(stderr,
                   "[fencewait] the Draw Thread's fence wait PARKS: %u us of paused spin, then a "
                   "futex on the fence word woken by the executor's store (TG_FENCE_PARK=0 "
                   "restores the spin)\n",
                   SpinUs());
    return !off;
  }();
  return on;
}

FenceWaitStats FenceWait_Stats() {
  auto r = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  return {r(g_count.bodyCalls),   r(g_count.readyAtEntry), r(g_count.spinResolved),
          r(g_count.parks),       r(g_count.parksWoken),   r(g_count.parkTimeouts),
          r(g_count.parksMissed), r(g_count.parkRetries),  r(g_count.contended),
          r(g_count.passthrough), r(g_count.wakeCalls),    r(g_count.storeChecks)};
}

void FenceWait_SetBeforeRereadForTest(void (*hook)()) { g_beforeReread.store(hook); }

void fencewait::Wake(uint8_t* base, uint32_t guestAddress) {
  Bump(g_count.storeChecks);
  const uint32_t slot = g_slot.load(std::memory_order_seq_cst);
  if (slot == 0 || slot != (guestAddress & ~3u)) return;
  if (TakeBudget())
    std::fprintf(stderr,
                 "[fencewait] executor tid=%ld stored the fence word %08X (now %08X) -> WAKE\n",
                 LinuxTid(), guestAddress, LoadWord(base, slot));
  Bump(g_count.wakeCalls);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(base + slot), FUTEX_WAKE_PRIVATE, 1, nullptr,
          nullptr, 0);
}

// The ring-space wait: r3 = device, r4 = target.
PPC_FUNC(sub_825B5FB8) {
  GuestThread::WaitScope scope(GuestThread::WaitKind::kFence);
  ReportThread();
  if (!FenceWait_Enabled()) {
    __imp__sub_825B5FB8(ctx, base);
    return;
  }
  WaitFrame frame(ctx.r3.u32, ctx.r4.u32);
  __imp__sub_825B5FB8(ctx, base);
}

// One pass of the wait's loop: r3 = guest address of a word holding the device address.
PPC_FUNC(sub_825B7668) {
  if (!FenceWait_Enabled()) {
    __imp__sub_825B7668(ctx, base);
    return;
  }
  const ThreadWait wait = t_wait;
  const uint8_t* slotWord = MmGetHostRange(ctx.r3.u32, 4, base);
  const uint8_t* device = MmGetHostRange(wait.device, kWriteAt + 4, base);
  uint32_t fence = 0;
  if (wait.inside && slotWord != nullptr && device != nullptr &&
      PPC_LOAD_U32(ctx.r3.u32) == wait.device)
    fence = PPC_LOAD_U32(wait.device + kFenceWordAt);
  if (fence == 0 || (fence & 3) != 0 || MmGetHostRange(fence, 4, base) == nullptr) {
    Bump(g_count.passthrough);
    __imp__sub_825B7668(ctx, base);
    return;
  }
  Bump(g_count.bodyCalls);
  const uint32_t t = wait.target;
  uint32_t w = LoadWord(base, wait.device + kWriteAt);
  uint32_t r = LoadWord(base, fence);
  if (TakeBudget())
    std::fprintf(stderr,
                 "[fencewait] wait tid=%ld body: dev=%08X word=%08X W=%08X target=%08X R=%08X "
                 "ready=%d\n",
                 LinuxTid(), wait.device, fence, w, t, r, int(Ready(w, t, r)));
  if (Ready(w, t, r)) {
    Bump(g_count.readyAtEntry);
    __imp__sub_825B7668(ctx, base);
    return;
  }

  const uint32_t spinUs = SpinUs();
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    for (int i = 0; i < 4; ++i) __builtin_ia32_pause();
    w = LoadWord(base, wait.device + kWriteAt);
    r = LoadWord(base, fence);
    if (Ready(w, t, r)) {
      Bump(g_count.spinResolved);
      __imp__sub_825B7668(ctx, base);
      return;
    }
    if (spinUs == 0 || std::chrono::steady_clock::now() - start >
                           std::chrono::nanoseconds(uint64_t(spinUs) * 1000))
      break;
  }

  uint32_t idle = 0;
  if (!fencewait::g_parked.compare_exchange_strong(idle, 1, std::memory_order_acq_rel)) {
    Bump(g_count.contended);
    __imp__sub_825B7668(ctx, base);
    return;
  }
  g_slot.store(fence, std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (auto hook = g_beforeReread.load(std::memory_order_relaxed)) hook();
  // The futex compares the word as it lies in memory: big-endian bits, not the swapped R.
  const uint32_t raw = __atomic_load_n(reinterpret_cast<uint32_t*>(base + fence), __ATOMIC_SEQ_CST);
  r = __builtin_bswap32(raw);
  w = LoadWord(base, wait.device + kWriteAt);
  if (!Ready(w, t, r)) {
    Bump(g_count.parks);
    const long rc = FutexWait(base + fence, raw);
    const int err = rc == 0 ? 0 : errno;
    w = LoadWord(base, wait.device + kWriteAt);
    r = LoadWord(base, fence);
    const bool ready = Ready(w, t, r);
    const char* how = rc == 0 ? "woken" : err == ETIMEDOUT ? "timeout" : "eagain";
    if (BudgetLeft())
      std::fprintf(stderr, "[fencewait] wait tid=%ld park -> %s; now W=%08X R=%08X ready=%d\n",
                   LinuxTid(), how, w, r, int(ready));
    if (rc == 0)
      Bump(g_count.parksWoken);
    else if (err != ETIMEDOUT)
      Bump(g_count.parkRetries);
    else if (ready)
      Bump(g_count.parksMissed);
    else
      Bump(g_count.parkTimeouts);
  }
  g_slot.store(0, std::memory_order_seq_cst);
  fencewait::g_parked.store(0, std::memory_order_release);
  __imp__sub_825B7668(ctx, base);
}
