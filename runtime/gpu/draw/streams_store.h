// The cross-frame stream store's seams for its tests and the benchmark: the entry table, the
// guard-pool calls and the two guard switches.
#pragma once

#include <cstdint>

#include "runtime/gpu/draw_path.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"

// The key's entry, null when none.
const Renderer::PersistEntry* StreamStore_Entry(uint64_t key);
uint32_t StreamStore_Entries();

// The guard-pool calls the store makes.
struct StreamStorePool {
  uint32_t (*file)(const uint8_t* data, uint64_t n, uint32_t limit, bool exact);
  const GuardPoolResult* (*take)(uint32_t index, uint64_t jobFrame, uint64_t currentFrame,
                                 const uint8_t* data, uint64_t n, bool exact);
  uint64_t (*checked)(const GuardPoolResult& r, const uint8_t* data, uint64_t n, uint32_t limit,
                      bool exact);
};
StreamStorePool StreamStore_DefaultPool();
void StreamStore_SetPool(const StreamStorePool& pool);

// TG_VK_NO_DYNAMIC_GUARD and TG_VK_NO_GUARD_BUDGET, read once; tests replace them.
struct StreamStoreSwitches {
  bool noDynamicGuard = false, noGuardBudget = false;
};
void StreamStore_SetSwitches(const StreamStoreSwitches& sw);
