// First-sight translation: the queue, the one worker, the scratch fallback and the
// hand-back into the shader table.
#include "runtime/gpu/vulkan/shader_jit.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "runtime/cpu/thread_budget.h"
#include "runtime/gpu/cache/shader_table.h"
#include "runtime/shader/translator.h"

namespace fs = std::filesystem;

namespace shaderjit {
// Shaders are translated on one detached thread and reach the table only when AdoptFinished is
// called. OnFirstBind queues a job, Worker passes it to RunJob, which writes the pair to disk and
// adds an entry to finished; AdoptFinished reads the pair back and builds the module. The mutex mx
// guards queue, finished, failedHashes and busy. requested and workerUp are used without it, so
// OnFirstBind, Requested and Reset must not run concurrently.
std::vector<uint64_t> requested;
bool workerUp = false;
// This and the other heap objects behind references are never destroyed, so the detached worker
// can still wait on them while static destructors run at exit.
std::mutex& mx = *new std::mutex;
std::condition_variable& cv = *new std::condition_variable;
std::deque<Job>& queue = *new std::deque<Job>;
std::vector<Done>& finished = *new std::vector<Done>;
std::vector<uint64_t>& failedHashes = *new std::vector<uint64_t>;
std::function<VkShaderModule(std::vector<uint32_t>& words)> makeModule;
std::function<void(uint64_t hash)> chainAfterShader;

namespace {
// The job the worker holds (under `mx`), and the wake-up of WaitIdle.
bool busy = false;
std::condition_variable& idle = *new std::condition_variable;

bool Contains(const std::vector<uint64_t>& v, uint64_t h) {
  return std::find(v.begin(), v.end(), h) != v.end();
}

// Takes mx itself, so a caller must not already hold it: std::mutex is not recursive.
void MarkFailed(uint64_t hash) {
  std::lock_guard<std::mutex> lock(mx);
  failedHashes.push_back(hash);
}

std::string NameOf(uint32_t stage, uint64_t hash) {
  // The longest name is 19 characters plus the terminator: three for the prefix and 16 hex digits.
  char name[24];
  std::snprintf(name, sizeof name, "%s_%016llx", stage ? "ps" : "vs",
                static_cast<unsigned long long>(hash));
  return name;
}

// Through WritePair's temporaries and renames: a worker ended mid-write at exit leaves no
// truncated pair for the next start to load.
bool WriteInto(const fs::path& dir, const std::string& name,
               const ShaderTranslator::Result& result) {
  std::error_code ec;
  // An error here is not reported; the result comes from WritePair alone.
  fs::create_directories(dir, ec);
  return ShaderTranslator::WritePair(dir, name, result);
}

// Runs without mx, so binds can keep queueing during a slow translation. Each path ends with the
// hash in either finished or failedHashes.
void RunJob(const Job& job) {
  const std::string name = NameOf(job.stage, job.hash);
  const auto start = std::chrono::steady_clock::now();
  ShaderTranslator::Result result;
  std::string error;
  if (!ShaderTranslator::Translate(name, job.ucode.data(), job.ucode.size(), result, error)) {
    std::fprintf(stderr, "[vk] first-sight translation FAILED for %s: %s\n", name.c_str(),
                 error.c_str());
    MarkFailed(job.hash);
    return;
  }
  fs::path dir = cacheDir;
  if (!WriteInto(dir, name, result)) {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    // The error_code overload does not throw, so a missing temporary directory leads here instead
    // of ending the worker.
    if (ec) tmp = "/tmp";
    dir = tmp / "tg_shader_jit";
    std::fprintf(stderr,
                 "[vk] shader cache %s is not writable \xe2\x80\x94 %s persisted to %s for this "
                 "run only\n",
                 cacheDir.c_str(), name.c_str(), dir.c_str());
    if (!WriteInto(dir, name, result)) {
      std::fprintf(stderr, "[vk] first-sight translation FAILED for %s: %s\n", name.c_str(),
                   "cache dir and scratch dir both unwritable");
      MarkFailed(job.hash);
      return;
    }
  }
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  std::fprintf(stderr, "[vk] first-sight translation: %s (%zu dwords -> %zu B SPIR-V, %lld ms)\n",
               name.c_str(), job.ucode.size() / 4, result.spirv.size(), ms);
  std::lock_guard<std::mutex> lock(mx);
  // The directory travels with the result because AdoptFinished must read from wherever the write
  // succeeded, cache or scratch.
  finished.push_back({job.hash, name, dir});
}
}  // namespace

// Unset, empty and "0" leave the switch off; any other text turns it on, even "false".
bool SwitchOff(const char* value) { return value && *value && std::strcmp(value, "0") != 0; }

void OnFirstBind(uint32_t stage, uint64_t hash, const uint32_t* ucode, uint32_t dwords) {
  // The environment is read once, at the first call; later changes have no effect.
  static const bool off = SwitchOff(std::getenv("TG_VK_NO_SHADER_JIT"));
  if (off) return;
  // Returns before the hash is recorded, so a bind that comes too early can be tried again later.
  if (!makeModule || !tablesReady) return;
  if (g_shaderMap.count(hash) || Contains(requested, hash)) return;
  // The hash stays recorded even if its translation fails, so it is not queued again until Reset.
  requested.push_back(hash);
  if (!workerUp) {
    workerUp = true;
    std::thread(Worker).detach();
    ThreadBudget_Note("translate", 1,
                      "first-sight shader translation; blocked except while a shader outside "
                      "the cache is being translated");
    ThreadBudget_Report();
  }
  {
    std::lock_guard<std::mutex> lock(mx);
    Job job;
    job.stage = stage;
    job.hash = hash;
    if (dwords && ucode) {
      // The worker runs later, so it gets its own copy of the microcode. A null pointer or zero
      // dwords still queues a job, with empty ucode.
      job.ucode.resize(size_t(dwords) * 4);
      std::memcpy(job.ucode.data(), ucode, job.ucode.size());
    }
    queue.push_back(std::move(job));
  }
  cv.notify_one();
}

void Worker() {
  ThreadBudget_NameSelf("tg-shaderjit");
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mx);
      // The predicate covers spurious wake-ups and a job pushed before the worker first waits.
      cv.wait(lock, [] { return !queue.empty(); });
      job = std::move(queue.front());
      queue.pop_front();
      // Set under the same lock as the pop; otherwise WaitIdle could see an empty queue and no
      // busy worker while a job is in hand.
      busy = true;
    }
    RunJob(job);
    {
      std::lock_guard<std::mutex> lock(mx);
      busy = false;
    }
    idle.notify_all();
  }
}

bool AdoptFinished() {
  std::vector<Done> taken;
  {
    std::lock_guard<std::mutex> lock(mx);
    // Swapping keeps the lock short: disk reads and module creation run without it, and MarkFailed
    // can take mx inside the loop.
    taken.swap(finished);
  }
  bool added = false;
  for (const Done& d : taken) {
    ShaderMeta meta;
    std::string bytes, fault;
    if (!ShaderTable_ReadPair(d.dir, d.name, meta, bytes, fault)) {
      if (fault.empty()) {
        std::fprintf(stderr, "[vk] first-sight %s: persisted sidecar unreadable\n", d.name.c_str());
      } else {
        // What reached the disk is not what was translated: never handed to the driver.
        static unsigned shown = 0;
        ShaderTable_RemoveFaultyPair(d.dir, d.name, fault, "[vk] first-sight:", shown);
      }
      MarkFailed(d.hash);
      continue;
    }
    VkShaderModule module = VK_NULL_HANDLE;
    // Without a makeModule callback the module stays null and the hash is marked failed below.
    if (makeModule) {
      std::vector<uint32_t> words(bytes.size() / 4);
      std::memcpy(words.data(), bytes.data(), bytes.size());
      module = makeModule(words);
    }
    if (module == VK_NULL_HANDLE) {
      std::fprintf(stderr, "[vk] first-sight %s: vkCreateShaderModule failed\n", d.name.c_str());
      MarkFailed(d.hash);
      continue;
    }
    meta.module = module;
    ApplyWorldXform(d.name, meta);
    // The entry goes in with its module and transform already set, and the chain callback runs
    // after the hash is in the table.
    ShaderTable_Insert(d.hash, meta);
    if (chainAfterShader) chainAfterShader(d.hash);
    added = true;
  }
  return added;
}

bool Failed(uint64_t hash) {
  std::lock_guard<std::mutex> lock(mx);
  return Contains(failedHashes, hash);
}

bool Requested(uint64_t hash) { return Contains(requested, hash); }

void WaitIdle() {
  std::unique_lock<std::mutex> lock(mx);
  // Idle means translated, not adopted: results may still sit in finished. Without a worker this
  // returns at once.
  idle.wait(lock, [] { return queue.empty() && !busy; });
}

bool WaitIdleFor(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mx);
  // False means the limit passed with work still queued or running.
  return idle.wait_for(lock, limit, [] { return queue.empty() && !busy; });
}

void Reset() {
  // Must come first, or a running job could add its result after the lists are cleared. The worker
  // stays alive and serves later requests.
  WaitIdle();
  requested.clear();
  std::lock_guard<std::mutex> lock(mx);
  finished.clear();
  failedHashes.clear();
}
}  // namespace shaderjit
