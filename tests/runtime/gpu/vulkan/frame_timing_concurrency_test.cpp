// The exit paths print the report on their own thread while the frame end keeps timing.
#include <atomic>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/gpu/vulkan/frame_timing_internal.h"

namespace {
// Runs a timer's frame end on one thread while the test thread keeps copying the slow-frame table
// and printing it. Both sides share only the timer and the sink, and the fake clock steps 17 µs
// per reading, so a correct wall time is known beforehand.
std::atomic<int64_t> g_now{0};

TEST(FrameTimingConcurrency, TheReportCopiesTheSlowFramesWhileTheFrameEndWrites) {
  frametiming::Sources s;
  s.steadyNs = [] { return g_now.fetch_add(1000 * 17, std::memory_order_relaxed); };
  FILE* sink = std::fopen("/dev/null", "w");
  ASSERT_NE(sink, nullptr);
  frametiming::Timer t({0, "/dev/null"}, s, sink);
  std::atomic<bool> done{false};
  std::thread frameEnd([&] {
    for (uint64_t f = 1; f <= 20000; ++f) t.OnFrame({f, uint32_t(f % 97), 0});
    done = true;
  });
  uint64_t copies = 0;
  while (!done) {
    const frametiming::SlowTable table = t.SlowCopy();
    frametiming::PrintReport(sink, 0, table, {});
    // 0 is an unfilled entry and 17 is one clock step (17,000 ns).
    for (const auto& e : table) ASSERT_TRUE(e.wallUs == 0 || e.wallUs == 17) << e.wallUs;
    ++copies;
  }
  frameEnd.join();
  std::fclose(sink);
  EXPECT_GT(copies, 0u);
}
}  // namespace
