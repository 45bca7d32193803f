// The flat cache's process-wide counters and switches.
#include "runtime/gpu/cache/flat_cache.h"

#include "runtime/cpu/core/clock.h"
#include "runtime/cpu/core/env.h"

uint64_t g_flatGrows = 0;
uint64_t g_flatGrowNs = 0;
uint64_t g_flatGrowWorstNs = 0;
uint32_t g_flatGrowLoud = 0;
uint64_t g_flatCacheLookups = 0;
uint64_t g_flatCacheProbes = 0;
bool g_flatCacheOff = false;
bool g_flatCacheVerify = false;
uint64_t g_flatCacheVerifyPoison = 0;

// A lambda without captures converts to a plain function pointer, so the clock can be swapped by
// assignment.
uint64_t (*g_flatCacheClock)() = [] { return uint64_t(SteadyNs()); };

void FlatCache_ReadSwitches() {
  g_flatCacheOff = Env_On("TG_VK_NO_FLAT_CACHE");
  // Poison switches verification on too. Its value 1 is XORed into Find's key, so Find(6) looks
  // for 7.
  const bool poison = Env_On("TG_VK_VERIFY_FLAT_CACHE_POISON");
  g_flatCacheVerify = Env_On("TG_VK_VERIFY_FLAT_CACHE") || poison;
  g_flatCacheVerifyPoison = poison ? 1 : 0;
}
