#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/gpu/pm4/pm4_internal.h"
#include "tests/support/guest_memory.h"

namespace {
// The writer fills every entry with the same value for each round; a snapshot taken
// beside it must never mix two rounds.
TEST(GammaSnapshot, NoTornSnapshotBesideAWriter) {
  uint8_t* base = EnsureTestGuestMemory();
  WriteRegister(base, 0x1927, 7);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (uint32_t round = 1; !stop.load(std::memory_order_relaxed); ++round) {
      for (uint32_t i = 0; i < 256; ++i) {
        WriteRegister(base, 0x1922, i);
        WriteRegister(base, 0x1925, round & 0x3FFFFFFF);
      }
      std::this_thread::yield();
    }
  });
  uint32_t snapshot[256];
  int consistent = 0;
  for (int k = 0; k < 2000; ++k) {
    uint64_t gaveUp = Pm4_GammaSnapshotsGivenUp();
    uint32_t version = Pm4_GammaRampSnapshot(snapshot);
    // A snapshot that gave up says so; every other one is a table of one version, and a
    // version that ends a round holds that round in every entry.
    if (Pm4_GammaSnapshotsGivenUp() != gaveUp || version % 256 != 0) continue;
    for (int i = 0; i < 256; ++i) ASSERT_EQ(snapshot[i], version / 256) << "version " << version;
    ++consistent;
  }
  stop = true;
  writer.join();
  uint32_t version = Pm4_GammaRampSnapshot(snapshot);
  EXPECT_EQ(version % 256, 0u);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(snapshot[i], version / 256);
  RecordProperty("consistent", consistent);
}
}  // namespace
