// Guest threads and the thread budget are not built yet.
#include <cstdio>

#include "runtime/kernel/threads.h"

uint32_t GuestThread::Run(const GuestThreadParams& params) {
  std::fprintf(stderr, "[threads] this build cannot run guest threads; %s not started\n",
               params.name.c_str());
  return 0xFFFFFFFFu;
}

void ThreadBudget_Report() {}
void ThreadBudget_PinProcessAway() {}
