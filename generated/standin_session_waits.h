// Waits of the co-op scenes two runtimes play against the service: the signed-in XUID, an
// account's session among the search results, and a session's details reaching a state.
#pragma once

#include <cstdint>

#include "standin.h"
#include "standin_online.h"

// How a session wait ended; a scene turns each into its own check code.
constexpr uint32_t kStandinWaitMet = 0;         // the state came
constexpr uint32_t kStandinWaitRefused = 1;     // a session message did not complete with 0
constexpr uint32_t kStandinWaitBadResults = 2;  // a search answer's list missed its entries
constexpr uint32_t kStandinWaitTimedOut = 3;

// Waits in 100 ms steps for at most 10 s for the signed-in XUID to be `xuid` (the client
// syncs after start); `out` and `interval` are 8 bytes each.
inline bool StandinAwaitXuid(PPCContext& ctx, uint8_t* base, uint32_t out, uint32_t interval,
                             uint64_t xuid, uint32_t returnTo) {
  for (int waited = 0; waited < 10000; waited += 100) {
    PPC_STORE_U64(out, 0);
    if (Kcall(ctx, base, STANDIN_THUNK(XamUserGetXUID), {0, 0, out}, returnTo) == 0 &&
        PPC_LOAD_U64(out) == xuid)
      return true;
    StandinDelayMs(ctx, base, interval, 100, returnTo);
  }
  return false;
}

// Searches (10 wanted, into the `resultsBytes` at `results`, cleared each time) in 250 ms
// steps for at most `totalMs` until a session hosted by `host` shows; `*entry` is then its
// 92-byte search entry. With `checkList` an answer with entries must point its list at them.
inline uint32_t StandinAwaitHostedSession(PPCContext& ctx, uint8_t* base, uint32_t block,
                                          uint32_t overlapped, uint32_t results,
                                          uint32_t resultsBytes, uint64_t host, bool checkList,
                                          uint32_t interval, int totalMs, uint32_t returnTo,
                                          uint32_t* entry) {
  constexpr uint32_t kSearch = 0x000B001C, kEntryBytes = 92;
  const uint32_t fits = (resultsBytes - 8) / kEntryBytes;
  *entry = 0;
  for (int waited = 0; waited < totalMs; waited += 250) {
    StandinFill(base, results, resultsBytes, 0);
    StandinSessionSearchBlock(base, block, 10, 0, 0, 0, 0, resultsBytes, results);
    if (StandinXgiAwait(ctx, base, kSearch, overlapped, block, 36, interval, 10000, returnTo) != 0)
      return kStandinWaitRefused;
    const uint32_t count = PPC_LOAD_U32(results);
    if (checkList && count != 0 && PPC_LOAD_U32(results + 4) != results + 8)
      return kStandinWaitBadResults;
    for (uint32_t i = 0; i < count && i < fits; ++i) {
      const uint32_t at = results + 8 + kEntryBytes * i;
      if (PPC_LOAD_U64(at + 8 + 24) == host) {
        *entry = at;
        return kStandinWaitMet;
      }
    }
    StandinDelayMs(ctx, base, interval, 250, returnTo);
  }
  return kStandinWaitTimedOut;
}

// Reads the session's details (1,024 bytes at `details`) in 250 ms steps for at most
// `totalMs` until the word at `details + offset` lies in [low, high].
inline uint32_t StandinAwaitSessionDetails(PPCContext& ctx, uint8_t* base, uint32_t block,
                                           uint32_t overlapped, uint32_t object, uint32_t details,
                                           uint32_t offset, uint32_t low, uint32_t high,
                                           uint32_t interval, int totalMs, uint32_t returnTo) {
  constexpr uint32_t kDetails = 0x000B001D;
  for (int waited = 0; waited < totalMs; waited += 250) {
    StandinSessionDetailsBlock(base, block, object, 1024, details);
    if (StandinXgiAwait(ctx, base, kDetails, overlapped, block, 24, interval, 10000, returnTo) != 0)
      return kStandinWaitRefused;
    const uint32_t value = PPC_LOAD_U32(details + offset);
    if (value >= low && value <= high) return kStandinWaitMet;
    StandinDelayMs(ctx, base, interval, 250, returnTo);
  }
  return kStandinWaitTimedOut;
}
