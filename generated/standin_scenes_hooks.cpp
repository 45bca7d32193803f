// Scenes of the title hooks: the stand-in bodies that stand for the title's own functions,
// and the hooks that the host lays over them. All but the first run only on request, with
// their environment set up.
#include <chrono>
#include <cstring>

#include "standin.h"
#include "standin_hooks.h"

using namespace standin_hooks;

namespace {
constexpr uint32_t kFrame = 0x200;
constexpr uint32_t kScratch = 0x100;
constexpr uint32_t kHash = 0x827815D0;
constexpr uint32_t kTransition = 0x82812410;
constexpr uint32_t kConfigLoad = 0x824A4C90;
constexpr uint32_t kCameraGetter = 0x8246D1A0;
constexpr uint32_t kPropertyRegister = 0x8236F648;
constexpr uint32_t kDebugJumpText = 0x8206D8C0;

// Calls guest function `fn` directly (`direct`) or through its dispatch slot.
using Direct = void (*)(PPCContext&, uint8_t*);
void CallEither(PPCContext& ctx, uint8_t* base, Direct direct, uint32_t fn, bool throughSlot,
                uint32_t returnTo) {
  ctx.lr = returnTo;
  if (throughSlot)
    PPC_CALL_INDIRECT_FUNC(fn);
  else
    direct(ctx, base);
}

void PutFloat(uint8_t* base, uint32_t at, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  PPC_STORE_U32(at, bits);
}
}  // namespace

// Each shaped body, called directly and through its slot, gives the title's result.
PPC_FUNC_IMPL(sub_829BC800) {
  StandinEnterFrame(ctx, base, kFrame);
  const uint32_t object = ctx.r1.u32 + kScratch;
  for (bool slot : {false, true}) {
    const uint32_t check = slot ? 20 : 0;
    ctx.r3.u64 = kDebugJumpText;
    ctx.r4.u64 = 9;
    CallEither(ctx, base, sub_827815D0, kHash, slot, 0x829BC804);
    STANDIN_CHECK(ctx.r3.u32 != 0 && ctx.r3.u32 == Fnv1a("DebugJump", 9), check + 1);

    const uint32_t n = PPC_LOAD_U32(kTransitionCount);
    STANDIN_CHECK(n < kTransitionCap, check + 2);
    ctx.r3.u64 = 0x829BE100;
    ctx.r4.u64 = 0x5EED0000 + check;
    ctx.r5.u64 = 7;
    CallEither(ctx, base, sub_82812410, kTransition, slot, 0x829BC808);
    STANDIN_CHECK(ctx.r3.u32 == 1 && PPC_LOAD_U32(kTransitionCount) == n + 1, check + 3);
    const uint32_t entry = kTransitions + n * kTransitionSize;
    STANDIN_CHECK(PPC_LOAD_U32(entry) == 0x829BE100 &&
                      PPC_LOAD_U32(entry + 4) == 0x5EED0000 + check &&
                      PPC_LOAD_U32(entry + 8) == 7 && PPC_LOAD_U32(entry + 12) == 0x829BC808,
                  check + 4);

    PPC_STORE_U32(kConfigLoaded, 0);
    CallEither(ctx, base, sub_824A4C90, kConfigLoad, slot, 0x829BC80C);
    STANDIN_CHECK(PPC_LOAD_U32(kConfigLoaded) == 1, check + 5);

    PutFloat(base, object + 0x14, 61.25f);
    ctx.r3.u64 = object;
    ctx.f1.f64 = 0;
    CallEither(ctx, base, sub_8246D1A0, kCameraGetter, slot, 0x829BC810);
    STANDIN_CHECK(ctx.f1.f64 == 61.25, check + 6);

    const uint32_t calls = PPC_LOAD_U32(kPropertyCalls);
    ctx.r3.u64 = object;
    ctx.r4.u64 = kDebugJumpText;
    ctx.r5.u64 = 1;
    ctx.r6.u64 = object + 0x14;
    CallEither(ctx, base, sub_8236F648, kPropertyRegister, slot, 0x829BC814);
    STANDIN_CHECK(PPC_LOAD_U32(kPropertyCalls) == calls + 1, check + 7);
  }
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829BC800);

namespace {
constexpr uint32_t kTunableFirst = 0x82A7433E;
constexpr uint32_t kTunableLast = 0x82A74632;

// The bytes the configuration load must have written under the scene's environment.
struct Byte {
  uint32_t address;
  uint8_t value;
};
constexpr Byte kConfigured[] = {
    {0x82A744F4, 1},    // enable_dev_only_debug_tiwwchnt (preset)
    {0x82A744FF, 1},    // enable_debug_jump_menu (preset)
    {0x82A744E6, 1},    // display_fe_screen_info (preset)
    {0x82A7433E, 1},    // test_mode
    {0x82A744A4, 0},    // enable_dev_features
    {0x82A7433F, 1},    // limited_debug_menu: the list beats the preset
    {0x82A744BB, 1},    // skip_movie
    {0x82A744CE, 0},    // enable_debug_lines=0
    {0x82A74632, 255},  // override_region=-1
};

uint32_t Poll(PPCContext& ctx, uint8_t* base, uint32_t state) {
  return Kcall(ctx, base, STANDIN_THUNK(XamInputGetState), {0, 0, state}, 0x829BC904);
}
void Sleep5(PPCContext& ctx, uint8_t* base, uint32_t interval) {
  PPC_STORE_U64(interval, uint64_t(-int64_t(5) * 10000));
  Kcall(ctx, base, STANDIN_THUNK(KeDelayExecutionThread), {1, 0, interval}, 0x829BC908);
}
uint64_t NowMs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}
}  // namespace

// Requested only, under TG_DEBUG_MENU=1 TG_DEBUG_TUNABLES='skip_movie,enable_debug_lines=0,,
// limited_debug_menu=1,Skip_Movie,override_region=-1': the bytes the configuration load left.
PPC_FUNC_IMPL(sub_829BC880) {
  StandinEnterFrame(ctx, base, kFrame);
  ctx.lr = 0x829BC884;
  sub_824A4C90(ctx, base);
  uint32_t check = 1;
  for (const Byte& b : kConfigured) STANDIN_CHECK(PPC_LOAD_U8(b.address) == b.value, check++);
  for (uint32_t at = kTunableFirst; at <= kTunableLast; ++at) {
    bool named = false;
    for (const Byte& b : kConfigured) named |= b.address == at;
    STANDIN_CHECK(named || PPC_LOAD_U8(at) == 0, 20);
  }
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829BC880);

// Requested only, under TG_DEBUG_MENU=1 TG_FAKE_START_MS=1 TG_FAKE_PRESS_SEQ='F2,WAITJUMP,F3':
// F2 comes before any screen transition, so it is held until the scene makes one.
PPC_FUNC_IMPL(sub_829BC900) {
  StandinEnterFrame(ctx, base, kFrame);
  const uint32_t state = ctx.r1.u32 + kScratch;
  const uint32_t interval = state + 0x40;
  // Back to back, so that a poll lands inside the script's one-millisecond WAITJUMP entry.
  for (uint64_t until = NowMs() + 300; NowMs() < until;)
    STANDIN_CHECK(Poll(ctx, base, state) == 0, 1);
  const uint32_t before = PPC_LOAD_U32(kTransitionCount);
  ctx.r3.u64 = 0x829BE000;
  ctx.r4.u64 = 0x0BADF00D;
  ctx.r5.u64 = 0;
  ctx.lr = 0x829BC90C;
  sub_82812410(ctx, base);
  STANDIN_CHECK(PPC_LOAD_U32(kTransitionCount) == before + 1, 2);
  for (uint64_t until = NowMs() + 5000;
       NowMs() < until && PPC_LOAD_U32(kTransitionCount) < before + 3;) {
    STANDIN_CHECK(Poll(ctx, base, state) == 0, 3);
    Sleep5(ctx, base, interval);
  }
  STANDIN_CHECK(PPC_LOAD_U32(kTransitionCount) == before + 3, 4);
  const uint32_t jump = kTransitions + (before + 1) * kTransitionSize;
  STANDIN_CHECK(PPC_LOAD_U32(jump) == 0x829BE000 &&
                    PPC_LOAD_U32(jump + 4) == Fnv1a("DebugJump", 9) && PPC_LOAD_U32(jump + 8) == 0,
                5);
  const uint32_t enter = jump + kTransitionSize;
  STANDIN_CHECK(PPC_LOAD_U32(enter) == 0x829BE000 &&
                    PPC_LOAD_U32(enter + 4) == Fnv1a("DebugEnter", 10) &&
                    PPC_LOAD_U32(enter + 8) == 0,
                6);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829BC900);

// Requested only, under TG_FAKE_START_MS=1 TG_FAKE_PRESS_MS=400
// TG_FAKE_PRESS_SEQ='DOWN,DOWN,DOWN,DOWN,DOWN,DOWN,RIGHT,RIGHT,B' with a fresh settings file:
// Visuals opens the host panel, the script moves to the field of view and adds 2, and the
// camera getter at the measured site then hands out the title's angle plus 2.
PPC_FUNC_IMPL(sub_829BC980) {
  StandinEnterFrame(ctx, base, kFrame);
  const uint32_t state = ctx.r1.u32 + kScratch;
  const uint32_t interval = state + 0x40;
  const uint32_t camera = state + 0x80;
  const uint32_t other = state + 0xC0;
  PutFloat(base, camera + 0x14, 60.0f);
  PutFloat(base, other + 0x14, 45.0f);

  const uint32_t before = PPC_LOAD_U32(kTransitionCount);
  ctx.r3.u64 = 0x829BE000;
  ctx.r4.u64 = Fnv1a("OptionsVisual", 13);
  ctx.r5.u64 = 0;
  ctx.lr = 0x829BC984;
  sub_82812410(ctx, base);
  STANDIN_CHECK(ctx.r3.u32 == 0 && PPC_LOAD_U32(kTransitionCount) == before, 1);

  // The script's B lands at 3.2 s; until then the panel holds the pad.
  const uint64_t start = NowMs();
  while (NowMs() < start + 3500) {
    STANDIN_CHECK(Poll(ctx, base, state) == 0, 2);
    bool neutral = true;
    for (uint32_t i = 4; i < 16; ++i) neutral &= PPC_LOAD_U8(state + i) == 0;
    STANDIN_CHECK(neutral || NowMs() >= start + 3150, 3);
    Sleep5(ctx, base, interval);
  }

  auto get = [&](uint32_t object, uint32_t returnTo) {
    ctx.r3.u64 = object;
    ctx.lr = returnTo;
    sub_8246D1A0(ctx, base);
    return ctx.f1.f64;
  };
  STANDIN_CHECK(get(camera, 0x8246F730) == 62.0, 4);
  STANDIN_CHECK(get(camera, 0x8246F730) == 62.0, 5);
  STANDIN_CHECK(get(other, 0x8246F730) == 47.0, 6);
  PutFloat(base, other + 0x14, 33.5f);
  STANDIN_CHECK(get(other, 0x8246F734) == 33.5, 7);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829BC980);
