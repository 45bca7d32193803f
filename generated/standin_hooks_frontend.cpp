// Stand-in bodies, in the shape of the title's own functions, of the frontend and camera
// functions that the host hooks replace: what each does is what the hooks rely on.
#include "ppc_recomp_shared.h"
#include "standin_hooks.h"

using namespace standin_hooks;

// The string hash: r3 = text, r4 = length.
PPC_FUNC_IMPL(sub_827815D0) {
  ctx.r3.u64 = Fnv1a(reinterpret_cast<const char*>(base + ctx.r3.u32), ctx.r4.u32);
}
PPC_WEAK_FUNC(sub_827815D0);

// The frontend's screen transition: r3 = manager, r4 = screen hash; logged, r3 = 1.
PPC_FUNC_IMPL(sub_82812410) {
  uint32_t n = PPC_LOAD_U32(kTransitionCount);
  if (n < kTransitionCap) {
    uint32_t at = kTransitions + n * kTransitionSize;
    PPC_STORE_U32(at, ctx.r3.u32);
    PPC_STORE_U32(at + 4, ctx.r4.u32);
    PPC_STORE_U32(at + 8, ctx.r5.u32);
    PPC_STORE_U32(at + 12, uint32_t(ctx.lr));
    PPC_STORE_U32(kTransitionCount, n + 1);
  }
  ctx.r3.u64 = 1;
}
PPC_WEAK_FUNC(sub_82812410);

// The configuration load.
PPC_FUNC_IMPL(sub_824A4C90) {
  PPC_STORE_U32(kConfigLoaded, 1);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_824A4C90);

// The camera-parameter getter: f1 = the field of view at r3 + 0x14.
PPC_FUNC_IMPL(sub_8246D1A0) {
  uint32_t bits = PPC_LOAD_U32(ctx.r3.u32 + 0x14);
  float value;
  __builtin_memcpy(&value, &bits, 4);
  ctx.f1.f64 = double(value);
}
PPC_WEAK_FUNC(sub_8246D1A0);

// The property registration: r3 = owner, r4 = name, r5 = count, r6 = field.
PPC_FUNC_IMPL(sub_8236F648) {
  PPC_STORE_U32(kPropertyCalls, PPC_LOAD_U32(kPropertyCalls) + 1);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_8236F648);
