// Scenes of the title hooks: the stand-in bodies that stand for the title's own functions,
// and the hooks that the host lays over them. All but the first run only on request, with
// their environment set up.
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
