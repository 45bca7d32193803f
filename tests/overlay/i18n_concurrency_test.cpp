#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "overlay/i18n.h"

namespace i18n = qnet::i18n;

// The first translation builds the index while other threads translate too: every thread
// sees the finished index and the right cell.
TEST(TranslateConcurrency, TheIndexIsBuiltOnceUnderRacingFirstLookups) {
  i18n::Set(i18n::Italian);
  std::atomic<bool> go{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 2000; ++i) {
        if (std::strcmp(i18n::T("Accept "), "Accetta ") != 0) wrong.fetch_add(1);
        if (std::strcmp(i18n::T("%u G"), "%u G") != 0) wrong.fetch_add(1);
      }
    });
  }
  go.store(true);
  for (auto& thread : threads) thread.join();
  i18n::Set(i18n::English);
  EXPECT_EQ(wrong.load(), 0);
}
