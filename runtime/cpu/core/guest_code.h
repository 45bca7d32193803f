// Host side of the guest code contract: guest value types, the import form, the
// import call trace, the guest thread exit exception and the guest timebase.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "generated/ppc_context.h"
#include "runtime/cpu/core/memory.h"

// A value stored big-endian in guest memory.
template <typename T>
struct be {
  T raw;

  static T Swap(T v) {
    if constexpr (sizeof(T) == 1) {
      return v;
    } else if constexpr (sizeof(T) == 2) {
      uint16_t u = __builtin_bswap16(std::bit_cast<uint16_t>(v));
      return std::bit_cast<T>(u);
    } else if constexpr (sizeof(T) == 4) {
      uint32_t u = __builtin_bswap32(std::bit_cast<uint32_t>(v));
      return std::bit_cast<T>(u);
    } else {
      static_assert(sizeof(T) == 8);
      uint64_t u = __builtin_bswap64(std::bit_cast<uint64_t>(v));
      return std::bit_cast<T>(u);
    }
  }

  be() = default;
  be(T v) : raw(Swap(v)) {}
  T get() const { return Swap(raw); }
  operator T() const { return get(); }
  be& operator=(T v) {
    raw = Swap(v);
    return *this;
  }
};
static_assert(sizeof(be<uint32_t>) == 4);

// A 32-bit big-endian guest address of a T.
template <typename T>
struct xpointer {
  be<uint32_t> ptr;

  xpointer() = default;
  explicit xpointer(uint32_t guest) : ptr(guest) {}
  uint32_t guest() const { return ptr.get(); }
  T* get() const {
    uint32_t a = ptr.get();
    return a == 0 ? nullptr : reinterpret_cast<T*>(g_memory.base + a);
  }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }
  explicit operator bool() const { return ptr.get() != 0; }
  xpointer& operator=(uint32_t guest) {
    ptr = guest;
    return *this;
  }
};
static_assert(sizeof(xpointer<int>) == 4);

// The guest's counted ANSI string.
struct _XANSI_STRING {
  be<uint16_t> Length;
  be<uint16_t> MaximumLength;
  xpointer<char> Buffer;
};
static_assert(sizeof(_XANSI_STRING) == 8);

// The context the current host thread runs; null on threads without guest code. Constant
// initialised, so reads from other files need no thread-local init wrapper.
extern thread_local constinit PPCContext* g_ppcContext;

// Ends a guest thread; the only exception that unwinds translated frames.
struct GuestThreadExit {
  uint32_t exitCode;
};

// Prints an import's first call and every 65,536th.
void KernelCallTrace(const char* name, uint64_t count);
// Whether `name` is one of the comma-separated items of a TG_KCALL_WHO value.
bool KernelCallWhoMatches(std::string_view list, std::string_view name);

// The guest back chain of the calling guest thread.
void RvDumpGuestBacktrace(const char* label);

// Arguments of an import: 1..8 from r3..r10, 9 and up from the caller's stack frame.
struct GuestArgs {
  PPCContext& ctx;
  uint8_t* base;

  uint32_t U32(int k) const {
    if (k <= 8) return ctx.gpr(unsigned(k + 2)).u32;
    uint32_t at = ctx.r1.u32 + 0x54u + 8u * uint32_t(k - 9);
    return PPC_LOAD_U32(at);
  }
  uint64_t U64(int k) const { return k <= 8 ? ctx.gpr(unsigned(k + 2)).u64 : U32(k); }
  template <typename T>
  T* Ptr(int k) const {
    uint32_t a = U32(k);
    return a == 0 ? nullptr : reinterpret_cast<T*>(base + a);
  }
  // Argument k as a pointer to `bytes` bytes; null unless the whole range is usable guest
  // memory (see MmGetHostRange).
  template <typename T>
  T* Ptr(int k, uint64_t bytes) const {
    return reinterpret_cast<T*>(MmGetHostRange(U32(k), bytes, base));
  }
};

inline void GuestResult(PPCContext& ctx, uint32_t value) { ctx.r3.u64 = value; }

#define TG_KCALL_COUNT(name)                                                       \
  static std::atomic<uint64_t> _kcallCount{0};                                     \
  if (uint64_t _kcallBefore = _kcallCount.fetch_add(1, std::memory_order_relaxed); \
      (_kcallBefore & 0xFFFF) == 0) [[unlikely]]                                   \
  KernelCallTrace(name, _kcallBefore)

// Defines __imp__<name>: counts and traces the call, records the calling context,
// then runs the body that follows the macro (parameters ctx and base).
#define TG_IMPORT(name)                                              \
  static void tg_import_body_##name(PPCContext& ctx, uint8_t* base); \
  void __imp__##name(PPCContext& ctx, uint8_t* base) {               \
    TG_KCALL_COUNT(#name);                                           \
    g_ppcContext = &ctx;                                             \
    tg_import_body_##name(ctx, base);                                \
  }                                                                  \
  static void tg_import_body_##name(PPCContext& ctx, uint8_t* base)

// Like TG_IMPORT for the imports that leave g_ppcContext as it was.
#define TG_IMPORT_NO_CONTEXT(name)                                   \
  static void tg_import_body_##name(PPCContext& ctx, uint8_t* base); \
  void __imp__##name(PPCContext& ctx, uint8_t* base) {               \
    TG_KCALL_COUNT(#name);                                           \
    tg_import_body_##name(ctx, base);                                \
  }                                                                  \
  static void tg_import_body_##name(PPCContext& ctx, uint8_t* base)

// An export the system does not provide: counted and traced, r3 = STATUS_NOT_IMPLEMENTED,
// nothing else touched (not even g_ppcContext).
#define TG_IMPORT_NOT_IMPLEMENTED(name)                \
  void __imp__##name(PPCContext& ctx, uint8_t* base) { \
    TG_KCALL_COUNT(#name);                             \
    ctx.r3.u64 = 0xC0000002u;                          \
  }

// --- bounded guest strings ---

// Length of the NUL-terminated guest string at `address`, at most `limit`, never past
// the end of guest memory.
size_t GuestStringLength(const uint8_t* base, uint32_t address, size_t limit = SIZE_MAX);
// The guest string at `address` (empty for address 0), bounded as above.
std::string_view GuestString(const uint8_t* base, uint32_t address, size_t limit = SIZE_MAX);

// The printf engine over the guest's arguments, defined by the kernel's formatting services.
// Formats into out (at most size - 1 characters and a NUL when size > 0) and returns the
// length the whole text would have. Argument n >= firstArg is r(3+n) for n < 8, else the
// guest stack word at r1 + 0x54 + 8 (n - 8).
size_t GuestFormat(char* out, size_t size, const char* format, PPCContext& ctx, uint8_t* base,
                   size_t firstArg);

namespace tg_timebase {
inline constexpr uint64_t kGuestHz = 49'875'000;
inline constexpr uint64_t kDeterministicStart = 498'750'000;
inline constexpr uint64_t kTicksPerFrame = 831'250;

extern uint64_t host_hz;
extern bool deterministic;
extern uint64_t virtual_ticks;

inline uint64_t host_rdtsc() { return __rdtsc(); }
bool init();
uint64_t guest_ticks();
void AdvanceFrame();
}  // namespace tg_timebase
