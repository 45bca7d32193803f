// The background pipeline workers with an injected builder: urgent jobs before spare ones,
// a draw's promotion of a spare job, dropped builds destroyed, and the priority classes.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gpu/vulkan/pipeline_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "tests/support/capture.h"

namespace {
// One worker, so that the order of builds is the order of the queues.
const bool kOneWorker = (setenv("TG_VK_PIPELINE_WORKERS", "1", 1), true);

// Keys differ in the vertex hash alone, which is also what the builder records: key 3 shows up as
// 0x5003.
PipelineKey KeyNo(uint32_t n) {
  PipelineKey k;
  k.vsHash = 0x5000 + n;
  k.psHash = 0x6000;
  k.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  return k;
}

// A counter that is not in the snapshot reads as 0. Values carry over from earlier tests, so the
// callers compare differences.
uint64_t CounterValue(const std::string& name) {
  for (auto& [n, v] : CounterSnapshot())
    if (n == name) return v;
  return 0;
}

// A builder that holds its first build until released and records the order of builds.
struct GatedBuilder {
  // Guards all the members below, which the worker and the test thread share.
  std::mutex m;
  std::condition_variable cv;
  bool holding = true, started = false;
  std::vector<uint64_t> order;
  // The next fake handle: the first build returns 0x100, the second 0x101.
  uint32_t next = 0x100;
  GatedBuilder() {
    pipelinejit::ResetForTesting();
    PipelineCache_ResetForTesting("");
    pipelinejit::SetBuilderForTesting(
        [this](const PipelineKey& k, const ShaderMeta&, const ShaderMeta&) {
          // The key is recorded before the wait, so order shows when builds began. Waiting gives
          // up the lock, which lets Release and Order in meanwhile.
          std::unique_lock<std::mutex> lock(m);
          order.push_back(k.vsHash);
          started = true;
          cv.notify_all();
          cv.wait(lock, [this] { return !holding; });
          PipelineBuildResult r;
          // Nonzero, so it counts as a built pipeline, but no real Vulkan object: it must not
          // reach a Vulkan call.
          r.pipeline = reinterpret_cast<VkPipeline>(uintptr_t(next++));
          return r;
        });
  }
  // Release comes first, or a build still held at the gate could not end. The hooks go before the
  // members do, since the builder uses this object.
  ~GatedBuilder() {
    Release();
    pipelinejit::SetBuilderForTesting(nullptr);
    pipelinejit::SetPriorityForTesting(nullptr);
    pipelinejit::SetDestroyerForTesting(nullptr);
    pipelinejit::ResetForTesting();
  }
  // Returns once the worker has taken its first job. Jobs queued after that wait behind it, which
  // makes their order predictable.
  void WaitStarted() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [this] { return started; });
  }
  // Opens the gate for good: holding is not set again, so later builds pass straight through.
  void Release() {
    std::lock_guard<std::mutex> lock(m);
    holding = false;
    cv.notify_all();
  }
  std::vector<uint64_t> Order() {
    std::lock_guard<std::mutex> lock(m);
    return order;
  }
};

// Gives up after 6000 waits of 5 ms, about 30 seconds. The count runs on from the last reset, so n
// is a total and not the number of new builds.
bool WaitFinished(uint32_t n) {
  for (int i = 0; i < 6000; ++i) {
    if (pipelinejit::FinishedCountForTesting() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}
}  // namespace

TEST(PipelineJit, UrgentJobsGoFirstAndADrawPromotesASpareJobOnce) {
  ASSERT_TRUE(kOneWorker);
  GatedBuilder b;
  ShaderMeta vs, ps;
  // After boot, a lookup that misses returns null and leaves the build to the worker, instead of
  // building on the spot.
  pipelinejit::bootDone = true;
  std::string err = CaptureStderr([&] { pipelinejit::Enqueue(KeyNo(1), vs, ps, false); });
  b.WaitStarted();
  pipelinejit::Enqueue(KeyNo(2), vs, ps, false);
  pipelinejit::Enqueue(KeyNo(3), vs, ps, false);
  const uint64_t promotedBefore = CounterValue("pipeline: speculative build promoted by a draw");
  // Draws: key 3 is pending as spare (promoted), asked twice; key 4 is new (urgent).
  EXPECT_EQ(GetPipeline(KeyNo(3), vs, ps), VK_NULL_HANDLE);
  // The second request must not promote key 3 again; the counter below may rise by one only.
  EXPECT_EQ(GetPipeline(KeyNo(3), vs, ps), VK_NULL_HANDLE);
  EXPECT_EQ(GetPipeline(KeyNo(4), vs, ps), VK_NULL_HANDLE);
  EXPECT_EQ(CounterValue("pipeline: speculative build promoted by a draw"), promotedBefore + 1);
  b.Release();
  ASSERT_TRUE(WaitFinished(4));
  // Key 1 already held the worker. Key 3 moved to the urgent queue before key 4 joined it, and key
  // 2 stayed spare, so it comes last.
  EXPECT_EQ(b.Order(), (std::vector<uint64_t>{0x5001, 0x5003, 0x5004, 0x5002}));
  err = CaptureStderr([&] { EXPECT_TRUE(pipelinejit::Drain()); });
  EXPECT_NE(err.find("[vk] async pipeline: 4 built in background"), std::string::npos) << err;
  EXPECT_EQ(g_pipelines.size(), 4u);
  EXPECT_TRUE(pipelinejit::pending.empty());
  EXPECT_NE(GetPipeline(KeyNo(2), vs, ps), VK_NULL_HANDLE);
}

TEST(PipelineJit, ABuildWhoseKeyMeanwhileGotAPipelineIsDroppedAndDestroyed) {
  GatedBuilder b;
  // No gate is needed here, so it is opened before the first job.
  b.Release();
  std::vector<VkPipeline> destroyed;
  // Catches the dropped handle, which is a made-up number that the real destroy call could not
  // take.
  pipelinejit::SetDestroyerForTesting([&](VkPipeline p) { destroyed.push_back(p); });
  ShaderMeta vs, ps;
  // With nothing finished, Drain returns false and prints nothing.
  std::string err = CaptureStderr([&] { EXPECT_FALSE(pipelinejit::Drain()); });
  EXPECT_EQ(err, "");
  pipelinejit::Enqueue(KeyNo(7), vs, ps, false);
  ASSERT_TRUE(WaitFinished(1));
  PipelineBuildResult sync;
  sync.pipeline = reinterpret_cast<VkPipeline>(uintptr_t(0xBEEF));
  // Registers another pipeline for key 7 while the worker's finished one still waits for the
  // drain.
  RegisterBuiltPipeline(KeyNo(7), sync);
  err = CaptureStderr([&] { pipelinejit::Drain(); });
  ASSERT_EQ(destroyed.size(), 1u);
  // The worker's build, 0x100, loses to the one already in the map. The pending entry has to go
  // all the same, or the key would still look in flight.
  EXPECT_EQ(destroyed[0], reinterpret_cast<VkPipeline>(uintptr_t(0x100)));
  EXPECT_EQ(g_pipelines.at(KeyNo(7)), sync.pipeline);
  EXPECT_FALSE(pipelinejit::pending.count(KeyNo(7)));
}

TEST(PipelineJit, SpareJobsLowerTheWorkerOnceAndAnUrgentJobRaisesIt) {
  GatedBuilder b;
  b.Release();
  std::mutex m;
  std::vector<bool> calls;
  // Runs on the worker's thread, hence the lock around calls. Returning true reports that the
  // change was accepted.
  pipelinejit::SetPriorityForTesting([&](bool low) {
    std::lock_guard<std::mutex> lock(m);
    calls.push_back(low);
    return true;
  });
  ShaderMeta vs, ps;
  // Start from the normal class, whatever the worker ran before.
  pipelinejit::Enqueue(KeyNo(20), vs, ps, true);
  ASSERT_TRUE(WaitFinished(1));
  {
    std::lock_guard<std::mutex> lock(m);
    calls.clear();
  }
  const uint64_t lowered = CounterValue("pipeline: worker dropped to LOW priority for a spare job");
  const uint64_t raised =
      CounterValue("pipeline: worker raised to NORMAL priority for an urgent job");
  // Job 21 lowers the worker, 22 and 23 find it low already, and 24 raises it: two calls, true and
  // then false.
  pipelinejit::Enqueue(KeyNo(21), vs, ps, false);
  pipelinejit::Enqueue(KeyNo(22), vs, ps, false);
  pipelinejit::Enqueue(KeyNo(23), vs, ps, false);
  ASSERT_TRUE(WaitFinished(4));
  pipelinejit::Enqueue(KeyNo(24), vs, ps, true);
  ASSERT_TRUE(WaitFinished(5));
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(calls, (std::vector<bool>{true, false}));
  }
  EXPECT_EQ(CounterValue("pipeline: worker dropped to LOW priority for a spare job"), lowered + 1);
  EXPECT_EQ(CounterValue("pipeline: worker raised to NORMAL priority for an urgent job"),
            raised + 1);

  // A refused priority change moves neither counter.
  pipelinejit::SetPriorityForTesting([](bool) { return false; });
  pipelinejit::Enqueue(KeyNo(25), vs, ps, false);
  // The job is still built after the refusal, as the sixth since the reset.
  ASSERT_TRUE(WaitFinished(6));
  EXPECT_EQ(CounterValue("pipeline: worker dropped to LOW priority for a spare job"), lowered + 1);
}
