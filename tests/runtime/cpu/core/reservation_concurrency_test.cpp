// lwarx/stwcx. loops from several threads on one big-endian word never lose an update.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "generated/ppc_context.h"
#include "tests/support/guest_memory.h"

namespace {
TEST(Reservation, ConcurrentIncrementsAreNeverLost) {
  uint8_t* base = EnsureTestGuestMemory();
  const uint32_t word = 0x40001000;
  PPC_STORE_U32(word, 0);
  constexpr int kThreads = 4;
  constexpr int kIncrements = 100'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([base] {
      // Each thread has its own context, shared by its load and its conditional store.
      PPCContext ctx{};
      for (int i = 0; i < kIncrements; ++i) {
        uint32_t v;
        // A refused store goes back to the load, not just to the store: v is out of date by then,
        // and storing v + 1 would drop the other thread's increment.
        do {
          v = ppc_lwarx(ctx, base, word);
        } while (!ppc_stwcx(ctx, base, word, v + 1));
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 * 100,000 = 400,000; a lost update would leave less.
  EXPECT_EQ(PPC_LOAD_U32(word), uint32_t(kThreads * kIncrements));
}

TEST(Reservation, StoreFailsAfterAnotherThreadChangedTheWord) {
  uint8_t* base = EnsureTestGuestMemory();
  const uint32_t word = 0x40001010;
  PPC_STORE_U32(word, 5);
  PPCContext ctx{};
  uint32_t v = ppc_lwarx(ctx, base, word);
  PPC_STORE_U32(word, 9);  // the other thread's store
  EXPECT_FALSE(ppc_stwcx(ctx, base, word, v + 1));
  // The condition bit follows the return value: 0 after a refused store, 1 after a successful one.
  EXPECT_EQ(ctx.cr0.eq, 0);
  EXPECT_EQ(PPC_LOAD_U32(word), 9u);
  // A fresh load sees 9, so the retry leaves 10 and not 6.
  v = ppc_lwarx(ctx, base, word);
  EXPECT_TRUE(ppc_stwcx(ctx, base, word, v + 1));
  EXPECT_EQ(ctx.cr0.eq, 1);
  EXPECT_EQ(PPC_LOAD_U32(word), 10u);
}
}  // namespace
