// Helpers of the stand-in title's online scenes: argument lists, overlapped records,
// statistics specs and read blocks, and polls with a deadline.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "standin.h"

// A 516-byte argument list at `at` whose entries point at the given addresses.
inline uint32_t StandinArgumentList(uint8_t* base, uint32_t at,
                                    std::initializer_list<uint32_t> addresses) {
  StandinFill(base, at, 516, 0);
  uint32_t i = 0;
  for (uint32_t a : addresses) {
    PPC_STORE_U32(at + 16 * i, 4);
    PPC_STORE_U64(at + 16 * i + 8, a);
    ++i;
  }
  PPC_STORE_U32(at + 512, i);
  return at;
}

// A cleared 28-byte overlapped record at `at`, its result word preset.
inline uint32_t StandinOverlapped(uint8_t* base, uint32_t at, uint32_t result = 0) {
  StandinFill(base, at, 28, 0);
  PPC_STORE_U32(at, result);
  return at;
}

// One 136-byte statistics spec of a view and its columns.
inline uint32_t StandinStatsSpec(uint8_t* base, uint32_t at, uint32_t view,
                                 std::initializer_list<uint16_t> columns) {
  StandinFill(base, at, 136, 0);
  PPC_STORE_U32(at, view);
  PPC_STORE_U32(at + 4, uint32_t(columns.size()));
  uint32_t i = 0;
  for (uint16_t c : columns) PPC_STORE_U16(at + 8 + 2 * i++, c);
  return at;
}

// The 28-byte XUserReadStats block.
inline uint32_t StandinReadStats(uint8_t* base, uint32_t at, uint32_t title, uint32_t players,
                                 uint32_t xuids, uint32_t specCount, uint32_t specs, uint32_t size,
                                 uint32_t results) {
  const uint32_t words[7] = {title, players, xuids, specCount, specs, size, results};
  for (uint32_t i = 0; i < 7; ++i) PPC_STORE_U32(at + 4 * i, words[i]);
  return at;
}

// Sleeps `ms` milliseconds on the calling guest thread; `interval` is 8 bytes of scratch.
inline void StandinDelayMs(PPCContext& ctx, uint8_t* base, uint32_t interval, int ms,
                           uint32_t returnTo) {
  PPC_STORE_U64(interval, uint64_t(-int64_t(ms) * 10000));
  Kcall(ctx, base, STANDIN_THUNK(KeDelayExecutionThread), {1, 0, interval}, returnTo);
}

// Waits in `stepMs` steps for at most `totalMs` while the overlapped's result is 997;
// returns the result word.
inline uint32_t StandinAwaitOverlapped(PPCContext& ctx, uint8_t* base, uint32_t overlapped,
                                       uint32_t interval, int stepMs, int totalMs,
                                       uint32_t returnTo) {
  for (int waited = 0; PPC_LOAD_U32(overlapped) == 997 && waited < totalMs; waited += stepMs)
    StandinDelayMs(ctx, base, interval, stepMs, returnTo);
  return PPC_LOAD_U32(overlapped);
}
