// Guest threads and the thread budget are not built yet. Until they are, Run executes a
// thread's entry on the calling host thread with a context on a guest stack of its own,
// and the only host thread a guest thread id can name is the caller's own.
#include <pthread.h>
#include <x86intrin.h>

#include <atomic>
#include <cstring>

#include <cstdio>
#include <memory>

#include "runtime/cpu/guest_code.h"
#include "runtime/kernel/heap.h"
#include "runtime/kernel/memory.h"
#include "runtime/kernel/threads.h"

namespace {
std::atomic<uint32_t> g_nextThreadId{0xF00};
thread_local uint32_t t_guestThreadId = 0;
}  // namespace

uint32_t GuestThread::Run(const GuestThreadParams& params) {
  PPCFunc* entry = g_memory.FindFunction(params.entry);
  if (entry == nullptr) {
    std::fprintf(stderr, "[threads] %s: entry %08X has no translated code; not started\n",
                 params.name.c_str(), params.entry);
    return 0xFFFFFFFFu;
  }
  const uint32_t stackSize = params.stackSize != 0 ? params.stackSize : 0x40000;
  void* stack = g_heap.AllocVirtual(stackSize, false);
  if (stack == nullptr) {
    std::fprintf(stderr, "[threads] %s: no guest stack of %u bytes; not started\n",
                 params.name.c_str(), stackSize);
    return 0xFFFFFFFFu;
  }
  auto ctx = std::make_unique<PPCContext>();
  ctx->msr = 0x200A000;
  ctx->fpscr.csr = _mm_getcsr();
  ctx->r1.u64 = MmGetGuestAddress(stack) + stackSize;
  ctx->r3.u64 = params.r3;
  ctx->r4.u64 = params.r4;
  g_ppcContext = ctx.get();
  uint32_t result = 0;
  try {
    entry(*ctx, g_memory.base);
    result = ctx->r3.u32;
  } catch (const GuestThreadExit& exit) {
    result = exit.exitCode;
  }
  g_ppcContext = nullptr;
  g_heap.Free(stack);
  return result;
}

std::map<uint32_t, uint32_t> g_threadEntries;
std::mutex g_threadEntryMutex;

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

uint32_t GuestThread::ThreadIdForPcr(uint32_t) { return 0; }
GuestThreadSelf* GuestThread::Self() { return nullptr; }

GuestThread::WaitScope::WaitScope(WaitKind k) : kind(k), start(0) {}
GuestThread::WaitScope::~WaitScope() {}

void ThreadBudget_Report() {}
void ThreadBudget_PinProcessAway() {}
