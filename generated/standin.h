// Helpers shared by the stand-in title's hand-written guest functions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "ppc_recomp_shared.h"

// The index of an import among the title's thunks, found at compile time.
consteval uint32_t StandinThunkIndex(std::string_view name) {
  uint32_t index = 0;
  uint32_t found = ~0u;
#define TG_EXPORT(module, ordinal, n, kind, family) STANDIN_THUNK_##kind(n)
#define STANDIN_THUNK_F(n)                         \
  if (std::string_view(#n) == name) found = index; \
  ++index;
#define STANDIN_THUNK_V(n)
#include "runtime/loader/export_table.inc"
#undef TG_EXPORT
#undef STANDIN_THUNK_F
#undef STANDIN_THUNK_V
  if (found == ~0u) throw "not an import of the title";
  return found;
}

// The guest address of an import's thunk.
#define STANDIN_THUNK(name) (kStandinThunkBase + kStandinThunkStride * StandinThunkIndex(#name))

// The import-address-table slot of a kernel variable in the stand-in's layout: the
// function slots first, then the variables, each in table order.
consteval uint32_t StandinVariableSlot(std::string_view name) {
  uint32_t functions = 0, variables = 0, found = ~0u;
#define TG_EXPORT(module, ordinal, n, kind, family) STANDIN_SLOT_##kind(n)
#define STANDIN_SLOT_F(n) ++functions;
#define STANDIN_SLOT_V(n)                              \
  if (std::string_view(#n) == name) found = variables; \
  ++variables;
#include "runtime/loader/export_table.inc"
#undef TG_EXPORT
#undef STANDIN_SLOT_F
#undef STANDIN_SLOT_V
  if (found == ~0u) throw "not a variable import of the title";
  return 0x82001000 + 4 * (functions + found);
}

// Opens and closes a guest stack frame of `size` bytes with the back chain and lr saved,
// as translated prologues and epilogues do.
inline void StandinEnterFrame(PPCContext& ctx, uint8_t* base, uint32_t size) {
  uint32_t sp = ctx.r1.u32;
  PPC_STORE_U32(sp - 8, uint32_t(ctx.lr));
  PPC_STORE_U32(sp - size, sp);
  ctx.r1.u64 = sp - size;
}
inline void StandinLeaveFrame(PPCContext& ctx, uint8_t* base) {
  uint32_t sp = PPC_LOAD_U32(ctx.r1.u32);
  ctx.lr = PPC_LOAD_U32(sp - 8);
  ctx.r1.u64 = sp;
}

// Calls an import through its thunk with r3.. = args and lr = `returnTo`; returns r3's low
// Whether the image came in a XEX container (an ELF has no headers and no data imports).
bool HasXexHeaders(PPCContext& ctx, uint8_t* base);

// word.
inline uint32_t Kcall(PPCContext& ctx, uint8_t* base, uint32_t thunk,
                      std::initializer_list<uint32_t> args, uint32_t returnTo) {
  unsigned reg = 3;
  for (uint32_t a : args) ctx.gpr(reg++).u64 = a;
  ctx.lr = returnTo;
  PPC_CALL_INDIRECT_FUNC(thunk);
  return ctx.r3.u32;
}

// Sets n guest bytes to one value, and checks that n guest bytes all hold one.
inline void StandinFill(uint8_t* base, uint32_t at, uint32_t n, uint8_t value) {
  for (uint32_t i = 0; i < n; ++i) PPC_STORE_U8(at + i, value);
}
inline bool StandinAllBytes(uint8_t* base, uint32_t at, uint32_t n, uint8_t value) {
  for (uint32_t i = 0; i < n; ++i)
    if (PPC_LOAD_U8(at + i) != value) return false;
  return true;
}

// Object attributes at `attributes` naming `path`: its counted string at `name`, its
// text at `text`. Returns `attributes`.
inline uint32_t StandinObjectAttributes(uint8_t* base, uint32_t attributes, uint32_t name,
                                        uint32_t text, const char* path) {
  uint32_t n = 0;
  for (; path[n] != '\0'; ++n) PPC_STORE_U8(text + n, uint8_t(path[n]));
  PPC_STORE_U8(text + n, 0);
  PPC_STORE_U32(attributes, 0);
  PPC_STORE_U32(attributes + 4, name);
  PPC_STORE_U32(attributes + 8, 0);
  PPC_STORE_U16(name, uint16_t(n));
  PPC_STORE_U16(name + 2, uint16_t(n + 1));
  PPC_STORE_U32(name + 4, text);
  return attributes;
}

// Ends a scene: r3 = 0 when `ok`, else the failing check's number.
#define STANDIN_CHECK(cond, code)   \
  do {                              \
    if (!(cond)) {                  \
      ctx.r3.u64 = (code);          \
      StandinLeaveFrame(ctx, base); \
      return;                       \
    }                               \
  } while (0)
