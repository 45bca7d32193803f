// Weak bodies for the title functions that host overrides replace, so that every
// override links against the stand-in title. Each returns with r3 = 0.
#include "ppc_recomp_shared.h"

#define OVERRIDE_TARGET(addr)                   \
  PPC_FUNC_IMPL(sub_##addr) { ctx.r3.u64 = 0; } \
  PPC_WEAK_FUNC(sub_##addr);
#include "override_targets.inc"
#undef OVERRIDE_TARGET
