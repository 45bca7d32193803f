// The user imports for the one local player (user 0); its online identity, when the player is
// signed in to the online service, comes from the glue.
#include <cstdio>
#include <cstring>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/core/imports.h"
#include "runtime/kernel/xam/kbm/input.h"
#include "runtime/kernel/xam/xam_internal.h"

namespace {
// Answers the title's questions about its user: sign-in state, name, XUID, privileges, profile
// settings and stats enumerators. Identity and stats go through the Xam_Glue() table on each call,
// so a fake installed by a test takes effect here. Profile settings come from a small default
// table instead, are written straight into guest memory and are then completed through the
// overlapped record.
constexpr uint32_t kOk = 0;
constexpr uint32_t kBufferTooSmall = 122;
constexpr uint32_t kNoSuchUser = 1317;
constexpr uint32_t kInvalidParameter = 0xC000000Du;
constexpr uint32_t kNotImplemented = 0xC0000002u;
constexpr uint64_t kOfflineXuid = 0xE000000000000001ull;
constexpr uint32_t kSettingBytes = 40;
// A stats spec: view id, column count and 64 column ids.
constexpr uint64_t kStatsSpecBytes = 136;

struct ProfileDefault {
  uint32_t id;
  uint32_t value;
};
constexpr ProfileDefault kProfileDefaults[] = {
    {0x1004000C, 0},
    {0x1004000D, 0},
    {0x1004000E, 100},
};

// An id outside the table gives 0, the same as a listed default of 0.
uint32_t DefaultSetting(uint32_t id) {
  for (const ProfileDefault& d : kProfileDefaults)
    if (d.id == id) return d.value;
  return 0;
}

uint64_t OfflineOrSignedInXuid() { return Xam_Glue().xuid(kOfflineXuid); }

// The XUID out (argument 3) of user r3: 1317 for a missing out or another user (0 written).
template <typename Xuid>
uint32_t WriteUserXuid(const GuestArgs& a, Xuid xuidOfUser0) {
  // The callable runs only after the pointer and user checks, so the glue is never asked about
  // another user.
  auto* xuid = a.Ptr<be<uint64_t>>(3, 8);
  if (xuid == nullptr) return kNoSuchUser;
  if (a.U32(1) != 0) {
    *xuid = 0;
    return kNoSuchUser;
  }
  *xuid = xuidOfUser0();
  return kOk;
}

// Writes an 8-byte header (count, guest address of the first record), then n records of 40 bytes.
// Both result arguments must name the same buffer, one as host pointer and one as guest address,
// and the caller must have checked its size.
void FillSettings(uint8_t* results, uint32_t resultsAddress, const be<uint32_t>* ids, uint32_t n) {
  *reinterpret_cast<be<uint32_t>*>(results) = n;
  *reinterpret_cast<be<uint32_t>*>(results + 4) = resultsAddress + 8;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t* s = results + 8 + uint64_t(i) * kSettingBytes;
    std::memset(s, 0, kSettingBytes);
    uint32_t id = ids[i];
    // The top four bits of an id select where its value goes: 0x1004000E gives type 1, so its
    // default of 100 lands at offset 32.
    uint32_t type = id >> 28;
    *reinterpret_cast<be<uint32_t>*>(s) = 1;
    *reinterpret_cast<be<uint32_t>*>(s + 16) = id;
    *reinterpret_cast<be<uint32_t>*>(s + 24) = type;
    switch (type) {
      case 0:
      case 1:
      case 5:
        *reinterpret_cast<be<uint32_t>*>(s + 32) = DefaultSetting(id);
        break;
      // These types keep their value at offset 36; the table lists only type 1 ids, so they read
      // 0.
      case 2:
      case 3:
      case 7:
        *reinterpret_cast<be<uint32_t>*>(s + 36) = DefaultSetting(id);
        break;
      default:
        TG_WARN_CAPPED(16,
                       "[xam] profile setting %08X is type %u (string/blob) — returned empty; "
                       "the size arithmetic does not cover it\n",
                       id, type);
        break;
    }
  }
}
}  // namespace

// A call without a results buffer serves as a size query: three settings give 122 and a size word
// of 8 + 3 * 40 = 128.
uint32_t XamUserReadProfileSettings_x(uint32_t titleId, uint32_t user, uint32_t n,
                                      uint32_t idsAddress, uint32_t sizeAddress,
                                      uint32_t resultsAddress, uint32_t overlapped) {
  auto* size = reinterpret_cast<be<uint32_t>*>(MmGetHostRange(sizeAddress, 4));
  bool overlappedOk;
  Xam_CheckedOverlapped(overlapped, &overlappedOk);
  // 64-bit: a count whose size passes 32 bits is refused, never wrapped into a small one.
  const uint64_t needed = 8 + uint64_t(kSettingBytes) * n;
  const auto* ids =
      reinterpret_cast<const be<uint32_t>*>(MmGetHostRange(idsAddress, uint64_t(4) * n));
  // Each exit goes through here, so the size word, the overlapped record and the return value
  // agree. It overwrites *size, which must be read before.
  auto finish = [&](uint32_t result, uint32_t sizeWord, uint32_t length) {
    if (size != nullptr) *size = sizeWord;
    Xam_CompleteOverlapped(overlapped, result, length);
    return result;
  };
  // Must come before the narrowing to 32 bits below; the largest count that passes is 107374182.
  if (ids == nullptr || size == nullptr || needed > 0xFFFFFFFFu || !overlappedOk)
    return finish(kInvalidParameter, 0, 0);
  const uint32_t s = uint32_t(needed);
  // Tested before the user, so a short buffer reports 122 and the needed size for any user index.
  if (resultsAddress == 0 || *size < s) return finish(kBufferTooSmall, s, 0);
  // Index 255 is served the same settings as user 0.
  if (user != 0 && user != 255) return finish(kNoSuchUser, s, 0);
  uint8_t* results = MmGetHostRange(resultsAddress, s);
  if (results == nullptr) return finish(kInvalidParameter, 0, 0);
  FillSettings(results, resultsAddress, ids, n);
  // Completion follows the fill, so a waiter woken by it finds the records in place.
  finish(kOk, s, s);
  std::fprintf(
      stderr,
      "[kernel] XamUserReadProfileSettings(title=%08X, user=%02X, %u settings) -> %u bytes\n",
      titleId, user, n, s);
  // With an overlapped the caller is told pending, although the record already holds the final
  // result.
  return overlapped != 0 ? kXamPending : kOk;
}

TG_IMPORT(XamUserGetSigninState) {
  // 2 means signed in online, 1 local only, 0 any other user index.
  GuestResult(ctx, ctx.r3.u32 == 0 ? (Xam_Glue().signedInToLive() ? 2 : 1) : 0);
}

TG_IMPORT(XamUserGetName) {
  GuestArgs a{ctx, base};
  const uint32_t user = a.U32(1), size = a.U32(3);
  auto* buffer = a.Ptr<char>(2, size);
  // Refusing size 0 also keeps size - 1 below from wrapping.
  if (buffer == nullptr || size == 0) return GuestResult(ctx, kNoSuchUser);
  if (user != 0) {
    buffer[0] = 0;
    return GuestResult(ctx, kNoSuchUser);
  }
  std::memset(buffer, 0, size);
  const char* name = Xam_Glue().gamertag("Player");
  // Copies at most size - 1 characters into the zeroed buffer, so it stays terminated: size 4
  // turns "Player" into "Pla".
  std::strncpy(buffer, name, size - 1);
  GuestResult(ctx, kOk);
}

TG_IMPORT(XamUserGetSigninInfo) {
  GuestArgs a{ctx, base};
  const bool online = (a.U32(2) & 1) != 0;
  // With flag bit 0 set, a player who is not signed in gets XUID 0; without it, the offline XUID
  // is the fallback.
  GuestResult(ctx, WriteUserXuid(a, [online] {
                return online ? (Xam_Glue().signedInToLive() ? Xam_Glue().xuid(0) : 0)
                              : OfflineOrSignedInXuid();
              }));
}

TG_IMPORT(XamUserGetXUID) {
  GuestArgs a{ctx, base};
  GuestResult(ctx, WriteUserXuid(a, OfflineOrSignedInXuid));
}

TG_IMPORT(XamUserCheckPrivilege) {
  GuestArgs a{ctx, base};
  auto* out = a.Ptr<be<uint32_t>>(3, 4);
  if (out == nullptr) return GuestResult(ctx, kNoSuchUser);
  *out = 0;
  // The out word is already 0 here, so another user reads as having no privilege. The privilege
  // asked for is not looked at; sign-in alone decides.
  if (a.U32(1) != 0) return GuestResult(ctx, kNoSuchUser);
  *out = Xam_Glue().signedInToLive() ? 1 : 0;
  GuestResult(ctx, kOk);
}

TG_IMPORT(XamUserReadProfileSettings) {
  GuestArgs a{ctx, base};
  GuestResult(ctx, XamUserReadProfileSettings_x(a.U32(1), a.U32(2), a.U32(5), a.U32(6), a.U32(7),
                                                a.U32(8), a.U32(9)));
}

TG_IMPORT(XamUserCreateStatsEnumerator) {
  GuestArgs a{ctx, base};
  if (!Xam_Glue().statsEnabled()) return GuestResult(ctx, kNotImplemented);
  const uint32_t specCount = a.U32(5);
  // Caps the range to check at 64 specs, 8704 bytes; specCount itself is passed on uncapped.
  const uint64_t specBytes = kStatsSpecBytes * (specCount > 64 ? 64 : specCount);
  GuestResult(
      ctx, Xam_Glue().statsCreateEnumerator(a.U32(1), a.U32(2), a.U64(3), a.U32(4), specCount,
                                            a.Ptr<const uint8_t>(6, specBytes),
                                            a.Ptr<be<uint32_t>>(7, 4), a.Ptr<be<uint32_t>>(8, 4)));
}
