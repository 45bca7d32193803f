// The content guard's fold with its stage chosen by the caller: the benchmark and the tests
// compare the stages in one process, where GuardFold takes them from the environment once.
#pragma once

#include <cstdint>

#include "runtime/gpu/cache/guard_hash.h"

enum class GuardFoldMode : uint8_t {
  kLanes,     // four lanes over 32-byte blocks, then words, then bytes
  kSerial,    // words and bytes only (TG_VK_GUARD_FOLD_SERIAL): a different value
  kLanesNta,  // the four lanes with non-temporal prefetches ahead (TG_VK_GUARD_NTA): same value
};
uint64_t GuardFoldWith(uint64_t h, const uint8_t* data, uint64_t n, GuardFoldMode mode);
// The mode GuardFold uses: decided once from the environment.
GuardFoldMode GuardFoldModeFromEnv();
