// Debug output and debug breaks: printed, never stopping the title.
#include <atomic>
#include <cstdio>

#include "runtime/cpu/core/imports.h"
#include "runtime/cpu/threads.h"
#include "runtime/kernel/rtl.h"

namespace {
// Shared by all guest threads, but it only numbers and limits log lines, so relaxed ordering is
// enough.
std::atomic<uint64_t> g_debugBreakHits{0};
}

TG_IMPORT_NO_CONTEXT(DbgPrint) {
  // Import arguments count from 1: the format is argument 1, and GuestFormat, started at 1, takes
  // its first value from argument 2.
  uint32_t format = GuestArgs{ctx, base}.U32(1);
  char text[1024];
  GuestFormat(text, sizeof(text),
              format < kNullPageBytes ? "" : reinterpret_cast<const char*>(base + format), ctx,
              base, 1);
  std::fprintf(stderr, "[DbgPrint] %s", text);
  GuestResult(ctx, 0);
}

TG_IMPORT_NO_CONTEXT(DbgBreakPoint) {
  (void)ctx;
  (void)base;
  uint64_t hit = g_debugBreakHits.fetch_add(1, std::memory_order_relaxed) + 1;
  // Each caller gets its own number from fetch_add, so breaks 1 to 16 print in full, exactly one
  // caller prints the notice at 17, and later ones return silently.
  if (hit > 17) return;
  if (hit == 17) {
    std::fprintf(stderr, "[DbgBreakPoint] (further breaks suppressed)\n");
    return;
  }
  // The thread's current context is the one its last context-recording import saw.
  const PPCContext* current = g_ppcContext;
  uint32_t lr = current != nullptr ? uint32_t(current->lr) : 0;
  uint32_t r3 = current != nullptr ? current->r3.u32 : 0;
  uint32_t tid = current != nullptr ? current->r13.u32 : GuestThread::GetCurrentThreadId();
  std::fprintf(stderr,
               "[DbgBreakPoint] *** the guest requested a debug break *** #%d lr=%08X r3=%08X "
               "tid=%08X — continuing; neither capture ever reached this, so it is worth finding "
               "out what did\n",
               int(hit), lr, r3, tid);
}
