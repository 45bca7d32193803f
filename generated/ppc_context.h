// The guest code contract shared by the translated title and the host runtime:
// the register file, the function and mapping forms, memory access and the
// support tables that translated code reads. A real recompiler output directory
// brings its own copy of this header with the same members, widths and order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <x86intrin.h>

union PPCRegister {
  int8_t s8;
  uint8_t u8;
  int16_t s16;
  uint16_t u16;
  int32_t s32;
  uint32_t u32;
  int64_t s64;
  uint64_t u64;
  float f32;
  double f64;
};
static_assert(sizeof(PPCRegister) == 8);

struct PPCXERRegister {
  uint8_t so;
  uint8_t ov;
  uint8_t ca;
};

struct PPCCRRegister {
  uint8_t lt;
  uint8_t gt;
  uint8_t eq;
  uint8_t so;

  template <typename T>
  void compare(T left, T right, const PPCXERRegister& xer) {
    lt = left < right;
    gt = left > right;
    eq = left == right;
    so = xer.so;
  }
};

union alignas(16) PPCVRegister {
  int8_t s8[16];
  uint8_t u8[16];
  int16_t s16[8];
  uint16_t u16[8];
  int32_t s32[4];
  uint32_t u32[4];
  int64_t s64[2];
  uint64_t u64[2];
  float f32[4];
  double f64[2];
};
static_assert(sizeof(PPCVRegister) == 16);

// The thread's host MXCSR image: guest rounding mode plus the flush-to-zero and
// denormals-are-zero pair that scalar and vector code want set differently.
struct PPCFPSCRRegister {
  uint32_t csr;

  static constexpr uint32_t kRoundMask = 0x6000;
  static constexpr uint32_t kDenormalMask = 0x8040;
  static constexpr uint32_t GuestToHost[4] = {0x0000, 0x6000, 0x4000, 0x2000};
  static constexpr uint32_t HostToGuest[4] = {0, 3, 2, 1};

  uint32_t loadFromHost() const { return HostToGuest[(csr & kRoundMask) >> 13]; }
  void storeFromGuest(uint32_t rn) {
    csr = (csr & ~kRoundMask) | GuestToHost[rn & 3];
    _mm_setcsr(csr);
  }
  void enableFlushMode() {
    if ((csr & kDenormalMask) != kDenormalMask) {
      csr |= kDenormalMask;
      _mm_setcsr(csr);
    }
  }
  void disableFlushMode() {
    if ((csr & kDenormalMask) != 0) {
      csr &= ~kDenormalMask;
      _mm_setcsr(csr);
    }
  }
};

struct PPCContext {
  PPCRegister r3;
  PPCRegister r0, r1, r2;
  PPCRegister r4, r5, r6, r7, r8, r9, r10, r11, r12, r13, r14, r15, r16, r17, r18, r19, r20, r21,
      r22, r23, r24, r25, r26, r27, r28, r29, r30, r31;
  uint64_t lr;
  PPCRegister ctr;
  PPCXERRegister xer;
  PPCRegister reserved;
  uint32_t msr;
  PPCCRRegister cr0, cr1, cr2, cr3, cr4, cr5, cr6, cr7;
  PPCFPSCRRegister fpscr;
  PPCRegister f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18,
      f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31;
  PPCVRegister v[128];

  PPCRegister& gpr(unsigned n) {
    if (n == 3) return r3;
    if (n < 3) return (&r0)[n];
    return (&r4)[n - 4];
  }
};

using PPCFunc = void(PPCContext& __restrict ctx, uint8_t* base);

struct PPCFuncMapping {
  size_t guest;
  PPCFunc* host;
};

extern PPCFuncMapping PPCFuncMappings[];

// The title's memory map.
inline constexpr uint32_t PPC_IMAGE_BASE = 0x82000000;
inline constexpr uint32_t PPC_IMAGE_SIZE = 0xB40000;
inline constexpr uint32_t PPC_CODE_BASE = 0x82150000;
inline constexpr uint32_t PPC_CODE_SIZE = 0x88C4B8;
inline constexpr uint32_t PPC_DISPATCH_BASE = PPC_IMAGE_BASE + PPC_IMAGE_SIZE;

// A translated function: a global unmangled __imp__ body and a weak sub_ name on the
// same address, so a host override's strong sub_ wins while __imp__ keeps the body.
#define PPC_FUNC_IMPL(x) extern "C" void __imp__##x(PPCContext& __restrict ctx, uint8_t* base)
#define PPC_FUNC(x) void x(PPCContext& __restrict ctx, uint8_t* base)
#define PPC_WEAK_FUNC(x) __attribute__((weak, alias("__imp__" #x))) PPC_FUNC(x)
#define PPC_EXTERN_FUNC(x) \
  PPC_FUNC(x);             \
  PPC_FUNC_IMPL(x)

// Reports an indirect call whose target has no translated function (outside the code
// range, misaligned or an empty slot) and ends the process; the crash reporter owns it.
[[noreturn]] void PPCReportUntranslatedCall(uint32_t target);

// What a checked lookup reads in place of a slot when the target has none.
inline PPCFunc* const kPPCNoSlot = nullptr;

// The dispatch slot of a target: rotating the code offset right by 2 moves a misaligned
// offset's low bits to the top, so one unsigned compare tests both the range and the
// alignment; it selects the slot or kPPCNoSlot without a branch, and the one branch is
// the empty-slot test.
inline PPCFunc* PPCLookupChecked(uint8_t* base, uint32_t target) {
  const uint32_t offset = target - PPC_CODE_BASE;
  const uint32_t index = (offset >> 2) | (offset << 30);
  PPCFunc* const* slot = index < PPC_CODE_SIZE / 4
                             ? reinterpret_cast<PPCFunc* const*>(
                                   base + uint64_t(PPC_DISPATCH_BASE) + uint64_t(8) * index)
                             : &kPPCNoSlot;
  PPCFunc* fn = *slot;
  if (__builtin_expect(fn == nullptr, 0)) PPCReportUntranslatedCall(target);
  return fn;
}

// The slot itself, unchecked, for the code that fills the table; calls go through the
// checked lookup.
#define PPC_LOOKUP_FUNC(base, target)                                  \
  (*reinterpret_cast<PPCFunc**>((base) + uint64_t(PPC_DISPATCH_BASE) + \
                                uint64_t(2) * (uint64_t(uint32_t(target)) - PPC_CODE_BASE)))
#define PPC_CALL_INDIRECT_FUNC(target) PPCLookupChecked(base, uint32_t(target))(ctx, base)

#define PPC_LOAD_U8(x) (*reinterpret_cast<volatile uint8_t*>(base + uint32_t(x)))
#define PPC_LOAD_U16(x) __builtin_bswap16(ppc_load<uint16_t>(base, uint32_t(x)))
#define PPC_LOAD_U32(x) __builtin_bswap32(ppc_load<uint32_t>(base, uint32_t(x)))
#define PPC_LOAD_U64(x) __builtin_bswap64(ppc_load<uint64_t>(base, uint32_t(x)))
#define PPC_STORE_U8(x, v) (*reinterpret_cast<volatile uint8_t*>(base + uint32_t(x)) = uint8_t(v))
#define PPC_STORE_U16(x, v) ppc_store<uint16_t>(base, uint32_t(x), __builtin_bswap16(uint16_t(v)))
#define PPC_STORE_U32(x, v) ppc_store<uint32_t>(base, uint32_t(x), __builtin_bswap32(uint32_t(v)))
#define PPC_STORE_U64(x, v) ppc_store<uint64_t>(base, uint32_t(x), __builtin_bswap64(uint64_t(v)))

template <typename T>
inline T ppc_load(const uint8_t* base, uint32_t address) {
  T v;
  std::memcpy(&v, base + address, sizeof(T));
  return v;
}
template <typename T>
inline void ppc_store(uint8_t* base, uint32_t address, T v) {
  std::memcpy(base + address, &v, sizeof(T));
}

// lwarx / stwcx.: the reservation is the loaded value, and the store is one
// compare-exchange against it on the big-endian word.
inline uint32_t ppc_lwarx(PPCContext& ctx, uint8_t* base, uint32_t address) {
  uint32_t raw = __atomic_load_n(reinterpret_cast<uint32_t*>(base + address), __ATOMIC_ACQUIRE);
  ctx.reserved.u32 = raw;
  return __builtin_bswap32(raw);
}
inline bool ppc_stwcx(PPCContext& ctx, uint8_t* base, uint32_t address, uint32_t value) {
  uint32_t expected = ctx.reserved.u32;
  bool ok = __atomic_compare_exchange_n(reinterpret_cast<uint32_t*>(base + address), &expected,
                                        __builtin_bswap32(value), false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST);
  ctx.cr0.lt = 0;
  ctx.cr0.gt = 0;
  ctx.cr0.eq = ok;
  ctx.cr0.so = ctx.xer.so;
  return ok;
}

// Shuffle controls for unaligned vector access and lvsl/lvsr.
struct PPCVectorTables {
  uint8_t rows[16][16];
};
constexpr PPCVectorTables MakeVectorMaskL() {
  PPCVectorTables t{};
  for (int k = 0; k < 16; ++k)
    for (int i = 0; i < 16; ++i) t.rows[k][i] = (i + k < 16) ? uint8_t(15 - (i + k)) : 0x80;
  return t;
}
constexpr PPCVectorTables MakeVectorMaskR() {
  PPCVectorTables t{};
  for (int k = 0; k < 16; ++k)
    for (int i = 0; i < 16; ++i) t.rows[k][i] = (i >= k) ? uint8_t(15 - (i - k)) : 0x80;
  return t;
}
constexpr PPCVectorTables MakeVectorShiftL() {
  PPCVectorTables t{};
  for (int k = 0; k < 16; ++k)
    for (int i = 0; i < 16; ++i) t.rows[k][i] = uint8_t((k + 15 - i) & 0x1F);
  return t;
}
constexpr PPCVectorTables MakeVectorShiftR() {
  PPCVectorTables t{};
  for (int k = 0; k < 16; ++k)
    for (int i = 0; i < 16; ++i) t.rows[k][i] = uint8_t((16 - k + 15 - i) & 0x1F);
  return t;
}
inline constexpr PPCVectorTables VectorMaskL = MakeVectorMaskL();
inline constexpr PPCVectorTables VectorMaskR = MakeVectorMaskR();
inline constexpr PPCVectorTables VectorShiftTableL = MakeVectorShiftL();
inline constexpr PPCVectorTables VectorShiftTableR = MakeVectorShiftR();
