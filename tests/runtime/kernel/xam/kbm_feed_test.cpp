#include <bit>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "generated/ppc_recomp_shared.h"
#include "generated/standin_kbm.h"
#include "runtime/cpu/core/imports.h"
#include "runtime/cpu/core/memory.h"
#include "runtime/host/host.h"
#include "runtime/kernel/xam/kbm/input.h"
#include "runtime/kernel/xam/kbm_internal.h"
#include "tests/support/capture.h"
#include "tests/support/guest_call.h"
#include "tests/support/kbm_title.h"
#include "tests/support/text.h"
#include "tools/input_tables.h"

namespace {
using Log = std::vector<std::pair<uint32_t, float>>;

int Tok(const char* name) { return inputtables::Token(name); }

// The title with port 0's controller published and the splice live.
struct Live : KbmTitle {
  // Passing false leaves the title short of live, so that a test can queue keys first and call
  // GoLive itself.
  explicit Live(bool live = true) {
    kbm::Store32(base, kbm::kControllerPointer, controller);
    if (live) CaptureStderr([&] { GoLive(); });
  }
  // One controller update of the title; returns what set-source logged in it.
  Log Tick() {
    // The count is reset so that the returned log holds this update alone.
    kbm::Store32(base, controller + kStandinSourceLogCount, 0);
    PPCContext ctx{};
    ctx.r3.u64 = controller;
    sub_82801A90(ctx, base);
    Log out;
    const uint32_t n = kbm::Load32(base, controller + kStandinSourceLogCount);
    for (uint32_t i = 0; i < n; ++i) {
      // A log entry is 8 bytes: the source token, then the value as the bits of a float.
      const uint32_t at = controller + kStandinSourceLog + 8 * i;
      out.push_back({kbm::Load32(base, at), std::bit_cast<float>(kbm::Load32(base, at + 4))});
    }
    return out;
  }
  // The dialog feed's next keystroke: {vk, flags}, or {0, 1168} when empty.
  std::pair<uint32_t, uint32_t> Dialog() {
    // Uses a guest context of its own, so reading a keystroke does not disturb the registers of
    // the test around it.
    GuestCall g;
    const uint32_t rec = g.Alloc(8);
    g.ctx.r5.u64 = rec;
    const uint32_t rc = NativeKbm_HandleKeystroke(g.ctx, g.base);
    if (rc != 0) return {0, rc};
    // The key code is at offset 0 and the flags at 4. The character between them, at offset 2, is
    // not returned.
    return {g.U16(rec), g.U16(rec + 4)};
  }
};

// Adds the six modifier sources that follow a keystroke in the log: tokens 52 and 53 for shift, 54
// and 55 for ctrl, 56 and 57 for alt. With ctrl at 1 the added values are 0, 0, 1, 1, 0, 0.
Log WithModifiers(Log keys, float shift = 0, float ctrl = 0, float alt = 0) {
  for (uint32_t s = 52; s <= 57; ++s) keys.push_back({s, s < 54 ? shift : s < 56 ? ctrl : alt});
  return keys;
}
}  // namespace

TEST(KbmFeed, ATapIsSplitOverTwoTicksAndModifiersFollowEveryKeystroke) {
  Live t;
  const uint32_t space = Tok("KEY_SPACE");
  NativeKbm_PushKey(0x20, ' ', true, false, 0);
  NativeKbm_PushKey(0x20, ' ', false, false, 0);
  // Both edges are queued before the first update, yet it delivers just the press. Were they
  // delivered together, the title would find the key already up again.
  EXPECT_EQ(t.Tick(), WithModifiers({{space, 1.0f}}));
  EXPECT_EQ(t.Tick(), WithModifiers({{space, 0.0f}}));
  EXPECT_EQ(t.Tick(), Log{});
  // A held Ctrl rides along; an unmapped key still feeds the modifiers.
  NativeKbm_PushKey(0x07, 0, true, false, 0x10);
  // Modifier bit 0x10 is ctrl. The log holds the six modifier entries and no entry for the key
  // itself.
  EXPECT_EQ(t.Tick(), WithModifiers({}, 0, 1.0f, 0));
}

TEST(KbmFeed, WithoutTheTapSplitBothEdgesLandInOneTick) {
  const ProcessResult r = RunInChild([] {
    // Set in a child process, so the tests that expect the split are not affected.
    setenv("TG_KBM_NO_TAP_SPLIT", "1", 1);
    Live t;
    const uint32_t space = Tok("KEY_SPACE");
    NativeKbm_PushKey(0x20, ' ', true, false, 0);
    NativeKbm_PushKey(0x20, ' ', false, false, 0);
    // The expected log is fourteen entries in one update: the press and its six modifiers, then
    // the release and its six.
    Log want = WithModifiers({{space, 1.0f}});
    const Log up = WithModifiers({{space, 0.0f}});
    want.insert(want.end(), up.begin(), up.end());
    // The two exit codes tell a wrong first update, 3, from a second one that was not empty, 4.
    if (t.Tick() != want) std::_Exit(3);
    if (!t.Tick().empty()) std::_Exit(4);
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST(KbmFeed, RepeatsReachOnlyTheDialogFeed) {
  Live t;
  NativeKbm_PushKey(0x41, 'a', true, true, 8);
  EXPECT_EQ(t.Tick(), Log{});
  // In the flags 1 is a press, 4 a repeat and 8 shift, so this keystroke reads 13.
  EXPECT_EQ(t.Dialog(), std::make_pair(0x41u, 1u | 4u | 8u));
  EXPECT_EQ(t.Dialog(), std::make_pair(0u, 1168u));
}

// A delivered keystroke is user 0's: the import writes the user-index cell with it.
TEST(KbmFeed, TheKeystrokeImportNamesUserZero) {
  Live t;
  NativeKbm_PushKey(0x41, 'a', true, false, 0);
  GuestCall g;
  const uint32_t user = g.Alloc(4), record = g.Alloc(8);
  // A value other than 0, so that the 0 read below must have been written by the import.
  g.Put32(user, 0x55555555);
  EXPECT_EQ(g.Call(__imp__XamInputGetKeystrokeEx, {user, 0, record}), 0u);
  EXPECT_EQ(g.U16(record), 0x41u);
  EXPECT_EQ(g.U32(user), 0u);
  // Without a cell the keystroke still arrives.
  NativeKbm_PushKey(0x42, 'b', true, false, 0);
  EXPECT_EQ(g.Call(__imp__XamInputGetKeystrokeEx, {0, 0, record}), 0u);
  EXPECT_EQ(g.U16(record), 0x42u);
}

TEST(KbmFeed, AnOpenPanelDropsKeyLevelsButKeepsModifiersAndPanelKeys) {
  Live t;
  Settings_SetOverlayVisible(true);
  NativeKbm_PushKey(0x41, 'A', true, false, 8);
  NativeKbm_PushKey(0x51, 'q', true, false, 0);
  const Log open = t.Tick();
  // The two pushes leave twelve entries: six with shift at 1 from the first key, then six at 0
  // from the second. Neither key has an entry of its own.
  Log want = WithModifiers({}, 1.0f);
  const Log q = WithModifiers({});
  want.insert(want.end(), q.begin(), q.end());
  EXPECT_EQ(open, want);
  NativeKbm_PanelKeyLevel(13, true);
  NativeKbm_PanelKeyLevel(40, true);
  NativeKbm_PanelKeyLevel(65, true);
  // Key 13 gives 0x1000 and key 40 gives 0x0002, while 65 adds nothing. Releasing 13 below leaves
  // 0x0002.
  EXPECT_EQ(NativeKbm_PanelButtons(), 0x1002u);
  NativeKbm_PanelKeyLevel(13, false);
  EXPECT_EQ(NativeKbm_PanelButtons(), 0x0002u);
  Settings_SetOverlayVisible(false);
  // Dropped, not delayed.
  EXPECT_EQ(t.Tick(), Log{});
}

TEST(KbmFeed, SeventyPushesKeepTheNewest64InEachFeed) {
  Live t(false);
  // The loop index travels as the character, which later shows which keystrokes survived. Key 0x07
  // is unmapped, so a push adds just six modifier entries to the log.
  for (int i = 0; i < 70; ++i) NativeKbm_PushKey(0x07, uint16_t(i), true, false, 0);
  CaptureStderr([&] { t.GoLive(); });
  EXPECT_EQ(t.Tick().size(), 64u * 6);
  GuestCall g;
  const uint32_t rec = g.Alloc(8);
  g.ctx.r5.u64 = rec;
  ASSERT_EQ(NativeKbm_HandleKeystroke(g.ctx, g.base), 0u);
  EXPECT_EQ(g.U16(rec + 2), 6u);  // the oldest six are gone
  // Reads the second to the 64th keystroke. The last one carries 69, the newest push, and the read
  // after it finds the feed empty.
  for (int i = 1; i < 64; ++i) ASSERT_EQ(NativeKbm_HandleKeystroke(g.ctx, g.base), 0u);
  EXPECT_EQ(g.U16(rec + 2), 69u);
  EXPECT_EQ(NativeKbm_HandleKeystroke(g.ctx, g.base), 1168u);
}

TEST(KbmFeed, WheelStepsAreTapsOfThreeOrOne) {
  // A step up is a tap of 0x33 and a step down a tap of 0x31, with the sign of the count giving
  // the direction and zero sending nothing.
  const std::pair<int, std::vector<uint32_t>> cases[] = {
      {3, {0x33, 0x33, 0x33}}, {0, {}}, {-2, {0x31, 0x31}}};
  for (const auto& [steps, keys] : cases) {
    SCOPED_TRACE(steps);
    Live t;
    NativeKbm_MouseWheel(steps);
    for (uint32_t vk : keys) {
      // Each tap arrives as two keystrokes, a press with flag 1 and then a release with flag 2.
      EXPECT_EQ(t.Dialog(), std::make_pair(vk, 1u));
      EXPECT_EQ(t.Dialog(), std::make_pair(vk, 2u));
    }
    EXPECT_EQ(t.Dialog(), std::make_pair(0u, 1168u));
  }
}

TEST(KbmFeed, QDrivesTheButton4SourceOnItsEdges) {
  Live t;
  const uint32_t q = Tok("KEY_Q"), b4 = Tok("BUTTON_4");
  NativeKbm_PushKey(0x51, 'q', true, false, 0);
  Log first;
  const std::string err = CaptureStderr([&] { first = t.Tick(); });
  EXPECT_TRUE(Has(err, "[kbm] Q drives the controller's BUTTON_4 source (edges only): token 66\n"))
      << err;
  // The button's entry follows Q's own entry and its six modifiers, in the same update.
  Log want = WithModifiers({{q, 1.0f}});
  want.push_back({b4, 1.0f});
  EXPECT_EQ(first, want);
  NativeKbm_PushKey(0x51, 'q', false, false, 0);
  want = WithModifiers({{q, 0.0f}});
  want.push_back({b4, 0.0f});
  EXPECT_EQ(t.Tick(), want);
}

TEST(KbmFeed, TestKeyLists) {
  struct Case {
    const char* text;
    std::vector<std::pair<long, uint16_t>> keys;
  };
  // Items are milliseconds, a colon and a hexadecimal key code. Parsing stops at the first bad
  // item and keeps those before it: "500:51,abc" yields one key, but "5:zz,6:20" yields none
  // although its second item is well formed. A trailing comma does no harm.
  const Case cases[] = {
      {"500:51,abc", {{500, 0x51}}},
      {"0:20", {{0, 0x20}}},
      {"10:1b,20:D,", {{10, 0x1B}, {20, 0xD}}},
      {":20", {}},
      {"5:", {}},
      {"5:zz,6:20", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<long, uint16_t>> got;
    for (const kbm::TestKey& k : kbm::ParseTestKeys(c.text)) got.push_back({k.ms, k.vk});
    EXPECT_EQ(got, c.keys) << c.text;
  }
}

TEST(KbmFeed, AMissingSetSourceIsRefusedAndTheTitlesResultsAreKept) {
  Live t;
  NativeKbm_PushKey(0x20, ' ', true, false, 0);
  PPCContext ctx{};
  ctx.r3.u64 = t.controller;
  // The feed makes calls of its own during the update, and f1 must still hold 2.5 for the title
  // afterwards.
  ctx.f1.f64 = 2.5;
  sub_82801A90(ctx, t.base);
  EXPECT_EQ(ctx.r3.u64, 0u);  // the stand-in's result
  EXPECT_EQ(ctx.f1.f64, 2.5);
  PPCFunc* setSource = g_memory.FindFunction(kbm::kSetSource);
  // Takes the function out of the shared table so that the feed's lookup fails. The old entry goes
  // back before the check, because later tests need it.
  g_memory.InsertFunction(kbm::kSetSource, nullptr);
  NativeKbm_PushKey(0x20, ' ', true, false, 0);
  const std::string err = CaptureStderr([&] { t.Tick(); });
  g_memory.InsertFunction(kbm::kSetSource, setSource);
  EXPECT_TRUE(Has(err, "[kbm] set-source: 827FF3A0 is not a known function start — REFUSED\n"))
      << err;
}

TEST(KbmFeed, AnotherControllerOrAPhaseBeforeLiveIsLeftAlone) {
  Live t;
  NativeKbm_PushKey(0x20, ' ', true, false, 0);
  PPCContext ctx{};
  // An address that is not the published controller. The key stays queued, and the proper
  // controller's update then logs it with its six modifiers, seven entries in all.
  ctx.r3.u64 = t.controller + 0x10;
  sub_82801A90(ctx, t.base);
  EXPECT_EQ(kbm::Load32(t.base, t.controller + kStandinSourceLogCount), 0u);
  EXPECT_EQ(t.Tick().size(), 7u);
}

TEST(KbmFeed, ARewrittenPadMapIsSplicedAgain) {
  Live t;
  const uint32_t jump = inputtables::Command("COMMAND_PLAYER_JUMP");
  ASSERT_EQ(t.Field(jump, 4), uint32_t(Tok("KEY_SPACE")));
  // Wipes the 24-byte rows and lays them out afresh, which removes the key bindings that the
  // splice had written. The next update has to notice this and write them again, and the one after
  // it must stay quiet.
  std::memset(t.base + t.rows, 0, kbm::kCommands * 24);
  t.LayOut(kbm::kCommands, 200);
  const std::string err = CaptureStderr([&] { t.Tick(); });
  EXPECT_TRUE(Has(err, "[kbm] splice sentinel lost (padmap re-parsed?) — re-applying\n")) << err;
  EXPECT_EQ(t.Field(jump, 4), uint32_t(Tok("KEY_SPACE")));
  const std::string again = CaptureStderr([&] { t.Tick(); });
  EXPECT_FALSE(Has(again, "sentinel lost")) << again;
}

namespace {
// A camera block in guest memory with yaw at 0x40 and pitch at 0x44. It refers to the Live it was
// made with, which must outlive it.
struct Camera {
  Live& t;
  uint32_t at = TestGuestAlloc(0x100);
  float Yaw() const { return std::bit_cast<float>(kbm::Load32(t.base, at + 0x40)); }
  float Pitch() const { return std::bit_cast<float>(kbm::Load32(t.base, at + 0x44)); }
  // Takes the address separately, so that a test can also pass one outside the valid range.
  void Update(uint32_t camera) {
    PPCContext ctx{};
    ctx.r6.u64 = camera;
    sub_82470DC0(ctx, t.base);
  }
  void Update() { Update(at); }
};
}  // namespace

TEST(KbmLook, MouseCountsTurnYawAndPitch) {
  struct Case {
    const char* invert;
    float yaw, pitch;
  };
  // One count is worth 0.00027 times the sensitivity: at 10, one count right turns yaw by -0.0027
  // and two counts down turn pitch by 0.0054. Each variable flips the sign of its own axis.
  const Case cases[] = {{nullptr, -0.0027f, 0.0054f},
                        {"TG_KBM_INVERT_X", 0.0027f, 0.0054f},
                        {"TG_KBM_INVERT_Y", -0.0027f, -0.0054f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.invert ? c.invert : "plain");
    Live t;
    Camera cam{t};
    Settings_SetMouseSens(10);
    if (c.invert) setenv(c.invert, "1", 1);
    NativeKbm_AddMouseLook(1, 2);
    cam.Update();
    // Cleared at once, because the next case runs in the same process.
    if (c.invert) unsetenv(c.invert);
    EXPECT_FLOAT_EQ(cam.Yaw(), c.yaw);
    EXPECT_FLOAT_EQ(cam.Pitch(), c.pitch);
    cam.Update();  // drained
    EXPECT_FLOAT_EQ(cam.Yaw(), c.yaw);
  }
}

TEST(KbmLook, ACameraOutsideTheRangeKeepsTheSumsAndThePadDropsThem) {
  Live t;
  Camera cam{t};
  Settings_SetMouseSens(1);
  NativeKbm_AddMouseLook(10, 0);
  // Both addresses are refused, and the ten counts wait. The valid update then applies 10 + 10 =
  // 20 counts together.
  cam.Update(0x100);
  cam.Update(0xF0000000u);
  NativeKbm_AddMouseLook(10, 0);
  cam.Update();
  EXPECT_FLOAT_EQ(cam.Yaw(), -20 * 0.00027f);
  // While the pad is in use, mouse counts are thrown away rather than saved, so the update after
  // the switch back turns nothing.
  NativeKbm_NoteDeviceInput(true);
  NativeKbm_AddMouseLook(50, 50);
  cam.Update();
  NativeKbm_NoteDeviceInput(false);
  cam.Update();
  EXPECT_FLOAT_EQ(cam.Yaw(), -20 * 0.00027f);
  EXPECT_FLOAT_EQ(cam.Pitch(), 0.0f);
}

TEST(KbmLook, CameraSurplusLandsOnTheTwoSticksOnce) {
  Live t;
  NativeKbm_CameraSurplus(0.25f, 0.5f);
  NativeKbm_CameraSurplus(0.25f, 0.0f);
  PPCContext ctx{};
  ctx.r3.u64 = t.controller;
  sub_827FF4C0(ctx, t.base);
  // The two calls add up to 0.25 + 0.25 = 0.5 on the first axis and 0.5 on the second, which is
  // stored with its sign reversed.
  EXPECT_FLOAT_EQ(std::bit_cast<float>(kbm::Load32(t.base, t.controller + 0xD58)), 0.5f);
  EXPECT_FLOAT_EQ(std::bit_cast<float>(kbm::Load32(t.base, t.controller + 0xD88)), -0.5f);
  ctx.r3.u64 = t.controller;
  sub_827FF4C0(ctx, t.base);
  // The sums were used up by the first update. Applied twice, they would make this 1.0.
  EXPECT_FLOAT_EQ(std::bit_cast<float>(kbm::Load32(t.base, t.controller + 0xD58)), 0.5f);
}
