// XAM tasks: each runs its callback as a guest thread of its own.
#include <cstdio>

#include "runtime/cpu/core/imports.h"
#include "runtime/cpu/threads.h"
#include "runtime/kernel/objects/kernel_objects.h"

namespace {
// Runs a title's task callback on a new guest thread and hands back a kernel handle for it. The
// handle lives until XamTaskCloseHandle destroys it.
constexpr uint32_t kFail = 0x80004005u;
constexpr uint64_t kTaskStack = 0x8000;
}  // namespace

TG_IMPORT(XamTaskSchedule) {
  GuestArgs a{ctx, base};
  const uint32_t callback = a.U32(1), context = a.U32(2);
  auto* handleOut = a.Ptr<be<uint32_t>>(4, 4);
  GuestThreadHandle* thread = nullptr;
  uint32_t tid = 0;
  if (callback != 0) {
    GuestThreadParams params;
    params.entry = callback;
    params.r3 = context;
    params.stackSize = kTaskStack;
    thread = GuestThread::Start(params, &tid);
  }
  // Covers both a zero callback and a thread that failed to start; the out handle is zeroed so the
  // title never keeps a stale value.
  if (thread == nullptr) {
    if (handleOut != nullptr) *handleOut = 0;
    return GuestResult(ctx, kFail);
  }
  std::fprintf(stderr, "[kernel] XamTaskSchedule callback=%08X context=%08X -> tid=0x%X\n",
               callback, context, tid);
  // Without an out pointer the title could never close the handle, so it is destroyed here.
  if (handleOut != nullptr)
    *handleOut = KernelHandleOf(thread);
  else
    DestroyKernelObject(KernelHandleOf(thread));
  GuestResult(ctx, 0);
}

TG_IMPORT(XamTaskCloseHandle) {
  // A value that is no kernel handle is skipped, and the title still gets 0.
  if (IsKernelHandleValue(ctx.r3.u32)) DestroyKernelObject(ctx.r3.u32);
  GuestResult(ctx, 0);
}
