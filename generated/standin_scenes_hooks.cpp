// Scenes of the title hooks: the stand-in bodies that stand for the title's own functions,
// and the hooks that the host lays over them. Those that need an environment of their own
// run only on request.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "standin.h"
#include "standin_gpu.h"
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

namespace {
void Print(PPCContext& ctx, uint8_t* base, uint32_t at, const char* text, uint32_t returnTo) {
  for (uint32_t i = 0;; ++i) {
    PPC_STORE_U8(at + i, uint8_t(text[i]));
    if (text[i] == 0) break;
  }
  Kcall(ctx, base, STANDIN_THUNK(DbgPrint), {at}, returnTo);
}

void BuildMenu(PPCContext& ctx, uint8_t* base, uint32_t returnTo) {
  ctx.r3.u64 = kMenuObject;
  ctx.lr = returnTo;
  sub_824AB2E0(ctx, base);
}
}  // namespace

// Requested only, under TG_DEBUG_MENU=1 TG_FAKE_START_MS=1 TG_FAKE_PRESS_SEQ='F4,F4,F4': the
// menu is built and captured, its teardown skipped while another object's runs, F4 opens,
// closes and reopens it, and a second build replaces what was captured.
PPC_FUNC_IMPL(sub_829BCC00) {
  StandinEnterFrame(ctx, base, kFrame);
  const uint32_t state = ctx.r1.u32 + kScratch;
  const uint32_t builds = PPC_LOAD_U32(kMenuBuilds);
  BuildMenu(ctx, base, 0x829BCC04);
  STANDIN_CHECK(ctx.r3.u32 == kMenuObject && PPC_LOAD_U32(kMenuBuilds) == builds + 1, 1);
  STANDIN_CHECK(
      PPC_LOAD_U32(kMenuObject) == kMenuVtable && PPC_LOAD_U32(kMenuObject + 36) == kMenuNodes, 2);
  ctx.r3.u64 = kMenuObject;
  ctx.lr = 0x829BCC08;
  sub_824AA970(ctx, base);
  STANDIN_CHECK(ctx.r3.u32 == kMenuObject && PPC_LOAD_U32(kMenuObject) == kMenuVtable, 3);
  PPC_STORE_U32(kOtherObject, kMenuVtable);
  ctx.r3.u64 = kOtherObject;
  ctx.lr = 0x829BCC0C;
  sub_824AA970(ctx, base);
  STANDIN_CHECK(PPC_LOAD_U32(kOtherObject) == 0, 4);
  // Back to back, so that each one-millisecond F4 of the script lands on a poll of its own.
  for (uint64_t until = NowMs() + 300; NowMs() < until;)
    STANDIN_CHECK(Poll(ctx, base, state) == 0, 5);
  BuildMenu(ctx, base, 0x829BCC10);
  STANDIN_CHECK(PPC_LOAD_U32(kMenuBuilds) == builds + 2, 6);
  STANDIN_CHECK(PPC_LOAD_U32(kMenuObject) == kMenuVtable, 7);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829BCC00);

// Requested only, in a window under TG_DEBUG_MENU=1: the test's keys open the host menu,
// turn WADE GOD MODE on and run the title's action node.
PPC_FUNC_IMPL(sub_829BCC80) {
  StandinEnterFrame(ctx, base, kFrame);
  const uint32_t state = ctx.r1.u32 + kScratch;
  const uint32_t interval = state + 0x40;
  constexpr uint32_t kGodMode = 0x82A74557;
  PPC_STORE_U32(kMenuActionValue, 0);
  BuildMenu(ctx, base, 0x829BCC84);
  STANDIN_CHECK(PPC_LOAD_U8(kGodMode) == 0, 1);
  Print(ctx, base, state + 0x80, "[standin] debug menu: waiting for keys\n", 0x829BCC88);
  // The keys come from another process, as fast as a loaded machine lets it type them.
  constexpr uint64_t kKeysMs = 150000;
  for (uint64_t until = NowMs() + kKeysMs;
       NowMs() < until && !(PPC_LOAD_U8(kGodMode) == 1 && PPC_LOAD_U32(kMenuActionValue) == 1);) {
    STANDIN_CHECK(Poll(ctx, base, state) == 0, 2);
    Sleep5(ctx, base, interval);
  }
  if (PPC_LOAD_U8(kGodMode) != 1 || PPC_LOAD_U32(kMenuActionValue) != 1)
    std::fprintf(stderr,
                 "[standin] debug menu: within %llu s god mode is %s and the action value %u\n",
                 static_cast<unsigned long long>(kKeysMs / 1000),
                 PPC_LOAD_U8(kGodMode) == 1 ? "on" : "off", PPC_LOAD_U32(kMenuActionValue));
  STANDIN_CHECK(PPC_LOAD_U8(kGodMode) == 1, 3);
  STANDIN_CHECK(PPC_LOAD_U32(kMenuActionValue) == 1 && PPC_LOAD_U32(kMenuActionCalls) >= 1, 4);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829BCC80);

namespace {
uint32_t PutText(uint8_t* base, uint32_t at, const char* text) {
  for (uint32_t i = 0;; ++i) {
    PPC_STORE_U8(at + i, uint8_t(text[i]));
    if (text[i] == 0) break;
  }
  return at;
}
using Fn = void (*)(PPCContext&, uint8_t*);
uint32_t Call(PPCContext& ctx, uint8_t* base, Fn fn, std::initializer_list<uint32_t> args,
              uint32_t returnTo) {
  unsigned reg = 3;
  for (uint32_t a : args) ctx.gpr(reg++).u64 = a;
  ctx.lr = returnTo;
  fn(ctx, base);
  return ctx.r3.u32;
}
}  // namespace

// Requested only, under TG_GUEST_LOG=1 TG_SEAT_LOG=1: the title's log lines, two failed desync
// checks and every co-op session function, once with r3 = 0; the bodies' results pass through.
PPC_FUNC_IMPL(sub_829BCD00) {
  StandinEnterFrame(ctx, base, 0x1000);
  const uint32_t s = ctx.r1.u32 + kScratch;
  const uint32_t format = PutText(base, s, "%s=%d\n");
  const uint32_t name = PutText(base, s + 0x10, "speed");
  const uint32_t path = PutText(base, s + 0x20, "src/net/seat_sync.cpp");
  const uint32_t message = PutText(base, s + 0x40, "seat table out of step");
  Call(ctx, base, sub_8252A098, {0, 3, format, name, 42}, 0x829BCD04);
  Call(ctx, base, sub_8252A098, {0, 4, format, name, 43}, 0x829BCD08);
  Call(ctx, base, sub_8252A030, {0, 2, format, name, 44}, 0x829BCD0C);
  Call(ctx, base, sub_8252A030, {0, 3, format, name, 45}, 0x829BCD10);
  Call(ctx, base, sub_82536B88, {0, path, message, 120}, 0x829BCD14);
  Call(ctx, base, sub_82536B88, {0, 0, message, 7}, 0x829BCD18);
  Call(ctx, base, sub_82536B88, {1, path, message, 9}, 0x829BCD1C);

  // One structure for every trace: an object whose fields point back into it.
  const uint32_t o = s + 0x100;
  StandinFill(base, o, 0x300, 0);
  for (uint32_t i = 0; i < 100; ++i) PPC_STORE_U8(o + i, uint8_t(i));
  PPC_STORE_U32(o + 0x3C, 2);
  PPC_STORE_U32(o + 0x20, o + 0x200);
  PPC_STORE_U32(o + 0x200, o + 0x240);
  PPC_STORE_U32(o + 0x248, 0x8206C111);
  PPC_STORE_U32(o + 0x94, o + 0x280);
  PPC_STORE_U32(o + 0x280 + 0x18, 0x0A000002);
  PPC_STORE_U16(o + 0x280 + 0x1C, 3074);
  PPC_STORE_U32(o + 0x4C, o + 0x2C0);
  PPC_STORE_U32(o + 0x2C0 + 0xB4, o + 0x100);
  PPC_STORE_U32(o + 0xC, 1);
  PPC_STORE_U32(o + 0x24, 0x7F000000);
  STANDIN_CHECK(Call(ctx, base, sub_8254E5B0, {o, 100}, 0x829BCD20) == 0x829BE500, 1);
  STANDIN_CHECK(Call(ctx, base, sub_825547E8, {o, 5, o}, 0x829BCD24) == 1, 2);
  STANDIN_CHECK(Call(ctx, base, sub_8253F0E8, {o, o, o}, 0x829BCD28) == 8, 3);
  STANDIN_CHECK(Call(ctx, base, sub_8254B2D8, {o, o}, 0x829BCD2C) == 3, 4);
  STANDIN_CHECK(Call(ctx, base, sub_8254B098, {o, o}, 0x829BCD30) == 4, 5);
  STANDIN_CHECK(Call(ctx, base, sub_8254A7C0, {o, 0x1234, 0x5678}, 0x829BCD34) == 5, 6);
  STANDIN_CHECK(Call(ctx, base, sub_82558650, {o}, 0x829BCD38) == 6, 7);
  STANDIN_CHECK(Call(ctx, base, sub_8253E8E0, {o, o}, 0x829BCD3C) == 7, 8);
  STANDIN_CHECK(Call(ctx, base, sub_8252CEC0, {o}, 0x829BCD40) == 9, 9);
  STANDIN_CHECK(Call(ctx, base, sub_82517D68, {o}, 0x829BCD44) == 10, 10);
  // A null object reads as zeros.
  STANDIN_CHECK(Call(ctx, base, sub_825547E8, {0, 0, 0}, 0x829BCD48) == 1, 11);
  STANDIN_CHECK(Call(ctx, base, sub_8254B098, {0, 0}, 0x829BCD4C) == 4, 12);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829BCD00);

namespace {
constexpr uint32_t kWidgetSize = 0x400;
uint32_t TreeHash(uint8_t* base, uint32_t at, uint32_t n) {
  uint32_t h = 2166136261u;
  for (uint32_t i = 0; i < n; ++i) h = (h ^ PPC_LOAD_U8(at + i)) * 16777619u;
  return h;
}
}  // namespace

// A frontend tree of each widget class run through the probes' functions: names hashed,
// a widget made, censuses, samples and a gap function; the probes read and never write.
PPC_FUNC_IMPL(sub_829BCD80) {
  StandinEnterFrame(ctx, base, 0x2000);
  const uint32_t s = ctx.r1.u32 + kScratch;
  const uint32_t root = s, meter = s + kWidgetSize, bitmap = s + 2 * kWidgetSize,
                 text = s + 3 * kWidgetSize, names = s + 4 * kWidgetSize;
  StandinFill(base, s, 4 * kWidgetSize, 0);
  const struct {
    uint32_t at, vtable, parent, child, sibling, flags;
    const char* name;
  } tree[] = {
      {root, 0x820BDE50, 0, meter, 0, 0x00800000, "HudRoot"},
      {meter, 0x820BDBE8, root, 0, bitmap, 0x02000000, "HealthMeter"},
      {bitmap, 0x820BD8D8, root, 0, text, 0x00800000, "HealthIcon"},
      {text, 0x820BDE50, root, 0, 0, 0x00800000, "HealthLabel"},
  };
  uint32_t at = names;
  for (const auto& w : tree) {
    const uint32_t len = uint32_t(__builtin_strlen(w.name));
    PutText(base, at, w.name);
    const uint32_t id = Call(ctx, base, sub_827815D0, {at, len}, 0x829BCD84);
    STANDIN_CHECK(id == Fnv1a(w.name, len), 1);
    at += 0x20;
    PPC_STORE_U32(w.at, w.vtable);
    PPC_STORE_U32(w.at + 4, id);
    PPC_STORE_U32(w.at + 8, w.child);
    PPC_STORE_U32(w.at + 0xC, w.sibling);
    PPC_STORE_U32(w.at + 0x10, w.flags);
    PPC_STORE_U32(w.at + 0xB0, w.parent);
    PutFloat(base, w.at + 0x6C, w.at == meter ? 0.0f : 1.0f);
  }
  PPC_STORE_U32(meter + 0x244, 0xFFFFFFFF);
  PPC_STORE_U32(meter + 0x254, 1);
  const uint32_t before = TreeHash(base, s, 4 * kWidgetSize);

  const uint32_t meterName = PutText(base, at, "cFEMeter");
  STANDIN_CHECK(Call(ctx, base, sub_82784588, {0, meterName}, 0x829BCD88) == kMadeWidget, 2);
  STANDIN_CHECK(Call(ctx, base, sub_82784508, {0, meterName}, 0x829BCD8C) == 0, 3);
  for (const auto& w : tree) {
    STANDIN_CHECK(Call(ctx, base, sub_8281A5E0, {w.at}, 0x829BCD90) == w.at, 4);
    STANDIN_CHECK(Call(ctx, base, sub_82332528, {w.at}, 0x829BCD94) == w.at, 5);
    STANDIN_CHECK(Call(ctx, base, sub_821C3380, {w.at}, 0x829BCD98) == w.at, 6);
  }
  STANDIN_CHECK(Call(ctx, base, sub_82815C18, {meter}, 0x829BCD9C) == meter, 7);
  STANDIN_CHECK(Call(ctx, base, sub_8280FF30, {bitmap}, 0x829BCDA0) == bitmap, 8);
  STANDIN_CHECK(Call(ctx, base, sub_8280D300, {meter}, 0x829BCDA4) == meter, 9);
  STANDIN_CHECK(Call(ctx, base, sub_82805738, {root}, 0x829BCDA8) == root, 10);
  STANDIN_CHECK(Call(ctx, base, sub_828107D8, {root, PPC_LOAD_U32(meter + 4)}, 0x829BCDAC) == root,
                11);
  STANDIN_CHECK(Call(ctx, base, sub_82803570, {0, meter}, 0x829BCDB0) == 0, 12);
  STANDIN_CHECK(Call(ctx, base, sub_82815B80, {7}, 0x829BCDB4) == 7, 13);
  STANDIN_CHECK(Call(ctx, base, sub_825D75B0, {5}, 0x829BCDB8) == 5, 14);
  STANDIN_CHECK(TreeHash(base, s, 4 * kWidgetSize) == before, 15);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829BCD80);

// --- the fence wait, the engine tweaks and the rumble tick ---

namespace {
constexpr uint32_t kRingWait = 0x825B5FB8;
constexpr uint32_t kWriteStart = 0x8000;
constexpr uint32_t kReadStart = 0x1000;
constexpr uint32_t kRingTarget = 0x2000;
constexpr uint32_t kReadPast = 0x3000;
constexpr uint32_t kRounds = 3;

// The fence scene's block in physical memory: the device object, its fence word, the
// hold word of the ring's wait and what the worker reports.
struct FenceBlock {
  uint32_t device;
  uint32_t fence;  // viewed at 0xA0000000
  uint32_t hold;
  uint32_t go;    // the round the worker may start
  uint32_t done;  // the round the worker finished
  uint32_t readSeen;
  uint32_t writeSeen;
};
FenceBlock FenceLayout(uint32_t block) {
  const uint32_t fence = 0xA0000000u | ((block + 0x3000) & 0x1FFFFFFFu);
  return {block,          fence,          block + 0x3100, block + 0x3200,
          block + 0x3204, block + 0x3208, block + 0x320C};
}

void DelayMs(PPCContext& ctx, uint8_t* base, uint32_t interval, uint32_t ms, uint32_t lr) {
  PPC_STORE_U64(interval, uint64_t(-int64_t(ms) * 10000));
  Kcall(ctx, base, STANDIN_THUNK(KeDelayExecutionThread), {1, 0, interval}, lr);
}
uint32_t LoadShared(uint8_t* base, uint32_t at) {
  return __builtin_bswap32(
      __atomic_load_n(reinterpret_cast<uint32_t*>(base + at), __ATOMIC_ACQUIRE));
}
void StoreShared(uint8_t* base, uint32_t at, uint32_t value) {
  __atomic_store_n(reinterpret_cast<uint32_t*>(base + at), __builtin_bswap32(value),
                   __ATOMIC_RELEASE);
}
// Polls the word every millisecond for up to `ms`; whether it came to hold `value`.
bool AwaitWord(PPCContext& ctx, uint8_t* base, uint32_t interval, uint32_t at, uint32_t value,
               uint64_t ms) {
  const uint64_t until = NowMs() + ms;
  while (LoadShared(base, at) != value) {
    if (NowMs() > until) return false;
    DelayMs(ctx, base, interval, 1, 0x829BCA04);
  }
  return true;
}
}  // namespace

// The Draw Thread: r3 = the fence block. Names itself, then for each round waits for the
// scene's go, waits for ring space and reports what it saw.
PPC_FUNC_IMPL(sub_829BCA80) {
  StandinEnterFrame(ctx, base, kFrame);
  const FenceBlock b = FenceLayout(ctx.r3.u32);
  const uint32_t record = ctx.r1.u32 + kScratch;
  const uint32_t interval = record + 0x80;
  for (uint32_t i = 0; i < 32; ++i) PPC_STORE_U8(record + i, 0);
  std::memcpy(base + record + 0x40, "Draw Thread", 12);
  PPC_STORE_U32(record, 0x406D1388);
  PPC_STORE_U32(record + 24, record + 0x40);
  PPC_STORE_U32(record + 28, 0xFFFFFFFFu);
  ctx.r3.u64 = record;
  ctx.lr = 0x829BCA84;
  PPC_CALL_INDIRECT_FUNC(STANDIN_THUNK(RtlRaiseException));
  for (uint32_t round = 1; round <= kRounds; ++round) {
    if (!AwaitWord(ctx, base, interval, b.go, round, 5000)) break;
    ctx.r3.u64 = b.device;
    ctx.r4.u64 = kRingTarget;
    ctx.lr = 0x829BCA88;
    PPC_CALL_INDIRECT_FUNC(kRingWait);
    StoreShared(base, b.readSeen, LoadShared(base, b.fence));
    StoreShared(base, b.writeSeen, LoadShared(base, b.device + kDeviceWriteAt));
    StoreShared(base, b.done, round);
  }
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829BCA80);

// 860: the Draw Thread waits for ring space while the GPU holds on a word the scene sets
// 5 ms later and then stores the read pointer past the target; three rounds.
PPC_FUNC_IMPL(sub_829BCA00) {
  StandinEnterFrame(ctx, base, kFrame);
  const uint32_t f = ctx.r1.u32 + kScratch;
  const uint32_t interval = f + 0x40;
  StandinGpu& gpu = StandinGpuBringUp(ctx, base);
  STANDIN_CHECK(gpu.block != 0, 1);
  const uint32_t block = Kcall(ctx, base, STANDIN_THUNK(MmAllocatePhysicalMemoryEx),
                               {0, 0x4000, 4, 0, 0xFFFFFFFFu, 0x1000}, 0x829BCA08);
  STANDIN_CHECK(block != 0, 2);
  std::memset(base + block, 0, 0x4000);
  const FenceBlock b = FenceLayout(block);
  PPC_STORE_U32(b.device + kDeviceFenceWordAt, b.fence);
  PPC_STORE_U32(b.device + kDeviceWriteAt, kWriteStart);
  StoreShared(base, b.fence, kReadStart);
  Kcall(ctx, base, STANDIN_THUNK(ExCreateThread), {f, 0x10000, f + 4, 0, 0x829BCA80, block, 0},
        0x829BCA0C);
  STANDIN_CHECK(ctx.r3.u32 == 0, 3);
  const uint32_t worker = PPC_LOAD_U32(f);
  for (uint32_t round = 1; round <= kRounds; ++round) {
    const uint32_t check = 10 * round;
    StoreShared(base, b.fence, kReadStart);
    StoreShared(base, b.hold, 0);
    StoreShared(base, b.go, round);
    pm4::Pm4Writer w;
    w.WaitRegMem(pm4::kPollMemory | pm4::kEqual, (b.hold & 0x1FFFFFFFu) | 2, 1, 0xFFFFFFFF);
    w.MemWrite((b.fence & 0x1FFFFFFFu) | 2, {kReadPast});
    StandinGpuSubmit(base, gpu, w);
    DelayMs(ctx, base, interval, 5, 0x829BCA10);
    STANDIN_CHECK(LoadShared(base, b.done) == round - 1, check + 1);
    StoreShared(base, b.hold, 1);
    STANDIN_CHECK(AwaitWord(ctx, base, interval, b.done, round, 2000), check + 2);
    const uint32_t r = LoadShared(base, b.readSeen);
    STANDIN_CHECK(kWriteStart - kRingTarget >= kWriteStart - r, check + 3);
    STANDIN_CHECK(LoadShared(base, b.writeSeen) == kWriteStart, check + 4);
  }
  PPC_STORE_U64(interval, uint64_t(-int64_t(2000) * 10000));
  Kcall(ctx, base, STANDIN_THUNK(NtWaitForSingleObjectEx), {worker, 0, 0, interval}, 0x829BCA14);
  STANDIN_CHECK(ctx.r3.u32 == 0, 4);
  Kcall(ctx, base, STANDIN_THUNK(NtClose), {worker}, 0x829BCA18);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829BCA00);

namespace {
constexpr uint32_t kMiB = 1u << 20;
constexpr uint32_t kZombieHeap = 30'177'280;

float GetFloat(uint8_t* base, uint32_t at) {
  const uint32_t bits = PPC_LOAD_U32(at);
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}
bool TextAt(uint8_t* base, uint32_t at, const char* text) {
  return std::memcmp(base + at, text, std::strlen(text) + 1) == 0;
}

// The engine's start-up calls of the tweaked functions, with the records on the stack at
// `at`; the crowd and name checks are the stock scene's own.
void CallPhysics(PPCContext& ctx, uint8_t* base, uint32_t at) {
  for (uint32_t i = 0; i < 0x30; i += 4) PPC_STORE_U32(at + i, 0);
  PPC_STORE_U32(at, 2);
  PPC_STORE_U32(at + 20, 7);
  PPC_STORE_U32(at + 0x20 + 8, 3);
  ctx.r4.u64 = at;
  ctx.lr = 0x829BCB04;
  sub_828B9E70(ctx, base);
  ctx.r4.u64 = at + 0x20;
  ctx.lr = 0x829BCB08;
  sub_828B1CD0(ctx, base);
}
uint32_t Call(PPCContext& ctx, uint8_t* base, PPCFunc* fn, uint32_t r3, uint32_t r4, uint32_t lr) {
  ctx.r3.u64 = r3;
  ctx.r4.u64 = r4;
  ctx.lr = lr;
  fn(ctx, base);
  return ctx.r3.u32;
}
}  // namespace

// 861: the tweaks in the default environment.
PPC_FUNC_IMPL(sub_829BCB00) {
  StandinEnterFrame(ctx, base, kFrame);
  const uint32_t f = ctx.r1.u32 + kScratch;
  CallPhysics(ctx, base, f);
  STANDIN_CHECK(PPC_LOAD_U32(kPoolSeen) == 2 && PPC_LOAD_U32(kPoolSeen + 20) == 7, 1);
  STANDIN_CHECK(PPC_LOAD_U32(kQueueSeen + 8) == 3, 2);

  ctx.lr = 0x829BCB0C;
  sub_82549838(ctx, base);
  STANDIN_CHECK(GetFloat(base, 0x820757BC) == 2.0f, 3);

  ctx.lr = 0x829BCB10;
  sub_8275A168(ctx, base);
  for (uint32_t i = 0; i < 3; ++i) STANDIN_CHECK(PPC_LOAD_U32(kShaderPoolsSeen + 4 * i) == 4096, 4);

  PPC_STORE_U32(kTextureHeapSize, 96 * kMiB);
  STANDIN_CHECK(Call(ctx, base, sub_82484BF8, 0, 0, 0x829BCB14) == 80 * kMiB, 5);
  STANDIN_CHECK(Call(ctx, base, sub_82792530, kZombieHeap, 0, 0x82588994) != 0, 6);
  STANDIN_CHECK(PPC_LOAD_U32(kBlockSeen) == kZombieHeap + 16 * kMiB, 7);
  Call(ctx, base, sub_82790278, 0, kZombieHeap, 0x825889AC);
  STANDIN_CHECK(PPC_LOAD_U32(kHeapSeen) == kZombieHeap + 16 * kMiB, 8);
  Call(ctx, base, sub_82792530, kZombieHeap, 0, 0x829BCB18);
  STANDIN_CHECK(PPC_LOAD_U32(kBlockSeen) == kZombieHeap, 9);

  const uint32_t name = PutText(base, f + 0x40, "headwearShape3DeformedA");
  ctx.r5.u64 = name;
  ctx.lr = 0x829BCB1C;
  sub_8273B160(ctx, base);
  STANDIN_CHECK(TextAt(base, kNameSeen, "headwear3ShapeDeformedA"), 10);
  STANDIN_CHECK(TextAt(base, name, "headwearShape3DeformedA"), 11);
  PutText(base, name, "headwearShapeXDeformed");
  ctx.r5.u64 = name;
  sub_8273B160(ctx, base);
  STANDIN_CHECK(TextAt(base, kNameSeen, "headwearShapeXDeformed"), 12);

  const uint32_t slot = Call(ctx, base, sub_82732290, 0, 2, 0x829BCB20);
  STANDIN_CHECK(slot != kCrowdScales + 8 && slot != 0 && GetFloat(base, slot) == 1.0f, 13);
  STANDIN_CHECK(Call(ctx, base, sub_82732290, 0, 1, 0x829BCB24) == kCrowdScales + 4, 14);

  const float distance = 5000.0f;
  uint32_t bits;
  std::memcpy(&bits, &distance, 4);
  PPC_STORE_U32(kWorldDistance, bits);
  ctx.lr = 0x829BCB28;
  sub_8236DB18(ctx, base);
  STANDIN_CHECK(ctx.f1.f64 == 5000.0, 15);
  sub_8236DB58(ctx, base);
  STANDIN_CHECK(ctx.f1.f64 == 5000.0, 16);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829BCB00);

// 862, requested under TG_HAVOK_WORKERS=9: title values that are not the stock ones are
// left alone, and the pool takes the most workers there are.
PPC_FUNC_IMPL(sub_829BCB40) {
  StandinEnterFrame(ctx, base, kFrame);
  const uint32_t f = ctx.r1.u32 + kScratch;
  const float moved = 300.0f;
  uint32_t bits;
  std::memcpy(&bits, &moved, 4);
  PPC_STORE_U32(0x820757BC, bits);
  PPC_STORE_U32(0x82A00D2C, 1000);
  PPC_STORE_U32(kTextureHeapSize, 70 * kMiB);

  CallPhysics(ctx, base, f);
  STANDIN_CHECK(PPC_LOAD_U32(kPoolSeen) == 6 && PPC_LOAD_U32(kPoolSeen + 20) == 0, 1);
  STANDIN_CHECK(PPC_LOAD_U32(kQueueSeen + 8) == 7, 2);
  ctx.lr = 0x829BCB44;
  sub_82549838(ctx, base);
  STANDIN_CHECK(PPC_LOAD_U32(0x820757BC) == bits, 3);
  ctx.lr = 0x829BCB48;
  sub_8275A168(ctx, base);
  STANDIN_CHECK(PPC_LOAD_U32(0x82A00D2C) == 1000 && PPC_LOAD_U32(kShaderPoolsSeen + 4) == 1000, 4);
  STANDIN_CHECK(Call(ctx, base, sub_82484BF8, 0, 0, 0x829BCB4C) == 70 * kMiB, 5);
  Call(ctx, base, sub_82792530, kZombieHeap, 0, 0x82588994);
  STANDIN_CHECK(PPC_LOAD_U32(kBlockSeen) == kZombieHeap, 6);
  Call(ctx, base, sub_82790278, 0, kZombieHeap, 0x825889AC);
  STANDIN_CHECK(PPC_LOAD_U32(kHeapSeen) == kZombieHeap, 7);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829BCB40);

// 863: the rumble tick called every 16 ms for a second, then after a 2 s stall.
PPC_FUNC_IMPL(sub_829BCB80) {
  StandinEnterFrame(ctx, base, kFrame);
  const uint32_t interval = ctx.r1.u32 + kScratch;
  auto tick = [&] {
    ctx.lr = 0x829BCB84;
    sub_828003D8(ctx, base);
    return PPC_LOAD_U32(kRumbleTicks);
  };
  const uint32_t before = PPC_LOAD_U32(kRumbleTicks);
  const uint64_t start = NowMs();
  STANDIN_CHECK(tick() == before, 1);
  uint32_t ticks = before, calls = 1;
  while (NowMs() < start + 1000) {
    DelayMs(ctx, base, interval, 16, 0x829BCB88);
    ticks = tick();
    ++calls;
  }
  // 25 to 32 of about 60 calls; a machine too busy to call 26 times in the second lets
  // through all but the first and one at most.
  STANDIN_CHECK(ticks - before >= std::min<uint32_t>(25, calls - 2) && ticks - before <= 32, 2);
  DelayMs(ctx, base, interval, 2000, 0x829BCB8C);
  STANDIN_CHECK(tick() == ticks + 1, 3);
  DelayMs(ctx, base, interval, 16, 0x829BCB90);
  STANDIN_CHECK(tick() == ticks + 2, 4);
  // No burst: the next ten calls go through no faster than the rate, with one period carried.
  const uint64_t from = NowMs();
  uint32_t after = ticks + 2;
  for (int i = 0; i < 10; ++i) {
    DelayMs(ctx, base, interval, 16, 0x829BCB94);
    after = tick();
  }
  const uint64_t took = NowMs() - from;
  STANDIN_CHECK(after - (ticks + 2) <= std::max<uint64_t>(6, (took + 34) * 30 / 1000 + 1), 5);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829BCB80);
