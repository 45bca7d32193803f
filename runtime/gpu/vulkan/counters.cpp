// The renderer's named counters: one ordered registry whose entries never move, so a site
// can keep the address of its count and pay one addition per event.
#include <map>
#include <mutex>

#include "runtime/cpu/core/env.h"
#include "runtime/gpu/renderer.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"

namespace {
struct Registry {
  std::mutex lock;
  std::map<std::string, uint64_t> counts;
};
// Never destroyed: counting threads may outlive main.
Registry& Stats() {
  static Registry* const registry = new Registry;
  return *registry;
}
}  // namespace

uint64_t* CounterSlot(const char* name) {
  Registry& r = Stats();
  std::lock_guard<std::mutex> guard(r.lock);
  return &r.counts.try_emplace(name, 0).first->second;
}

uint64_t* Count(const char* name) {
  uint64_t* slot = CounterSlot(name);
  CountAt(slot);
  return slot;
}

std::vector<std::pair<std::string, uint64_t>> CounterSnapshot() {
  Registry& r = Stats();
  std::lock_guard<std::mutex> guard(r.lock);
  std::vector<std::pair<std::string, uint64_t>> out;
  out.reserve(r.counts.size());
  for (auto& [name, count] : r.counts)
    out.emplace_back(name, std::atomic_ref<uint64_t>(count).load(std::memory_order_relaxed));
  return out;
}

bool GpuStatsOn() { return TG_ENV_CACHED(Env_Present, "TG_VK_GPU_STATS"); }

uint32_t VkRenderer_LastFrameDraws() { return R ? uint32_t(R->lastFrameDraws) : 0; }
