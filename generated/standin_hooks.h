// Where the stand-in's hand-written hook bodies keep their record, so that scenes and
// tests can read what the title's functions were asked to do.
#pragma once

#include <cstdint>

namespace standin_hooks {
// The record block in .data, 0x82B3E000..0x82B3EFFF.
constexpr uint32_t kRecord = 0x82B3E000;
// The screen transitions: a count word, then up to kTransitionCap entries of
// {r3 manager, r4 screen hash, r5, lr}, each a big-endian word.
constexpr uint32_t kTransitionCount = kRecord;
constexpr uint32_t kTransitions = kRecord + 4;
constexpr uint32_t kTransitionCap = 64;
constexpr uint32_t kTransitionSize = 16;
// 1 once the configuration load ran.
constexpr uint32_t kConfigLoaded = kRecord + 0x800;
// Calls of the property registration.
constexpr uint32_t kPropertyCalls = kRecord + 0x804;

// The title's string hash of `n` bytes: 32-bit FNV-1a.
constexpr uint32_t Fnv1a(const char* text, uint32_t n) {
  uint32_t h = 2166136261u;
  for (uint32_t i = 0; i < n; ++i) h = (h ^ uint8_t(text[i])) * 16777619u;
  return h;
}
}  // namespace standin_hooks
