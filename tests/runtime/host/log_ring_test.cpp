/*
 * Feeds a LogRing chunks with hand-picked nanosecond timestamps and reads them back by time
 * window, so no test depends on a clock. LogRing_Append is where old or surplus chunks are
 * dropped, which is why the limits are checked after appends; LogRing_Collect joins the chunks
 * inside a window.
 */
#include <string>

#include <gtest/gtest.h>

#include "runtime/host/log_ring_internal.h"

namespace {
constexpr int64_t kSec = 1'000'000'000;

TEST(LogRingTest, RecentWindowsAreInclusiveAndOldestFirst) {
  LogRing ring;
  LogRing_Append(ring, 10 * kSec, "a");
  LogRing_Append(ring, 20 * kSec, "b");
  LogRing_Append(ring, 30 * kSec, "c");
  struct Case {
    int64_t from, to;
    const char* want;
  } cases[] = {{0, 100 * kSec, "abc"},      {10 * kSec, 20 * kSec, "ab"},
               {20 * kSec, 20 * kSec, "b"}, {20 * kSec + 1, 30 * kSec - 1, ""},
               {31 * kSec, 40 * kSec, ""},  {30 * kSec, 10 * kSec, ""}};
  // Both ends count, so 20 s to 20 s finds "b". The last window ends before it begins and gives
  // nothing.
  for (const Case& c : cases)
    EXPECT_EQ(LogRing_Collect(ring, c.from, c.to), c.want) << c.from << ".." << c.to;
}

TEST(LogRingTest, OutputOlderThanTwoMinutesIsDropped) {
  LogRing ring;
  LogRing_Append(ring, 0, "old");
  LogRing_Append(ring, LogRing::kMaxAgeNs, "kept-at-exactly-120s");
  EXPECT_EQ(ring.chunks.size(), 2u);
  // One nanosecond more makes "old" too old, while the second chunk is now just 1 ns old.
  LogRing_Append(ring, LogRing::kMaxAgeNs + 1, "new");
  EXPECT_EQ(LogRing_Collect(ring, 0, 0), "");
  EXPECT_EQ(LogRing_Collect(ring, 0, 10 * LogRing::kMaxAgeNs), "kept-at-exactly-120snew");
  // Later output pushes a window that lies more than 120 s back out entirely.
  LogRing_Append(ring, 5 * LogRing::kMaxAgeNs, "much later");
  EXPECT_EQ(LogRing_Collect(ring, 0, 2 * LogRing::kMaxAgeNs), "");
  EXPECT_EQ(ring.bytes, std::string("much later").size());
}

TEST(LogRingTest, ByteLimitDropsFromTheFrontButNeverTheNewChunk) {
  LogRing ring;
  const std::string mib(1 << 20, 'x');
  for (int i = 0; i < 20; ++i) LogRing_Append(ring, i, mib);
  EXPECT_EQ(ring.bytes, LogRing::kMaxBytes);
  // Of chunks 0 to 19, numbers 4 to 19 remain: sixteen of 1 MiB each.
  EXPECT_EQ(ring.chunks.front().ns, 4);
  LogRing_Append(ring, 21, std::string(LogRing::kMaxBytes + 5, 'y'));
  ASSERT_EQ(ring.chunks.size(), 1u);
  EXPECT_EQ(ring.bytes, LogRing::kMaxBytes + 5);
}
}  // namespace
