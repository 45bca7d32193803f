// The checked text read of the diagnostic hooks.
#include "runtime/cpu/hooks/hooks_internal.h"

std::string HookText(uint8_t* base, uint32_t address, size_t max, uint8_t lo, uint8_t hi) {
  std::string out;
  for (uint64_t at = address; out.size() < max; ++at) {
    const uint8_t* p = HookField(base, at, 1);
    if (p == nullptr || *p < lo || *p > hi) break;
    out += char(*p);
  }
  return out;
}
