// Guest threads and the runtime's thread budget.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

struct GuestThreadParams {
  uint32_t entry = 0;
  uint32_t r3 = 0;
  uint32_t r4 = 0;
  uint32_t flags = 0;
  uint32_t stackSize = 0;
  std::string name;
};

// The kernel object behind the current-thread pseudo handle 0xFFFFFFFE.
class GuestThreadSelf;

class GuestThread {
 public:
  // What a thread was waiting for, for its wait statistics.
  enum class WaitKind : uint32_t { kSingle = 0, kMulti = 1, kSleep = 2, kFence = 3 };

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

  // Runs a guest thread's entry on the calling host thread; returns its r3.
  static uint32_t Run(const GuestThreadParams& params);
  // The calling thread's guest thread id (0xF00, 0xF04, ...), assigned on first use.
  static uint32_t GetCurrentThreadId();
  // Names the host thread of a guest thread id; false when it has none or naming fails.
  static bool BindHostName(uint32_t tid, const char* name);
  // Pins the host thread bound to `name` as the thread budget says.
  static void PinHostByName(const char* name);
  // The thread id registered for a processor control region; 0 when unknown.
  static uint32_t ThreadIdForPcr(uint32_t pcr);
  // The calling thread's current-thread object; null when none can be made.
  static GuestThreadSelf* Self();
};

// Guest start address of each thread the title created, by thread id.
extern std::map<uint32_t, uint32_t> g_threadEntries;
extern std::mutex g_threadEntryMutex;

// The guest start address of a thread, 0 when unknown.
inline uint32_t ThreadEntryOf(uint32_t tid) {
  std::lock_guard lock(g_threadEntryMutex);
  auto it = g_threadEntries.find(tid);
  return it == g_threadEntries.end() ? 0 : it->second;
}

void ThreadBudget_Report();
void ThreadBudget_PinProcessAway();
