// Parallel recording with guard workers recording chunks while the draw thread captures:
// whatever the worker count, every frame submits the serial order, each pass's clears once,
// and every chunk is a well-formed instance.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cpu/thread_budget.h"
#include "runtime/gpu/draw/guard_pool.h"
#include "tests/runtime/gpu/draw/par_record_rig.h"
#include "tests/support/cpu_topology.h"
#include "tests/support/temp_dir.h"

namespace {
using parrec::CountNamed;
using parrec::H;
using parrec::Rig;

// Three frames of 1,100 draws in chunks of 64 (17 chunks a frame, two frame slots in turn);
// `workers` 0 means no pool: every chunk is recorded inline.
void RunFrames(uint32_t workers) {
  std::unique_ptr<GuardPool> pool;
  if (workers > 0) {
    GuardPoolOptions o;
    o.workers = workers;
    o.chunks = ParRec_ChunkHooks();
    pool = std::make_unique<GuardPool>(o);
  }
  for (uint32_t frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE(frame);
    const ParRecStats before = ParRec_Stats();
    Rig rig(64, pool.get(), frame % 2);
    rig.AddClears();
    rig.Draws(1100);
    const std::vector<VkCommandBuffer> list = rig.Finish();
    std::vector<uint32_t> want(1100);
    for (uint32_t i = 0; i < 1100; ++i) want[i] = i;
    EXPECT_EQ(parrec::SubmittedDrawIndices(list), want);
    size_t clears = 0;
    for (VkCommandBuffer cb : list)
      clears += CountNamed(CmdRecorder_ForBuffer(H(cb)), "vkCmdClearAttachments");
    EXPECT_EQ(clears, 2u);
    parrec::ExpectWellFormed(list);
    const ParRecStats after = ParRec_Stats();
    uint64_t chunks = 0;
    for (uint32_t p = 0; p < kParRecPools; ++p) chunks += after.chunks[p] - before.chunks[p];
    if (workers == 0) {
      EXPECT_EQ(chunks, 0u);
      EXPECT_EQ(list.size(), 1u);
      EXPECT_EQ(after.inlineOverflows - before.inlineOverflows, 17u);
    } else {
      EXPECT_EQ(chunks, 17u);
      EXPECT_EQ(list.size(), 1u + 2 * 17);
    }
  }
}

class ParRecWorkers : public testing::TestWithParam<uint32_t> {};

TEST_P(ParRecWorkers, EveryFrameSubmitsTheSerialOrder) { RunFrames(GetParam()); }

INSTANTIATE_TEST_SUITE_P(ParRec, ParRecWorkers, testing::Values(0u, 1u, 4u, 12u));

// A claimer held between its check of the queue and its compare-and-swap: the claim it
// resumes with belongs to the frame it read, not to the next one.
struct HeldClaim {
  std::thread::id held;
  std::mutex mu;
  std::condition_variable cv;
  bool paused = false, go = false, once = false, finished = false;

  static void Pause(void* ctx) {
    auto* h = static_cast<HeldClaim*>(ctx);
    if (std::this_thread::get_id() != h->held) return;
    std::unique_lock<std::mutex> lk(h->mu);
    if (h->once) return;
    h->once = true;
    h->paused = true;
    h->cv.notify_all();
    h->cv.wait(lk, [&] { return h->go; });
  }
  bool WaitPaused() {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(60), [&] { return paused; });
  }
  void Release() {
    std::lock_guard<std::mutex> lk(mu);
    go = true;
    cv.notify_all();
  }
  void Finished() {
    std::lock_guard<std::mutex> lk(mu);
    finished = true;
    cv.notify_all();
  }
  bool WaitFinished() {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(60), [&] { return finished; });
  }
};

// The claimer checks at index 5 of a ten-chunk frame, the frame is submitted and the next one
// reset; it resumes when that frame has queued and claimed exactly five chunks. Every chunk of
// both frames is recorded and no submitted buffer is null.
TEST(ParRec, AClaimHeldAcrossTheFrameResetLosesNoChunk) {
  // Its worker records nothing: the test and the swap claim every chunk.
  GuardPoolOptions o;
  o.workers = 1;
  GuardPool pool(o);
  auto claimAll = [] {
    while (ParRec_ClaimOne(1)) {
    }
  };
  auto expectWhole = [](const std::vector<VkCommandBuffer>& list, uint32_t draws) {
    for (VkCommandBuffer cb : list) EXPECT_NE(cb, VK_NULL_HANDLE) << "a null buffer submitted";
    std::vector<uint32_t> want(draws);
    for (uint32_t i = 0; i < draws; ++i) want[i] = i;
    EXPECT_EQ(parrec::SubmittedDrawIndices(list), want);
  };
  // Shared, so that a claimer left behind by a failed wait still has its state.
  auto hold = std::make_shared<HeldClaim>();
  std::thread claimer;
  // A claimer still held when the test fails is let go and left to end by itself.
  struct Join {
    std::thread& t;
    std::shared_ptr<HeldClaim> h;
    ~Join() {
      if (!t.joinable()) return;
      h->Release();
      if (h->WaitFinished())
        t.join();
      else
        t.detach();
      ParRec_SetClaimPauseForTesting(nullptr, nullptr);
    }
  } join{claimer, hold};
  {
    Rig rig(64, &pool, 0);
    rig.Draws(5 * 64);
    claimAll();
    rig.Draws(5 * 64);
    ParRec_SetClaimPauseForTesting(&HeldClaim::Pause, hold.get());
    claimer = std::thread([h = hold] {
      h->held = std::this_thread::get_id();
      ParRec_ClaimOne(0);
      h->Finished();
    });
    ASSERT_TRUE(hold->WaitPaused()) << "the claimer never reached its compare-and-swap";
    const std::vector<VkCommandBuffer> list = rig.Finish();
    SCOPED_TRACE("first frame");
    expectWhole(list, 640);
  }
  {
    Rig rig(64, &pool, 1);
    rig.Draws(5 * 64);
    claimAll();
    hold->Release();
    ASSERT_TRUE(hold->WaitFinished()) << "the held claimer never finished";
    claimer.join();
    rig.Draws(5 * 64);
    const std::vector<VkCommandBuffer> list = rig.Finish();
    SCOPED_TRACE("second frame");
    expectWhole(list, 640);
  }
}

// On a two-CPU machine (the test's own topology, not the host's) the budget leaves the guard
// pool without workers, so every chunk is recorded inline; two workers on the same two CPUs
// record the same frames.
TEST(ParRec, TheRecorderAndPoolRunOnATwoCpuTopology) {
  TempDir root;
  const std::vector<int> cpus = {0, 1};
  FakeTopology(root.path(), 2, 0, cpus);
  ThreadBudget_ResetForTesting(root.path().c_str(), cpus);
  const uint32_t workers = ThreadBudget_Take("guard", 4, nullptr);
  EXPECT_EQ(workers, 0u);
  RunFrames(workers);
  RunFrames(2);
  ThreadBudget_ResetForTesting("");
}
}  // namespace
