// Guest threads and the thread budget are not built yet. Until they are, Run executes a
// thread's entry on the calling host thread with a context on a guest stack of its own.
#include <x86intrin.h>

#include <cstdio>
#include <memory>

#include "runtime/cpu/guest_code.h"
#include "runtime/kernel/heap.h"
#include "runtime/kernel/memory.h"
#include "runtime/kernel/threads.h"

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

void ThreadBudget_Report() {}
void ThreadBudget_PinProcessAway() {}
