// Guest threads and the runtime's thread budget.
#pragma once

#include <cstdint>
#include <string>

struct GuestThreadParams {
  uint32_t entry = 0;
  uint32_t r3 = 0;
  uint32_t r4 = 0;
  uint32_t flags = 0;
  uint32_t stackSize = 0;
  std::string name;
};

class GuestThread {
 public:
  // Runs a guest thread's entry on the calling host thread; returns its r3.
  static uint32_t Run(const GuestThreadParams& params);
  // The calling thread's guest thread id (0xF00, 0xF04, ...), assigned on first use.
  static uint32_t GetCurrentThreadId();
  // Names the host thread of a guest thread id; false when it has none or naming fails.
  static bool BindHostName(uint32_t tid, const char* name);
  // Pins the host thread bound to `name` as the thread budget says.
  static void PinHostByName(const char* name);
};

void ThreadBudget_Report();
void ThreadBudget_PinProcessAway();
