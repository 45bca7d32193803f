// Every import implementation the title's thunks are bound to.
#pragma once

#include "runtime/cpu/core/guest_code.h"

#define TG_EXPORT(module, ordinal, name, kind, family) TG_EXPORT_DECL_##kind(name)
#define TG_EXPORT_DECL_F(name) void __imp__##name(PPCContext& ctx, uint8_t* base);
#define TG_EXPORT_DECL_V(name)
#include "runtime/loader/export_table.inc"
#undef TG_EXPORT
#undef TG_EXPORT_DECL_F
#undef TG_EXPORT_DECL_V
