/*
 * Runs guest functions on a PPCContext the test owns: arguments go into registers from r3 up, the
 * function gets the context and the memory base, and the result is read from r3. Data placed by
 * Alloc, Bytes and Str comes from one cursor that climbs from kData, and nothing here moves it
 * back.
 */
#include "tests/support/guest_call.h"

#include <cstring>

#include "runtime/cpu/core/guest_code.h"
#include "runtime/cpu/core/memory.h"
#include "runtime/kernel/memory/heap.h"
#include "tests/support/guest_memory.h"

namespace {
constexpr uint32_t kThreadStackSize = 0x10000;

uint64_t CallWithArgs(PPCContext& ctx, uint8_t* base, PPCFunc* fn,
                      std::initializer_list<uint32_t> args) {
  // Only registers are filled here, so a ninth argument has to be set with Arg before the call.
  unsigned reg = 3;
  for (uint32_t a : args) ctx.gpr(reg++).u64 = a;
  fn(ctx, base);
  return ctx.r3.u64;
}
}  // namespace

GuestCall::GuestCall() : base(EnsureTestGuestMemory()) {
  std::memset(base + kScratch, 0, kScratchSize);
  // kStackTop equals kData, so without the 0x100 gap the ninth argument, stored at r1 + 0x54,
  // would land in the test's data.
  ctx.r1.u64 = kStackTop - 0x100;
}

GuestCall::GuestCall(uint32_t r13) : base(EnsureTestGuestMemory()) {
  stack_ = g_heap.Alloc(kThreadStackSize);
  ctx.r1.u64 = MmGetGuestAddress(stack_) + kThreadStackSize - 0x100;
  ctx.r13.u64 = r13;
  ctx.msr = 0x200A000;
  g_ppcContext = &ctx;
}

GuestCall::~GuestCall() {
  // Only the r13 constructor sets stack_; the scratch form has nothing to free and did not touch
  // g_ppcContext.
  if (stack_ == nullptr) return;
  if (g_ppcContext == &ctx) g_ppcContext = nullptr;
  g_heap.Free(stack_);
}

uint32_t GuestCall::Call(PPCFunc* fn, std::initializer_list<uint32_t> args) {
  return uint32_t(CallWithArgs(ctx, base, fn, args));
}

uint64_t CallInFreshContext(PPCFunc* fn, std::initializer_list<uint32_t> args) {
  PPCContext ctx{};
  return CallWithArgs(ctx, EnsureTestGuestMemory(), fn, args);
}

uint32_t TestGuestAlloc(uint32_t size) {
  EnsureTestGuestMemory();
  void* p = g_heap.Alloc(size);
  std::memset(p, 0, size);
  return MmGetGuestAddress(p);
}

uint32_t GuestCall::Alloc(size_t size) {
  uint32_t at = next;
  // Rounds up to 16: 5 bytes move the cursor by 16, and 0 bytes leave it where it was, so the next
  // block gets the same address.
  next += uint32_t((size + 15) & ~size_t(15));
  std::memset(base + at, 0, size);
  return at;
}

uint32_t GuestCall::Bytes(const void* data, size_t size) {
  uint32_t at = Alloc(size);
  std::memcpy(base + at, data, size);
  return at;
}

uint32_t GuestCall::Str(std::string_view text) {
  // The extra byte is the NUL, already zeroed by Alloc.
  uint32_t at = Alloc(text.size() + 1);
  std::memcpy(base + at, text.data(), text.size());
  return at;
}

void GuestCall::Arg(int k, uint64_t value) {
  if (k <= 8) {
    ctx.gpr(unsigned(k + 2)).u64 = value;
    return;
  }
  // Slots lie 8 bytes apart and take the low 32 bits of the value: k = 9 goes to r1 + 0x54, k = 10
  // to r1 + 0x5C.
  uint32_t at = ctx.r1.u32 + 0x54u + 8u * uint32_t(k - 9);
  PPC_STORE_U32(at, uint32_t(value));
}

uint16_t GuestCall::U16(uint32_t address) const { return PPC_LOAD_U16(address); }
uint32_t GuestCall::U32(uint32_t address) const { return PPC_LOAD_U32(address); }
uint64_t GuestCall::U64(uint32_t address) const { return PPC_LOAD_U64(address); }
void GuestCall::Put32(uint32_t address, uint32_t value) { PPC_STORE_U32(address, value); }
void GuestCall::Put64(uint32_t address, uint64_t value) { PPC_STORE_U64(address, value); }
