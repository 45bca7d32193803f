// The user imports for user 0, offline and with a signed-in glue; profile settings and their
// size arithmetic.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cpu/core/imports.h"
#include "runtime/kernel/xam/xam_internal.h"
#include "tests/support/capture.h"
#include "tests/support/guest_call.h"
#include "tests/support/text.h"

namespace {
// Differs from the offline id 0xE000000000000001, so a result shows which of the two the import
// used.
constexpr uint64_t kOnlineXuid = 0x0009000000ABCDEFull;

// Puts a glue table in force for one test and restores the real one afterwards.
class GlueScope {
 public:
  // Replaces the whole global table, starting from a default XamGlue, so entries not set here keep
  // their defaults. The signed-out lambdas hand the fallback straight back, which lets a test see
  // the import's own values, such as the name "Player".
  explicit GlueScope(bool signedIn) {
    XamGlue glue;
    if (signedIn) {
      glue.signedInToLive = [] { return true; };
      glue.xuid = [](uint64_t) { return kOnlineXuid; };
      glue.gamertag = [](const char*) { return "Harbourmaster"; };
    } else {
      glue.signedInToLive = [] { return false; };
      glue.xuid = [](uint64_t fallback) { return fallback; };
      glue.gamertag = [](const char* fallback) { return fallback; };
    }
    Xam_Glue() = glue;
  }
  // Puts back a default-constructed table rather than the one that was in force before, so an
  // inner scope would also undo an outer one.
  ~GlueScope() { Xam_Glue() = XamGlue{}; }
};

// Numbers the arguments from 1 and passes them as 64 bits, which an XUID needs. It touches no
// argument beyond the list, so a ninth one set with g.Arg beforehand stays in place for the call.
uint32_t Call(GuestCall& g, PPCFunc* import, std::vector<uint64_t> args) {
  for (size_t i = 0; i < args.size(); ++i) g.Arg(int(i + 1), args[i]);
  g.Call(import);
  return g.ctx.r3.u32;
}

// One user and pointer combination with its expected answers. With nullOut the imports get address
// 0. xuidResult serves for the XUID, sign-in info and privilege calls, which are expected to
// agree.
struct UserCase {
  bool signedIn;
  uint32_t user;
  bool nullOut;
  uint32_t state, nameResult, xuidResult, privilege;
  std::string name;
  uint64_t xuid, onlineXuid;
};
}  // namespace

TEST(XamUser, EachImportForUsersAndPointers) {
  const uint64_t off = 0xE000000000000001ull;
  const UserCase cases[] = {
      {false, 0, false, 1, 0, 0, 0, "Player", off, 0},
      {true, 0, false, 2, 0, 0, 1, "Harbourmaster", kOnlineXuid, kOnlineXuid},
      {false, 1, false, 0, 1317, 1317, 0, "", 0, 0},
      {true, 255, false, 0, 1317, 1317, 0, "", 0, 0},
      {false, 0, true, 1, 1317, 1317, 0, "", 0, 0},
      {true, 1, true, 0, 1317, 1317, 0, "", 0, 0},
  };
  for (const UserCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "signed in " << c.signedIn << " user " << c.user << " null " << c.nullOut);
    GlueScope glue(c.signedIn);
    GuestCall g;
    const uint32_t out = c.nullOut ? 0 : g.Alloc(32);
    // The fill makes stale output visible: the rows for users 1 and 255 expect an empty name and
    // zero ids, so a refused call must still clear what it was given.
    if (out != 0) std::memset(g.base + out, 0xEE, 32);
    EXPECT_EQ(Call(g, __imp__XamUserGetSigninState, {c.user}), c.state);
    EXPECT_EQ(Call(g, __imp__XamUserGetName, {c.user, out, 32}), c.nameResult);
    if (out != 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(g.base + out)), c.name);
    }
    EXPECT_EQ(Call(g, __imp__XamUserGetXUID, {c.user, 0, out}), c.xuidResult);
    if (out != 0) {
      EXPECT_EQ(g.U64(out), c.xuid);
    }
    // With 1 as the second argument the answer is the online id, which is 0 for a signed-out user
    // 0. With 0, as in the call after it, the same user gets the id that XamUserGetXUID reports.
    EXPECT_EQ(Call(g, __imp__XamUserGetSigninInfo, {c.user, 1, out}), c.xuidResult);
    if (out != 0) {
      EXPECT_EQ(g.U64(out), c.onlineXuid);
    }
    EXPECT_EQ(Call(g, __imp__XamUserGetSigninInfo, {c.user, 0, out}), c.xuidResult);
    if (out != 0) {
      EXPECT_EQ(g.U64(out), c.xuid);
    }
    // The buffer still holds the id from the previous call, so it is filled again to show that the
    // privilege word is really written, also when it is 0.
    if (out != 0) g.Put32(out, 0xEEEEEEEE);
    EXPECT_EQ(Call(g, __imp__XamUserCheckPrivilege, {c.user, 5, out}), c.xuidResult);
    if (out != 0) {
      EXPECT_EQ(g.U32(out), c.privilege);
    }
  }
}

TEST(XamUser, NameIsCutToTheBufferAndNeverLeavesGuestMemory) {
  GlueScope glue(false);
  GuestCall g;
  const uint32_t name = g.Alloc(8);
  std::memset(g.base + name, 0xEE, 8);
  EXPECT_EQ(Call(g, __imp__XamUserGetName, {0, name, 4}), 0u);
  // "Player" cut to a size of 4 is three letters and the terminator. The next check shows that the
  // fifth byte keeps its fill.
  EXPECT_EQ(std::memcmp(g.base + name, "Pla\0", 4), 0);
  EXPECT_EQ(g.base[name + 4], 0xEE);
  // A size of 0 has no room even for the terminator, so it is refused like a missing buffer.
  EXPECT_EQ(Call(g, __imp__XamUserGetName, {0, name, 0}), 1317u);
  // A buffer whose size runs past the end of guest memory is a missing one.
  EXPECT_EQ(Call(g, __imp__XamUserGetName, {0, 0xFFFFFFF0u, 0x20}), 1317u);
}

TEST(XamUser, StatsEnumeratorNeedsLeaderboards) {
  GlueScope glue(false);
  GuestCall g;
  EXPECT_EQ(Call(g, __imp__XamUserCreateStatsEnumerator, {0, 1, 0, 1, 1, 0, 0, 0}), 0xC0000002u);
  // The lambdas below capture nothing, so they report through static storage.
  static int calls = 0;
  static uint64_t pivot = 0;
  // Changes the table already in force. The GlueScope above drops these entries again when the
  // test ends.
  Xam_Glue().statsEnabled = [] { return true; };
  Xam_Glue().statsCreateEnumerator = [](uint32_t, uint32_t, uint64_t p, uint32_t, uint32_t,
                                        const uint8_t* specs, be<uint32_t>* size,
                                        be<uint32_t>* handle) -> uint32_t {
    ++calls;
    pivot = p;
    return specs != nullptr && size != nullptr && handle != nullptr ? 0 : 87;
  };
  const uint32_t specs = g.Alloc(136), size = g.Alloc(4), handle = g.Alloc(4);
  EXPECT_EQ(Call(g, __imp__XamUserCreateStatsEnumerator,
                 {0x4D5307E6, 1, 0x0009000012345678ull, 10, 1, specs, size, handle}),
            0u);
  EXPECT_EQ(pivot, 0x0009000012345678ull);
  // A null specs address is still forwarded: the 87 comes from the lambda, and the call count of 2
  // confirms that it ran.
  EXPECT_EQ(Call(g, __imp__XamUserCreateStatsEnumerator, {0, 1, 0, 10, 1, 0, size, handle}), 87u);
  EXPECT_EQ(calls, 2);
}

namespace {
// One call of XamUserReadProfileSettings. sizeIn is the buffer size offered and sizeOut the size
// word expected afterwards. results says whether a buffer is passed at all, overlapped whether a
// record is.
struct ProfileCase {
  const char* what;
  uint32_t user;
  std::vector<uint32_t> ids;
  uint32_t count;  // r7 (ids.size() unless a test overrides it)
  uint32_t sizeIn;
  bool results, overlapped;
  uint32_t result, sizeOut;
  std::vector<uint32_t> values;  // the 32-bit word at +32 of each setting; empty: none written
};
}  // namespace

TEST(XamUser, ProfileSettingsTable) {
  const uint32_t kString = 0x4064000A;
  // The size needed is 8 bytes plus 40 for each setting, so two ids take 88 and one takes 48. In
  // the last row 0x06666667 * 40 + 8 is 2^32 + 32. In 32 bits that would look like 32 and fit the
  // 88 offered, so the row expects an error and a size of 0.
  const ProfileCase cases[] = {
      {"too small", 0, {0x1004000E, kString}, 2, 80, true, false, 122, 88, {}},
      {"defaults", 0, {0x1004000E, kString}, 2, 88, true, false, 0, 88, {100, 0}},
      {"any user", 255, {0x1004000C, 0x1004000E}, 2, 88, true, false, 0, 88, {0, 100}},
      {"other user", 1, {0x1004000E}, 1, 48, true, false, 1317, 48, {}},
      {"no results", 0, {0x1004000E}, 1, 48, false, false, 122, 48, {}},
      {"unknown id", 0, {0x10040099}, 1, 48, true, false, 0, 48, {0}},
      {"pending", 0, {0x1004000E}, 1, 48, true, true, 997, 48, {100}},
      {"size wraps", 0, {0x1004000E}, 0x06666667, 88, true, false, 0xC000000D, 0, {}},
  };
  for (const ProfileCase& c : cases) {
    SCOPED_TRACE(c.what);
    GlueScope glue(false);
    GuestCall g;
    const uint32_t ids = g.Alloc(4 * c.ids.size());
    for (size_t i = 0; i < c.ids.size(); ++i) g.Put32(ids + 4 * uint32_t(i), c.ids[i]);
    const uint32_t size = g.Alloc(4), results = c.results ? g.Alloc(256) : 0;
    if (results != 0) std::memset(g.base + results, 0xEE, 256);
    const uint32_t ov = c.overlapped ? g.Alloc(28) : 0;
    g.Put32(size, c.sizeIn);
    // The ninth argument is the overlapped record. Call sets the first eight and leaves this one
    // alone.
    g.Arg(9, ov);
    std::string err = CaptureStderr([&] {
      EXPECT_EQ(Call(g, __imp__XamUserReadProfileSettings,
                     {0x4D5307E6, c.user, 0, 0, c.count, ids, size, results}),
                c.result);
    });
    // Checked before the early exits, because refused calls report a size too: the "too small" row
    // offers 80 and reads back 88.
    EXPECT_EQ(g.U32(size), c.sizeOut);
    if (results == 0) continue;
    if (c.values.empty()) {
      EXPECT_EQ(g.U32(results), 0xEEEEEEEEu) << "nothing written";
      continue;
    }
    EXPECT_EQ(g.U32(results), c.count);
    // The second header word points at the first setting, which follows directly at +8.
    EXPECT_EQ(g.U32(results + 4), results + 8);
    for (size_t i = 0; i < c.values.size(); ++i) {
      // Settings are 40 bytes apart, so the second one starts at results + 48.
      const uint32_t s = results + 8 + 40 * uint32_t(i);
      EXPECT_EQ(g.U32(s), 1u);
      EXPECT_EQ(g.U32(s + 16), c.ids[i]);
      // The type is the top four bits of the id: 0x1004000E gives 1 and 0x4064000A gives 4.
      EXPECT_EQ(g.U32(s + 24), c.ids[i] >> 28);
      EXPECT_EQ(g.U32(s + 32), c.values[i]);
    }
    // For two settings this is the word at +88. The block is 256 bytes long, so the fill can be
    // checked there.
    EXPECT_EQ(g.U32(results + c.sizeOut), 0xEEEEEEEEu) << "nothing past S";
    const bool hasString = std::find(c.ids.begin(), c.ids.end(), kString) != c.ids.end();
    EXPECT_EQ(Has(err, "[xam] profile setting 4064000A is type 4 (string/blob)"), hasString);
    // The call itself answers 997, yet the record is already complete on return, with result 0 and
    // the size as its length.
    if (ov != 0) {
      EXPECT_EQ(g.U32(ov), 0u);
      EXPECT_EQ(g.U32(ov + 4), c.sizeOut);
    }
  }
}

TEST(XamUser, ProfileRangesThatLeaveGuestMemoryAreMissingPointers) {
  GlueScope glue(false);
  GuestCall g;
  const uint32_t ids = g.Alloc(8), size = g.Alloc(4), ov = g.Alloc(28);
  g.Put32(ids, 0x1004000E);
  struct {
    uint32_t ids, results, ov;
  } cases[] = {
      {0xFFFFFFFCu, g.Alloc(64), 0},    // ids: 2 words from the last 4 bytes
      {ids, 0xFFFFFFE0u, 0},            // results: 88 bytes from 32 before the end
      {ids, g.Alloc(64), 0xFFFFFFF0u},  // the overlapped record
      {0, g.Alloc(64), ov},
  };
  for (const auto& c : cases) {
    // Reset for each row, because a refused call sets the size to 0. The 997 put in the record
    // likewise shows whether it was completed.
    g.Put32(size, 88);
    g.Put32(ov, 997);
    g.Arg(9, c.ov);
    EXPECT_EQ(Call(g, __imp__XamUserReadProfileSettings, {0, 0, 0, 0, 2, c.ids, size, c.results}),
              0xC000000Du);
    EXPECT_EQ(g.U32(size), 0u);
    // The last row alone passes a usable record, and there the error must reach the record as well
    // as the return value.
    if (c.ov == ov) {
      EXPECT_EQ(g.U32(ov), 0xC000000Du);
    }
  }
}
