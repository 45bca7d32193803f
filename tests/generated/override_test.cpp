// A host override (a strong sub_ symbol) is what both direct calls and the function's
// mapping entry reach, while its __imp__ name still runs the translated body.
#include <gtest/gtest.h>

#include "generated/ppc_recomp_shared.h"
#include "runtime/cpu/core/memory.h"
#include "tests/support/guest_memory.h"

namespace {
int g_overrideHits = 0;
}

PPC_FUNC(sub_829B0010) {
  ++g_overrideHits;
  __imp__sub_829B0010(ctx, base);  // the translated body adds 1 to r3
  ctx.r3.u64 += 100;
}

namespace {
PPCFunc* MappedHost(uint32_t guest) {
  for (const PPCFuncMapping* e = PPCFuncMappings; e->host != nullptr; ++e)
    if (e->guest == guest) return e->host;
  return nullptr;
}

TEST(Override, WinsForDirectCallsAndTheMappingEntry) {
  EXPECT_EQ(MappedHost(0x829B0010), &sub_829B0010);
  EXPECT_NE(MappedHost(0x829B0010), &__imp__sub_829B0010);

  uint8_t* base = EnsureTestGuestMemory();
  // The dispatch slot as start-up fills it from the mapping table.
  g_memory.InsertFunction(0x829B0010, MappedHost(0x829B0010));

  PPCContext ctx{};
  ctx.r1.u64 = 0x70010000;
  ctx.r3.u64 = 0;
  g_overrideHits = 0;
  sub_829B0000(ctx, base);  // calls 0x829B0010 directly, then through its slot
  EXPECT_EQ(g_overrideHits, 2);
  EXPECT_EQ(ctx.r3.u64, 202u);

  ctx.r3.u64 = 7;
  __imp__sub_829B0010(ctx, base);
  EXPECT_EQ(ctx.r3.u64, 8u);
  EXPECT_EQ(g_overrideHits, 2);
}
}  // namespace
