// Scenes of the online glue: what the title sees of sign-in, friends, invitations and
// leaderboards with the service offline, and signed in to the scripted service.
#include "standin.h"
#include "standin_online.h"

namespace {
constexpr uint32_t kFrame = 0x2000;
constexpr uint32_t kSocial = 0xFC;
constexpr uint32_t kGameInterface = 0xFB;
constexpr uint32_t kNotLoggedOn = 0x80151802u;
constexpr uint32_t kInvalidArg = 0x80070057u;

#define K(name, ...) Kcall(ctx, base, STANDIN_THUNK(name), {__VA_ARGS__}, 0x829BD004)
}  // namespace

// TG_QNET_ONLINE=1 QNET_OFFLINE=1 TG_QNET_SIGNIN_GRACE_MS=0: the offline answers.
PPC_FUNC_IMPL(sub_829BD000) {
  StandinEnterFrame(ctx, base, kFrame);
  const uint32_t sp = ctx.r1.u32, word = sp + 0x100, query = sp + 0x110, muted = sp + 0x130,
                 list = sp + 0x200, words = sp + 0x410, info = sp + 0x430, ov = sp + 0x490,
                 block = sp + 0x4C0, xuids = sp + 0x4E0, spec = sp + 0x500, results = sp + 0x600,
                 size = sp + 0x680, handle = sp + 0x684, page = sp + 0x700;
  // Sign-in and NAT type.
  PPC_STORE_U32(word, 0xAAAAAAAA);
  STANDIN_CHECK(K(XMsgInProcessCall, kSocial, 0x00058004, word, 0) == kNotLoggedOn, 1);
  STANDIN_CHECK(PPC_LOAD_U32(word) == 0, 2);
  STANDIN_CHECK(K(XMsgInProcessCall, kSocial, 0x00058006, word, 0) == 0x80004005u, 3);
  // Mutes: user 0 answers with "not logged on" in its status, user 1 is malformed.
  StandinFill(base, query, 24, 0);
  PPC_STORE_U32(muted, 0xAAAAAAAA);
  STANDIN_CHECK(K(XMsgInProcessCall, kSocial, 0x0005800E, query, muted) == 0, 4);
  STANDIN_CHECK(PPC_LOAD_U32(query + 16) == 1245 && PPC_LOAD_U32(muted) == 0, 5);
  PPC_STORE_U32(query, 1);
  STANDIN_CHECK(K(XMsgInProcessCall, kSocial, 0x0005800E, query, muted) == kInvalidArg, 6);
  // Friends: offline, both outputs cleared; four entries are malformed.
  StandinFill(base, words, 20, 0);
  PPC_STORE_U32(words + 8, 10);
  PPC_STORE_U32(words + 12, 0xAAAAAAAA);
  PPC_STORE_U32(words + 16, 0xAAAAAAAA);
  StandinArgumentList(base, list, {words, words + 4, words + 8, words + 12, words + 16});
  STANDIN_CHECK(K(XMsgInProcessCall, kSocial, 0x00058020, 0, list) == kNotLoggedOn, 7);
  STANDIN_CHECK(PPC_LOAD_U32(words + 12) == 0 && PPC_LOAD_U32(words + 16) == 0, 8);
  StandinArgumentList(base, list, {words, words + 4, words + 8, words + 12});
  STANDIN_CHECK(K(XMsgInProcessCall, kSocial, 0x00058020, 0, list) == kInvalidArg, 9);
  // No accepted invitation: all 84 bytes cleared.
  StandinFill(base, info, 84, 0xAA);
  StandinArgumentList(base, list, {words, info});
  STANDIN_CHECK(K(XMsgInProcessCall, kSocial, 0x00058023, 0, list) == 0x80155200u, 10);
  STANDIN_CHECK(StandinAllBytes(base, info, 84, 0), 11);
  // XUserReadStats for two players: 128 bytes fit (offline), 76 do not.
  StandinFill(base, xuids, 16, 0);
  StandinStatsSpec(base, spec, 1, {});
  StandinReadStats(base, block, 0, 2, xuids, 1, spec, 128, results);
  StandinOverlapped(base, ov);
  STANDIN_CHECK(K(XMsgStartIORequest, kGameInterface, 0x000B0021, ov, block, 28) == 0, 12);
  STANDIN_CHECK(PPC_LOAD_U32(ov) == kNotLoggedOn, 13);
  StandinReadStats(base, block, 0, 2, xuids, 1, spec, 76, results);
  StandinOverlapped(base, ov);
  STANDIN_CHECK(K(XMsgStartIORequest, kGameInterface, 0x000B0021, ov, block, 28) == 0, 14);
  STANDIN_CHECK(PPC_LOAD_U32(ov) == 122, 15);
  // A by-rank enumerator of 20 rows; its page is refused offline through the overlapped.
  STANDIN_CHECK(K(XamUserCreateStatsEnumerator, 0, 1, 1, 20, 1, spec, size, handle) == 0, 16);
  STANDIN_CHECK(PPC_LOAD_U32(size) == 1064 && PPC_LOAD_U32(handle) != 0, 17);
  StandinOverlapped(base, ov);
  STANDIN_CHECK(K(XamEnumerate, PPC_LOAD_U32(handle), 0, page, 1064, 0, ov) == 997, 18);
  STANDIN_CHECK(PPC_LOAD_U32(ov) == kNotLoggedOn, 19);
  K(NtClose, PPC_LOAD_U32(handle));
  STANDIN_CHECK(K(XamUserCreateStatsEnumerator, 0, 3, 1, 20, 1, spec, size, handle) == 87, 20);
  ctx.r3.u64 = 0;
  StandinLeaveFrame(ctx, base);
}

// Account one signed in: the XUID arrives once the client has synced, then the sign-in
// state, the name, the Live sign-in query and the presence context.
PPC_FUNC_IMPL(sub_829BD100) {
  StandinEnterFrame(ctx, base, kFrame);
  const uint32_t sp = ctx.r1.u32, out = sp + 0x100, interval = sp + 0x110, name = sp + 0x120,
                 word = sp + 0x140, context = sp + 0x160, ov = sp + 0x180;
  constexpr uint64_t kHarborOne = 0x0009000000000019ull;
  // The XUID comes with the identity sync; the service link that answers the Live sign-in
  // query comes up on its own time after it, so the wait covers both.
  for (int waited = 0; waited < 10000; waited += 100) {
    PPC_STORE_U64(out, 0);
    PPC_STORE_U32(word, 0);
    if (K(XamUserGetXUID, 0, 0, out) == 0 && PPC_LOAD_U64(out) == kHarborOne &&
        K(XMsgInProcessCall, kSocial, 0x00058004, word, 0) == 0 && PPC_LOAD_U32(word) == 1)
      break;
    StandinDelayMs(ctx, base, interval, 100, 0x829BD104);
  }
  STANDIN_CHECK(PPC_LOAD_U64(out) == kHarborOne, 1);
  STANDIN_CHECK(K(XamUserGetSigninState, 0) == 2, 2);
  StandinFill(base, name, 16, 0xEE);
  STANDIN_CHECK(K(XamUserGetName, 0, name, 16) == 0, 3);
  const char kName[] = "HarborOne";
  for (uint32_t i = 0; i < sizeof(kName); ++i)
    STANDIN_CHECK(PPC_LOAD_U8(name + i) == uint8_t(kName[i]), 4);
  PPC_STORE_U32(word, 0xAAAAAAAA);
  STANDIN_CHECK(K(XMsgInProcessCall, kSocial, 0x00058004, word, 0) == 0, 5);
  STANDIN_CHECK(PPC_LOAD_U32(word) == 1, 6);
  // XUserSetContext(0, presence 0x8001, 3)
  StandinFill(base, context, 24, 0);
  PPC_STORE_U32(context + 16, 0x8001);
  PPC_STORE_U32(context + 20, 3);
  StandinOverlapped(base, ov);
  STANDIN_CHECK(K(XMsgStartIORequest, kGameInterface, 0x000B0006, ov, context, 24) == 0, 7);
  STANDIN_CHECK(PPC_LOAD_U32(ov) == 0, 8);
  ctx.r3.u64 = 0;
  StandinLeaveFrame(ctx, base);
}

// The achievement message for id 1, then a statistics write of view 1 rating 51000, read
// back by the own XUID until the service's board shows it.
PPC_FUNC_IMPL(sub_829BD200) {
  StandinEnterFrame(ctx, base, kFrame);
  const uint32_t sp = ctx.r1.u32, out = sp + 0x100, interval = sp + 0x110, ov = sp + 0x120,
                 achievements = sp + 0x140, entry = sp + 0x150, write = sp + 0x160,
                 view = sp + 0x180, property = sp + 0x190, block = sp + 0x1B0, spec = sp + 0x200,
                 results = sp + 0x300;
  constexpr uint64_t kHarborOne = 0x0009000000000019ull;
  constexpr int64_t kRating = 51000;
  for (int waited = 0; waited < 10000; waited += 100) {
    PPC_STORE_U64(out, 0);
    if (K(XamUserGetXUID, 0, 0, out) == 0 && PPC_LOAD_U64(out) == kHarborOne) break;
    StandinDelayMs(ctx, base, interval, 100, 0x829BD204);
  }
  STANDIN_CHECK(PPC_LOAD_U64(out) == kHarborOne, 1);
  // The title's achievement names come in the same sync, just after the identity: a second's
  // grace lets the unlock carry its name.
  StandinDelayMs(ctx, base, interval, 1000, 0x829BD210);
  // XUserWriteAchievements: user 0, achievement 1.
  PPC_STORE_U32(entry, 0);
  PPC_STORE_U32(entry + 4, 1);
  PPC_STORE_U32(achievements, 1);
  PPC_STORE_U32(achievements + 4, entry);
  StandinOverlapped(base, ov, 0xAAAAAAAA);
  STANDIN_CHECK(K(XMsgStartIORequest, kGameInterface, 0x000B0008, ov, achievements, 8) == 0, 2);
  STANDIN_CHECK(PPC_LOAD_U32(ov) == 0, 3);
  // XSessionWriteStats: view 1 with one 64-bit integer, the rating.
  StandinFill(base, write, 24, 0);
  PPC_STORE_U32(write + 16, 1);
  PPC_STORE_U32(write + 20, view);
  PPC_STORE_U32(view, 1);
  PPC_STORE_U32(view + 4, 1);
  PPC_STORE_U32(view + 8, property);
  StandinFill(base, property, 24, 0);
  PPC_STORE_U32(property, 0x20000010);
  PPC_STORE_U8(property + 8, 2);
  PPC_STORE_U64(property + 16, uint64_t(kRating));
  StandinOverlapped(base, ov, 0xAAAAAAAA);
  STANDIN_CHECK(K(XMsgStartIORequest, kGameInterface, 0x000B0025, ov, write, 24) == 0, 4);
  STANDIN_CHECK(PPC_LOAD_U32(ov) == 0, 5);
  // XUserReadStats for the own XUID until its row carries the rating.
  PPC_STORE_U64(out + 8, kHarborOne);
  StandinStatsSpec(base, spec, 1, {});
  bool seen = false;
  for (int waited = 0; !seen && waited < 15000; waited += 250) {
    StandinFill(base, results, 76, 0);
    StandinReadStats(base, block, 0, 1, out + 8, 1, spec, 76, results);
    StandinOverlapped(base, ov);
    STANDIN_CHECK(K(XMsgStartIORequest, kGameInterface, 0x000B0021, ov, block, 28) == 0, 6);
    STANDIN_CHECK(StandinAwaitOverlapped(ctx, base, ov, interval, 25, 15000, 0x829BD208) == 0, 7);
    STANDIN_CHECK(PPC_LOAD_U32(results) == 1 && PPC_LOAD_U32(results + 8) == 1, 8);
    seen = PPC_LOAD_U32(results + 16) == 1 && PPC_LOAD_U64(results + 24 + 16) == uint64_t(kRating);
    if (!seen) StandinDelayMs(ctx, base, interval, 250, 0x829BD20C);
  }
  STANDIN_CHECK(seen, 9);
  STANDIN_CHECK(PPC_LOAD_U64(results + 24) == kHarborOne, 10);
  const char kName[] = "HarborOne";
  for (uint32_t i = 0; i < sizeof(kName); ++i)
    STANDIN_CHECK(PPC_LOAD_U8(results + 24 + 24 + i) == uint8_t(kName[i]), 11);
  ctx.r3.u64 = 0;
  StandinLeaveFrame(ctx, base);
}

// A by-rank page of the service's board: 20 rows of view 1 in rank order, then nothing more.
PPC_FUNC_IMPL(sub_829BD300) {
  StandinEnterFrame(ctx, base, kFrame);
  const uint32_t sp = ctx.r1.u32, spec = sp + 0x100, size = sp + 0x190, handle = sp + 0x194,
                 ov = sp + 0x1A0, interval = sp + 0x1C0, page = sp + 0x200;
  StandinStatsSpec(base, spec, 1, {});
  STANDIN_CHECK(K(XamUserCreateStatsEnumerator, 0, 1, 1, 20, 1, spec, size, handle) == 0, 1);
  const uint32_t bytes = PPC_LOAD_U32(size), h = PPC_LOAD_U32(handle);
  STANDIN_CHECK(bytes == 1064 && bytes + 0x200 < kFrame, 2);
  StandinOverlapped(base, ov);
  STANDIN_CHECK(K(XamEnumerate, h, 0, page, bytes, 0, ov) == 997, 3);
  STANDIN_CHECK(StandinAwaitOverlapped(ctx, base, ov, interval, 25, 15000, 0x829BD304) == 0, 4);
  STANDIN_CHECK(PPC_LOAD_U32(ov + 4) == 1 && PPC_LOAD_U32(page) == 1, 5);
  STANDIN_CHECK(PPC_LOAD_U32(page + 8) == 1 && PPC_LOAD_U32(page + 12) >= 150, 6);
  const uint32_t rows = PPC_LOAD_U32(page + 16);
  STANDIN_CHECK(rows >= 3 && rows <= 20 && PPC_LOAD_U32(page + 20) == page + 24, 7);
  for (uint32_t i = 0; i < rows; ++i)
    STANDIN_CHECK(PPC_LOAD_U32(page + 24 + 48 * i + 8) == i + 1, 8);
  StandinOverlapped(base, ov);
  STANDIN_CHECK(K(XamEnumerate, h, 0, page, bytes, 0, ov) == 997, 9);
  STANDIN_CHECK(PPC_LOAD_U32(ov) == 18, 10);
  K(NtClose, h);
  ctx.r3.u64 = 0;
  StandinLeaveFrame(ctx, base);
}

// Friends enumerators of 10 entries until a page holds account two online; the page after
// it has nothing more.
PPC_FUNC_IMPL(sub_829BD400) {
  StandinEnterFrame(ctx, base, kFrame);
  const uint32_t sp = ctx.r1.u32, words = sp + 0x100, interval = sp + 0x120, ov = sp + 0x130,
                 list = sp + 0x200, page = sp + 0x500;
  constexpr uint64_t kHarborTwo = 0x000900000000001Aull;
  constexpr uint32_t kWanted = 10, kFriendBytes = 196, kOnline = 1;
  const char kName[] = "HarborTwo";
  bool found = false;
  for (int waited = 0; !found && waited < 10000; waited += 250) {
    StandinFill(base, words, 20, 0);
    PPC_STORE_U32(words + 8, kWanted);
    StandinArgumentList(base, list, {words, words + 4, words + 8, words + 12, words + 16});
    const uint32_t created = K(XMsgInProcessCall, kSocial, 0x00058020, 0, list);
    const uint32_t h = PPC_LOAD_U32(words + 16);
    if (created == 0 && h != 0) {
      STANDIN_CHECK(PPC_LOAD_U32(words + 12) == kWanted * kFriendBytes, 1);
      StandinOverlapped(base, ov);
      STANDIN_CHECK(K(XamEnumerate, h, 0, page, kWanted * kFriendBytes, 0, ov) == 997, 2);
      const uint32_t result = StandinAwaitOverlapped(ctx, base, ov, interval, 25, 5000, 0x829BD404);
      const uint32_t items = result == 0 ? PPC_LOAD_U32(ov + 4) : 0;
      for (uint32_t i = 0; i < items && i < kWanted && !found; ++i) {
        const uint32_t r = page + kFriendBytes * i;
        bool named = true;
        for (uint32_t c = 0; c < sizeof(kName); ++c)
          named = named && PPC_LOAD_U8(r + 8 + c) == uint8_t(kName[c]);
        found = PPC_LOAD_U64(r) == kHarborTwo && named && (PPC_LOAD_U32(r + 24) & kOnline) != 0;
      }
      if (found) {
        StandinOverlapped(base, ov);
        STANDIN_CHECK(K(XamEnumerate, h, 0, page, kWanted * kFriendBytes, 0, ov) == 997, 3);
        STANDIN_CHECK(StandinAwaitOverlapped(ctx, base, ov, interval, 25, 5000, 0x829BD408) == 18,
                      4);
      }
      K(NtClose, h);
    }
    if (!found) StandinDelayMs(ctx, base, interval, 250, 0x829BD40C);
  }
  STANDIN_CHECK(found, 5);
  ctx.r3.u64 = 0;
  StandinLeaveFrame(ctx, base);
}

PPC_WEAK_FUNC(sub_829BD000);
PPC_WEAK_FUNC(sub_829BD100);
PPC_WEAK_FUNC(sub_829BD200);
PPC_WEAK_FUNC(sub_829BD300);
PPC_WEAK_FUNC(sub_829BD400);
