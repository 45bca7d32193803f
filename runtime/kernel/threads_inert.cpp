// Guest threads and the thread budget are not built yet. Until they are, the only host
// thread a guest thread id can name is the caller's own.
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "runtime/kernel/threads.h"

namespace {
std::atomic<uint32_t> g_nextThreadId{0xF00};
thread_local uint32_t t_guestThreadId = 0;
}  // namespace

uint32_t GuestThread::Run(const GuestThreadParams& params) {
  std::fprintf(stderr, "[threads] this build cannot run guest threads; %s not started\n",
               params.name.c_str());
  return 0xFFFFFFFFu;
}

uint32_t GuestThread::GetCurrentThreadId() {
  if (t_guestThreadId == 0) t_guestThreadId = g_nextThreadId.fetch_add(4);
  return t_guestThreadId;
}

bool GuestThread::BindHostName(uint32_t tid, const char* name) {
  if (t_guestThreadId == 0 || tid != t_guestThreadId) return false;
  // Host thread names are at most 15 characters.
  char host[16];
  std::strncpy(host, name, sizeof(host) - 1);
  host[sizeof(host) - 1] = '\0';
  return pthread_setname_np(pthread_self(), host) == 0;
}

void GuestThread::PinHostByName(const char*) {}

void ThreadBudget_Report() {}
void ThreadBudget_PinProcessAway() {}
