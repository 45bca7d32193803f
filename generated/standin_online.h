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

// --- XGI session messages (application 0xFB through XMsgStartIORequest) ---

// Sends one session message block of `size` bytes at `block`; returns r3. The overlapped's
// first word then reads 997 while the request is in flight.
inline uint32_t StandinXgi(PPCContext& ctx, uint8_t* base, uint32_t message, uint32_t overlapped,
                           uint32_t block, uint32_t size, uint32_t returnTo) {
  return Kcall(ctx, base, STANDIN_THUNK(XMsgStartIORequest),
               {0xFB, message, overlapped, block, size}, returnTo);
}

// A new session object handle from XamSessionCreateHandle (0 on failure); `out` is 4 bytes.
inline uint32_t StandinSessionHandle(PPCContext& ctx, uint8_t* base, uint32_t out,
                                     uint32_t returnTo) {
  PPC_STORE_U32(out, 0);
  if (Kcall(ctx, base, STANDIN_THUNK(XamSessionCreateHandle), {out}, returnTo) != 0) return 0;
  return PPC_LOAD_U32(out);
}

// The 28-byte XSessionCreate block at `at`: flags bit 0 hosts; a joiner names the session in
// the 60-byte session info at `info` (its first 8 bytes), which the completion overwrites.
inline uint32_t StandinSessionCreateBlock(uint8_t* base, uint32_t at, uint32_t object,
                                          uint32_t flags, uint32_t publicSlots,
                                          uint32_t privateSlots, uint32_t info, uint32_t nonce) {
  StandinFill(base, at, 28, 0);
  PPC_STORE_U32(at, object);
  PPC_STORE_U32(at + 4, flags);
  PPC_STORE_U32(at + 8, publicSlots);
  PPC_STORE_U32(at + 12, privateSlots);
  PPC_STORE_U32(at + 20, info);
  PPC_STORE_U32(at + 24, nonce);
  return at;
}

// A block of `size` zero bytes at `at` whose first word is the session object (delete 16,
// add or remove members 20, start and end 16); `privateFlag` goes to +16 when size allows.
inline uint32_t StandinSessionObjectBlock(uint8_t* base, uint32_t at, uint32_t size,
                                          uint32_t object, uint32_t privateFlag = 0) {
  StandinFill(base, at, size, 0);
  PPC_STORE_U32(at, object);
  if (size >= 20) PPC_STORE_U32(at + 16, privateFlag);
  return at;
}

// The 36-byte XSessionSearchEx block at `at`.
inline uint32_t StandinSessionSearchBlock(uint8_t* base, uint32_t at, uint32_t wanted,
                                          uint16_t propertyCount, uint16_t contextCount,
                                          uint32_t properties, uint32_t contexts,
                                          uint32_t resultsSize, uint32_t results) {
  StandinFill(base, at, 36, 0);
  PPC_STORE_U32(at + 8, wanted);
  PPC_STORE_U16(at + 12, propertyCount);
  PPC_STORE_U16(at + 14, contextCount);
  PPC_STORE_U32(at + 16, properties);
  PPC_STORE_U32(at + 20, contexts);
  PPC_STORE_U32(at + 24, resultsSize);
  PPC_STORE_U32(at + 28, results);
  return at;
}

// The 24-byte session-details block at `at`.
inline uint32_t StandinSessionDetailsBlock(uint8_t* base, uint32_t at, uint32_t object,
                                           uint32_t detailsSize, uint32_t details) {
  StandinFill(base, at, 24, 0);
  PPC_STORE_U32(at, object);
  PPC_STORE_U32(at + 4, detailsSize);
  PPC_STORE_U32(at + 8, details);
  return at;
}

// Sends a session message with a fresh overlapped at `overlapped` and waits (25 ms steps, at
// most `totalMs`) for its completion; returns the final result word, or 0xFFFFFFFF when the
// import itself refused.
inline uint32_t StandinXgiAwait(PPCContext& ctx, uint8_t* base, uint32_t message,
                                uint32_t overlapped, uint32_t block, uint32_t size,
                                uint32_t interval, int totalMs, uint32_t returnTo) {
  StandinOverlapped(base, overlapped);
  if (StandinXgi(ctx, base, message, overlapped, block, size, returnTo) != 0) return 0xFFFFFFFFu;
  return StandinAwaitOverlapped(ctx, base, overlapped, interval, 25, totalMs, returnTo);
}
