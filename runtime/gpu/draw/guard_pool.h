// The guard pool: worker threads that hash next frame's guarded guest ranges while the
// recording thread works, record chunks of captured draws and pre-zero shared-block chunks.
// The process has one pool (behind GuardPoolFile / GuardPoolTake / GuardPool_HandOff); the
// class exists so that tests and the benchmark can run pools of their own sizes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/gpu/draw_path.h"

inline constexpr uint32_t kGuardNoSlot = 0xFFFFFFFFu;
inline constexpr uint32_t kGuardMaxJobs = 65535;
// Workers 0-7 own a recording command pool each; the others never claim a record chunk.
inline constexpr uint32_t kGuardRecordingPools = 8;
inline constexpr uint64_t kGuardPoisonXor = 0x9E3779B97F4A7C15ull;
inline constexpr uint64_t kPrezeroChunkBytes = 0x48000;  // 294,912

struct GuardJob {
  const uint8_t* data = nullptr;
  uint64_t length = 0;
  uint32_t limit = 0;
  bool exact = false;
};

// The record-chunk queue as the workers see it: `unclaimed` says whether a chunk waits,
// `recordOne` records one for the calling worker's command pool (false when none was left).
struct GuardChunkHooks {
  bool (*unclaimed)(void* ctx) = nullptr;
  bool (*recordOne)(void* ctx, uint32_t worker) = nullptr;
  void* ctx = nullptr;
};

// Chunk states of the shared sub-arena: 0 free, 1 taken (by a worker or the recording thread),
// 2 zeroed.
enum : uint8_t { kPrezeroFree = 0, kPrezeroTaken = 1, kPrezeroZeroed = 2 };

struct GuardPoolStats {
  std::atomic<uint64_t> takes{0}, served{0}, servedBytes{0};
  std::atomic<uint64_t> refusedSlot{0}, refusedPending{0}, refusedExact{0}, mixUps{0};
  std::atomic<uint64_t> handOffs{0}, handOffWaits{0}, handOffWaitNs{0};
  std::atomic<uint64_t> verified{0}, verifyMismatches{0};
  std::atomic<uint64_t> jobsHashed{0}, busyNs{0}, chunksRecorded{0};
  std::atomic<uint64_t> prezeroChunks{0}, prezeroSkips{0}, prezeroNs{0};
};

struct GuardPoolOptions {
  uint32_t workers = 1;
  bool poison = false;         // TG_VK_VERIFY_PARALLEL_GUARD_POISON: XOR both hashes of each result
  bool verify = false;         // TG_VK_VERIFY_PARALLEL_GUARD
  bool prezeroPoison = false;  // TG_VK_PREZERO_POISON: chunks are filled with 0xAA
  bool publish = false;  // also count into the renderer's draw-path figures (the process pool)
  GuardChunkHooks chunks;
};

class GuardPool {
 public:
  explicit GuardPool(const GuardPoolOptions& options);
  // Stops and joins the workers; the process pool is never destroyed.
  ~GuardPool();
  GuardPool(const GuardPool&) = delete;
  GuardPool& operator=(const GuardPool&) = delete;

  // Recording thread only.
  uint32_t File(const uint8_t* data, uint64_t n, uint32_t limit, bool exact);
  const GuardPoolResult* Take(uint32_t slot, uint64_t jobFrame, uint64_t currentFrame,
                              const uint8_t* data, uint64_t n, bool exact);
  // The hand-off's steps after the pool exists: waits for the previous batch, exchanges the
  // lists, resets the results, raises the generation, wakes (and the first time starts) the
  // workers. Nothing when no job is pending.
  void HandOff();
  // Waits until the current batch is finished.
  void WaitBatch();
  // The hash a caller should use for a served result: the result's own, or under the verify
  // arm the inline one, the disagreement counted.
  uint64_t Checked(const GuardPoolResult& r, const uint8_t* data, uint64_t n, uint32_t limit,
                   bool exact);

  // Zeroes one chunk of a pre-zero queue: true when it zeroed it, false when the chunk was
  // taken already. The owner of the chunk states decides; the pool only claims indices.
  using PrezeroFn = bool (*)(void* ctx, uint32_t chunk);
  // Queues `count` chunks that `zero` handles; the previous queue must be drained.
  void PostPrezero(uint32_t count, PrezeroFn zero, void* ctx);
  // Queues `count` pre-zero chunks at `base` (chunk i at base + i * kPrezeroChunkBytes) whose
  // states the caller owns and has reset; the previous queue must be drained.
  void PostPrezero(uint8_t* base, uint32_t count, std::atomic<uint8_t>* states);
  // Stops the queue: no chunk is claimed after it, and every chunk claimed before is finished
  // when it returns. The owner may then reset its states and post again.
  void DrainPrezero();
  // Chunks of the current queue that are finished (zeroed, or skipped as taken).
  uint32_t PrezeroDone() const { return prezeroDone_.load(std::memory_order_acquire); }
  // Record chunks were queued: wakes the workers that record.
  void NotifyWork();
  // One record chunk was queued: one chunk needs one worker, so this wakes a single sleeper
  // when every worker records (a wake costs the recording thread a system call per sleeper).
  void NotifyChunk();

  uint32_t Workers() const { return workers_; }
  size_t PendingJobs() const { return pending_.size(); }
  bool Started() const { return started_; }
  const GuardPoolStats& Stats() const { return stats_; }
  bool Verifying() const { return opt_.verify; }

 private:
  void Worker(uint32_t index);
  // Starts the workers the first time (recording thread).
  void StartWorkers();
  bool ChunkWaiting(uint32_t worker) const;
  bool PrezeroWaiting() const;
  void RecordChunks(uint32_t worker);
  void PrezeroChunks();
  int64_t ClaimJob(uint32_t gen, uint32_t count);
  void Bump(int prof, std::atomic<uint64_t>& own, uint64_t by = 1);

  GuardPoolOptions opt_;
  uint32_t workers_;
  std::mutex mu_;
  std::condition_variable work_, done_;
  std::vector<GuardJob> pending_, batch_;
  std::unique_ptr<GuardPoolResult[]> results_;
  size_t capacity_ = 0;
  uint32_t count_ = 0;       // the batch's job count; written under mu_
  uint64_t generation_ = 0;  // under mu_
  // The batch's generation (high half) and next index (low half): a worker that slept through
  // a hand-off cannot claim from the new batch with the old batch's count.
  std::atomic<uint64_t> claim_{0};
  std::atomic<uint32_t> doneCount_{0};
  bool started_ = false, stop_ = false;
  std::vector<std::thread> threads_;
  GuardPoolStats stats_;
  // The pre-zero queue.
  static bool ZeroOwnChunk(void* pool, uint32_t chunk);
  uint8_t* prezeroBase_ = nullptr;
  std::atomic<uint8_t>* prezeroStates_ = nullptr;
  PrezeroFn prezeroFn_ = nullptr;
  void* prezeroCtx_ = nullptr;
  std::atomic<uint32_t> prezeroQueued_{0}, prezeroClaim_{0}, prezeroDone_{0};
};

// The process pool, or null before the first hand-off (or with the pool off).
GuardPool* GuardPool_Process();
// The record-chunk queue's hooks for the process pool; set before the first hand-off.
void GuardPool_SetChunkHooks(const GuardChunkHooks& hooks);
// TG_VK_VERIFY_PARALLEL_GUARD through the process pool (see GuardPool::Checked).
uint64_t GuardPool_Checked(const GuardPoolResult& r, const uint8_t* data, uint64_t n,
                           uint32_t limit, bool exact);
