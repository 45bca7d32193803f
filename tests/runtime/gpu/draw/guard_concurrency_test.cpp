/*
 * Compares the guard pool's results with the same hashes computed inline, and checks which workers
 * may record chunks. Jobs are filed on the test thread, handed off as one batch, hashed by workers
 * and claimed in the following frame before anything new is filed. The second test adds a
 * stand-alone atomic countdown as the chunk queue, so hashing and recording compete for the same
 * workers.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gpu/draw/guard.h"
#include "runtime/gpu/draw/guard_pool.h"

namespace {
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = 0x1234567u;
  for (uint8_t& b : v) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of a generator modulo 2^32 repeat after short
    // periods.
    b = uint8_t(x >> 24);
  }
  return v;
}

// Keeps the filing arguments, because a claim must name the same bytes, length and slot again;
// limit is needed at that point only for the inline comparison.
struct Job {
  uint32_t offset, length, limit;
  bool exact;
  uint32_t slot;
};

class GuardPoolWorkers_ : public testing::TestWithParam<uint32_t> {};

// Three frames of 10,000 jobs each: every result taken in the next frame equals the inline
// guard of the same bytes, whatever the number of workers.
TEST_P(GuardPoolWorkers_, TenThousandPoolResultsEqualInlineOnes) {
  const std::vector<uint8_t> mem = Pattern(1 << 20);
  GuardPool pool([] {
    GuardPoolOptions o;
    o.workers = GetParam();
    return o;
  }());
  uint32_t x = 99;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  std::vector<Job> previous;
  for (uint64_t frame = 1; frame <= 4; ++frame) {
    // Claim what the previous frame filed.
    for (const Job& j : previous) {
      const uint8_t* d = mem.data() + j.offset;
      const GuardPoolResult* r = nullptr;
      // Claimed while the workers still hash: only an unfinished result may be refused.
      while (!(r = pool.Take(j.slot, frame, frame, d, j.length, j.exact))) {
        // Refusals of unfinished jobs are left out of this sum and lead to a retry; a refusal
        // counted here ends the test instead of spinning.
        ASSERT_EQ(pool.Stats().refusedSlot.load() + pool.Stats().refusedExact.load() +
                      pool.Stats().mixUps.load(),
                  0u);
        std::this_thread::yield();
      }
      ASSERT_EQ(r->sampled, GuardOver(d, j.length, j.limit, nullptr));
      if (j.exact) {
        ASSERT_EQ(r->exact, GuardFold(GuardSeed(j.length), d, j.length));
      }
    }
    // The fourth pass only claims, which leaves three filed batches and the 30,000 hashed jobs
    // expected below.
    if (frame == 4) break;
    previous.clear();
    for (uint32_t i = 0; i < 10000; ++i) {
      Job j{};
      j.length = next() % 40000;
      // Lengths stay below 40,000 and the buffer holds 1,048,576 bytes, so the modulus is never
      // zero and offset + length stays inside the buffer.
      j.offset = next() % uint32_t(mem.size() - j.length);
      static const uint32_t kLimits[] = {64, 2048, 16384};
      j.limit = kLimits[next() % 3];
      j.exact = (next() & 1) != 0;
      j.slot = pool.File(mem.data() + j.offset, j.length, j.limit, j.exact);
      // Slots count up from 0 again after each hand-off.
      ASSERT_EQ(j.slot, i);
      previous.push_back(j);
    }
    pool.HandOff();
  }
  EXPECT_EQ(pool.Stats().mixUps.load(), 0u);
  EXPECT_EQ(pool.Stats().refusedSlot.load(), 0u);
  EXPECT_EQ(pool.Stats().jobsHashed.load(), 30000u);
}
INSTANTIATE_TEST_SUITE_P(Workers, GuardPoolWorkers_, testing::Values(1u, 4u, 9u));

// A queue of record chunks as the recorder would keep it: claims by counting down.
struct ChunkQueue {
  std::atomic<int> left{0};
  std::atomic<uint32_t> workerMask{0};
  std::atomic<int> recorded{0};
};
bool QueueUnclaimed(void* ctx) { return static_cast<ChunkQueue*>(ctx)->left.load() > 0; }
bool QueueRecord(void* ctx, uint32_t worker) {
  auto* q = static_cast<ChunkQueue*>(ctx);
  int left = q->left.load();
  // A failed exchange reloads left, so the zero check runs again before each attempt and the count
  // never drops below zero.
  do {
    if (left <= 0) return false;
  } while (!q->left.compare_exchange_weak(left, left - 1));
  q->workerMask.fetch_or(1u << worker);
  q->recorded.fetch_add(1);
  return true;
}

TEST(GuardPoolChunks, WorkersPastTheEighthRecordingPoolHashButNeverRecord) {
  ChunkQueue q;
  GuardPoolOptions o;
  o.workers = 12;
  o.chunks = {QueueUnclaimed, QueueRecord, &q};
  GuardPool pool(o);
  const std::vector<uint8_t> mem = Pattern(1 << 16);
  for (int round = 1; round <= 20; ++round) {
    for (uint32_t i = 0; i < 500; ++i) pool.File(mem.data() + i * 64, 4096, 2048, true);
    q.left.store(40);
    pool.HandOff();
    pool.NotifyWork();
    pool.WaitBatch();
    while (q.left.load() > 0) std::this_thread::yield();
  }
  EXPECT_EQ(q.recorded.load(), 20 * 40);
  // Bits 0 to 7 belong to the first eight workers; a set bit above them means a later worker
  // recorded a chunk.
  EXPECT_EQ(q.workerMask.load() & ~0xFFu, 0u) << std::hex << q.workerMask.load();
  EXPECT_EQ(pool.Stats().jobsHashed.load(), 20u * 500u);
}
}  // namespace
