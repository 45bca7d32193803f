// The register save/restore ladders: entry N stores rN..r31 as doublewords below r1
// (r31 at r1-16) and r12, the caller's lr, at r1-8; the restore entry reloads them.
#include "ppc_recomp_shared.h"

namespace {
void SaveFrom(PPCContext& ctx, uint8_t* base, unsigned first) {
  uint32_t sp = ctx.r1.u32;
  for (unsigned n = first; n <= 31; ++n) PPC_STORE_U64(sp - 16 - 8 * (31 - n), ctx.gpr(n).u64);
  PPC_STORE_U32(sp - 8, ctx.r12.u32);
}
void RestoreFrom(PPCContext& ctx, uint8_t* base, unsigned first) {
  uint32_t sp = ctx.r1.u32;
  for (unsigned n = first; n <= 31; ++n) ctx.gpr(n).u64 = PPC_LOAD_U64(sp - 16 - 8 * (31 - n));
  ctx.lr = PPC_LOAD_U32(sp - 8);
}
}  // namespace

#define PPC_LADDER(n)                                           \
  PPC_FUNC_IMPL(__savegprlr_##n) { SaveFrom(ctx, base, n); }    \
  PPC_WEAK_FUNC(__savegprlr_##n);                               \
  PPC_FUNC_IMPL(__restgprlr_##n) { RestoreFrom(ctx, base, n); } \
  PPC_WEAK_FUNC(__restgprlr_##n);
#include "ladders.inc"
#undef PPC_LADDER
