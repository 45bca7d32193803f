/*
 * Pins down the guard hash and the pool that computes it on worker threads. The hash tests compare
 * each fold mode with a plain reference fold, then flip single bytes to find out which ones the
 * sampled hash covers. The pool tests follow one path: File gives a slot, HandOff passes the batch
 * to the workers, WaitBatch waits for the hashes and Take returns a result or counts a refusal
 * under its reason. The last tests cover verification against the inline hash and the zeroing of
 * memory chunks by the same workers.
 */
#include "runtime/gpu/draw/guard.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gpu/draw/guard_pool.h"

namespace {
// The multiplier is odd, so multiplying by it modulo 2^64 loses nothing: two different states stay
// different through each later step over equal input.
constexpr uint64_t kP = 0x100000001B3ull;

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  // Adding 1 gives seed 0 a nonzero state; the xorshift below would never leave zero.
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = uint8_t(x);
  }
  return v;
}

// The shift s must be 1 to 63, since s = 0 would shift right by the full 64 bits, which is
// undefined.
uint64_t Rotl(uint64_t v, unsigned s) { return (v << s) | (v >> (64 - s)); }

// The fold as its definition reads, one step at a time: the oracle for every stage.
uint64_t ReferenceFold(uint64_t h, const uint8_t* d, uint64_t n, bool lanes) {
  auto word = [&](uint64_t at) {
    uint64_t v = 0;
    // Builds the word from its highest byte down, which reads little-endian on any host and at any
    // alignment: bytes 01 02 followed by six zeros give 0x0201.
    for (int k = 7; k >= 0; --k) v = (v << 8) | d[at + uint64_t(k)];
    return v;
  };
  uint64_t i = 0;
  if (lanes) {
    // The incoming h serves as the fourth lane; the other three start from it with different
    // constants, so equal words in different lanes do not evolve alike.
    uint64_t a = h ^ 0x9e3779b97f4a7c15ull, b = h ^ 0xc2b2ae3d27d4eb4full,
             c = h ^ 0x165667b19e3779f9ull;
    for (; i + 32 <= n; i += 32) {
      h = (h ^ word(i)) * kP;
      a = (a ^ word(i + 8)) * kP;
      b = (b ^ word(i + 16)) * kP;
      c = (c ^ word(i + 24)) * kP;
    }
    // The merge runs even when no 32-byte block was folded, so lane mode changes h for short input
    // too. The different rotations make the result depend on which lane holds which value.
    h = Rotl(a, 13) ^ h ^ Rotl(b, 27) ^ Rotl(c, 41);
  }
  // The tail continues on the merged value. For n = 100 the lanes take 96 bytes, no whole word
  // fits and four single bytes remain; for n = 63 it is one block, three words and seven bytes.
  for (; i + 8 <= n; i += 8) h = (h ^ word(i)) * kP;
  for (; i < n; ++i) h = (h ^ d[i]) * kP;
  return h;
}

TEST(Guard, EveryStageMatchesTheFoldAsDefinedAtEveryLengthAndAlignment) {
  // The furthest read ends at 7 + 4990 = 4997, inside the buffer. The lengths sit on and around
  // the 8, 32, 64 and 512 byte boundaries, where a fold changes from one step size to another.
  const std::vector<uint8_t> v = Pattern(5000, 7);
  for (uint64_t offset : {0u, 1u, 3u, 7u})
    for (uint64_t n : {0u, 1u, 7u, 8u, 9u, 31u, 32u, 33u, 63u, 64u, 65u, 100u, 511u, 512u, 513u,
                       1000u, 4096u, 4990u}) {
      const uint8_t* d = v.data() + offset;
      const uint64_t h = GuardSeed(n);
      const uint64_t lanes = ReferenceFold(h, d, n, true);
      EXPECT_EQ(GuardFoldWith(h, d, n, GuardFoldMode::kLanes), lanes) << n << "@" << offset;
      EXPECT_EQ(GuardFoldWith(h, d, n, GuardFoldMode::kLanesNta), lanes) << n << "@" << offset;
      EXPECT_EQ(GuardFoldWith(h, d, n, GuardFoldMode::kSerial), ReferenceFold(h, d, n, false))
          << n << "@" << offset;
    }
}

TEST(Guard, ZeroBytesStillFoldTheLanesButNotSerially) {
  for (uint64_t h : {0ull, 1ull, 0x0123456789ABCDEFull, ~0ull}) {
    const uint64_t want = Rotl(h ^ 0x9e3779b97f4a7c15ull, 13) ^ h ^
                          Rotl(h ^ 0xc2b2ae3d27d4eb4full, 27) ^ Rotl(h ^ 0x165667b19e3779f9ull, 41);
    // A null pointer is passed on purpose: with zero length the fold must not read through it.
    EXPECT_EQ(GuardFoldWith(h, nullptr, 0, GuardFoldMode::kLanes), want);
    EXPECT_EQ(GuardFoldWith(h, nullptr, 0, GuardFoldMode::kLanesNta), want);
    EXPECT_EQ(GuardFoldWith(h, nullptr, 0, GuardFoldMode::kSerial), h);
  }
}

TEST(Guard, SerialAndLaneValuesDifferAndTheProcessUsesTheLanes) {
  const std::vector<uint8_t> v = Pattern(4 << 20, 3);
  for (uint64_t n : {uint64_t(16384), uint64_t(4) << 20}) {
    const uint64_t lanes = GuardFoldWith(GuardSeed(n), v.data(), n, GuardFoldMode::kLanes);
    EXPECT_EQ(GuardFoldWith(GuardSeed(n), v.data(), n, GuardFoldMode::kLanesNta), lanes);
    EXPECT_NE(GuardFoldWith(GuardSeed(n), v.data(), n, GuardFoldMode::kSerial), lanes);
    EXPECT_EQ(GuardFold(GuardSeed(n), v.data(), n), lanes);  // no switch set in the tests
  }
}

TEST(Guard, AtTheLimitEveryByteCountsAndTheHashIsTheExactOne) {
  std::vector<uint8_t> v = Pattern(16384, 11);
  uint64_t counted = 0;
  const uint64_t h = GuardOver(v.data(), 16384, 16384, &counted);
  EXPECT_EQ(counted, 16384u);
  EXPECT_EQ(h, GuardFold(GuardSeed(16384), v.data(), 16384));
  for (size_t i = 0; i < v.size(); ++i) {
    // One altered byte changes one word in one lane, and neither the multiplications nor the merge
    // can cancel a single difference. The flip is undone before the next byte so that differences
    // never pile up.
    v[i] ^= 0x40;
    ASSERT_NE(GuardOver(v.data(), 16384, 16384, nullptr), h) << "byte " << i;
    v[i] ^= 0x40;
  }
}

TEST(Guard, OneByteAboveTheLimitOnlyTheEightWindowsCount) {
  std::vector<uint8_t> v = Pattern(16385, 5);
  uint64_t counted = 0;
  const uint64_t h = GuardOver(v.data(), 16385, 16384, &counted);
  EXPECT_EQ(counted, 16384u);
  EXPECT_NE(h, GuardFold(GuardSeed(16385), v.data(), 16385));
  // Eight windows of 16384 / 8 = 2048 bytes. The first seven lie end to end up to 14336; the last
  // starts at 16385 - 2048 = 14337, so it ends on the final byte.
  const uint64_t starts[8] = {0, 2048, 4096, 6144, 8192, 10240, 12288, 14337};
  auto inWindow = [&](size_t i) {
    for (uint64_t s : starts)
      if (i >= s && i < s + 2048) return true;
    return false;
  };
  size_t seen = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    v[i] ^= 0x01;
    const bool changed = GuardOver(v.data(), 16385, 16384, nullptr) != h;
    v[i] ^= 0x01;
    ASSERT_EQ(changed, inWindow(i)) << "byte " << i;
    seen += changed;
  }
  EXPECT_EQ(seen, 16384u);  // byte 14,336 lies between windows 6 and 7
}

// --- the pool ---

struct Blocker {
  std::atomic<bool> release{false};
  std::atomic<bool> entered{false};
  std::atomic<int> left{1};
};
bool BlockerUnclaimed(void* ctx) { return static_cast<Blocker*>(ctx)->left.load() > 0; }
bool BlockerRecord(void* ctx, uint32_t) {
  auto* b = static_cast<Blocker*>(ctx);
  // fetch_sub returns the value before the subtraction, so the first call sees 1 and gets the
  // chunk; later calls see 0 or less, put the count back to 0 and report nothing recorded.
  if (b->left.fetch_sub(1) <= 0) {
    b->left.store(0);
    return false;
  }
  b->entered.store(true);
  while (!b->release.load()) std::this_thread::yield();
  return true;
}

GuardPoolOptions Options(uint32_t workers) {
  GuardPoolOptions o;
  o.workers = workers;
  return o;
}

TEST(Guard, AJobFiledInFrameTenIsClaimableInElevenOnly) {
  const std::vector<uint8_t> v = Pattern(40000, 9);
  GuardPool pool(Options(1));
  // Frame 10 files; its jobs carry frame 11.
  const uint32_t slot = pool.File(v.data(), v.size(), 16384, true);
  ASSERT_EQ(slot, 0u);
  EXPECT_EQ(pool.Take(slot, 11, 10, v.data(), v.size(), false), nullptr);  // not handed over yet
  pool.HandOff();
  pool.WaitBatch();
  const GuardPoolResult* r = pool.Take(slot, 11, 11, v.data(), v.size(), true);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->sampled, GuardOver(v.data(), v.size(), 16384, nullptr));
  EXPECT_EQ(r->exact, GuardFold(GuardSeed(v.size()), v.data(), v.size()));
  EXPECT_EQ(pool.Take(slot, 11, 12, v.data(), v.size(), false), nullptr);
  EXPECT_EQ(pool.Take(kGuardNoSlot, 11, 11, v.data(), v.size(), false), nullptr);
  EXPECT_EQ(pool.Stats().served.load(), 1u);
  // Served bytes count the full 40,000 byte length, not the 16,384 that the sampled hash reads.
  EXPECT_EQ(pool.Stats().servedBytes.load(), v.size());
  // The three are the claim before the hand-off, the one in frame 12 and the one with
  // kGuardNoSlot. Refused claims still count as takes, hence four.
  EXPECT_EQ(pool.Stats().refusedSlot.load(), 3u);
  EXPECT_EQ(pool.Stats().takes.load(), 4u);
}

TEST(Guard, TheJobPastSixtyFiveThousandFiveHundredAndThirtyFiveIsRefused) {
  uint8_t byte = 0;
  GuardPool pool(Options(1));
  // Filing the same byte again is not merged with earlier jobs; each call uses up a slot of its
  // own.
  for (uint32_t i = 0; i < kGuardMaxJobs; ++i) ASSERT_EQ(pool.File(&byte, 1, 16, false), i);
  EXPECT_EQ(pool.File(&byte, 1, 16, false), kGuardNoSlot);
  EXPECT_EQ(pool.PendingJobs(), size_t(kGuardMaxJobs));
  // The process pool is not made before the first swap: filing there is refused too.
  EXPECT_EQ(GuardPool_Process(), nullptr);
  EXPECT_EQ(GuardPoolFile(&byte, 1, 16, false), kGuardNoSlot);
}

TEST(Guard, ASampledOnlyJobNeverServesACallerThatWantsTheExactHash) {
  const std::vector<uint8_t> v = Pattern(100000, 2);
  GuardPool pool(Options(2));
  const uint32_t s = pool.File(v.data(), v.size(), 16384, false);
  pool.HandOff();
  pool.WaitBatch();
  EXPECT_EQ(pool.Take(s, 1, 1, v.data(), v.size(), true), nullptr);
  EXPECT_EQ(pool.Stats().refusedExact.load(), 1u);
  // The refusal above did not use up the slot: the same job still serves a caller content with the
  // sampled hash.
  const GuardPoolResult* r = pool.Take(s, 1, 1, v.data(), v.size(), false);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->sampled, GuardOver(v.data(), v.size(), 16384, nullptr));
}

TEST(Guard, AnUnfinishedResultAndAMixedUpClaimAreRefusedAndTheMixUpPrinted) {
  const std::vector<uint8_t> v = Pattern(4096, 4);
  Blocker blocker;
  GuardPoolOptions o = Options(1);
  o.chunks = {BlockerUnclaimed, BlockerRecord, &blocker};
  GuardPool pool(o);
  const uint32_t s = pool.File(v.data(), 2048, 16384, true);
  pool.HandOff();
  // The one worker records its chunk first and is held there: the job is not hashed yet.
  while (!blocker.entered.load()) std::this_thread::yield();
  EXPECT_EQ(pool.Take(s, 1, 1, v.data(), 2048, false), nullptr);
  EXPECT_EQ(pool.Stats().refusedPending.load(), 1u);
  // Must come before WaitBatch: the only worker is spinning in BlockerRecord, so the batch could
  // not finish while it is held.
  blocker.release.store(true);
  pool.WaitBatch();
  EXPECT_EQ(pool.Stats().chunksRecorded.load(), 1u);
  testing::internal::CaptureStderr();
  // Address and length both identify a job. Being off by one in either is refused and reported,
  // and the correct claim at the end still succeeds.
  EXPECT_EQ(pool.Take(s, 1, 1, v.data() + 1, 2048, false), nullptr);
  EXPECT_EQ(pool.Take(s, 1, 1, v.data(), 2047, false), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[vk] PARALLEL GUARD SLOT MIX-UP #1: slot 0 was filed for"), std::string::npos)
      << err;
  EXPECT_NE(err.find("[vk] PARALLEL GUARD SLOT MIX-UP #2:"), std::string::npos) << err;
  EXPECT_EQ(pool.Stats().mixUps.load(), 2u);
  EXPECT_NE(pool.Take(s, 1, 1, v.data(), 2048, true), nullptr);
}

TEST(Guard, MixUpLinesStopAfterEightButTheCountGoesOn) {
  const std::vector<uint8_t> v = Pattern(64, 4);
  GuardPool pool(Options(1));
  const uint32_t s = pool.File(v.data(), 64, 16384, false);
  pool.HandOff();
  pool.WaitBatch();
  testing::internal::CaptureStderr();
  // Each claim gives 63 bytes for a job filed with 64, so all twelve are mix-ups.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(pool.Take(s, 1, 1, v.data(), 63, false), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("MIX-UP #8:"), std::string::npos);
  EXPECT_EQ(err.find("MIX-UP #9:"), std::string::npos);
  EXPECT_EQ(pool.Stats().mixUps.load(), 12u);
}

TEST(Guard, ThePoisonArmMakesTheVerifierReportAndTheInlineHashWins) {
  const std::vector<uint8_t> v = Pattern(50000, 8);
  for (bool poison : {false, true}) {
    GuardPoolOptions o = Options(2);
    o.verify = true;
    o.poison = poison;
    GuardPool pool(o);
    const uint32_t a = pool.File(v.data(), 50000, 16384, true);
    // At 900 bytes this job lies below the sampling limit and the other, at 50,000, lies above it,
    // so the verifier is tried on both sides.
    const uint32_t b = pool.File(v.data() + 7, 900, 16384, false);
    pool.HandOff();
    pool.WaitBatch();
    const GuardPoolResult* ra = pool.Take(a, 1, 1, v.data(), 50000, true);
    const GuardPoolResult* rb = pool.Take(b, 1, 1, v.data() + 7, 900, false);
    ASSERT_TRUE(ra && rb);
    testing::internal::CaptureStderr();
    // Checked returns the inline hash in both rounds; poison changes only the mismatch count and
    // the printed report.
    EXPECT_EQ(pool.Checked(*ra, v.data(), 50000, 16384, true),
              GuardFold(GuardSeed(50000), v.data(), 50000));
    EXPECT_EQ(pool.Checked(*rb, v.data() + 7, 900, 16384, false),
              GuardOver(v.data() + 7, 900, 16384, nullptr));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(pool.Stats().verified.load(), 2u);
    EXPECT_EQ(pool.Stats().verifyMismatches.load(), poison ? 2u : 0u) << poison;
    EXPECT_EQ(err.find("PARALLEL GUARD VERIFY MISMATCH #1") != std::string::npos, poison) << err;
  }
}

// Here fill is the byte expected in chunks a worker has filled: zero normally, 0xAA when the pool
// is told to poison.
struct PrezeroCase {
  bool poison;
  uint8_t fill;
};
class GuardPrezero : public testing::TestWithParam<PrezeroCase> {};

TEST_P(GuardPrezero, WorkersZeroFreeChunksAndSkipTakenOnes) {
  constexpr uint32_t kChunks = 5;
  // The starting 0x55 differs from both fill values, so an untouched chunk can be told from a
  // filled one.
  std::vector<uint8_t> arena(kChunks * kPrezeroChunkBytes, 0x55);
  // Atomics can be neither copied nor moved, so the vector gets its final size here and cannot
  // grow later.
  std::vector<std::atomic<uint8_t>> states(kChunks);
  for (auto& s : states) s.store(kPrezeroFree);
  states[2].store(kPrezeroTaken);  // the recording thread took this one itself
  GuardPoolOptions o = Options(3);
  o.prezeroPoison = GetParam().poison;
  GuardPool pool(o);
  // Workers start at the first hand-off that carries jobs.
  uint8_t byte = 0;
  pool.File(&byte, 1, 16, false);
  pool.HandOff();
  pool.PostPrezero(arena.data(), kChunks, states.data());
  while (pool.PrezeroDone() < kChunks) std::this_thread::yield();
  for (uint32_t c = 0; c < kChunks; ++c) {
    const uint8_t want = c == 2 ? 0x55 : GetParam().fill;
    const uint8_t* p = arena.data() + c * kPrezeroChunkBytes;
    EXPECT_EQ(p[0], want) << c;
    // Checking the last byte as well as the first catches a fill that stops short of the chunk's
    // end.
    EXPECT_EQ(p[kPrezeroChunkBytes - 1], want) << c;
    EXPECT_EQ(states[c].load(), c == 2 ? kPrezeroTaken : kPrezeroZeroed) << c;
  }
  EXPECT_EQ(pool.Stats().prezeroChunks.load(), kChunks - 1);
  EXPECT_EQ(pool.Stats().prezeroSkips.load(), 1u);
}
INSTANTIATE_TEST_SUITE_P(Fills, GuardPrezero,
                         testing::Values(PrezeroCase{false, 0x00}, PrezeroCase{true, 0xAA}));
}  // namespace
