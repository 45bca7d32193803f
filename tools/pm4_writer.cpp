/*
 * Builds PM4 command streams as a list of dwords for tests and fuzz seeds. Each method appends one
 * or more whole packets, taking the header's count from the values given, and returns the writer
 * so that calls can be chained. The dwords stay in host order until Store or StoreWrapped writes
 * them out big-endian. RegisterRunRing uses the writer to fill a ring with equal packets.
 */
#include "tools/pm4_writer.h"

#include <cstring>

namespace pm4 {
Pm4Writer& Pm4Writer::Raw(uint32_t dword) {
  dwords.push_back(dword);
  return *this;
}

Pm4Writer& Pm4Writer::Registers(uint32_t firstReg, std::initializer_list<uint32_t> values,
                                bool oneRegister) {
  dwords.push_back(Type0(firstReg, uint32_t(values.size()), oneRegister));
  dwords.insert(dwords.end(), values.begin(), values.end());
  return *this;
}

Pm4Writer& Pm4Writer::RegisterRun(uint32_t firstReg, const std::vector<uint32_t>& values) {
  dwords.push_back(Type0(firstReg, uint32_t(values.size())));
  dwords.insert(dwords.end(), values.begin(), values.end());
  return *this;
}

Pm4Writer& Pm4Writer::Type1Pair(uint32_t reg1, uint32_t v1, uint32_t reg2, uint32_t v2) {
  dwords.insert(dwords.end(), {Type1(reg1, reg2), v1, v2});
  return *this;
}

Pm4Writer& Pm4Writer::Filler(uint32_t count) {
  dwords.insert(dwords.end(), count, kFiller);
  return *this;
}

Pm4Writer& Pm4Writer::Packet(uint32_t op, std::initializer_list<uint32_t> body, bool predicate) {
  return Packet(op, std::vector<uint32_t>(body), predicate);
}

Pm4Writer& Pm4Writer::Packet(uint32_t op, const std::vector<uint32_t>& body, bool predicate) {
  dwords.push_back(Type3(op, uint32_t(body.size()), predicate));
  dwords.insert(dwords.end(), body.begin(), body.end());
  return *this;
}

Pm4Writer& Pm4Writer::SetConstant(uint32_t kind, uint32_t index,
                                  std::initializer_list<uint32_t> values) {
  // The kind sits above bit 16 and the index is cut to 11 bits: kind 1, index 0 gives 0x00010000.
  // With six values the packet takes 8 dwords, header included.
  std::vector<uint32_t> body{(kind << 16) | (index & 0x7FF)};
  body.insert(body.end(), values.begin(), values.end());
  return Packet(kSetConstant, body);
}

Pm4Writer& Pm4Writer::IndirectBuffer(uint32_t address, uint32_t count) {
  return Packet(kIndirectBuffer, {address, count});
}

Pm4Writer& Pm4Writer::WaitRegMem(uint32_t info, uint32_t where, uint32_t reference, uint32_t mask) {
  return Packet(kWaitRegMem, {info, where, reference, mask});
}

Pm4Writer& Pm4Writer::MemWrite(uint32_t address, std::initializer_list<uint32_t> values) {
  std::vector<uint32_t> body{address};
  body.insert(body.end(), values.begin(), values.end());
  return Packet(kMemWrite, body);
}

Pm4Writer& Pm4Writer::EventWrite(uint32_t op, uint32_t event, uint32_t address, uint32_t value) {
  return Packet(op, {event, address, value});
}

Pm4Writer& Pm4Writer::DrawIndx2(uint32_t prim, uint32_t count) {
  // Source select 2: auto-generated indices, so no index buffer follows.
  return Packet(kDrawIndx2, {(count << 16) | 0x80u | (prim & 0x3F)});
}

Pm4Writer& Pm4Writer::DrawIndexed(uint32_t prim, uint32_t count, uint32_t indexBase, bool index32,
                                  uint32_t endian) {
  // The count goes into both the initiator and the size word. Primitive 4, 6 indices of 16 bits
  // and endian 2 give 0x00060004 here and 0x80000006 in the last word.
  uint32_t initiator = (count << 16) | (index32 ? 0x800u : 0u) | (prim & 0x3F);
  return Packet(kDrawIndx, {0, initiator, indexBase, (endian << 30) | count});
}

Pm4Writer& Pm4Writer::Interrupt() { return Packet(kInterrupt, {0}); }

Pm4Writer& Pm4Writer::Swap(uint32_t frontBuffer, uint32_t width, uint32_t height) {
  // The swap always takes 64 dwords: 7 for this register write, 5 for the packet and 52 fillers.
  Registers(0x4800, {0, 0, 0, 0, 0, 0});
  Packet(kXeSwap, {kSwapSignature, frontBuffer, width, height});
  return Filler(52);
}

Pm4Writer& Pm4Writer::ImLoad(uint32_t stage, uint32_t address, uint32_t dwords) {
  // The address is cut to a multiple of 4, which frees its low bit for the stage: 0x2000 with
  // stage 1 gives 0x2001.
  return Packet(kImLoad, {(address & 0x1FFFFFFCu) | (stage & 1), dwords & 0xFFFF});
}

Pm4Writer& Pm4Writer::ImLoadImmediate(uint32_t stage, const std::vector<uint32_t>& microcode) {
  std::vector<uint32_t> body{stage & 1, uint32_t(microcode.size()) & 0xFFFF};
  body.insert(body.end(), microcode.begin(), microcode.end());
  return Packet(kImLoadImmediate, body);
}

// The caller provides 4 * dwords.size() bytes at out; memcpy lets it have any alignment.
void Pm4Writer::Store(uint8_t* out) const {
  for (size_t i = 0; i < dwords.size(); ++i) {
    uint32_t be = __builtin_bswap32(dwords[i]);
    std::memcpy(out + 4 * i, &be, 4);
  }
}

// With a wrap of 32 and a start of 28, the fifth dword lands at index 0. A stream longer than the
// ring would overwrite its own beginning. wrapDwords must not be 0.
void Pm4Writer::StoreWrapped(uint8_t* ring, uint32_t wrapDwords, uint32_t start) const {
  for (size_t i = 0; i < dwords.size(); ++i) {
    uint32_t be = __builtin_bswap32(dwords[i]);
    std::memcpy(ring + 4 * ((start + i) % wrapDwords), &be, 4);
  }
}

// Each packet takes run + 1 dwords, and the strict comparison keeps the total below the given
// size: a run of 3 in 10 dwords gives two packets, 8 dwords. The values count up from the bits of
// 1.0f, so those within a packet differ. The first register moves with the write position and
// starts over after 1024.
Pm4Writer RegisterRunRing(uint32_t run, uint32_t dwords) {
  Pm4Writer w;
  std::vector<uint32_t> values(run);
  for (uint32_t i = 0; i < run; ++i) values[i] = 0x3F800000u + i;
  while (w.size() + run + 1 < dwords) w.RegisterRun(0x4000 + (uint32_t(w.size()) % 1024), values);
  return w;
}

}  // namespace pm4
