// Weak bodies for the title functions that host overrides replace, so that every
// override links against the stand-in title. Each returns with r3 = 0, except the ones
// override_shaped.inc names, whose bodies are written by hand.
#include "ppc_recomp_shared.h"

// TG_SHAPED(addr) is 1 when override_shaped.inc names the address, else 0.
#define TG_SHAPED_MARK ~, 1
#include "override_shaped.inc"
#define TG_SECOND(a, b, ...) b
#define TG_SHAPED_TEST(...) TG_SECOND(__VA_ARGS__, 0, ~)
#define TG_SHAPED_NAME(addr) TG_SHAPED_##addr
#define TG_SHAPED(addr) TG_SHAPED_TEST(TG_SHAPED_NAME(addr))
#define TG_PASTE(a, b) a##b
#define TG_SELECT(a, b) TG_PASTE(a, b)

#define TG_GENERIC_BODY_0(addr)                 \
  PPC_FUNC_IMPL(sub_##addr) { ctx.r3.u64 = 0; } \
  PPC_WEAK_FUNC(sub_##addr);
#define TG_GENERIC_BODY_1(addr)

#define OVERRIDE_TARGET(addr) TG_SELECT(TG_GENERIC_BODY_, TG_SHAPED(addr))(addr)
#include "override_targets.inc"
#undef OVERRIDE_TARGET
