// Scenes of the controller imports: the records and result codes of every import, a
// scripted pad played back through the synthetic input script, and keys typed into the
// window. The last two run only on request, with their environment or display set up.
#include <chrono>
#include <cstdio>

#include "standin.h"

namespace {
constexpr uint32_t kFrame = 0x200;
constexpr uint32_t kScratch = 0x100;

// One pad record as the scenes compare them.
struct Pad {
  uint32_t packet;
  uint16_t buttons;
  uint16_t triggers;
  int16_t leftX, leftY;

  bool SameInput(const Pad& o) const {
    return buttons == o.buttons && triggers == o.triggers && leftX == o.leftX && leftY == o.leftY;
  }
};

Pad ReadPad(uint8_t* base, uint32_t at) {
  return {PPC_LOAD_U32(at), PPC_LOAD_U16(at + 4), PPC_LOAD_U16(at + 6),
          int16_t(PPC_LOAD_U16(at + 8)), int16_t(PPC_LOAD_U16(at + 10))};
}

uint32_t PutInterval(uint8_t* base, uint32_t at, uint32_t ms) {
  PPC_STORE_U64(at, uint64_t(-int64_t(ms) * 10000));
  return at;
}

constexpr uint8_t kGamepadCaps[20] = {1,    1,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC0,
                                      0xFF, 0xC0, 0xFF, 0xC0, 0xFF, 0xC0, 0x00, 0xFF, 0x00, 0xFF};

// A step of an expected pad sequence: the input it waits for, and how many polls in a row.
struct Expected {
  uint16_t buttons;
  int16_t leftY;
  uint32_t polls;
};

// Polls user 0 every 5 ms until the steps were seen in order or `limitMs` ran out; every
// change of input must come with a higher packet number. 0 when all were seen, else the
// number of the step that was missing (10 + index), or 2 for a packet that did not rise,
// 3 for user 1 answering when the script owns the pad. A missing step is named on stderr;
// `traced` also names each step as it is seen.
uint32_t WatchPad(PPCContext& ctx, uint8_t* base, uint32_t state, uint32_t interval,
                  const Expected* steps, uint32_t count, uint32_t limitMs, bool user1Gone,
                  bool traced) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  uint32_t step = 0, streak = 0;
  bool first = true;
  Pad last{};
  while (step < count && std::chrono::steady_clock::now() < until) {
    if (Kcall(ctx, base, STANDIN_THUNK(XamInputGetState), {0, 0, state}, 0x829B7604) != 0) return 1;
    Pad now = ReadPad(base, state);
    if (!first && !now.SameInput(last) && now.packet <= last.packet) return 2;
    first = false;
    last = now;
    const Expected& want = steps[step];
    if (now.buttons == want.buttons && now.leftY == want.leftY && now.triggers == 0) {
      if (++streak >= want.polls) {
        ++step;
        streak = 0;
        // What drives the pad from outside holds each input until the title has read it.
        if (traced) std::fprintf(stderr, "[standin] input: saw step %u of %u\n", step, count);
      }
    } else {
      streak = 0;
    }
    if (user1Gone &&
        Kcall(ctx, base, STANDIN_THUNK(XamInputGetState), {1, 0, state + 0x10}, 0x829B7608) != 1167)
      return 3;
    Kcall(ctx, base, STANDIN_THUNK(KeDelayExecutionThread), {1, 0, PutInterval(base, interval, 5)},
          0x829B760C);
  }
  if (step == count) return 0;
  std::fprintf(stderr,
               "[standin] input: step %u of %u (buttons %04X, left stick Y %d) not seen within "
               "%u ms\n",
               step + 1, count, steps[step].buttons, steps[step].leftY, limitMs);
  return 10 + step;
}

// A scene that announces itself through DbgPrint (when `banner` is set), then watches the
// pad for `steps`; r3 = WatchPad's answer.
void WatchScene(PPCContext& ctx, uint8_t* base, const char* banner, const Expected* steps,
                uint32_t count, uint32_t limitMs, bool user1Gone) {
  StandinEnterFrame(ctx, base, kFrame);
  uint32_t state = ctx.r1.u32 + kScratch;
  uint32_t interval = state + 0x40;
  if (banner != nullptr) {
    uint32_t text = state + 0x60;
    for (uint32_t i = 0; i == 0 || banner[i - 1] != 0; ++i)
      PPC_STORE_U8(text + i, uint8_t(banner[i]));
    ctx.r3.u64 = text;
    ctx.lr = 0x829B7704;
    PPC_CALL_INDIRECT_FUNC(STANDIN_THUNK(DbgPrint));
  }
  uint32_t rc =
      WatchPad(ctx, base, state, interval, steps, count, limitMs, user1Gone, banner != nullptr);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = rc;
}
}  // namespace

#define K(name, ...) Kcall(ctx, base, STANDIN_THUNK(name), {__VA_ARGS__}, 0x829B7604)

// Every controller import's records and result codes, with or without a window.
PPC_FUNC_IMPL(sub_829B7600) {
  StandinEnterFrame(ctx, base, kFrame);
  uint32_t rec = ctx.r1.u32 + kScratch;
  for (uint32_t user : {0u, 1u}) {
    StandinFill(base, rec, 16, 0xAA);
    STANDIN_CHECK(K(XamInputGetState, user, 0, rec) == 0, 1);
    STANDIN_CHECK(PPC_LOAD_U32(rec) != 0xAAAAAAAAu && StandinAllBytes(base, rec + 4, 4, 0), 2);
    STANDIN_CHECK(!StandinAllBytes(base, rec + 8, 8, 0xAA), 3);
  }
  StandinFill(base, rec, 16, 0xAA);
  STANDIN_CHECK(K(XamInputGetState, 2, 0, rec) == 1167 && StandinAllBytes(base, rec, 16, 0), 4);
  STANDIN_CHECK(K(XamInputGetState, 0, 0, 0) == 0xC000000Du, 5);

  StandinFill(base, rec, 20, 0xAA);
  STANDIN_CHECK(K(XamInputGetCapabilities, 0, 0, rec) == 0, 6);
  for (uint32_t i = 0; i < 20; ++i) STANDIN_CHECK(PPC_LOAD_U8(rec + i) == kGamepadCaps[i], 7);
  StandinFill(base, rec, 20, 0xAA);
  STANDIN_CHECK(K(XamInputGetCapabilities, 5, 0, rec) == 1167 && StandinAllBytes(base, rec, 20, 0),
                8);

  PPC_STORE_U16(rec, 0x4000);
  PPC_STORE_U16(rec + 2, 0x8000);
  STANDIN_CHECK(K(XamInputSetState, 0, 0, rec) == 0, 9);
  PPC_STORE_U32(rec, 0);
  STANDIN_CHECK(K(XamInputSetState, 0, 0, rec) == 0, 10);
  STANDIN_CHECK(K(XamInputSetState, 0, 0, 0) == 0, 11);
  STANDIN_CHECK(K(XamInputSetState, 2, 0, 0x100) == 1167, 12);

  uint32_t user = rec + 0x20;
  StandinFill(base, rec, 8, 0xAA);
  STANDIN_CHECK(K(XamInputGetKeystrokeEx, user, 0, rec) == 1168 && StandinAllBytes(base, rec, 8, 0),
                13);
  STANDIN_CHECK(K(XamInputGetKeystrokeEx, user, 0, 0) == 1168, 14);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B7600);

// Requested only, under TG_FAKE_START_MS=300 TG_FAKE_PRESS_MS=400
// TG_FAKE_PRESS_SEQ='A,LS0/32767+B@600,F2,X': the script's pad, in order.
PPC_FUNC_IMPL(sub_829B7680) {
  static const Expected steps[] = {{0, 0, 1},          {0x1000, 0, 1}, {0, 0, 1},
                                   {0x2000, 32767, 3}, {0x4000, 0, 1}, {0, 0, 1}};
  WatchScene(ctx, base, nullptr, steps, 6, 8000, true);
}
PPC_WEAK_FUNC(sub_829B7680);

// Requested only, in a window: Enter, Space and W typed by the test reach the title.
PPC_FUNC_IMPL(sub_829B7700) {
  static const Expected steps[] = {
      {0x0010, 0, 1}, {0, 0, 1}, {0x1000, 0, 1}, {0, 0, 1}, {0, 32767, 1}};
  WatchScene(ctx, base, "[standin] input: waiting for keys\n", steps, 5, 150000, false);
}
PPC_WEAK_FUNC(sub_829B7700);
