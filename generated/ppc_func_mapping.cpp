// PPCFuncMappings: every function of the stand-in title by guest address, sorted,
// ending with {0, null}.
#include <algorithm>
#include <array>

#include "ppc_recomp_shared.h"

namespace {
// Each list entry expands to +1 after the leading 0, so three entries give 0 +1 +1 +1 = 3 and an
// empty list still compiles.
constexpr size_t kOverrideTargets = 0
#define OVERRIDE_TARGET(addr) +1
#include "override_targets.inc"
#undef OVERRIDE_TARGET
    ;
constexpr size_t kStandinFuncs = 0
#define TG_STANDIN_FUNC(addr) +1
#include "standin_functions.inc"
#undef TG_STANDIN_FUNC
    ;
constexpr size_t kScenes = 0
#define TG_SCENE(number, addr, name, kind) +1
#include "standin_scenes.inc"
#undef TG_SCENE
    ;
// Each register has two entries, a save and a restore routine.
constexpr size_t kLadders = 0
#define PPC_LADDER(n) +2
#include "ladders.inc"
#undef PPC_LADDER
    ;
// The entry's kind picks the macro that counts it: F adds 1, V adds 0, since variables have no
// thunk.
constexpr size_t kThunks = 0
#define TG_EXPORT(module, ordinal, name, kind, family) +TG_COUNT_##kind
#define TG_COUNT_F 1
#define TG_COUNT_V 0
#include "runtime/loader/export_table.inc"
#undef TG_EXPORT
#undef TG_COUNT_F
#undef TG_COUNT_V
    ;
// The last two are the entry routine and the terminator.
constexpr size_t kTotal = kOverrideTargets + kStandinFuncs + kScenes + kLadders + kThunks + 1 + 1;

// Kept in export table order, because the position here decides the thunk's guest address below.
PPCFunc* const kThunkFuncs[] = {
#define TG_EXPORT(module, ordinal, name, kind, family) TG_THUNK_##kind(name)
#define TG_THUNK_F(name) __imp__##name,
#define TG_THUNK_V(name)
#include "runtime/loader/export_table.inc"
#undef TG_EXPORT
#undef TG_THUNK_F
#undef TG_THUNK_V
};
static_assert(std::size(kThunkFuncs) == kThunks);
}  // namespace

// Holds only zeros until kFilled is initialised.
PPCFuncMapping PPCFuncMappings[kTotal];

namespace {
// The recompiler writes this table pre-sorted; the stand-in sorts its pieces once,
// before main, so scenes can be added anywhere in their lists.
[[maybe_unused]] const bool kFilled = [] {
  // Every list counted in kTotal must be written here exactly once, or n no longer ends at the
  // last slot.
  size_t n = 0;
#define OVERRIDE_TARGET(addr) PPCFuncMappings[n++] = {0x##addr, sub_##addr};
#include "override_targets.inc"
#undef OVERRIDE_TARGET
#define TG_STANDIN_FUNC(addr) PPCFuncMappings[n++] = {0x##addr, sub_##addr};
#include "standin_functions.inc"
#undef TG_STANDIN_FUNC
#define TG_SCENE(number, addr, name, kind) PPCFuncMappings[n++] = {0x##addr, sub_##addr};
#include "standin_scenes.inc"
#undef TG_SCENE
// Routines lie 4 bytes apart starting from register 14, so r = 15 saves at 0x829DB804.
#define PPC_LADDER(r)                                                          \
  PPCFuncMappings[n++] = {kStandinSaveLadder + 4 * (r - 14), __savegprlr_##r}; \
  PPCFuncMappings[n++] = {kStandinRestLadder + 4 * (r - 14), __restgprlr_##r};
#include "ladders.inc"
#undef PPC_LADDER
  PPCFuncMappings[n++] = {kStandinEntry, _xstart};
  // The index matches StandinThunkIndex, so STANDIN_THUNK yields these addresses; i = 2 lands on
  // 0x829CAD04.
  for (size_t i = 0; i < kThunks; ++i)
    PPCFuncMappings[n++] = {kStandinThunkBase + kStandinThunkStride * i, kThunkFuncs[i]};
  // The terminator is written after the sort, as its guest address 0 would otherwise move to the
  // front.
  std::sort(PPCFuncMappings, PPCFuncMappings + n,
            [](const PPCFuncMapping& a, const PPCFuncMapping& b) { return a.guest < b.guest; });
  PPCFuncMappings[n] = {0, nullptr};
  return true;
}();
}  // namespace
