// The stand-in title's kernel scenes, run on a guest context of the test thread: each
// reaches the imports through their thunks and must end with r3 = 0.
#include <gtest/gtest.h>

#include "generated/ppc_recomp_shared.h"
#include "tests/support/guest_call.h"

namespace {
struct SceneRow {
  const char* name;
  PPCFunc* function;
};

TEST(KernelScenes, EveryScenePasses) {
  const SceneRow scenes[] = {
      {"event-notification", sub_829A3000},       {"event-synchronization", sub_829A3010},
      {"semaphore-limit", sub_829A3020},          {"mutant-recursive", sub_829A3030},
      {"timer-periodic-apc", sub_829A3040},       {"wait-any-one-of-three", sub_829A3050},
      {"critical-sections-nested", sub_829A3060},
  };
  GuestCall g{0x7800'1000};
  for (const SceneRow& s : scenes) {
    uint64_t sp = g.ctx.r1.u64;
    g.ctx.lr = 0x829A0004;
    s.function(g.ctx, g.base);
    EXPECT_EQ(g.ctx.r3.u32, 0u) << s.name << " failed at this check";
    EXPECT_EQ(g.ctx.r1.u64, sp) << s.name << " left its frame";
    g.ctx.r1.u64 = sp;
  }
}
}  // namespace
