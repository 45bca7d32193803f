// First-sight shader translation: a shader the title binds that the shader table lacks is
// translated on one background thread, "tg-shaderjit", and its pair written into the cache
// directory (or a scratch directory for this run); the draw path adopts finished shaders
// into the table on the recording thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

namespace shaderjit {
struct Job {
  uint32_t stage = 0;  // 0 vertex, 1 pixel
  uint64_t hash = 0;
  std::vector<uint8_t> ucode;  // guest byte order, as bound
};
struct Done {
  uint64_t hash = 0;
  std::string name;
  std::filesystem::path dir;  // where the pair was written
};

// Recording thread only: every hash ever queued.
extern std::vector<uint64_t> requested;
extern bool workerUp;
// `mx` guards `queue`, `finished` and `failedHashes`; `cv` wakes the worker. They are never
// destroyed: the detached worker still waits on them while the process exits.
extern std::mutex& mx;
extern std::condition_variable& cv;
extern std::deque<Job>& queue;
extern std::vector<Done>& finished;
extern std::vector<uint64_t>& failedHashes;

// Installed by the renderer's bring-up: the module maker adoption uses (nothing is queued
// while it is unset), and what runs after each adopted shader (the pipeline pre-warm's
// chain; unset, nothing runs).
extern std::function<VkShaderModule(std::vector<uint32_t>& words)> makeModule;
extern std::function<void(uint64_t hash)> chainAfterShader;

// TG_VK_NO_SHADER_JIT's reading: set, non-empty and not "0" turns translation off.
bool SwitchOff(const char* value);
// Queues a shader the table lacks; the microcode is copied before it returns.
void OnFirstBind(uint32_t stage, uint64_t hash, const uint32_t* ucode, uint32_t dwords);
// Body of "tg-shaderjit"; never returns.
[[noreturn]] void Worker();
// Adds the finished shaders to the table; true when any record was added.
bool AdoptFinished();
// The draw path's queries for a missing shader: it will not arrive this run / it is being
// translated.
bool Failed(uint64_t hash);
bool Requested(uint64_t hash);
// Blocks until the worker has nothing queued or in hand (tests, and an orderly wait).
void WaitIdle();
// The same for at most `limit`; false when something is still queued or in hand.
bool WaitIdleFor(std::chrono::milliseconds limit);
// Forgets every hash and result (a new device, or a test); a running worker stays up.
void Reset();
}  // namespace shaderjit
