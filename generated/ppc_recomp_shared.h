// Declarations of every function of the translated title: the translated guest
// functions, the register save/restore ladders, the entry routine and the imports.
#pragma once

#include "ppc_context.h"

#define OVERRIDE_TARGET(addr) PPC_EXTERN_FUNC(sub_##addr);
#include "override_targets.inc"
#undef OVERRIDE_TARGET

#define TG_STANDIN_FUNC(addr) PPC_EXTERN_FUNC(sub_##addr);
#include "standin_functions.inc"
#undef TG_STANDIN_FUNC

#define TG_SCENE(number, addr, name, kind) PPC_EXTERN_FUNC(sub_##addr);
#include "standin_scenes.inc"
#undef TG_SCENE

PPC_EXTERN_FUNC(_xstart);

#define PPC_LADDER(n)               \
  PPC_EXTERN_FUNC(__savegprlr_##n); \
  PPC_EXTERN_FUNC(__restgprlr_##n);
#include "ladders.inc"
#undef PPC_LADDER

#define TG_EXPORT(module, ordinal, name, kind, family) TG_STANDIN_IMPORT_##kind(name)
#define TG_STANDIN_IMPORT_F(name) void __imp__##name(PPCContext& ctx, uint8_t* base);
#define TG_STANDIN_IMPORT_V(name)
#include "runtime/loader/export_table.inc"
#undef TG_EXPORT
#undef TG_STANDIN_IMPORT_F
#undef TG_STANDIN_IMPORT_V

// Where the stand-in title lays out its functions.
inline constexpr uint32_t kStandinEntry = 0x829A0000;
inline constexpr uint32_t kStandinThunkBase = 0x829CACE4;
inline constexpr uint32_t kStandinThunkStride = 16;
inline constexpr uint32_t kStandinSaveLadder = 0x829DB800;
inline constexpr uint32_t kStandinRestLadder = 0x829DB900;
