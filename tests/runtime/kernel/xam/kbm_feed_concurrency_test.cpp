// The window thread pushing keys and mouse motion while two guest threads run the title's
// controller and camera updates: every edge and every count is applied exactly once.
#include <atomic>
#include <bit>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "generated/ppc_recomp_shared.h"
#include "generated/standin_kbm.h"
#include "runtime/host/host.h"
#include "runtime/kernel/xam/kbm/input.h"
#include "runtime/kernel/xam/kbm_internal.h"
#include "tests/support/capture.h"
#include "tests/support/guest_call.h"
#include "tests/support/kbm_title.h"
#include "tests/support/wait.h"
#include "tools/input_tables.h"

TEST(KbmFeedConcurrency, PushesWhileTwoGuestThreadsFeedAndLook) {
  setenv("TG_KBM_LOOK_SCALE", "1", 1);
  Settings_SetMouseSens(1);
  KbmTitle t;
  kbm::Store32(t.base, kbm::kControllerPointer, t.controller);
  CaptureStderr([&] { t.GoLive(); });
  // Each guest thread updates a camera of its own, as the title's threads do.
  const uint32_t cameras[2] = {TestGuestAlloc(0x100), TestGuestAlloc(0x100)};
  constexpr int kTaps = 50;
  std::atomic<bool> done{false};
  auto guest = [&](uint32_t camera) {
    PPCContext ctx{};
    while (!done.load()) {
      ctx.r3.u64 = t.controller;
      sub_82801A90(ctx, t.base);
      ctx.r6.u64 = camera;
      sub_82470DC0(ctx, t.base);
    }
  };
  std::thread a(guest, cameras[0]), b(guest, cameras[1]);
  // The feed keeps the newest 64 keystrokes: the pushes wait for room (for the guest threads
  // to take keys, however slowly a loaded machine runs them), not for a time.
  auto waitForQueue = [](size_t atMost) {
    WaitFor([&] { return kbm::KbmFeed_QueuedKeysForTesting() <= atMost; }, std::chrono::seconds(60),
            std::chrono::microseconds(50));
  };
  for (int i = 0; i < kTaps; ++i) {
    waitForQueue(32);
    NativeKbm_PushKey(0x20, ' ', true, false, 0);
    NativeKbm_PushKey(0x20, ' ', false, false, 0);
    NativeKbm_AddMouseLook(1, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  waitForQueue(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  done.store(true);
  a.join();
  b.join();
  PPCContext ctx{};
  for (int i = 0; i < 3; ++i) {
    ctx.r3.u64 = t.controller;
    sub_82801A90(ctx, t.base);
    ctx.r6.u64 = cameras[0];
    sub_82470DC0(ctx, t.base);
  }
  unsetenv("TG_KBM_LOOK_SCALE");
  const uint32_t space = uint32_t(inputtables::Token("KEY_SPACE"));
  const uint32_t n = kbm::Load32(t.base, t.controller + kStandinSourceLogCount);
  ASSERT_LT(n, kStandinSourceLogEntries);
  int downs = 0, ups = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t at = t.controller + kStandinSourceLog + 8 * i;
    if (kbm::Load32(t.base, at) != space) continue;
    (std::bit_cast<float>(kbm::Load32(t.base, at + 4)) == 1.0f ? downs : ups)++;
  }
  EXPECT_EQ(downs, kTaps);
  EXPECT_EQ(ups, kTaps);
  EXPECT_EQ(std::bit_cast<float>(kbm::Load32(t.base, cameras[0] + 0x40)) +
                std::bit_cast<float>(kbm::Load32(t.base, cameras[1] + 0x40)),
            -float(kTaps));
}
