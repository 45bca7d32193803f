// Writes the seed inputs of the PM4 ring fuzz target into the folder given.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/fuzz/pm4_ring_fuzz.h"
#include "tools/pm4_writer.h"

namespace {
using pm4::Pm4Writer;
using namespace pm4fuzz;

// Window offset of the first indirect buffer; the ring is stored from offset 0, below it.
constexpr uint32_t kBufferOffset = 0x2000;

struct Seed {
  std::string name;
  uint8_t sizeSelect;
  uint16_t cursor;
  uint16_t writePointers[4];
  Pm4Writer ring;
  std::vector<std::pair<uint32_t, Pm4Writer>> buffers;  // window offset, packets
};

uint32_t At(uint32_t offset) { return kWindowPhysical + offset; }

// A seed file is the header followed by the window's bytes. The window starts as 0x2000 zero bytes
// holding the ring, and grows just enough for each buffer, so the file ends with the furthest one.
void Write(const std::string& dir, const Seed& s) {
  uint32_t ringDwords = RingDwords(s.sizeSelect);
  std::vector<uint8_t> window(kBufferOffset, 0);
  // Packets start at the cursor and wrap, so a cursor near the end splits them across the ring's
  // two ends.
  s.ring.StoreWrapped(window.data(), ringDwords, s.cursor % ringDwords);
  for (const auto& [offset, packets] : s.buffers) {
    if (offset + 4 * packets.size() > window.size()) window.resize(offset + 4 * packets.size());
    packets.Store(window.data() + offset);
  }
  Header h{s.sizeSelect, 0, s.cursor, {}};
  std::memcpy(h.writePointers, s.writePointers, sizeof h.writePointers);
  std::ofstream out(dir + "/" + s.name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(&h), sizeof h);
  out.write(reinterpret_cast<const char*>(window.data()), std::streamsize(window.size()));
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  std::vector<Seed> seeds;

  // A varied frame: register writes, constants, draws, an indirect buffer, an interrupt, events
  // and a swap.
  Seed frame{"frame", 6, 0, {}, {}, {}};
  Pm4Writer ib;
  ib.DrawIndexed(4, 6, At(0x3000), false, 2)
      .EventWrite(pm4::kEventWriteShd, 0x14, At(0x3100) | 2, 1);
  frame.buffers.push_back({kBufferOffset, ib});
  frame.ring.Registers(0x4000, {1, 2, 3, 4, 5, 6, 7, 8}).Type1Pair(0x100, 1, 0x101, 2);
  frame.ring.SetConstant(1, 0, {9, 9, 9, 9, 9, 9}).DrawIndx2(4, 3);
  // The call carries the buffer's length, so ib must be complete by this point.
  frame.ring.IndirectBuffer(At(kBufferOffset), uint32_t(ib.size())).Interrupt();
  frame.ring.Packet(pm4::kEventWriteExt, {0x15, At(0x3200) | 2}).Swap(0x1F400000, 1280, 720);
  frame.ring.MemWrite(At(0x3100) | 2, {2});
  // The ring is 97 dwords long. The first stop, 32, falls inside the register write that opens the
  // swap, the second, 48, in the swap's filler; the last two both stand at the end.
  uint16_t n = uint16_t(frame.ring.size());
  frame.writePointers[0] = uint16_t(n / 3);
  frame.writePointers[1] = uint16_t(n / 2);
  frame.writePointers[2] = n;
  frame.writePointers[3] = n;
  seeds.push_back(frame);

  Seed hold{"wait_two_deep", 4, 0, {}, {}, {}};
  Pm4Writer inner;
  // The ring calls outer and outer calls inner, so this wait sits two buffers deep. It polls
  // offset 0x3100 for the value 1, while the seed's own memory write goes to 0x3104, so no packet
  // here satisfies it.
  inner.WaitRegMem(pm4::kPollMemory | pm4::kEqual, At(0x3100) | 2, 1, ~0u).DrawIndx2(4, 3);
  Pm4Writer outer;
  outer.DrawIndx2(4, 3).IndirectBuffer(At(kBufferOffset + 0x100), uint32_t(inner.size()));
  hold.buffers.push_back({kBufferOffset, outer});
  hold.buffers.push_back({kBufferOffset + 0x100, inner});
  hold.ring.IndirectBuffer(At(kBufferOffset), uint32_t(outer.size())).MemWrite(At(0x3104) | 2, {3});
  for (uint16_t& w : hold.writePointers) w = uint16_t(hold.ring.size());
  seeds.push_back(hold);

  Seed calls{"self_calls", 3, 0, {}, {}, {}};
  Pm4Writer self;
  // Four calls of 3 dwords make 12, the length each call names, so the buffer calls the whole of
  // itself four times. Changing the loop count means changing the 12 here and in the ring.
  for (int i = 0; i < 4; ++i) self.IndirectBuffer(At(kBufferOffset), 12);
  calls.buffers.push_back({kBufferOffset, self});
  calls.ring.IndirectBuffer(At(kBufferOffset), 12).IndirectBuffer(At(kBufferOffset), 0);
  // 0x100 dwords are 0x400 bytes, so this range runs past 0x20000000.
  calls.ring.IndirectBuffer(0x1FFFFF00, 0x100).Packet(0x7F, {1, 2});
  calls.ring.Packet(pm4::kLoadAluConstant, {0x1FFFFFF0, 0x10, 8});
  for (uint16_t& w : calls.writePointers) w = uint16_t(calls.ring.size());
  seeds.push_back(calls);

  Seed wrap{"across_ring_end", 1, 28, {}, {}, {}};
  // One header, six values and three fillers make 10 dwords, from 28 to 37, so the register values
  // themselves cross the end at 32.
  wrap.ring.Registers(0x2000, {1, 2, 3, 4, 5, 6}).Filler(3);
  wrap.writePointers[0] = 30;
  // (28 + 10) % 32 = 6 is the end of the packets. The stop at 30 before it cuts the register
  // packet, and the final 5 lies one dword behind the end.
  wrap.writePointers[1] = uint16_t((28 + wrap.ring.size()) % 32);
  wrap.writePointers[2] = wrap.writePointers[1];
  wrap.writePointers[3] = 5;
  seeds.push_back(wrap);

  // Both shader loads, so validation and the memo see outside bytes: a valid exec, the
  // same microcode again, a rewrite, and the rejected forms.
  Seed shaders{"shader_loads", 6, 0, {}, {}, {}};
  Pm4Writer code;
  code.dwords = pm4::Microcode(24, 1, 3, 7);
  shaders.buffers.push_back({kBufferOffset, code});
  Pm4Writer bad;
  bad.dwords = pm4::Microcode(12, 3, 2, 8);
  shaders.buffers.push_back({kBufferOffset + 0x100, bad});
  // The lengths 24 and 12 repeat those asked of Microcode above and must change with them; the
  // load of 2 takes only the start of the first program.
  shaders.ring.ImLoad(0, At(kBufferOffset), 24).ImLoad(0, At(kBufferOffset), 24);
  shaders.ring.ImLoadImmediate(1, pm4::Microcode(12, 1, 2, 9)).DrawIndx2(4, 3);
  shaders.ring.ImLoad(1, At(kBufferOffset + 0x100), 12).ImLoad(0, At(kBufferOffset), 2);
  shaders.ring.ImLoadImmediate(0, pm4::Microcode(10, 0, 1, 10)).DrawIndx2(4, 6);
  uint16_t sn = uint16_t(shaders.ring.size());
  shaders.writePointers[0] = uint16_t(sn / 2);
  shaders.writePointers[1] = sn;
  shaders.writePointers[2] = sn;
  shaders.writePointers[3] = sn;
  seeds.push_back(shaders);

  for (const Seed& s : seeds) Write(argv[1], s);
  return 0;
}
