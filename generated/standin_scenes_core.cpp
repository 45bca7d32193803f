// Scenes of the guest code contract: imports reached through their thunks, and
// translated functions reached both directly and through the dispatch table.
#include "standin.h"

// A leaf that adds 1 to r3 (an override may replace it).
PPC_FUNC_IMPL(sub_829B0010) { ctx.r3.u64 = ctx.r3.u64 + 1; }
PPC_WEAK_FUNC(sub_829B0010);

// Calls sub_829B0010 once directly and once through its dispatch slot.
PPC_FUNC_IMPL(sub_829B0000) {
  StandinEnterFrame(ctx, base, 0x60);
  ctx.lr = 0x829B0008;
  sub_829B0010(ctx, base);
  ctx.ctr.u64 = 0x829B0010;
  ctx.lr = 0x829B000C;
  PPC_CALL_INDIRECT_FUNC(ctx.ctr.u32);
  StandinLeaveFrame(ctx, base);
}
PPC_WEAK_FUNC(sub_829B0000);

// A pending or stubbed import called through its thunk answers STATUS_NOT_IMPLEMENTED
// zero-extended in r3 and leaves the argument registers alone.
PPC_FUNC_IMPL(sub_829A1010) {
  StandinEnterFrame(ctx, base, 0x80);
  ctx.r4.u64 = 0x1111;
  ctx.r10.u64 = 0xAAAA;
  ctx.r3.u64 = 0xFFFFFFFFFFFFFFFFull;
  ctx.lr = 0x829A1014;
  PPC_CALL_INDIRECT_FUNC(STANDIN_THUNK(NtQueryDirectoryFile));
  STANDIN_CHECK(ctx.r3.u64 == 0xC0000002ull, 1);
  STANDIN_CHECK(ctx.r4.u64 == 0x1111 && ctx.r10.u64 == 0xAAAA, 2);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829A1010);

// sub_829B0000 reaches its callee by both routes: r3 grows by two.
PPC_FUNC_IMPL(sub_829A1020) {
  StandinEnterFrame(ctx, base, 0x80);
  ctx.r3.u64 = 40;
  ctx.lr = 0x829A1024;
  sub_829B0000(ctx, base);
  STANDIN_CHECK(ctx.r3.u64 >= 42, 1);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829A1020);

// A stub writes nothing through its pointer arguments: a canary on the stack survives.
PPC_FUNC_IMPL(sub_829A1030) {
  StandinEnterFrame(ctx, base, 0x80);
  uint32_t canary = ctx.r1.u32 + 0x20;
  PPC_STORE_U32(canary, 0x5AFE5AFE);
  ctx.r3.u64 = 0;
  ctx.r4.u64 = canary;
  ctx.r5.u64 = canary;
  ctx.lr = 0x829A1034;
  PPC_CALL_INDIRECT_FUNC(STANDIN_THUNK(XamShowSigninUI));
  STANDIN_CHECK(ctx.r3.u64 == 0xC0000002ull, 1);
  STANDIN_CHECK(PPC_LOAD_U32(canary) == 0x5AFE5AFE, 2);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829A1030);
