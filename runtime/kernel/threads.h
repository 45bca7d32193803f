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
};

void ThreadBudget_Report();
void ThreadBudget_PinProcessAway();
