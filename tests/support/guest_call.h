// Calling an import or translated function directly from a test: a guest context, and
// helpers to place data in guest memory.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "generated/ppc_context.h"

struct GuestCall {
  // Scratch guest memory: [kScratch, kScratch + kScratchSize); the stack grows down from
  // kStackTop inside it.
  static constexpr uint32_t kScratch = 0x70000000;
  static constexpr uint32_t kScratchSize = 0x00200000;
  static constexpr uint32_t kStackTop = kScratch + 0x10000;
  static constexpr uint32_t kData = kScratch + 0x10000;

  PPCContext ctx{};
  uint8_t* base;
  uint32_t next = kData;

  // A context whose stack lies in the scratch area, which it clears (one such call at a
  // time).
  GuestCall();
  // A context for a host test thread, beside others: a 64 KiB guest stack of its own from
  // the user heap, r13 = `r13` (a unique non-zero value per thread), made the thread's
  // current context (g_ppcContext). The scratch data area is not for it: use TestGuestAlloc.
  explicit GuestCall(uint32_t r13);
  ~GuestCall();
  GuestCall(const GuestCall&) = delete;
  GuestCall& operator=(const GuestCall&) = delete;
  // Copies bytes (and, for Str, a NUL) into the data area; returns the guest address.
  uint32_t Bytes(const void* data, size_t size);
  uint32_t Str(std::string_view text);
  // Reserves zeroed bytes in the data area.
  uint32_t Alloc(size_t size);
  // Argument k (1-based) of the next call: r(k+2), or the stack slot for k >= 9.
  void Arg(int k, uint64_t value);
  uint16_t U16(uint32_t address) const;
  uint32_t U32(uint32_t address) const;
  uint64_t U64(uint32_t address) const;
  void Put32(uint32_t address, uint32_t value);
  void Put64(uint32_t address, uint64_t value);
  void Call(PPCFunc* import) { import(ctx, base); }
  // Calls with r3.. = args; returns the low word of r3.
  uint32_t Call(PPCFunc* fn, std::initializer_list<uint32_t> args);

 private:
  void* stack_ = nullptr;
};

// Calls `fn` in a zeroed context of its own (no stack, no current context) with r3.. = args;
// returns all of r3.
uint64_t CallInFreshContext(PPCFunc* fn, std::initializer_list<uint32_t> args);

// Zeroed guest memory from the user heap; its guest address.
uint32_t TestGuestAlloc(uint32_t size);
