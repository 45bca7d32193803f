/*
 * Runs guest threads on host threads and keeps the tables that find them again by id, name or
 * block address. GuestThread::Run builds a context on the calling host thread, registers the
 * thread, calls the recompiled entry function and removes the registrations once it has ended. The
 * guest id is thread-local and is written into guest memory by the context, so an adopted id must
 * be set before the context is built. WaitScope objects add the time spent waiting to per-thread
 * counters that other threads can look up by name.
 */
#include "runtime/cpu/threads.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <cxxabi.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <x86intrin.h>

#include "runtime/cpu/core/clock.h"
#include "runtime/cpu/core/env.h"
#include "runtime/cpu/core/fatal.h"
#include "runtime/cpu/core/memory.h"
#include "runtime/cpu/crash.h"
#include "runtime/kernel/memory/heap.h"

std::map<uint32_t, uint32_t> g_threadEntries;
std::mutex g_threadEntryMutex;

namespace {
// Ids go up in steps of four: 0xF00, 0xF04, 0xF08. Relaxed ordering is enough because the counter
// has to be unique and publishes no other data.
std::atomic<uint32_t> g_nextThreadId{0xF00};
// 0 means that no id has been given to this host thread yet.
thread_local uint32_t t_guestThreadId = 0;
thread_local GuestThread::WaitStats t_waitStats;

std::mutex g_pcrMutex;
std::map<uint32_t, uint32_t> g_pcrToThreadId;

// Guards the four maps below.
std::mutex g_hostThreadMutex;
std::map<uint32_t, pthread_t> g_hostThreadFor;
std::map<std::string, pthread_t> g_hostThreadByName;
std::map<std::string, uint32_t> g_tidByName;
// The pointers lead to thread-local objects, so an entry has to be gone before its thread ends.
std::map<uint32_t, GuestThread::WaitStats*> g_waitStatsByTid;

// A stack larger than this is a malformed request, not a reason to end the process.
constexpr uint32_t kMaxGuestStack = 0x0FFFF000;

// Guest memory is big-endian, and the be<> type swaps the bytes on the way in and out.
void StoreGuest32(uint32_t guest, uint32_t value) {
  *reinterpret_cast<be<uint32_t>*>(g_memory.base + guest) = value;
}
uint32_t LoadGuest32(uint32_t guest) {
  return *reinterpret_cast<const be<uint32_t>*>(g_memory.base + guest);
}

bool ThreadStartTraceOn() {
  static const bool on =
      Env_Present("TG_THREAD_TRACE") || Env_Present("TG_WAIT_TRACE") || Env_Present("TG_CS_TRACE");
  return on;
}

// The host thread's name, read once; "?" when it has none.
const char* CurrentThreadComm() {
  // Cached per thread, so a rename after the first call does not show up.
  thread_local char comm[20] = {};
  if (comm[0] == '\0') {
    if (pthread_getname_np(pthread_self(), comm, sizeof(comm)) != 0 || comm[0] == '\0')
      std::strcpy(comm, "?");
  }
  return comm;
}

// --- per-caller wait accounting (TG_WAIT_CALLERS) ---

struct WaitCallerRow {
  uint64_t nanoseconds = 0;
  uint64_t calls = 0;
};
// Guards the table and the time of the last print.
std::mutex g_waitCallerMutex;
std::map<std::string, WaitCallerRow> g_waitCallers;
uint64_t g_waitCallerLastPrint = 0;

const char* const kWaitKindNames[4] = {"single", "multi", "sleep", "fence"};

bool WaitCallersOn() { return TG_ENV_CACHED(Env_Present, "TG_WAIT_CALLERS"); }

// The saved lr one frame up the back chain from `sp`, or 0 when the link looks wrong.
uint32_t CallerAbove(uint32_t sp, uint32_t* next) {
  *next = 0;
  // Rejects values that cannot be a stack pointer before memory is read through them.
  if (sp < 0x10000 || sp > 0xFFFFFFF7u) return 0;
  uint32_t link = LoadGuest32(sp);
  // The stack grows down, so a caller's frame must lie above this one, and no more than 1 MiB
  // away. The limit also stops the walk at a damaged link.
  if (link <= sp || link > 0xFFFFFFF7u || link - sp > 0x100000) return 0;
  *next = link;
  return LoadGuest32(link - 8);
}

// Adds one wait to the row for its thread, kind, return address and two callers further up.
// Without a guest context the addresses stay 0, and the wait is still counted.
void WaitCallerRecord(GuestThread::WaitKind kind, uint64_t ns) {
  uint32_t lr = 0, c1 = 0, c2 = 0;
  if (PPCContext* ctx = g_ppcContext; ctx != nullptr && g_memory.base != nullptr) {
    lr = uint32_t(ctx->lr);
    uint32_t b1 = 0, b2 = 0;
    c1 = CallerAbove(ctx->r1.u32, &b1);
    if (b1 != 0) c2 = CallerAbove(b1, &b2);
  }
  char key[128];
  std::snprintf(key, sizeof key, "%-12s %08X %-6s %08X<%08X<%08X", CurrentThreadComm(),
                GuestThread::GetCurrentThreadId(), kWaitKindNames[uint32_t(kind)], lr, c1, c2);
  std::lock_guard lock(g_waitCallerMutex);
  WaitCallerRow& row = g_waitCallers[key];
  row.nanoseconds += ns;
  row.calls += 1;
  uint64_t now = SteadyNs();
  // The first recorded wait opens the window, so the first table appears at least ten seconds
  // later.
  if (g_waitCallerLastPrint == 0) g_waitCallerLastPrint = now;
  // There is no timer: the table is printed by whichever waiting thread first records a wait after
  // ten seconds, with the lock held.
  if (now - g_waitCallerLastPrint < 10'000'000'000ull) return;
  double window = double(now - g_waitCallerLastPrint) * 1e-9;
  std::fprintf(stderr, "[waitcallers] %.1f s window — thread kind caller: ms/s calls/s\n", window);
  std::vector<std::pair<std::string, WaitCallerRow>> rows(g_waitCallers.begin(),
                                                          g_waitCallers.end());
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.second.nanoseconds > b.second.nanoseconds;
  });
  for (size_t i = 0; i < rows.size() && i < 24; ++i) {
    // 50,000,000 ns over a 10 s window is 50 ms / 10 s = 5 ms per second.
    double msPerS = double(rows[i].second.nanoseconds) * 1e-6 / window;
    // The rows are sorted by time, so all that follow are below the threshold too.
    if (msPerS < 0.5) break;
    std::fprintf(stderr, "[waitcallers]   %s  %8.2f  %8.1f\n", rows[i].first.c_str(), msPerS,
                 double(rows[i].second.calls) / window);
  }
  g_waitCallers.clear();
  g_waitCallerLastPrint = now;
}

// Drops this host thread from the registries once its guest body is over, so that no
// name or id keeps pointing at a thread that may no longer exist.
void ForgetHostThread(uint32_t tid, pthread_t self) {
  std::lock_guard lock(g_hostThreadMutex);
  g_waitStatsByTid.erase(tid);
  auto it = g_hostThreadFor.find(tid);
  // The entry is removed only if it still belongs to this thread; the id may have been registered
  // for another since.
  if (it != g_hostThreadFor.end() && pthread_equal(it->second, self)) g_hostThreadFor.erase(it);
  for (auto n = g_hostThreadByName.begin(); n != g_hostThreadByName.end();)
    n = pthread_equal(n->second, self) ? g_hostThreadByName.erase(n) : std::next(n);
}

}  // namespace

// --- contexts ---

uint32_t GuestThreadContext::BlockSize(uint32_t stackSize) {
  if (stackSize == 0) return kDefaultGuestStack + kThreadBlockStack;
  // Clamping first keeps the rounding below from overflowing 32 bits. A size of 0x4001 is rounded
  // up to 0x5000 before the fixed part is added.
  stackSize = std::min(stackSize, kMaxGuestStack);
  return ((stackSize + 0xFFFu) & ~0xFFFu) + kThreadBlockStack;
}

uint32_t GuestThreadContext::ProcessorOf(uint32_t flags) {
  uint32_t mask = flags >> 24;
  // The top byte of the flags is a processor mask, and its highest set bit is chosen: 0x04000000
  // gives mask 4 and processor 2. An empty mask is handled apart because __builtin_clz(0) is
  // undefined.
  return mask == 0 ? 0 : 31 - uint32_t(__builtin_clz(mask));
}

GuestThreadContext::GuestThreadContext(uint32_t processor, uint32_t stackSize) {
  // A host stack overflow on this thread must still reach the crash reporter.
  RvEnsureAltStack();
  ppcContext.msr = 0x200A000;
  // The guest's floating-point state starts from the host thread's current SSE control word.
  ppcContext.fpscr.csr = _mm_getcsr();
  blockSize = BlockSize(stackSize);
  thread = static_cast<uint8_t*>(g_heap.Alloc(blockSize));
  if (thread == nullptr) {
    std::fprintf(stderr, "[cpu] out of user heap allocating a %zu-byte thread block\n",
                 size_t(blockSize));
    TgFatalAbort();
  }
  // Fields that are not set below must read as zero to the guest.
  std::memset(thread, 0, blockSize);
  const uint32_t b = MmGetGuestAddress(thread);
  StoreGuest32(b, b + kThreadBlockTls);
  StoreGuest32(b + 0x100, b + kThreadBlockThreadObject);
  thread[kPcrProcessorNumber] = uint8_t(processor);
  StoreGuest32(b + kThreadBlockTls + 0x10, 0xFFFFFFFFu);
  const uint32_t tid = GuestThread::GetCurrentThreadId();
  StoreGuest32(b + kThreadBlockThreadObject + kThreadObjectThreadId, tid);
  // r1 starts at the end of the block because the stack grows down; r13 holds its start. A block
  // of 0x41000 bytes at 0x10000 gives r1 = 0x51000.
  ppcContext.r1.u64 = uint64_t(b) + blockSize;
  ppcContext.r13.u64 = b;
  g_ppcContext = &ppcContext;
  // Registered last, so a lookup cannot find a block that is still being filled.
  RegisterPcr(b, tid);
}

GuestThreadContext::~GuestThreadContext() {
  // The address is unregistered before the block is freed, since the heap may hand it to another
  // thread at once.
  RegisterPcr(MmGetGuestAddress(thread), 0);
  g_ppcContext = nullptr;
  g_heap.Free(thread);
}

void GuestThreadContext::RegisterPcr(uint32_t pcr, uint32_t tid) {
  std::lock_guard lock(g_pcrMutex);
  if (tid != 0)
    g_pcrToThreadId[pcr] = tid;
  else
    g_pcrToThreadId.erase(pcr);
}

// --- running and starting threads ---

uint32_t GuestThread::Run(const GuestThreadParams& params) {
  // The minimum is taken in 64 bits before the cast; otherwise a size of 0x100001000 would be cut
  // down to 0x1000.
  const uint32_t stack = uint32_t(std::min<uint64_t>(params.stackSize, kMaxGuestStack));
  GuestThreadContext context(GuestThreadContext::ProcessorOf(params.flags), stack);
  PPCContext& ctx = context.ppcContext;
  const uint32_t tid = GetCurrentThreadId();
  const pthread_t self = pthread_self();
  // Must come before BindHostName, which looks the thread up by this id.
  RegisterHostThread(tid, self);
  {
    std::lock_guard lock(g_hostThreadMutex);
    g_waitStatsByTid[tid] = &t_waitStats;
  }
  if (params.name != nullptr) {
    const char* suffix = " — NOT BOUND to a host thread";
    if (BindHostName(tid, params.name)) {
      PinHostByName(params.name);
      suffix = "";
    }
    std::fprintf(stderr,
                 "[kernel] thread named '%s' guest tid=%08X (by IDENTITY — this title never names "
                 "it)%s\n",
                 params.name, tid, suffix);
  }
  ctx.r3.u64 = params.r3;
  ctx.r4.u64 = params.r4;
  uint32_t result = 0;
  PPCFunc* entry = g_memory.FindFunction(params.entry);
  if (entry == nullptr) {
    std::fprintf(stderr, "[cpu] guest thread entry %08X was not recompiled — thread not started\n",
                 params.entry);
  } else {
    if (ThreadStartTraceOn())
      std::fprintf(stderr, "[kernel] guest thread tid=%08X entry=%08X host tid=%d cpu=%u\n", tid,
                   params.entry, int(syscall(SYS_gettid)),
                   GuestThreadContext::ProcessorOf(params.flags));
    const char* word = "returned";
    try {
      entry(ctx, g_memory.base);
    } catch (const GuestThreadExit&) {
      // A guest thread that ends itself arrives here as an exception. Its exit value is taken from
      // r3, just as after a normal return.
      word = "ExTerminateThread";
    } catch (abi::__forced_unwind&) {
      // glibc unwinds a cancelled or exiting thread with this exception and aborts the process if
      // a handler swallows it, so it has to be rethrown ahead of the catch-all.
      throw;
    } catch (const std::exception& e) {
      RvReportUncaughtException(e.what());
    } catch (...) {
      RvReportUncaughtException(nullptr);
    }
    std::fprintf(stderr, "[kernel] guest thread tid=%08X entry=%08X ENDED (%s, r3=%08X)\n", tid,
                 params.entry, word, ctx.r3.u32);
    result = ctx.r3.u32;
  }
  // Done while the thread-local counters still exist, because the registry holds a pointer to
  // them.
  ForgetHostThread(tid, self);
  return result;
}

// Takes an id without giving it to the calling thread; AdoptThreadId then assigns it to the thread
// that calls it.
uint32_t GuestThread::NextThreadId() {
  return g_nextThreadId.fetch_add(4, std::memory_order_relaxed);
}

void GuestThread::AdoptThreadId(uint32_t tid) { t_guestThreadId = tid; }

uint32_t GuestThread::GetCurrentThreadId() {
  if (t_guestThreadId == 0)
    t_guestThreadId = g_nextThreadId.fetch_add(4, std::memory_order_relaxed);
  return t_guestThreadId;
}

// Returns 0 for an address that is not registered, which cannot be confused with the ids counted
// up from 0xF00.
uint32_t GuestThread::ThreadIdForPcr(uint32_t pcr) {
  std::lock_guard lock(g_pcrMutex);
  auto it = g_pcrToThreadId.find(pcr);
  return it == g_pcrToThreadId.end() ? 0 : it->second;
}

// --- registries ---

void RegisterHostThread(uint32_t tid, pthread_t thread) {
  std::lock_guard lock(g_hostThreadMutex);
  g_hostThreadFor[tid] = thread;
}

bool GuestThread::BindHostName(uint32_t tid, const char* name) {
  pthread_t thread;
  {
    std::lock_guard lock(g_hostThreadMutex);
    auto it = g_hostThreadFor.find(tid);
    if (it == g_hostThreadFor.end()) return false;
    thread = it->second;
    // emplace keeps an existing entry, so a second thread with the same name does not displace the
    // first.
    g_hostThreadByName.emplace(name, thread);
    g_tidByName.emplace(name, tid);
  }
  char host[16];
  std::strncpy(host, name, sizeof(host) - 1);
  host[sizeof(host) - 1] = '\0';
  // The host name is cut to 15 characters while the tables keep the full one. False here means
  // that the system refused the name, although the table entries remain.
  return pthread_setname_np(thread, host) == 0;
}

void GuestThread::PinHostByName(const char* name) {
  pthread_t thread;
  {
    std::lock_guard lock(g_hostThreadMutex);
    auto it = g_hostThreadByName.find(name);
    if (it == g_hostThreadByName.end()) return;
    thread = it->second;
  }
  // Called without the lock, because pinning scans the process's threads and would hold up every
  // other lookup.
  ThreadBudget_PinNamedThread(name, thread);
}

uint32_t GuestThread::ThreadIdOfName(const char* name) {
  std::lock_guard lock(g_hostThreadMutex);
  auto it = g_tidByName.find(name);
  return it == g_tidByName.end() ? 0 : it->second;
}

// The result points into the named thread's own storage, so it must not be used after that thread
// has ended. Null means an unknown name or a thread no longer registered.
GuestThread::WaitStats* GuestThread::WaitStatsOf(const char* name) {
  std::lock_guard lock(g_hostThreadMutex);
  auto id = g_tidByName.find(name);
  if (id == g_tidByName.end()) return nullptr;
  auto it = g_waitStatsByTid.find(id->second);
  return it == g_waitStatsByTid.end() ? nullptr : it->second;
}

GuestThread::WaitStats* GuestThread::MyWaitStats() { return &t_waitStats; }

// Returns -1.0 for an unknown name or an unreadable clock, so 0 remains a real measurement. 2 s
// and 500,000,000 ns give 2.5.
double GuestThread::CpuSecondsOf(const char* name) {
  pthread_t thread;
  {
    std::lock_guard lock(g_hostThreadMutex);
    auto it = g_hostThreadByName.find(name);
    if (it == g_hostThreadByName.end()) return -1.0;
    thread = it->second;
  }
  clockid_t clock;
  timespec ts{};
  if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &ts) != 0) return -1.0;
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// --- wait statistics ---

GuestThread::WaitScope::WaitScope(WaitKind k) : kind(k), start(SteadyNs()) {}

// The time is credited to the thread that destroys the scope, so a scope has to live and die on
// the waiting thread. The counters are atomic because other threads may read them meanwhile.
GuestThread::WaitScope::~WaitScope() {
  const uint64_t elapsed = SteadyNs() - start;
  const uint32_t k = uint32_t(kind);
  t_waitStats.nanoseconds[k].fetch_add(elapsed, std::memory_order_relaxed);
  t_waitStats.calls[k].fetch_add(1, std::memory_order_relaxed);
  if (WaitCallersOn()) WaitCallerRecord(kind, elapsed);
}
