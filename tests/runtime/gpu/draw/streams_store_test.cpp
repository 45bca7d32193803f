// The cross-frame stream store on a store in host memory, a mirror whose queued copies the
// frame start applies, and a counting guard pool: what is served, and every counter.
#include "runtime/gpu/draw/streams_store.h"

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gpu/cache/flat_cache.h"
#include "runtime/gpu/cache/guard_hash.h"
#include "runtime/gpu/draw/draw_internal.h"
#include "runtime/gpu/draw_path.h"
#include "runtime/gpu/draw_stats.h"
#include "runtime/gpu/pm4/command_processor.h"
#include "runtime/gpu/vulkan/switches_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "tests/support/draw_host.h"

namespace {
constexpr uint32_t kBig = 0xA0500000u, kSmall = 0xA0600000u;
constexpr uint64_t kBigBytes = 40 * 1024, kSmallBytes = 2048;

// A pool whose jobs the test hands off: a job filed in frame F is hashed at the hand-off, from
// the guest bytes as they are then, and can be claimed in frame F + 1 only.
struct CountingPool {
  struct Job {
    const uint8_t* data;
    uint64_t n;
    uint32_t limit;
    bool exact;
  };
  std::vector<Job> pending, batch;
  std::unique_ptr<GuardPoolResult[]> results;
  uint64_t batchFrame = 0;
  bool on = false;  // the tests that claim from it turn it on
  uint64_t files = 0, takes = 0, served = 0;
};
CountingPool* g_cp = nullptr;

uint32_t CpFile(const uint8_t* data, uint64_t n, uint32_t limit, bool exact) {
  ++g_cp->files;
  if (!g_cp->on) return 0xFFFFFFFFu;
  g_cp->pending.push_back({data, n, limit, exact});
  return uint32_t(g_cp->pending.size() - 1);
}
const GuardPoolResult* CpTake(uint32_t index, uint64_t jobFrame, uint64_t currentFrame,
                              const uint8_t* data, uint64_t n, bool exact) {
  ++g_cp->takes;
  if (jobFrame != currentFrame || jobFrame != g_cp->batchFrame || index >= g_cp->batch.size())
    return nullptr;
  const GuardPoolResult& r = g_cp->results[index];
  if (r.data != data || r.length != n || (exact && !r.exactDone)) return nullptr;
  ++g_cp->served;
  return &r;
}
uint64_t CpChecked(const GuardPoolResult& r, const uint8_t*, uint64_t, uint32_t, bool exact) {
  return exact ? r.exact : r.sampled;
}

class StreamStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drawhost::Begin();
    mem_ = drawhost::Memory();
    g_cp = &pool_;
    StreamStore_SetPool({CpFile, CpTake, CpChecked});
    StreamStore_SetSwitches({});
    g_sw.streamGuardExact = false;
    g_guardBytes = 16384;
    for (uint64_t i = 0; i < kBigBytes; ++i) mem_[kBig + i] = uint8_t(i * 7 + 1);
    for (uint64_t i = 0; i < kSmallBytes; ++i) mem_[kSmall + i] = uint8_t(i * 13 + 5);
  }
  void TearDown() override {
    StreamStore_SetPool(StreamStore_DefaultPool());
    StreamStore_SetSwitches({});
    R->streamStore = Buffer{};
    R->storeMirror = Buffer{};
    R->mirrorStoreBase = nullptr;
    R->mirrorCopies.clear();
    R->framesInFlight = 2;
    DrawPath_StoreEmptied();
    g_cp = nullptr;
  }

  // A store of `capacity` bytes; a mirror of `mirrorBytes` (0: none).
  void Open(uint64_t capacity, uint64_t mirrorBytes, uint32_t inFlight) {
    store_.assign(capacity, 0xEE);
    R->persistStreams = true;
    R->streamStore = Buffer{};
    R->streamStore.buffer = reinterpret_cast<VkBuffer>(uintptr_t(0x570E));
    R->streamStore.mapped = store_.data();
    R->streamStore.size = capacity;
    R->storeMirror = Buffer{};
    mirror_.assign(mirrorBytes, 0x77);
    if (mirrorBytes) {
      R->storeMirror.buffer = reinterpret_cast<VkBuffer>(uintptr_t(0x3122));
      R->storeMirror.size = mirrorBytes;
      R->mirrorStoreBase = store_.data();
    }
    R->mirrorCopies.clear();
    R->mirrorEpoch = 1;
    R->storeWanted = 0;
    R->framesInFlight = inFlight;
    R->guardByteBudget = 4194304;
    DrawPath_StoreEmptied();
    DrawPath_ClearStreamTable();
    StreamStoreStats_Reset();
  }
  // The swap and the next frame's start: the pool gets the filed jobs, the mirror copies run
  // and the serial moves on, the budget is full again.
  void NextFrame() {
    pool_.batch.swap(pool_.pending);
    pool_.pending.clear();
    pool_.results = std::make_unique<GuardPoolResult[]>(pool_.batch.size() + 1);
    for (size_t i = 0; i < pool_.batch.size(); ++i) {
      const CountingPool::Job& j = pool_.batch[i];
      GuardPoolResult& r = pool_.results[i];
      r.data = j.data;
      r.length = j.n;
      r.sampled = GuardOver(j.data, j.n, j.limit, nullptr);
      r.exact = j.exact ? GuardFold(GuardSeed(j.n), j.data, j.n) : 0;
      r.exactDone = j.exact;
      r.done.store(1);
    }
    for (const VkBufferCopy& c : R->mirrorCopies)
      std::memcpy(mirror_.data() + c.dstOffset, store_.data() + c.srcOffset, c.size);
    R->mirrorCopies.clear();
    ++R->mirrorEpoch;
    R->guardByteBudget = 4194304;
    drawhost::Begin();
    pool_.batchFrame = R->frameNo;
  }
  // The bytes a location serves, the mirror's from the mirror's own copy.
  std::vector<uint8_t> Served(const StreamLoc& loc, uint64_t n) {
    const uint8_t* p = loc.buffer == &R->storeMirror   ? mirror_.data() + loc.offset
                       : loc.buffer == &R->streamStore ? store_.data() + loc.offset
                                                       : StreamLocHost(loc);
    return std::vector<uint8_t>(p, p + n);
  }
  // The guest bytes as a byte-order-0 copy shows them.
  std::vector<uint8_t> Guest(uint32_t at, uint64_t n) {
    return std::vector<uint8_t>(mem_ + at, mem_ + at + n);
  }
  StreamLoc Up(uint32_t at, uint64_t n, uint32_t mode = 0) {
    return UploadStream(mem_, at, n, mode, 0);
  }
  static uint64_t S(const std::atomic<uint64_t>& a) { return a.load(); }

  uint8_t* mem_ = nullptr;
  std::vector<uint8_t> store_, mirror_;
  CountingPool pool_;
};

struct Counts {
  uint64_t reused, added, rewritten, mirror, store, arena;
};
Counts Now() {
  const StreamStoreStats& s = g_storeStats;
  return {s.reused.load(),      s.added.load(),      s.rewritten.load(),
          s.mirrorReads.load(), s.storeReads.load(), s.arenaCopies.load()};
}
void ExpectDelta(const Counts& before, Counts want, const char* frame) {
  const Counts now = Now();
  EXPECT_EQ(now.reused - before.reused, want.reused) << frame << ": reused";
  EXPECT_EQ(now.added - before.added, want.added) << frame << ": new";
  EXPECT_EQ(now.rewritten - before.rewritten, want.rewritten) << frame << ": rewritten";
  EXPECT_EQ(now.mirror - before.mirror, want.mirror) << frame << ": mirror reads";
  EXPECT_EQ(now.store - before.store, want.store) << frame << ": store reads";
  EXPECT_EQ(now.arena - before.arena, want.arena) << frame << ": arena copies";
}

// Frames 1-6 of a 40 KiB stream (sampled by the default check) and a 2 KiB one (exact).
TEST_F(StreamStoreTest, AMultiFrameScriptServesTheGuestBytesAndCountsEveryPath) {
  Open(1 << 20, 1 << 20, 2);
  pool_.on = true;
  const uint64_t key = StreamKey(kBig, kBigBytes, 0);

  // Frame 1: both new, served from the store, their mirror copies queued.
  Counts c = Now();
  StreamLoc big = Up(kBig, kBigBytes), small = Up(kSmall, kSmallBytes);
  ExpectDelta(c, {0, 2, 0, 0, 0, 0}, "frame 1");
  EXPECT_EQ(big.buffer, &R->streamStore);
  EXPECT_EQ(Served(big, kBigBytes), Guest(kBig, kBigBytes));
  EXPECT_EQ(Served(small, kSmallBytes), Guest(kSmall, kSmallBytes));
  EXPECT_EQ(R->mirrorCopies.size(), 2u);
  EXPECT_EQ(pool_.files, 2u) << "new entries file next frame's job too";
  EXPECT_EQ(S(g_storeStats.hashedBytes), 16384u + kSmallBytes) << "sampled: the limit; exact";

  // Frame 2: the probe hashes both exactly. The small one is unchanged and read from the
  // mirror; the big one's stored hash was the sampled kind, so it counts as changed, is
  // rewritten into its spare slot and, its sample taken in the same check, becomes proven.
  NextFrame();
  c = Now();
  big = Up(kBig, kBigBytes);
  small = Up(kSmall, kSmallBytes);
  ExpectDelta(c, {1, 0, 1, 1, 0, 0}, "frame 2");
  EXPECT_EQ(small.buffer, &R->storeMirror);
  EXPECT_EQ(Served(small, kSmallBytes), Guest(kSmall, kSmallBytes));
  EXPECT_EQ(big.buffer, &R->streamStore) << "just rewritten: the mirror has not got it yet";
  EXPECT_EQ(Served(big, kBigBytes), Guest(kBig, kBigBytes));
  const Renderer::PersistEntry* e = StreamStore_Entry(key);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->proven);
  EXPECT_EQ(S(g_storeStats.provenOnFirstChange), 1u);
  EXPECT_EQ(S(g_storeStats.probe), 2u);
  EXPECT_EQ(S(g_storeStats.probeBytes), kBigBytes + kSmallBytes);
  EXPECT_EQ(pool_.served, 0u) << "frame 1's jobs were sampled-only: the probe wants exact";

  // Frame 3: nothing changes; both from the mirror, the big one through the proven check,
  // the small one's hash taken from the pool.
  NextFrame();
  c = Now();
  big = Up(kBig, kBigBytes);
  small = Up(kSmall, kSmallBytes);
  ExpectDelta(c, {2, 0, 0, 2, 0, 0}, "frame 3");
  EXPECT_EQ(Served(big, kBigBytes), Guest(kBig, kBigBytes));
  EXPECT_EQ(S(g_storeStats.provenChecks), 1u);
  EXPECT_EQ(pool_.served, 2u);

  // Frame 4: one vertex of the small stream and a byte inside the big one's first window.
  // The edits come after the swap, where the pool hashed: the pool has nothing for this frame.
  NextFrame();
  pool_.batch.clear();
  mem_[kSmall + 16] ^= 0xFF;
  mem_[kBig + 100] ^= 0xFF;
  c = Now();
  big = Up(kBig, kBigBytes);
  small = Up(kSmall, kSmallBytes);
  ExpectDelta(c, {0, 0, 2, 0, 0, 0}, "frame 4");
  EXPECT_EQ(Served(big, kBigBytes), Guest(kBig, kBigBytes));
  EXPECT_EQ(Served(small, kSmallBytes), Guest(kSmall, kSmallBytes));
  // Rewritten mid-frame: the frame keeps its first copy.
  mem_[kSmall + 20] ^= 0xFF;
  const StreamLoc again = Up(kSmall, kSmallBytes);
  EXPECT_EQ(again.offset, small.offset);
  EXPECT_NE(Served(again, kSmallBytes), Guest(kSmall, kSmallBytes));
  EXPECT_EQ(S(g_storeStats.frameHits), 1u);

  // Frame 5: the mid-frame edit is seen now. A byte of the big stream between two sampled
  // windows, made before the swap, is seen too: the big stream is proven and hashed exactly.
  mem_[kBig + 5000] ^= 0xFF;
  NextFrame();
  c = Now();
  big = Up(kBig, kBigBytes);
  small = Up(kSmall, kSmallBytes);
  ExpectDelta(c, {0, 0, 2, 0, 0, 0}, "frame 5");
  EXPECT_EQ(Served(big, kBigBytes), Guest(kBig, kBigBytes));
  EXPECT_EQ(Served(small, kSmallBytes), Guest(kSmall, kSmallBytes));

  // Frame 6: unchanged again; read from the mirror copies queued in frame 5.
  NextFrame();
  c = Now();
  big = Up(kBig, kBigBytes);
  small = Up(kSmall, kSmallBytes);
  ExpectDelta(c, {2, 0, 0, 2, 0, 0}, "frame 6");
  EXPECT_EQ(Served(big, kBigBytes), Guest(kBig, kBigBytes));
  EXPECT_EQ(Served(small, kSmallBytes), Guest(kSmall, kSmallBytes));
  EXPECT_EQ(S(g_storeStats.storeFull), 0u);
  EXPECT_EQ(S(g_storeStats.dropped), 0u);
}

// Under the default check alone a large stream is sampled: an edit between two windows goes
// unseen (the stale copy is served), an edit inside a window is seen.
TEST_F(StreamStoreTest, SampledGuardsMissEditsBetweenWindowsAndSeeEditsInThem) {
  Open(1 << 20, 0, 1);
  StreamStoreSwitches sw;
  sw.noDynamicGuard = true;
  StreamStore_SetSwitches(sw);
  Up(kBig, kBigBytes);
  NextFrame();
  mem_[kBig + 5000] ^= 0xFF;  // the windows are 2,048 bytes at 0, 5,558, 11,117, ...
  Counts c = Now();
  StreamLoc big = Up(kBig, kBigBytes);
  ExpectDelta(c, {1, 0, 0, 0, 1, 0}, "between windows");
  EXPECT_NE(Served(big, kBigBytes), Guest(kBig, kBigBytes)) << "the documented miss";
  NextFrame();
  mem_[kBig + 6000] ^= 0xFF;
  c = Now();
  big = Up(kBig, kBigBytes);
  ExpectDelta(c, {0, 0, 1, 0, 0, 0}, "inside a window");
  EXPECT_EQ(Served(big, kBigBytes), Guest(kBig, kBigBytes)) << "both edits now";
  EXPECT_EQ(S(g_storeStats.sampled[1]), 3u) << "40 KiB: the 32-64 KiB bucket, every check";
  EXPECT_EQ(S(g_storeStats.probe), 0u);
}

// A hash the pool took after the swap reflects the bytes as they were then: an edit made
// later in the frame before is not seen in the frame that claims it.
TEST_F(StreamStoreTest, PoolHashesReflectTheBytesAtTheSwap) {
  Open(1 << 20, 0, 1);
  pool_.on = true;
  StreamStoreSwitches sw;
  sw.noDynamicGuard = true;  // the default check, which the filed job matches
  StreamStore_SetSwitches(sw);
  Up(kSmall, kSmallBytes);
  NextFrame();  // frame 1's job hashed here
  mem_[kSmall + 8] ^= 0xFF;
  Counts c = Now();
  StreamLoc small = Up(kSmall, kSmallBytes);
  ExpectDelta(c, {1, 0, 0, 0, 1, 0}, "claimed");
  EXPECT_EQ(pool_.served, 1u);
  EXPECT_NE(Served(small, kSmallBytes), Guest(kSmall, kSmallBytes));
  NextFrame();  // this frame's job sees the edit
  c = Now();
  small = Up(kSmall, kSmallBytes);
  ExpectDelta(c, {0, 0, 1, 0, 0, 0}, "next frame");
  EXPECT_EQ(Served(small, kSmallBytes), Guest(kSmall, kSmallBytes));
}

TEST_F(StreamStoreTest, TwoByteOrdersOfOneRangeAreTwoEntries) {
  Open(1 << 20, 0, 1);
  const StreamLoc a = Up(kSmall, kSmallBytes, 0), b = Up(kSmall, kSmallBytes, 2);
  EXPECT_NE(a.offset, b.offset);
  EXPECT_EQ(StreamStore_Entries(), 2u);
  ASSERT_NE(StreamStore_Entry(StreamKey(kSmall, kSmallBytes, 2)), nullptr);
  const std::vector<uint8_t> swapped = Served(b, 4);
  EXPECT_EQ(swapped[0], mem_[kSmall + 3]);
  EXPECT_EQ(swapped[3], mem_[kSmall + 0]);
}

// With one frame in flight a change is rewritten in place; with two it alternates between
// the entry's two slots.
TEST_F(StreamStoreTest, ChangedEntriesRewriteInPlaceOrAlternateSlots) {
  for (uint32_t inFlight : {1u, 2u}) {
    Open(1 << 20, 0, inFlight);
    std::vector<uint64_t> offsets;
    for (int f = 0; f < 4; ++f) {
      mem_[kSmall] = uint8_t(f + 1);
      offsets.push_back(Up(kSmall, kSmallBytes).offset);
      EXPECT_EQ(Served(StreamLoc{&R->streamStore, offsets.back()}, kSmallBytes),
                Guest(kSmall, kSmallBytes));
      NextFrame();
    }
    if (inFlight == 1) {
      EXPECT_EQ(offsets, std::vector<uint64_t>(4, offsets[0]));
    } else {
      EXPECT_NE(offsets[0], offsets[1]);
      EXPECT_EQ(offsets[2], offsets[0]);
      EXPECT_EQ(offsets[3], offsets[1]);
    }
    EXPECT_EQ(S(g_storeStats.rewritten), 3u) << inFlight;
  }
}

TEST_F(StreamStoreTest, ASpareSlotThatCannotBeAllocatedDropsTheEntry) {
  Open(kSmallBytes, 0, 2);  // room for one copy only
  Up(kSmall, kSmallBytes);
  NextFrame();
  mem_[kSmall] ^= 0xFF;
  Counts c = Now();
  const StreamLoc loc = Up(kSmall, kSmallBytes);
  ExpectDelta(c, {0, 0, 0, 0, 0, 1}, "dropped");
  EXPECT_EQ(loc.buffer, &R->arena);
  EXPECT_EQ(Served(loc, kSmallBytes), Guest(kSmall, kSmallBytes));
  EXPECT_EQ(S(g_storeStats.dropped), 1u);
  EXPECT_EQ(StreamStore_Entry(StreamKey(kSmall, kSmallBytes, 0)), nullptr);
  EXPECT_EQ(R->storeWanted, 2u * kSmallBytes);
}

TEST_F(StreamStoreTest, AFullStoreSendsTheStreamToTheArenaAndRaisesTheWantedSize) {
  Open(4096, 0, 1);
  Up(kSmall, kSmallBytes);  // 0 .. 2048
  Counts c = Now();
  const StreamLoc loc = Up(kBig, 3000);
  ExpectDelta(c, {0, 0, 0, 0, 0, 1}, "full");
  EXPECT_EQ(loc.buffer, &R->arena);
  EXPECT_EQ(Served(loc, 3000), Guest(kBig, 3000));
  EXPECT_EQ(S(g_storeStats.storeFull), 1u);
  EXPECT_EQ(R->storeWanted, 8192u) << "max(wanted, 2048 + 3000, 2 x 4096)";
  R->storeWanted = 0;
  Up(kBig + 8, 20000);
  EXPECT_EQ(R->storeWanted, 22048u) << "the top plus the bytes when that is more";
  EXPECT_EQ(PersistAlloc(100), 2048);
  EXPECT_EQ(PersistAlloc(1), 2160) << "16-byte aligned";
}

// The probe and the speculative check pay the frame's budget; a refused budget falls back to
// the default check, and the proven entries never pay.
TEST_F(StreamStoreTest, TheDynamicBudgetBoundsTheExactChecks) {
  Open(1 << 20, 0, 1);
  Up(kBig, kBigBytes);
  NextFrame();
  R->guardByteBudget = kBigBytes - 1;
  Up(kBig, kBigBytes);
  EXPECT_EQ(S(g_storeStats.budgetRefused), 1u);
  EXPECT_EQ(S(g_storeStats.reused), 1u) << "sampled again: the same kind of hash";
  EXPECT_EQ(R->guardByteBudget, kBigBytes - 1);
  NextFrame();
  Up(kBig, kBigBytes);
  EXPECT_EQ(R->guardByteBudget, 4194304u - kBigBytes) << "the probe paid";
  EXPECT_TRUE(StreamStore_Entry(StreamKey(kBig, kBigBytes, 0))->proven);
  NextFrame();
  R->guardByteBudget = 0;
  mem_[kBig + 5000] ^= 0xFF;
  Up(kBig, kBigBytes);
  EXPECT_EQ(S(g_storeStats.rewritten), 2u) << "proven: exact without the budget";
}

// Under the map (TG_VK_NO_FLAT_CACHE) the store behaves the same, and the verifier finds the
// two tables in agreement.
TEST_F(StreamStoreTest, TheMapAndTheVerifiedFlatTableServeTheSame) {
  for (int mode = 0; mode < 2; ++mode) {
    g_flatCacheOff = mode == 0;
    g_flatCacheVerify = mode == 1;
    Open(1 << 20, 0, 2);
    testing::internal::CaptureStderr();
    Up(kSmall, kSmallBytes);
    NextFrame();
    Up(kSmall, kSmallBytes);
    NextFrame();
    mem_[kSmall] ^= 0xFF;
    const StreamLoc loc = Up(kSmall, kSmallBytes);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Served(loc, kSmallBytes), Guest(kSmall, kSmallBytes)) << mode;
    EXPECT_EQ(S(g_storeStats.reused), 1u) << mode;
    EXPECT_EQ(S(g_storeStats.rewritten), 1u) << mode;
    EXPECT_EQ(err.find("DISAGREEMENT"), std::string::npos) << err;
  }
  g_flatCacheOff = false;
  g_flatCacheVerify = false;
}
}  // namespace

namespace {
uint64_t Rep(int k) { return g_drawReport[k].load(); }

// The bind-run census: runs of consecutive changed bindings per draw, closed by an unchanged
// binding, a gap, a binding past 15 or the next draw.
TEST(StreamCensus, BindRunsAreCountedByLength) {
  drawhost::Begin();
  DrawSw_Set(DrawSwitches{});
  g_sw.bindRunCensus = true;
  uint64_t before[kDrawReportCount];
  for (int k = 0; k < kDrawReportCount; ++k) before[k] = Rep(k);
  const VkBuffer buf = reinterpret_cast<VkBuffer>(uintptr_t(0xB0F));
  DrawCensus_Begin();
  BindVertexBufferCached(0, buf, 0);
  BindVertexBufferCached(1, buf, 16);
  BindVertexBufferCached(2, buf, 32);
  BindVertexBufferCached(4, buf, 64);  // a gap: a new run
  BindVertexBufferCached(16, buf, 0);  // past 15: untracked, closes the run
  BindBatchFlush();
  DrawCensus_Begin();
  BindVertexBufferCached(0, buf, 0);  // bound already: closes nothing open
  BindVertexBufferCached(1, buf, 48);
  DrawCensus_Begin();  // closes the second draw's run of 1
  g_sw.bindRunCensus = false;
  auto d = [&](int k) { return Rep(k) - before[k]; };
  EXPECT_EQ(d(kRepBrDraws), 3u);
  EXPECT_EQ(d(kRepBrOffered), 7u);
  EXPECT_EQ(d(kRepBrChanged), 5u);
  EXPECT_EQ(d(kRepBrUntracked), 1u);
  EXPECT_EQ(d(kRepBrUntrackedDraws), 1u);
  EXPECT_EQ(d(kRepBrRuns), 3u);
  EXPECT_EQ(d(kRepBrRunHist1 + 0), 2u) << "runs of one: binding 4, binding 1 of the second draw";
  EXPECT_EQ(d(kRepBrRunHist1 + 2), 1u) << "a run of three: bindings 0-2";
}

// The de-duplication census keeps 16 keys a draw; the reuse census compares each draw with
// the same ordinal of the previous frame and marks draws whose streams were copied.
TEST(StreamCensus, DedupAndReuseCountWhatTheyPromise) {
  drawhost::Begin();
  g_sw.streamDedupCensus = true;
  const uint64_t lookups = Rep(kRepDedupLookups), repeats = Rep(kRepDedupRepeats),
                 overflow = Rep(kRepDedupOverflow);
  uint8_t* mem = drawhost::Memory();
  DrawCensus_Begin();
  for (uint32_t i = 0; i < 17; ++i) UploadStream(mem, 0xA0700000u + 64 * i, 64, 0, 0);
  UploadStream(mem, 0xA0700000u, 64, 0, 0);
  g_sw.streamDedupCensus = false;
  EXPECT_EQ(Rep(kRepDedupLookups) - lookups, 18u);
  EXPECT_EQ(Rep(kRepDedupRepeats) - repeats, 1u);
  EXPECT_EQ(Rep(kRepDedupOverflow) - overflow, 1u);

  g_sw.reuseCensus = true;
  uint64_t t0[reusecensus::kCount];
  for (int k = 0; k < reusecensus::kCount; ++k) t0[k] = reusecensus::t[k].load();
  std::vector<uint32_t> regs(kPm4RegisterCount, 0);
  for (int frame = 0; frame < 2; ++frame) {
    drawhost::Begin();
    DrawPath_ReuseCensusFrame();
    DrawCensus_Begin();
    UploadStream(mem, 0xA0710000u, 64, 0, 0);  // copied into the arena every frame: dirty
    DrawCensus_End(regs.data(), 1, 2);
    DrawCensus_Begin();
    regs[0x4000] = uint32_t(frame);  // an ALU constant differs between the frames
    DrawCensus_End(regs.data(), 1, 2);
  }
  g_sw.reuseCensus = false;
  auto d = [&](int k) { return reusecensus::t[k].load() - t0[k]; };
  EXPECT_EQ(d(reusecensus::kDraws), 4u);
  EXPECT_EQ(d(reusecensus::kDirty), 2u);
  EXPECT_EQ(d(reusecensus::kMisaligned), 2u) << "the first frame has no previous one";
  EXPECT_EQ(d(reusecensus::kIdentical), 1u);
  EXPECT_EQ(d(reusecensus::kStreamCopied), 1u);
  EXPECT_EQ(d(reusecensus::kOrdinalNoAlu), 2u) << "without the ALU constants both match";
}
}  // namespace
