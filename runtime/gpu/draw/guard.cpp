// The content guard: a 64-bit fold of guest bytes, exact up to a limit and eight spread windows
// above it. The one definition the stream store and the texture cache share.
#include "runtime/gpu/draw/guard.h"

#include <cstdio>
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

// The four lanes keep four multiplications in flight; the fold below 32 bytes keeps one value
// per length whatever the block count.
template <bool kNta>
uint64_t FoldLanes(uint64_t h, const uint8_t* data, uint64_t n, uint64_t& i) {
  uint64_t a = h ^ 0x9E3779B97F4A7C15ull, b = h ^ 0xC2B2AE3D27D4EB4Full,
           c = h ^ 0x165667B19E3779F9ull;
  if constexpr (kNta)
    for (uint64_t line = 0; line < 8 && line * 64 < n; ++line)
      __builtin_prefetch(data + line * 64, 0, 0);
  for (; i + 32 <= n; i += 32) {
    if constexpr (kNta)
      if ((i & 63) == 0 && i + 512 < n) __builtin_prefetch(data + i + 512, 0, 0);
    h = (h ^ Word(data + i)) * kPrime;
    a = (a ^ Word(data + i + 8)) * kPrime;
    b = (b ^ Word(data + i + 16)) * kPrime;
    c = (c ^ Word(data + i + 24)) * kPrime;
  }
  return Rotl(a, 13) ^ h ^ Rotl(b, 27) ^ Rotl(c, 41);
}
}  // namespace

uint64_t GuardFoldWith(uint64_t h, const uint8_t* data, uint64_t n, GuardFoldMode mode) {
  uint64_t i = 0;
  if (mode == GuardFoldMode::kLanes) h = FoldLanes<false>(h, data, n, i);
  if (mode == GuardFoldMode::kLanesNta) h = FoldLanes<true>(h, data, n, i);
  for (; i + 8 <= n; i += 8) h = (h ^ Word(data + i)) * kPrime;
  for (; i < n; ++i) h = (h ^ data[i]) * kPrime;
  return h;
}

GuardFoldMode GuardFoldModeFromEnv() {
  static const GuardFoldMode mode = [] {
    if (Env_Present("TG_VK_GUARD_FOLD_SERIAL")) {
      std::fprintf(stderr,
                   "[vk] TG_VK_GUARD_FOLD_SERIAL=1 — the guard folds eight bytes at a time "
                   "(different hash values; the four-lane fold is the default)\n");
      return GuardFoldMode::kSerial;
    }
    if (Env_Present("TG_VK_GUARD_NTA")) {
      std::fprintf(stderr,
                   "[vk] TG_VK_GUARD_NTA=1 — the guard prefetches its reads non-temporally "
                   "(same hash values)\n");
      return GuardFoldMode::kLanesNta;
    }
    return GuardFoldMode::kLanes;
  }();
  return mode;
}

uint64_t GuardFold(uint64_t h, const uint8_t* data, uint64_t n) {
  return GuardFoldWith(h, data, n, GuardFoldModeFromEnv());
}

uint64_t GuardOver(const uint8_t* data, uint64_t n, uint64_t limit, uint64_t* counter) {
  const uint64_t s = GuardSeed(n);
  if (n <= limit) {
    if (counter) *counter += n;
    return GuardFold(s, data, n);
  }
  // The last window ends exactly at the range's end.
  const uint64_t w = limit / 8, span = n - w;
  uint64_t h = GuardFold(s, data, w);
  for (uint64_t k = 1; k <= 7; ++k) h = GuardFold(h, data + span * k / 7, w);
  if (counter) *counter += limit;
  return h;
}
