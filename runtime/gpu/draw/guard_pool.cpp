// The guard pool: jobs filed during a frame are handed to the workers at the swap and their
// hashes taken by the next frame's recording; between jobs the workers record draw chunks and
// pre-zero shared-block chunks, which the frame waits for, so those come first.
#include "runtime/gpu/draw/guard_pool.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/thread_budget.h"
#include "runtime/gpu/draw/guard.h"
#include "runtime/gpu/draw_stats.h"

namespace {
uint64_t NowNs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// Null until the first GuardPool_HandOff with workers enabled. The release store there pairs with
// the acquire load in GuardPool_Process, so a thread that sees the pointer also sees the
// constructed pool.
std::atomic<GuardPool*> g_pool{nullptr};

// Workers read guest memory that guest threads may be writing at that moment, by design: a hash
// describes the bytes as a worker read them and a later change is seen a frame later. Under
// TSan those reads are left out of the race detection; nothing else the workers touch is.
#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
struct GuestReads {
  GuestReads() { AnnotateIgnoreReadsBegin(__FILE__, __LINE__); }
  ~GuestReads() { AnnotateIgnoreReadsEnd(__FILE__, __LINE__); }
};
#else
struct GuestReads {};
#endif
// Copied into the options when the process pool is built, so a change after that does not reach
// the pool.
GuardChunkHooks g_chunkHooks;
constexpr int kNoProf = -1;
}  // namespace

// Starts no thread; StartWorkers does that on the first work. A worker count of 0 is raised to 1.
GuardPool::GuardPool(const GuardPoolOptions& options)
    : opt_(options), workers_(options.workers > 0 ? options.workers : 1) {}

// stop_ is set under mu_ so that a worker between testing its wait condition and falling asleep
// cannot miss the wake. A worker in the middle of a batch goes on until it finds no job to claim,
// and sees stop_ at its next wait; the join keeps batch_ and results_ alive until then.
GuardPool::~GuardPool() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void GuardPool::Bump(int prof, std::atomic<uint64_t>& own, uint64_t by) {
  own.fetch_add(by, std::memory_order_relaxed);
  if (opt_.publish && prof != kNoProf) g_drawProf[prof].fetch_add(by, std::memory_order_relaxed);
}

// The returned slot is the job's position in pending_, which HandOff swaps whole into batch_, so
// the same number later indexes results_. Only the pointer is kept here: the workers read the
// bytes after the hand-off, so the range must stay readable until that batch is finished.
uint32_t GuardPool::File(const uint8_t* data, uint64_t n, uint32_t limit, bool exact) {
  if (pending_.size() >= kGuardMaxJobs) return kGuardNoSlot;
  pending_.push_back({data, n, limit, exact});
  return uint32_t(pending_.size() - 1);
}

// Never waits: a result that is not ready is refused with null, like the other misses. The
// returned pointer is good only until the next HandOff, which reuses or reallocates the results.
const GuardPoolResult* GuardPool::Take(uint32_t slot, uint64_t jobFrame, uint64_t currentFrame,
                                       const uint8_t* data, uint64_t n, bool exact) {
  Bump(kGuardLookups, stats_.takes);
  // Slot numbers start at 0 again with each batch, so the frame comparison is what keeps a slot
  // from an earlier batch from naming an unrelated result in this one.
  if (slot == kGuardNoSlot || jobFrame != currentFrame || slot >= count_ || !results_) {
    Bump(kGuardMissUnknown, stats_.refusedSlot);
    return nullptr;
  }
  const GuardPoolResult& r = results_[slot];
  // Pairs with the worker's release store of done; the other fields may be read only after this
  // load has seen 1.
  if (r.done.load(std::memory_order_acquire) == 0) {
    Bump(kGuardMissPending, stats_.refusedPending);
    return nullptr;
  }
  if (r.data != data || r.length != n) {
    const uint64_t k = stats_.mixUps.fetch_add(1, std::memory_order_relaxed) + 1;
    if (opt_.publish) g_drawProf[kGuardMixUps].fetch_add(1, std::memory_order_relaxed);
    if (k <= 8)
      std::fprintf(stderr,
                   "[vk] PARALLEL GUARD SLOT MIX-UP #%llu: slot %u was filed for %p/%llu but was "
                   "claimed for %p/%llu\n",
                   (unsigned long long)k, slot, static_cast<const void*>(r.data),
                   (unsigned long long)r.length, static_cast<const void*>(data),
                   (unsigned long long)n);
    return nullptr;
  }
  // Without an exact request the worker leaves no real hash in r.exact. The sampled hash is always
  // computed, so a caller that wants that one accepts either kind of job.
  if (exact && r.exactDone == 0) {
    Bump(kGuardMissVariant, stats_.refusedExact);
    return nullptr;
  }
  Bump(kGuardServed, stats_.served);
  Bump(kGuardServedBytes, stats_.servedBytes, n);
  return &r;
}

uint64_t GuardPool::Checked(const GuardPoolResult& r, const uint8_t* data, uint64_t n,
                            uint32_t limit, bool exact) {
  const uint64_t pooled = exact ? r.exact : r.sampled;
  if (!opt_.verify) return pooled;
  // Recomputed with the same seed and fold as the worker used, but from the bytes as they are now:
  // a guest write since the worker's read also counts as a mismatch. The inline value then wins.
  const uint64_t inl =
      exact ? GuardFold(GuardSeed(n), data, n) : GuardOver(data, n, limit, nullptr);
  Bump(kGuardVerified, stats_.verified);
  if (inl == pooled) return pooled;
  const uint64_t k = stats_.verifyMismatches.fetch_add(1, std::memory_order_relaxed) + 1;
  if (opt_.publish) g_drawProf[kGuardVerifyDisagree].fetch_add(1, std::memory_order_relaxed);
  if (k <= 8)
    std::fprintf(stderr,
                 "[vk] PARALLEL GUARD VERIFY MISMATCH #%llu: %p/%llu pool %016llx inline %016llx "
                 "(%s)\n",
                 (unsigned long long)k, static_cast<const void*>(data), (unsigned long long)n,
                 (unsigned long long)pooled, (unsigned long long)inl, exact ? "exact" : "sampled");
  return inl;
}

// count_ is read here without mu_ because only the recording thread, which also calls this, writes
// it. Before the first batch both counts are 0 and it returns at once.
void GuardPool::WaitBatch() {
  if (doneCount_.load(std::memory_order_acquire) >= count_) return;
  const uint64_t t0 = NowNs();
  {
    std::unique_lock<std::mutex> lk(mu_);
    done_.wait(lk, [&] { return doneCount_.load(std::memory_order_acquire) >= count_; });
  }
  Bump(kGuardBlocked, stats_.handOffWaits);
  Bump(kGuardBlockedNs, stats_.handOffWaitNs, NowNs() - t0);
}

void GuardPool::HandOff() {
  if (pending_.empty()) return;
  // Must come before the swap: workers use batch_ and results_ without a lock, and only a finished
  // batch guarantees that none of them still holds a job.
  WaitBatch();
  const uint32_t count = uint32_t(pending_.size());
  {
    std::lock_guard<std::mutex> lk(mu_);
    batch_.swap(pending_);
    pending_.clear();
    if (capacity_ < count) {
      // Grows by half plus 64 so that slowly rising job counts do not reallocate every frame: 1000
      // jobs give room for 1564 results.
      capacity_ = size_t(count) * 3 / 2 + 64;
      results_.reset(new GuardPoolResult[capacity_]);
    }
    // Clears the flags left by the previous batch; otherwise Take could serve an old hash from a
    // reused slot.
    for (uint32_t i = 0; i < count; ++i) results_[i].done.store(0, std::memory_order_relaxed);
    count_ = count;
    doneCount_.store(0, std::memory_order_relaxed);
    ++generation_;
    // Generation 3 gives 0x0000000300000000: index 0 of batch 3. The release store comes after the
    // lists and counts are in place.
    claim_.store(uint64_t(uint32_t(generation_)) << 32, std::memory_order_release);
  }
  work_.notify_all();
  Bump(kGuardDispatches, stats_.handOffs);
  StartWorkers();
}

// started_ needs no lock, as only the recording thread comes here. Threads created after the
// notify miss nothing, because each tests the wait condition before it sleeps.
void GuardPool::StartWorkers() {
  if (started_) return;
  started_ = true;
  const uint32_t recording = workers_ < kGuardRecordingPools ? workers_ : kGuardRecordingPools;
  if (opt_.publish)
    std::fprintf(stderr,
                 "[vk] guard pool: %u workers started, %u of them record draw chunks (one "
                 "recording pool each; workers %u and up hash and pre-zero only)\n",
                 workers_, recording, kGuardRecordingPools);
  threads_.reserve(workers_);
  for (uint32_t i = 0; i < workers_; ++i) threads_.emplace_back([this, i] { Worker(i); });
}

// Chunk queues change outside mu_. Passing through the lock once means that a worker which tested
// its condition before the change is already asleep when the notify comes, so the wake is not
// lost.
void GuardPool::NotifyWork() {
  { std::lock_guard<std::mutex> lk(mu_); }
  work_.notify_all();
  // A frame that filed no guard job still hands its chunks to the workers.
  StartWorkers();
}

void GuardPool::NotifyChunk() {
  // With 9 workers, a single wake could reach worker 8, which may not record and would go back to
  // sleep with the chunk still queued; so everyone is woken.
  if (workers_ > kGuardRecordingPools || !started_) {
    NotifyWork();
    return;
  }
  { std::lock_guard<std::mutex> lk(mu_); }
  work_.notify_one();
}

// Runs inside the wait condition with mu_ held, so the hook must not call back into anything that
// locks mu_, such as NotifyWork.
bool GuardPool::ChunkWaiting(uint32_t worker) const {
  return worker < kGuardRecordingPools && opt_.chunks.unclaimed &&
         opt_.chunks.unclaimed(opt_.chunks.ctx);
}

bool GuardPool::PrezeroWaiting() const {
  return prezeroClaim_.load(std::memory_order_acquire) <
         prezeroQueued_.load(std::memory_order_acquire);
}

void GuardPool::RecordChunks(uint32_t worker) {
  if (worker >= kGuardRecordingPools || !opt_.chunks.recordOne) return;
  while (opt_.chunks.recordOne(opt_.chunks.ctx, worker))
    stats_.chunksRecorded.fetch_add(1, std::memory_order_relaxed);
}

void GuardPool::PostPrezero(uint32_t count, PrezeroFn zero, void* ctx) {
  // Queued drops to 0 first, so a worker that sees the new claim index never pairs it with
  // the old queue's length.
  prezeroQueued_.store(0, std::memory_order_release);
  prezeroFn_ = zero;
  prezeroCtx_ = ctx;
  prezeroDone_.store(0, std::memory_order_relaxed);
  prezeroClaim_.store(0, std::memory_order_release);
  // Published last: a worker that reads this count with acquire also sees the function, context
  // and reset counters stored above.
  prezeroQueued_.store(count, std::memory_order_release);
  NotifyWork();
}

void GuardPool::PostPrezero(uint8_t* base, uint32_t count, std::atomic<uint8_t>* states) {
  prezeroBase_ = base;
  prezeroStates_ = states;
  PostPrezero(count, ZeroOwnChunk, this);
}

// The swap from free to taken decides between a worker and the recording thread: only the winner
// writes the chunk. The final release store lets a thread that reads the zeroed state with acquire
// see the filled bytes.
bool GuardPool::ZeroOwnChunk(void* p, uint32_t i) {
  GuardPool* pool = static_cast<GuardPool*>(p);
  uint8_t expected = kPrezeroFree;
  if (!pool->prezeroStates_[i].compare_exchange_strong(expected, kPrezeroTaken,
                                                       std::memory_order_acq_rel))
    return false;
  std::memset(pool->prezeroBase_ + uint64_t(i) * kPrezeroChunkBytes,
              pool->opt_.prezeroPoison ? 0xAA : 0, kPrezeroChunkBytes);
  pool->prezeroStates_[i].store(kPrezeroZeroed, std::memory_order_release);
  return true;
}

void GuardPool::DrainPrezero() {
  prezeroQueued_.store(0, std::memory_order_release);
  // A claim moves the index by compare-and-swap: after this exchange none can succeed, and
  // the old index counts every chunk claimed.
  const uint32_t claimed = prezeroClaim_.exchange(0xFFFFFFFFu, std::memory_order_acq_rel);
  const uint32_t wait = claimed == 0xFFFFFFFFu ? 0 : claimed;
  while (prezeroDone_.load(std::memory_order_acquire) < wait) std::this_thread::yield();
}

void GuardPool::PrezeroChunks() {
  for (;;) {
    uint32_t i = prezeroClaim_.load(std::memory_order_acquire);
    for (;;) {
      if (i >= prezeroQueued_.load(std::memory_order_acquire)) return;
      // A failed exchange reloads i, so the new index is tested against the queue length again
      // before the next try.
      if (prezeroClaim_.compare_exchange_weak(i, i + 1, std::memory_order_acq_rel)) break;
    }
    const uint64_t t0 = NowNs();
    if (prezeroFn_(prezeroCtx_, i)) {
      stats_.prezeroChunks.fetch_add(1, std::memory_order_relaxed);
      const uint64_t ns = NowNs() - t0;
      stats_.prezeroNs.fetch_add(ns, std::memory_order_relaxed);
      if (opt_.publish) g_drawStats.prezeroWorkerNs.fetch_add(ns, std::memory_order_relaxed);
    } else {
      // Taken already, by the recording thread's own fallback.
      stats_.prezeroSkips.fetch_add(1, std::memory_order_relaxed);
    }
    // Skipped chunks count too, because DrainPrezero compares this with the number of claims;
    // leaving them out would make it spin forever.
    prezeroDone_.fetch_add(1, std::memory_order_acq_rel);
  }
}

// With the word at generation 3, index 2 and a count of 5, the caller gets 2 and the index becomes
// 3. The bound is tested before the exchange, so the low half never passes the count and cannot
// carry into the generation.
int64_t GuardPool::ClaimJob(uint32_t gen, uint32_t count) {
  uint64_t w = claim_.load(std::memory_order_acquire);
  for (;;) {
    if (uint32_t(w >> 32) != gen || uint32_t(w) >= count) return -1;
    if (claim_.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel))
      return int64_t(w & 0xFFFFFFFFu);
  }
}

void GuardPool::Worker(uint32_t index) {
  char name[16];
  std::snprintf(name, sizeof name, "tg-guard%u", index);
  ThreadBudget_NameSelf(name);
  // The last generation this worker took up. It starts at 0, like generation_, so a worker started
  // only for chunks does not take the empty state for a new batch.
  uint64_t served = 0;
  for (;;) {
    uint32_t count = 0;
    {
      std::unique_lock<std::mutex> lk(mu_);
      work_.wait(lk, [&] {
        return stop_ || generation_ != served || ChunkWaiting(index) || PrezeroWaiting();
      });
      if (stop_) return;
      // Generation and count are copied under one lock so that they belong to the same batch.
      // After a wake for chunks alone the generation is unchanged, and ClaimJob returns -1 once
      // that batch's jobs are all claimed.
      served = generation_;
      count = count_;
    }
    const uint64_t t0 = NowNs();
    RecordChunks(index);
    PrezeroChunks();
    const uint32_t gen = uint32_t(served);
    for (int64_t claimed; (claimed = ClaimJob(gen, count)) >= 0;) {
      const uint32_t i = uint32_t(claimed);
      // Read without mu_: this claimed job is not yet in doneCount_, so WaitBatch holds back the
      // next swap until it is finished.
      const GuardJob& job = batch_[i];
      GuardPoolResult& r = results_[i];
      uint64_t sampled, exact;
      {
        [[maybe_unused]] const GuestReads ignored;
        // For 100,000 bytes and a limit of 4,096 this folds eight windows of 512 bytes, the first
        // at 0, the second at 14,212 and the last at 99,488. At or below the limit it folds the
        // whole range, as the exact hash does.
        sampled = GuardOver(job.data, job.length, job.limit, nullptr);
        exact = job.exact ? GuardFold(GuardSeed(job.length), job.data, job.length) : 0;
      }
      if (opt_.poison) {
        sampled ^= kGuardPoisonXor;
        exact ^= kGuardPoisonXor;
      }
      r.sampled = sampled;
      r.exact = exact;
      r.data = job.data;
      r.length = job.length;
      r.exactDone = job.exact ? 1 : 0;
      // Stored after the result's fields, and before doneCount_ rises, so a finished batch has
      // every done flag set.
      r.done.store(1, std::memory_order_release);
      stats_.jobsHashed.fetch_add(1, std::memory_order_relaxed);
      // In a batch of 5, the worker whose add returns 4 finished last and wakes the recording
      // thread. Taking mu_ keeps the notify from falling between WaitBatch's test and its sleep.
      if (doneCount_.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
        std::lock_guard<std::mutex> lk(mu_);
        done_.notify_all();
      }
      // Repeated after each job so that work the frame waits for is held up by one hash at most,
      // not by the rest of the batch.
      RecordChunks(index);
      PrezeroChunks();
    }
    // Includes the time spent recording and pre-zeroing, not just hashing.
    Bump(kGuardBusyNs, stats_.busyNs, NowNs() - t0);
  }
}

// --- the process pool ---

uint32_t GuardPoolWorkers() {
  // Settled once per process. 0 means the pool is off: GuardPool_HandOff then never builds it, and
  // filing and taking fall back to no slot and null.
  static const uint32_t n = [] {
    const uint32_t w = Env_Present("TG_VK_NO_PARALLEL_GUARD")
                           ? 0
                           : ThreadBudget_Take("guard", 4, "TG_VK_GUARD_WORKERS");
    g_drawProf[kGuardWorkers].store(w, std::memory_order_relaxed);
    return w;
  }();
  return n;
}

GuardPool* GuardPool_Process() { return g_pool.load(std::memory_order_acquire); }

void GuardPool_SetChunkHooks(const GuardChunkHooks& hooks) { g_chunkHooks = hooks; }

uint32_t GuardPoolFile(const uint8_t* data, uint64_t n, uint32_t limit, bool exact) {
  GuardPool* pool = GuardPool_Process();
  return pool ? pool->File(data, n, limit, exact) : kGuardNoSlot;
}

const GuardPoolResult* GuardPoolTake(uint32_t index, uint64_t jobFrame, uint64_t currentFrame,
                                     const uint8_t* data, uint64_t n, bool exact) {
  GuardPool* pool = GuardPool_Process();
  return pool ? pool->Take(index, jobFrame, currentFrame, data, n, exact) : nullptr;
}

uint64_t GuardPool_Checked(const GuardPoolResult& r, const uint8_t* data, uint64_t n,
                           uint32_t limit, bool exact) {
  GuardPool* pool = GuardPool_Process();
  if (!pool) return exact ? r.exact : r.sampled;
  return pool->Checked(r, data, n, limit, exact);
}

void GuardPool_HandOff() {
  const uint32_t workers = GuardPoolWorkers();
  if (workers == 0) return;
  GuardPool* pool = GuardPool_Process();
  // The first call builds the pool, but nothing could be filed before it existed, so the HandOff
  // below returns at once and hashing starts with a later frame's jobs. The test and store are not
  // one atomic step, so hand-offs must come from one thread.
  if (!pool) {
    GuardPoolOptions o;
    o.workers = workers;
    o.verify = Env_Present("TG_VK_VERIFY_PARALLEL_GUARD");
    o.poison = Env_Present("TG_VK_VERIFY_PARALLEL_GUARD_POISON");
    o.prezeroPoison = Env_Present("TG_VK_PREZERO_POISON");
    o.publish = true;
    o.chunks = g_chunkHooks;
    if (o.verify)
      std::fprintf(stderr,
                   "[vk] TG_VK_VERIFY_PARALLEL_GUARD=1 — every served guard is recomputed inline "
                   "and disagreements are counted (diagnostic)\n");
    if (o.poison)
      std::fprintf(stderr,
                   "[vk] TG_VK_VERIFY_PARALLEL_GUARD_POISON=1 — the workers corrupt every hash; "
                   "the verifier MUST report disagreements or it is blind\n");
    pool = new GuardPool(o);  // lives as long as the process: its workers never exit
    g_pool.store(pool, std::memory_order_release);
  }
  pool->HandOff();
}
