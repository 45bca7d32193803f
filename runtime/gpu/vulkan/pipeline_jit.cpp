// Background pipeline creation: "tg-pipeline" workers build the pipelines a draw is waiting
// for (urgent) before speculative ones (spare, the pre-warm), the latter at lowered
// priority; the recording thread adopts finished builds and never waits for one.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/thread_budget.h"
#include "runtime/gpu/caches.h"
#include "runtime/gpu/vulkan/pipeline_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"

namespace pipelinejit {
// Keys whose build is queued, running or finished but not yet drained. This set belongs to the
// recording thread and so has no lock: Enqueue adds a key and Drain takes it out.
std::unordered_set<PipelineKey, PipelineKeyHasher> pending;
std::unordered_set<PipelineKey, PipelineKeyHasher> promoted;
std::atomic<bool> bootDone{false};

namespace {
// Never destroyed: the detached workers wait on it until the process is gone.
struct Shared {
  std::mutex mx;
  std::condition_variable cv;
  std::deque<Job> queueUrgent, queueSpare;
  std::vector<Done> finished;
  // Follows the size of finished and is changed with mx held, so that Drain can find out without
  // the lock that there is nothing to adopt.
  std::atomic<uint32_t> finishedCount{0};
};
Shared& S = *new Shared;
std::mutex& mx = S.mx;
std::condition_variable& cv = S.cv;
std::deque<Job>& queueUrgent = S.queueUrgent;
std::deque<Job>& queueSpare = S.queueSpare;
std::vector<Done>& finished = S.finished;
std::atomic<uint32_t>& finishedCount = S.finishedCount;
// Written by the recording thread, so it needs no lock; 0 means that no worker has been started.
uint32_t workerCount = 0;
// Size of g_pipelines at the last key file save, the base for the next one in
// RegisterBuiltPipeline.
size_t savedAt = 0;

// The seams a test swaps; also never destroyed, as workers read them.
struct Seams {
  std::mutex seamMx;
  Builder builder;
  std::function<void(VkPipeline)> destroyer;
  std::function<bool(bool)> setLow;
};
Seams& T = *new Seams;
std::mutex& seamMx = T.seamMx;
Builder& builder = T.builder;
std::function<void(VkPipeline)>& destroyer = T.destroyer;
std::function<bool(bool)>& setLow = T.setLow;

// Returns a copy taken under the lock, so a test can swap the builder while a worker is still
// running the old one, and a long build does not hold seamMx.
Builder CurrentBuilder() {
  std::lock_guard<std::mutex> guard(seamMx);
  return builder;
}

bool SetLow(bool low) {
  std::function<bool(bool)> f;
  {
    std::lock_guard<std::mutex> guard(seamMx);
    f = setLow;
  }
  return f ? f(low) : ThreadBudget_SetLowPriority(low);
}

void Worker() {
  ThreadBudget_NameSelf("tg-pipeline");
  bool low = false;
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mx);
      cv.wait(lock, [] { return !queueUrgent.empty() || !queueSpare.empty(); });
      // The queue is chosen again for each job, so a spare job already being built runs to its end
      // and an urgent one goes next. Within a queue the order is first in, first out.
      std::deque<Job>& q = queueUrgent.empty() ? queueSpare : queueUrgent;
      job = std::move(q.front());
      q.pop_front();
    }
    const bool wantLow = !job.urgent;
    // The priority call is made only when the kind of job changes: a run of spare jobs lowers the
    // thread once.
    if (wantLow != low) {
      low = wantLow;
      if (SetLow(low)) {
        if (low)
          TG_COUNT("pipeline: worker dropped to LOW priority for a spare job");
        else
          TG_COUNT("pipeline: worker raised to NORMAL priority for an urgent job");
      }
    }
    // Built with no lock held, so that Enqueue, Promote and the other workers are not stopped for
    // the length of a Vulkan pipeline creation.
    Done done{job.key, Build(job.key, job.vs, job.ps)};
    std::lock_guard<std::mutex> guard(mx);
    finished.push_back(done);
    finishedCount.fetch_add(1);
  }
}

void StartWorkers() {
  bool fromEnv = false, capped = false;
  const std::string text = Env_Value("TG_VK_PIPELINE_WORKERS");
  workerCount = PipelineWorkerCount(Env_Present("TG_VK_PIPELINE_WORKERS") ? text.c_str() : nullptr,
                                    ThreadBudget_PhysicalCores(), fromEnv, capped);
  if (capped)
    std::fprintf(stderr,
                 "[vk] async pipeline: TG_VK_PIPELINE_WORKERS=%s is more than %u — %u workers\n",
                 text.c_str(), kPipelineWorkersMax, kPipelineWorkersMax);
  for (uint32_t i = 0; i < workerCount; ++i) std::thread(Worker).detach();
  std::fprintf(
      stderr, "[vk] async pipeline: %u worker thread(s) (%s; TG_VK_PIPELINE_WORKERS=N overrides)\n",
      workerCount, fromEnv ? "env" : "physical cores - 2, 1..4");
  ThreadBudget_Note("pipeline", workerCount,
                    "blocked except while creating a pipeline; BELOW_NORMAL priority for the "
                    "speculative warm, normal for a draw's own key");
  ThreadBudget_Report();
}

void DestroyDropped(VkPipeline p) {
  if (p == VK_NULL_HANDLE) return;
  std::function<void(VkPipeline)> f;
  {
    std::lock_guard<std::mutex> guard(seamMx);
    f = destroyer;
  }
  if (f)
    f(p);
  else if (R && R->device)
    vkDestroyPipeline(R->device, p, nullptr);
}
}  // namespace

PipelineBuildResult Build(const PipelineKey& key, const ShaderMeta& vs, const ShaderMeta& ps) {
  Builder b = CurrentBuilder();
  return b ? b(key, vs, ps) : BuildPipelineObject(key, vs, ps);
}

bool AsyncOn() { return !PipeSw().syncPipeline; }

void Enqueue(const PipelineKey& key, const ShaderMeta& vs, const ShaderMeta& ps, bool urgent) {
  pending.insert(key);
  if (urgent) promoted.insert(key);
  // Workers that start before the job is pushed lose nothing, because they test the queues under
  // mx before they sleep.
  if (workerCount == 0) StartWorkers();
  {
    std::lock_guard<std::mutex> guard(mx);
    (urgent ? queueUrgent : queueSpare).push_back(Job{key, vs, ps, urgent});
  }
  cv.notify_one();
}

// Finds only jobs still waiting. One that a worker has taken is no longer in queueSpare, so the
// answer is false and its build goes on as it is. No notify is needed: the move leaves the number
// of waiting jobs as it was, and Enqueue signals for each job it adds.
bool Promote(const PipelineKey& key) {
  std::lock_guard<std::mutex> guard(mx);
  for (auto it = queueSpare.begin(); it != queueSpare.end(); ++it)
    if (it->key == key) {
      Job job = std::move(*it);
      queueSpare.erase(it);
      job.urgent = true;
      queueUrgent.push_back(std::move(job));
      return true;
    }
  return false;
}

bool Drain() {
  if (finishedCount.load() == 0) return false;
  std::vector<Done> taken;
  {
    // The swap keeps the lock short; registering, which can save the key file, happens after it is
    // released.
    std::lock_guard<std::mutex> guard(mx);
    taken.swap(finished);
    finishedCount.fetch_sub(uint32_t(taken.size()));
  }
  uint64_t ns = 0;
  for (const Done& d : taken) {
    pending.erase(d.key);
    if (g_pipelines.count(d.key)) {
      // Never bound: the key already had its pipeline.
      DestroyDropped(d.result.pipeline);
      continue;
    }
    RegisterBuiltPipeline(d.key, d.result);
    TG_COUNT("pipeline: created in background (async)");
    ns += d.result.createNs;
  }
  if (taken.empty()) return false;
  std::fprintf(stderr,
               "[vk] async pipeline: %zu built in background (%.1f ms create time moved off the "
               "frame thread)\n",
               taken.size(), double(ns) / 1e6);
  return true;
}

uint32_t WorkerCount() { return workerCount; }

void SetBuilderForTesting(Builder b) {
  std::lock_guard<std::mutex> guard(seamMx);
  builder = std::move(b);
}
void SetDestroyerForTesting(std::function<void(VkPipeline)> d) {
  std::lock_guard<std::mutex> guard(seamMx);
  destroyer = std::move(d);
}
void SetPriorityForTesting(std::function<bool(bool)> f) {
  std::lock_guard<std::mutex> guard(seamMx);
  setLow = std::move(f);
}
void ResetForTesting() {
  {
    std::lock_guard<std::mutex> guard(mx);
    queueUrgent.clear();
    queueSpare.clear();
    finished.clear();
    finishedCount.store(0);
  }
  pending.clear();
  promoted.clear();
  prewarmWaiting.clear();
  bootDone = false;
  savedAt = 0;
  g_pipelines.clear();
  PipelineSwitches_ReloadForTesting();
}
uint32_t FinishedCountForTesting() { return finishedCount.load(); }
}  // namespace pipelinejit

// Refused and failed results are entered like good ones, so the key counts as settled and Drain
// drops a later build of it. Drain checks that the key is absent before it calls this.
VkPipeline RegisterBuiltPipeline(const PipelineKey& key, const PipelineBuildResult& result) {
  if (result.refused == 2)
    TG_COUNT("pipeline: refused, vertex input past the device's limits");
  else if (result.refused)
    TG_COUNT("pipeline: refused, unmapped vertex format");
  else if (result.failed)
    TG_COUNT("pipeline: creation failed");
  else
    TG_COUNT("pipeline: created");
  if (result.twoSidedStencil) {
    TG_COUNT("pipeline: two-sided stencil built (facing matters here)");
    if (result.ccwFront)
      TG_COUNT(
          "pipeline: two-sided stencil built with FRONT=CCW (TG_VK_STENCIL_CCW_FRONT control arm)");
  }
  if (g_pipelines.emplace(key, result.pipeline).second) PipelineKeysAppend(key);
  // The key file is saved again once the map has grown by 32 entries since the last save: with
  // entries added one by one from an empty map, at 32, 64, 96 and so on.
  if (g_pipelines.size() >= pipelinejit::savedAt + 32) {
    pipelinejit::savedAt = g_pipelines.size();
    SavePipelineKeys();
  }
  PipelineLastKeyStore(key, result.pipeline);
  return result.pipeline;
}

// The caches' contract with bring-up and the frame end.
void MarkBootDone() { pipelinejit::bootDone = true; }
bool BootDone() { return pipelinejit::bootDone; }
void PipelineJitDrain() { pipelinejit::Drain(); }
bool PipelineJitAsyncOn() { return pipelinejit::AsyncOn(); }
