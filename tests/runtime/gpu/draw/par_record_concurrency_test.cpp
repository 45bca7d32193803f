// Parallel recording with guard workers recording chunks while the draw thread captures:
// whatever the worker count, every frame submits the serial order, each pass's clears once,
// and every chunk is a well-formed instance.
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
