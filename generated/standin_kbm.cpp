// The title's own keyboard-side pieces as the stand-in carries them (the set-source
// function of its input-command system, its pad-map parse) and the scenes of native
// keyboard and mouse: the splice, the live key feed.
#include "standin_kbm.h"

#include <bit>

#include "standin.h"

namespace {
constexpr uint32_t kFrame = 0x200;
constexpr uint32_t kScratch = 0x100;
constexpr uint32_t kRowsPointer = 0x82AF0EC4, kRowCount = 0x82AF0EC8;
constexpr uint32_t kControllerPointer = 0x82AF07B0;
constexpr uint32_t kRows = 316, kRowBytes = 24;
// Numbers of the title's tables (generated/standin_input_tables.inc).
constexpr uint32_t kJump = 221, kPauseMenuUp = 166, kPauseMenu = 165;
constexpr uint32_t kKeySpace = 40, kKeyW = 23, kButton1 = 63, kButton2 = 64;

uint32_t Row(uint32_t command) { return kStandinKbmRows + command * kRowBytes; }

// The title's own pad-map parse: `bound` rows with a mouse binding in slot 1, and the
// pause menu's row with both slots taken.
void ParsePadMap(uint8_t* base, uint32_t bound) {
  for (uint32_t i = 0; i < kRows * kRowBytes; i += 4) PPC_STORE_U32(kStandinKbmRows + i, 0);
  for (uint32_t i = 0; i < bound; ++i) {
    PPC_STORE_U32(Row(i) + 4, kButton1);
    PPC_STORE_U32(Row(i) + 8, 1);
  }
  PPC_STORE_U32(Row(kPauseMenu) + 12, kButton2);
  PPC_STORE_U32(Row(kPauseMenu) + 16, 2);
  PPC_STORE_U32(Row(kPauseMenu) + 20, 1);
  PPC_STORE_U32(kRowsPointer, kStandinKbmRows);
  PPC_STORE_U32(kRowCount, kRows);
}

uint32_t Poll(PPCContext& ctx, uint8_t* base, uint32_t state, int times) {
  uint32_t rc = 0;
  for (int i = 0; i < times; ++i)
    rc |= Kcall(ctx, base, STANDIN_THUNK(XamInputGetState), {0, 0, state}, 0x829B7804);
  return rc;
}

// Unless the rows are already published: the title parses a pad map that grows from 120
// to 180 bound rows while it polls, as at its boot.
void GoLive(PPCContext& ctx, uint8_t* base, uint32_t state) {
  if (PPC_LOAD_U32(kRowsPointer) != 0) return;
  ParsePadMap(base, 120);
  Poll(ctx, base, state, 10);
  ParsePadMap(base, 180);
  Poll(ctx, base, state, 121);
}

// XamInputGetKeystrokeEx: 0 with {vk, flags} in *key, or its error.
uint32_t Keystroke(PPCContext& ctx, uint8_t* base, uint32_t rec, uint32_t* key) {
  const uint32_t rc =
      Kcall(ctx, base, STANDIN_THUNK(XamInputGetKeystrokeEx), {rec + 8, 0, rec}, 0x829B7808);
  *key = uint32_t(PPC_LOAD_U16(rec)) << 16 | PPC_LOAD_U16(rec + 4);
  return rc;
}

bool RowIs(uint8_t* base, uint32_t command, uint32_t s1, uint32_t m1, uint32_t s2, uint32_t m2,
           uint32_t comb) {
  const uint32_t r = Row(command);
  return PPC_LOAD_U32(r + 4) == s1 && PPC_LOAD_U32(r + 8) == m1 && PPC_LOAD_U32(r + 12) == s2 &&
         PPC_LOAD_U32(r + 16) == m2 && PPC_LOAD_U32(r + 20) == comb;
}

struct Entry {
  uint32_t token;
  float value;
};

Entry Logged(uint8_t* base, uint32_t i) {
  const uint32_t at = kStandinKbmController + kStandinSourceLog + 8 * i;
  return {PPC_LOAD_U32(at), std::bit_cast<float>(uint32_t(PPC_LOAD_U32(at + 4)))};
}

// Whether this frame's log is the key's level followed by the six modifier sources at 0.
bool KeyTick(uint8_t* base, uint32_t token, float value) {
  if (PPC_LOAD_U32(kStandinKbmController + kStandinSourceLogCount) != 7) return false;
  Entry e = Logged(base, 0);
  if (e.token != token || e.value != value) return false;
  for (uint32_t i = 1; i < 7; ++i) {
    e = Logged(base, i);
    if (e.token != 51 + i || e.value != 0.0f) return false;
  }
  return true;
}
}  // namespace

// set-source(controller r3, token r4, value f1, f2): records (token, value) in the
// controller's log so that scenes and tests see what the host fed.
PPC_FUNC_IMPL(sub_827FF3A0) {
  const uint32_t controller = ctx.r3.u32;
  if (controller == 0) return;
  const uint32_t n = PPC_LOAD_U32(controller + kStandinSourceLogCount);
  if (n < kStandinSourceLogEntries) {
    const uint32_t at = controller + kStandinSourceLog + 8 * n;
    PPC_STORE_U32(at, ctx.r4.u32);
    PPC_STORE_U32(at + 4, std::bit_cast<uint32_t>(float(ctx.f1.f64)));
    PPC_STORE_U32(controller + kStandinSourceLogCount, n + 1);
  }
}
PPC_WEAK_FUNC(sub_827FF3A0);

// The splice as the title's rows show it.
PPC_FUNC_IMPL(sub_829B7800) {
  StandinEnterFrame(ctx, base, kFrame);
  const uint32_t state = ctx.r1.u32 + kScratch;
  GoLive(ctx, base, state);
  STANDIN_CHECK(PPC_LOAD_U8(Row(kJump)) == 1 && RowIs(base, kJump, kKeySpace, 1, 0, 8, 0), 1);
  STANDIN_CHECK(RowIs(base, kPauseMenuUp, kButton1, 1, kKeyW, 1, 3), 2);
  STANDIN_CHECK(RowIs(base, kPauseMenu, kButton1, 1, kButton2, 2, 1), 3);
  uint32_t key = 0;
  STANDIN_CHECK(Keystroke(ctx, base, state + 0x20, &key) == 1168, 4);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B7800);

// Requested only, under TG_KBM_TEST_KEYS=0:20: the scripted Space tap reaches set-source
// through the controller update, down and up in ticks of their own, and the dialog feed;
// a pad map parsed again is spliced again.
PPC_FUNC_IMPL(sub_829B7880) {
  StandinEnterFrame(ctx, base, kFrame);
  const uint32_t state = ctx.r1.u32 + kScratch;
  const uint32_t interval = state + 0x40;
  GoLive(ctx, base, state);
  PPC_STORE_U32(kControllerPointer, kStandinKbmController);
  bool down = false, up = false;
  for (int frame = 0; frame < 400 && !up; ++frame) {
    PPC_STORE_U32(kStandinKbmController + kStandinSourceLogCount, 0);
    ctx.r3.u64 = kStandinKbmController;
    ctx.r4.u64 = 0;
    ctx.lr = 0x829B7884;
    PPC_CALL_INDIRECT_FUNC(0x82801A90);
    if (!down) {
      down = KeyTick(base, kKeySpace, 1.0f);
    } else {
      up = KeyTick(base, kKeySpace, 0.0f);
    }
    PPC_STORE_U64(interval, uint64_t(-int64_t(5) * 10000));
    Kcall(ctx, base, STANDIN_THUNK(KeDelayExecutionThread), {1, 0, interval}, 0x829B7888);
  }
  STANDIN_CHECK(down, 1);
  STANDIN_CHECK(up, 2);
  uint32_t key = 0;
  STANDIN_CHECK(Keystroke(ctx, base, state + 0x20, &key) == 0 && key == 0x00200001u, 3);
  STANDIN_CHECK(Keystroke(ctx, base, state + 0x20, &key) == 0 && key == 0x00200002u, 4);
  STANDIN_CHECK(Keystroke(ctx, base, state + 0x20, &key) == 1168, 5);
  ParsePadMap(base, 180);
  STANDIN_CHECK(PPC_LOAD_U32(Row(kJump) + 4) == 0, 6);
  ctx.r3.u64 = kStandinKbmController;
  ctx.r4.u64 = 0;
  ctx.lr = 0x829B7884;
  PPC_CALL_INDIRECT_FUNC(0x82801A90);
  STANDIN_CHECK(RowIs(base, kJump, kKeySpace, 1, 0, 8, 0), 7);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B7880);
