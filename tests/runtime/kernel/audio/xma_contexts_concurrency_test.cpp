/*
 * Stresses the XMA context table under concurrent use. Four threads repeatedly create two
 * contexts, program them with one shared input and a ring per thread, and drop them at the end of
 * the round, while XmaDecodeThread polls the same table. No create may fail or hand one thread the
 * same context twice, and no slot may stay in use at the end. The decode thread is stopped after
 * the title threads have been joined, so it runs beside them throughout.
 */
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/kernel/audio/audio.h"
#include "runtime/kernel/audio/xma.h"
#include "tests/support/capture.h"
#include "tests/support/xma_fixture.h"

namespace {

// Four title threads create, program and release contexts while the decode thread polls.
TEST(XmaContextsConcurrency, CreateAndReleaseBesideTheDecodeThread) {
  XmaTestSetUp();
  FakeXmaDecoder::Install();
  const uint32_t input = XmaTestInput({1, 2, 3, 4});
  std::vector<uint32_t> rings;
  for (int t = 0; t < 4; ++t) rings.push_back(XmaTestPhysical(8 * kXmaBlockBytes));
  g_xmaDecodeRunning.store(true);
  std::atomic<int> duplicates{0};
  std::string err = CaptureStderr([&] {
    std::thread decoder(XmaDecodeThread);
    std::vector<std::thread> title;
    for (int t = 0; t < 4; ++t) {
      title.emplace_back([&, t] {
        for (int round = 0; round < 150; ++round) {
          // The addresses are 16 apart between threads and 8 within a pair, so no two contexts
          // share one: thread 1 uses 0x7010 and 0x7018.
          XmaTestContext a(0x7000 + 16 * uint32_t(t)), b(0x7008 + 16 * uint32_t(t));
          if (a.address == 0 || b.address == 0 || a.address == b.address) ++duplicates;
          a.SetWord(5, input);
          a.SetWord(7, rings[size_t(t)]);
          a.Set(kXmaIn0Packets, 4);
          a.Set(kXmaIn0Valid, 1);
          a.Set(kXmaRingBlocks, 8);
          a.Set(kXmaOutValid, 1);
          if (round % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }
    for (std::thread& t : title) t.join();
    g_xmaDecodeRunning.store(false);
    decoder.join();
  });
  EXPECT_EQ(duplicates.load(), 0);
  for (unsigned slot = 0; slot < 320; ++slot) EXPECT_FALSE(Audio_XmaContextInUse(slot));
  FakeXmaDecoder::Restore();
}

}  // namespace
