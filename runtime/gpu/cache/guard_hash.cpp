/*
 * Folds guest bytes into a 64-bit value, reading short ranges whole and sampling long ones.
 * GuardOver seeds the hash from the length, then chains GuardFold calls, each starting from the
 * previous result, so window order matters.
 */
#include "runtime/gpu/cache/guard_hash.h"

#include <cstring>

#include "runtime/cpu/core/env.h"

namespace {
constexpr uint64_t kPrime = 0x100000001B3ull;

uint64_t Word(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // the host is little-endian
}

uint64_t Rotl(uint64_t v, unsigned s) { return (v << s) | (v >> (64 - s)); }
}  // namespace

uint64_t GuardFold(uint64_t h, const uint8_t* data, uint64_t n) {
  // Read once per process. The serial fold gives different values for ranges of 32 bytes or more,
  // so hashes from the two modes can't be compared.
  static const bool serial = Env_Present("TG_VK_GUARD_FOLD_SERIAL");
  static const bool nta = Env_Present("TG_VK_GUARD_NTA");
  uint64_t i = 0;
  if (!serial) {
    uint64_t a = h ^ 0x9E3779B97F4A7C15ull, b = h ^ 0xC2B2AE3D27D4EB4Full,
             c = h ^ 0x165667B19E3779F9ull;
    if (nta)
      for (uint64_t line = 0; line < 8 && line * 64 < n; ++line)
        __builtin_prefetch(data + line * 64, 0, 0);
    for (; i + 32 <= n; i += 32) {
      if (nta && (i & 63) == 0 && i + 512 < n) __builtin_prefetch(data + i + 512, 0, 0);
      h = (h ^ Word(data + i)) * kPrime;
      a = (a ^ Word(data + i + 8)) * kPrime;
      b = (b ^ Word(data + i + 16)) * kPrime;
      c = (c ^ Word(data + i + 24)) * kPrime;
    }
    h = Rotl(a, 13) ^ h ^ Rotl(b, 27) ^ Rotl(c, 41);
  }
  for (; i + 8 <= n; i += 8) h = (h ^ Word(data + i)) * kPrime;
  for (; i < n; ++i) h = (h ^ data[i]) * kPrime;
  return h;
}

uint64_t GuardOver(const uint8_t* data, uint64_t n, uint64_t limit, uint64_t* counter) {
  const uint64_t s = GuardSeed(n);
  if (n <= limit) {
    if (counter) *counter += n;
    return GuardFold(s, data, n);
  }
  // With limit 4096 and n 8192, w is 512 and span 7680, so the window at k = 7 ends exactly at n.
  const uint64_t w = limit / 8, span = n - w;
  uint64_t h = GuardFold(s, data, w);
  for (uint64_t k = 1; k <= 7; ++k) h = GuardFold(h, data + span * k / 7, w);
  if (counter) *counter += limit;
  return h;
}
