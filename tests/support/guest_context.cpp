/*
 * Gives a host thread a guest context on a heap stack, keeps it current while the object lives,
 * and runs guest functions in it.
 */
#include "tests/support/guest_context.h"

#include <cstring>

#include "runtime/cpu/core/guest_code.h"
#include "runtime/cpu/core/memory.h"
#include "runtime/kernel/memory/heap.h"
#include "tests/support/guest_memory.h"

namespace {
constexpr uint32_t kStackSize = 0x10000;
}

TestGuestContext::TestGuestContext(uint32_t r13) : base(EnsureTestGuestMemory()) {
  stack_ = g_heap.Alloc(kStackSize);
  // The stack grows down, so r1 starts near the top of the block.
  ctx.r1.u64 = MmGetGuestAddress(stack_) + kStackSize - 0x100;
  ctx.r13.u64 = r13;
  ctx.msr = 0x200A000;
  g_ppcContext = &ctx;
}

TestGuestContext::~TestGuestContext() {
  // Cleared only if it still names this context, so one made current later stays in place.
  if (g_ppcContext == &ctx) g_ppcContext = nullptr;
  g_heap.Free(stack_);
}

uint32_t TestGuestContext::Call(PPCFunc* fn, std::initializer_list<uint32_t> args) {
  unsigned reg = 3;
  for (uint32_t a : args) ctx.gpr(reg++).u64 = a;
  fn(ctx, base);
  return ctx.r3.u32;
}

uint32_t TestGuestAlloc(uint32_t size) {
  EnsureTestGuestMemory();
  void* p = g_heap.Alloc(size);
  std::memset(p, 0, size);
  return MmGetGuestAddress(p);
}
