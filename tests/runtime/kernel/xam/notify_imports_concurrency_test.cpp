// Listeners under threads: posters against one drainer, and a drain racing a close.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cpu/core/imports.h"
#include "runtime/kernel/xam/kbm/input.h"
#include "tests/support/guest_call.h"

namespace {
uint32_t CreateListener(GuestCall& g, uint64_t mask) {
  g.Arg(1, mask);
  g.Call(__imp__XamNotifyCreateListener);
  return g.ctx.r3.u32;
}
}  // namespace

// Four posters, one drainer: every notification arrives once, each poster's in its order.
TEST(XamNotifyConcurrency, FourPostersOneDrainer) {
  constexpr uint32_t kPosters = 4, kEach = 2000;
  GuestCall main(0x1000);
  const uint32_t listener = CreateListener(main, 2);
  std::vector<std::thread> posters;
  for (uint32_t p = 0; p < kPosters; ++p)
    posters.emplace_back([p] {
      for (uint32_t i = 0; i < kEach; ++i) PostGuestNotification(0x02000000 | p, i);
    });
  const uint32_t out = TestGuestAlloc(8);
  std::vector<uint32_t> next(kPosters, 0);
  uint32_t received = 0;
  bool ordered = true;
  while (received < kPosters * kEach) {
    if (main.Call(__imp__XNotifyGetNext, {listener, 0, out, out + 4}) == 0) {
      std::this_thread::yield();
      continue;
    }
    const uint32_t poster = main.U32(out) & 0xFF, value = main.U32(out + 4);
    ASSERT_LT(poster, kPosters);
    ordered = ordered && value == next[poster];
    next[poster] = value + 1;
    ++received;
  }
  for (auto& t : posters) t.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(main.Call(__imp__XNotifyGetNext, {listener, 0, out, out + 4}), 0u);
  main.Call(__imp__NtClose, {listener});
}

// A drain racing the close of its listener never uses a freed mutex or queue (TSan, ASan).
TEST(XamNotifyConcurrency, GetNextRacingClose) {
  for (int round = 0; round < 50; ++round) {
    GuestCall main(0x2000);
    const uint32_t listener = CreateListener(main, 2);
    for (int i = 0; i < 20; ++i) PostGuestNotification(0x02000002, uint32_t(i));
    std::atomic<bool> go{false};
    std::thread drainer([&] {
      GuestCall g(0x3000);
      const uint32_t out = TestGuestAlloc(8);
      while (!go.load()) {
      }
      for (int i = 0; i < 40; ++i) g.Call(__imp__XNotifyGetNext, {listener, 0, out, out + 4});
    });
    std::thread poster([&] {
      while (!go.load()) {
      }
      for (int i = 0; i < 40; ++i) PostGuestNotification(0x02000002, uint32_t(i));
    });
    go = true;
    main.Call(__imp__NtClose, {listener});
    drainer.join();
    poster.join();
  }
}
