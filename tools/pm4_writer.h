// PM4 packet builder for tests, fuzz seeds, the benchmark and the stand-in title: dwords
// in host order, written to guest memory big-endian by Pm4Writer::Store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "runtime/gpu/pm4/pm4_opcodes.h"
#include "tools/ucode_writer/ucode_writer.h"

namespace pm4 {
inline constexpr uint32_t Type0(uint32_t reg, uint32_t count, bool oneRegister = false) {
  return ((count - 1) << 16) | (oneRegister ? 0x8000u : 0u) | (reg & 0x7FFF);
}
inline constexpr uint32_t Type1(uint32_t reg1, uint32_t reg2) {
  return 0x40000000u | ((reg2 & 0x7FF) << 11) | (reg1 & 0x7FF);
}
inline constexpr uint32_t kFiller = 0x80000000u;
inline constexpr uint32_t Type3(uint32_t op, uint32_t count, bool predicate = false) {
  return 0xC0000000u | ((count - 1) << 16) | ((op & 0x7F) << 8) | (predicate ? 1u : 0u);
}

using namespace pm4op;

// Wait and condition functions of WAIT_REG_MEM and COND_WRITE.
enum Function : uint32_t {
  kNever,
  kLess,
  kLessEqual,
  kEqual,
  kNotEqual,
  kGreaterEqual,
  kGreater,
  kAlways
};
inline constexpr uint32_t kPollMemory = 0x10;
inline constexpr uint32_t kWriteMemory = 0x100;

class Pm4Writer {
 public:
  std::vector<uint32_t> dwords;

  size_t size() const { return dwords.size(); }
  Pm4Writer& Raw(uint32_t dword);
  // Type 0 into consecutive registers (or all into one with oneRegister).
  Pm4Writer& Registers(uint32_t firstReg, std::initializer_list<uint32_t> values,
                       bool oneRegister = false);
  Pm4Writer& RegisterRun(uint32_t firstReg, const std::vector<uint32_t>& values);
  Pm4Writer& Type1Pair(uint32_t reg1, uint32_t v1, uint32_t reg2, uint32_t v2);
  Pm4Writer& Filler(uint32_t count);
  Pm4Writer& Packet(uint32_t op, std::initializer_list<uint32_t> body, bool predicate = false);
  Pm4Writer& Packet(uint32_t op, const std::vector<uint32_t>& body, bool predicate = false);
  // kind: 0 ALU, 1 fetch, 2 boolean, 3 loop, 4 register.
  Pm4Writer& SetConstant(uint32_t kind, uint32_t index, std::initializer_list<uint32_t> values);
  Pm4Writer& IndirectBuffer(uint32_t address, uint32_t dwords);
  Pm4Writer& WaitRegMem(uint32_t info, uint32_t where, uint32_t reference, uint32_t mask);
  Pm4Writer& MemWrite(uint32_t address, std::initializer_list<uint32_t> values);
  Pm4Writer& EventWrite(uint32_t op, uint32_t event, uint32_t address, uint32_t value);
  Pm4Writer& DrawIndx2(uint32_t prim, uint32_t count);
  Pm4Writer& DrawIndexed(uint32_t prim, uint32_t count, uint32_t indexBase, bool index32,
                         uint32_t endian);
  Pm4Writer& Interrupt();
  // IM_LOAD of `dwords` of microcode at guest `address`; stage 0 vertex, 1 pixel.
  Pm4Writer& ImLoad(uint32_t stage, uint32_t address, uint32_t dwords);
  // IM_LOAD_IMMEDIATE carrying the microcode in the packet.
  Pm4Writer& ImLoadImmediate(uint32_t stage, const std::vector<uint32_t>& microcode);
  // The 64-dword packet VdSwap writes: fetch header, XE_SWAP, 52 filler dwords.
  Pm4Writer& Swap(uint32_t frontBuffer, uint32_t width, uint32_t height);

  // Stores the dwords big-endian at host pointer `out`.
  void Store(uint8_t* out) const;
  // Stores dword i at out + 4 * ((start + i) mod wrapDwords): a ring write.
  void StoreWrapped(uint8_t* ring, uint32_t wrapDwords, uint32_t start) const;
};

// Type-0 runs of `run` values into the ALU constants, filling up to `dwords`: the
// register-run ring of the walk benchmarks.
Pm4Writer RegisterRunRing(uint32_t run, uint32_t dwords);

// Bare shader microcode comes from the microcode writer, the format's one writer.
using ucode::Microcode;
using ucode::MicrocodeExecSecond;
}  // namespace pm4
