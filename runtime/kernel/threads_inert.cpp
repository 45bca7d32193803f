// Guest threads and the thread budget are not built yet. Thread identity is already
// real: each host thread gets its guest thread id on first use.
#include <atomic>
#include <cstdio>

#include "runtime/kernel/threads.h"

uint32_t GuestThread::Run(const GuestThreadParams& params) {
  std::fprintf(stderr, "[threads] this build cannot run guest threads; %s not started\n",
               params.name.c_str());
  return 0xFFFFFFFFu;
}

namespace {
std::atomic<uint32_t> g_nextThreadId{0xF00};
thread_local uint32_t t_guestThreadId = 0;
}  // namespace

std::map<uint32_t, uint32_t> g_threadEntries;
std::mutex g_threadEntryMutex;

uint32_t GuestThread::GetCurrentThreadId() {
  if (t_guestThreadId == 0) t_guestThreadId = g_nextThreadId.fetch_add(4);
  return t_guestThreadId;
}

uint32_t GuestThread::ThreadIdForPcr(uint32_t) { return 0; }
GuestThreadSelf* GuestThread::Self() { return nullptr; }

GuestThread::WaitScope::WaitScope(WaitKind k) : kind(k), start(0) {}
GuestThread::WaitScope::~WaitScope() {}

void ThreadBudget_Report() {}
void ThreadBudget_PinProcessAway() {}
