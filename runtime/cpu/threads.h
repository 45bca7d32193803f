// Guest threads: the per-thread guest context and thread block, guest thread ids, the
// thread registries, thread handles that can be waited on and resumed, and the wait
// statistics every blocking wait feeds.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include <pthread.h>

#include "runtime/cpu/core/guest_code.h"
#include "runtime/cpu/thread_budget.h"

struct GuestThreadParams {
  uint32_t entry = 0;
  uint32_t r3 = 0;
  uint32_t r4 = 0;
  // Bit 0: created suspended; bits 24-31: processor mask.
  uint32_t flags = 0;
  uint64_t stackSize = 0;      // 0: the default
  const char* name = nullptr;  // not copied: must outlive the thread
};

// The thread block: processor control region, TLS area, thread object, then the stack.
inline constexpr uint32_t kThreadBlockTls = 0xAB0;
inline constexpr uint32_t kThreadBlockThreadObject = 0xBB0;
inline constexpr uint32_t kThreadBlockStack = 0xE90;
inline constexpr uint32_t kThreadObjectThreadId = 0x14C;
inline constexpr uint32_t kPcrProcessorNumber = 0x10C;
inline constexpr uint32_t kDefaultGuestStack = 0x40000;

// The guest register file and thread block of one host thread that runs guest code.
// Building one makes it the thread's current context.
class GuestThreadContext {
 public:
  GuestThreadContext(uint32_t processor, uint32_t stackSize);
  ~GuestThreadContext();
  GuestThreadContext(const GuestThreadContext&) = delete;
  GuestThreadContext& operator=(const GuestThreadContext&) = delete;

  // Bytes of the thread block for a stack size (0: the default stack).
  static uint32_t BlockSize(uint32_t stackSize);
  // The processor a thread's creation flags select: the highest bit of the mask.
  static uint32_t ProcessorOf(uint32_t flags);
  // tid != 0 records pcr -> tid; tid == 0 removes pcr.
  static void RegisterPcr(uint32_t pcr, uint32_t tid);

  PPCContext ppcContext{};
  uint8_t* thread = nullptr;  // host address of the thread block
  uint32_t blockSize = 0;
};

// Thread handles are kernel objects; they and GuestThread::Start/Self live with the kernel
// objects (runtime/kernel/objects), above this layer.
class GuestThreadHandle;
class GuestThreadSelf;

class GuestThread {
 public:
  // What a thread was waiting for, for its wait statistics.
  enum class WaitKind : uint32_t { kSingle = 0, kMulti = 1, kSleep = 2, kFence = 3 };

  // Wait time and count by kind; the owner adds, anyone reads.
  struct WaitStats {
    std::atomic<uint64_t> nanoseconds[4] = {};
    std::atomic<uint64_t> calls[4] = {};
  };

  // Times one blocking wait into the calling thread's wait statistics.
  class WaitScope {
   public:
    explicit WaitScope(WaitKind kind);
    ~WaitScope();
    WaitScope(const WaitScope&) = delete;
    WaitScope& operator=(const WaitScope&) = delete;

    WaitKind kind;
    uint64_t start;
  };

  // Runs a guest thread on the calling host thread; the low word of its final r3 (0 when
  // it could not start).
  static uint32_t Run(const GuestThreadParams& params);
  // Starts a thread as a kernel object; null (tidOut 0) without storage or a host thread.
  static GuestThreadHandle* Start(const GuestThreadParams& params, uint32_t* tidOut);
  // Started threads whose host thread has not yet finished (0 once all are done).
  static int StartedThreadsRunning();
  // The calling thread's current-thread object; null when none can be made.
  static GuestThreadSelf* Self();
  // The calling thread's guest thread id (0xF00, 0xF04, ...), assigned on first use.
  static uint32_t GetCurrentThreadId();
  // A fresh guest thread id, and the id a host thread started for a guest thread takes.
  static uint32_t NextThreadId();
  static void AdoptThreadId(uint32_t tid);
  // The thread id registered for a processor control region; 0 when unknown.
  static uint32_t ThreadIdForPcr(uint32_t pcr);
  // Names the host thread of a guest thread id; false when it has none or naming fails.
  static bool BindHostName(uint32_t tid, const char* name);
  // Pins the host thread bound to `name` as the thread budget says.
  static void PinHostByName(const char* name);
  static uint32_t ThreadIdOfName(const char* name);
  // Null for an unknown name or a thread not inside Run.
  static WaitStats* WaitStatsOf(const char* name);
  static WaitStats* MyWaitStats();
  // CPU seconds of the live host thread bound to the name; -1.0 when unknown.
  static double CpuSecondsOf(const char* name);
  static void MarkSelfExited();
};

// Records the host thread of a guest thread id (replacing an earlier one).
void RegisterHostThread(uint32_t tid, pthread_t thread);

// Guest start address of each thread the title created, by thread id.
extern std::map<uint32_t, uint32_t> g_threadEntries;
extern std::mutex g_threadEntryMutex;

// The guest start address of a thread, 0 when unknown.
inline uint32_t ThreadEntryOf(uint32_t tid) {
  std::lock_guard lock(g_threadEntryMutex);
  auto it = g_threadEntries.find(tid);
  return it == g_threadEntries.end() ? 0 : it->second;
}

// Typed forms of the thread imports.
uint32_t KeDelayExecutionThread_x(uint32_t processorMode, uint32_t alertable,
                                  const be<int64_t>* interval);
// The next TLS slot; 0xFFFFFFFF once kMaxTlsSlots are in use.
uint32_t KeTlsAlloc_x();
// 1 when the index was allocated and not yet freed, else 0 (nothing changes).
uint32_t KeTlsFree_x(uint32_t index);
// The calling thread's value of an allocated slot; 0 for a slot never set or not allocated.
uint32_t KeTlsGetValue_x(uint32_t index);
// 1 when stored; 0 for an index that was never allocated.
uint32_t KeTlsSetValue_x(uint32_t index, uint32_t value);
inline constexpr uint32_t kMaxTlsSlots = 0x10000;
