// Calling an import directly from a test: a context whose stack lies in scratch guest
// memory, and helpers to place data there.
#pragma once

#include <cstdint>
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

  GuestCall();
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
  void Call(void (*import)(PPCContext&, uint8_t*)) { import(ctx, base); }
};
