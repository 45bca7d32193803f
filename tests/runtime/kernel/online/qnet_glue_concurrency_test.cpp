// The sign-in grace crossed by many threads at once: one line, one notification.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/runtime/kernel/online/online_fixture.h"
#include "tests/support/capture.h"
#include "tests/support/text.h"

namespace {
using QnetGlue = OnlineFixture;

TEST_F(QnetGlue, EightThreadsPastTheGraceAnnounceTheDropOnceAndTheReturnOnce) {
  QnetGlue_StartedForTest(true);
  fake.isOnline = false;
  std::string err = CaptureStderr([&] {
    // Eight threads notice the drop together: it is held once.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([] {
        for (int i = 0; i < 50; ++i) EXPECT_TRUE(TgQnet_SignedIn());
      });
    for (auto& t : threads) t.join();
    threads.clear();
    FakeNowMs() += 30000;
    std::atomic<int> trues{0};
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) trues += TgQnet_SignedIn();
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(trues.load(), 0);
  });
  EXPECT_EQ(CountOf(err, "holding the title's sign-in"), 1u) << err;
  EXPECT_EQ(CountOf(err,
                    "gateway offline outlasted the 30000 ms grace; telling the title it is "
                    "signed out\n"),
            1u)
      << err;
  EXPECT_EQ(Posted().Count(kNotifySigninChanged), 1u);

  fake.isOnline = true;
  qnet::Event e;
  e.kind = qnet::kConnectionChanged;
  std::vector<std::thread> threads;
  err = CaptureStderr([&] {
    threads.emplace_back([&] { QnetGlue_OnEventForTest(e); });
    for (int t = 0; t < 7; ++t)
      threads.emplace_back([] {
        for (int i = 0; i < 50; ++i) EXPECT_TRUE(TgQnet_SignedIn());
      });
    for (auto& t : threads) t.join();
  });
  // Whichever noticed the return first, the title hears it exactly once more.
  EXPECT_EQ(Posted().Count(kNotifySigninChanged), 2u) << err;
  EXPECT_LE(CountOf(err, "gateway back after"), 1u) << err;
}
}  // namespace
