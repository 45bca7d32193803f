/*
 * Makes XMA2 packets and banks from a seeded generator. RandomPacket draws a packet from the seed
 * and index, BankPackets joins the packets in index order, and Bank puts its 16-byte header before
 * them. PlayOrder needs only the finished bytes, as it reads the skip counts back out of the
 * packet headers.
 */
#include "tools/xma_writer.h"

#include <algorithm>
#include <cstring>

namespace xma {

namespace {

// splitmix64: a fixed stream per seed on every machine.
uint64_t Mix(uint64_t& state) {
  // Advances the caller's state, so repeated calls walk through the stream.
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void PutLe32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = uint8_t(v >> (8 * i));
}

}  // namespace

uint32_t PackHeader(const PacketHeader& h) {
  // The masks keep an oversized field from spilling into its neighbour. One frame and a skip count
  // of 3 give 0x04000003.
  return (h.frameCount & 0x3Fu) << 26 | (h.firstFrameBits & 0x7FFFu) << 11 |
         (h.metadata & 0x7u) << 8 | (h.skipCount & 0xFFu);
}

PacketHeader UnpackHeader(const uint8_t* p) {
  const uint32_t v = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  return PacketHeader{v >> 26, (v >> 11) & 0x7FFFu, (v >> 8) & 0x7u, v & 0xFFu};
}

std::vector<uint8_t> Packet(const PacketHeader& header, const uint8_t* payload, size_t bytes) {
  std::vector<uint8_t> out(kPacketBytes, 0);
  const uint32_t h = PackHeader(header);
  for (int i = 0; i < 4; ++i) out[i] = uint8_t(h >> (24 - 8 * i));
  std::memcpy(out.data() + 4, payload, std::min(bytes, kPacketBytes - 4));
  return out;
}

std::vector<uint8_t> RandomPacket(uint64_t seed, uint32_t index, uint32_t skipCount) {
  // Depends on nothing but the seed and index, so a packet can be made again without those before
  // it.
  uint64_t state = seed * 0x100000001B3ull + index;
  const uint64_t h = Mix(state);
  // The three fields come from separate bits of one draw: 0 to 5, 6 to 20 and 21 to 23.
  const PacketHeader header{uint32_t(h) & 0x3Fu, uint32_t(h >> 6) & 0x7FFFu,
                            uint32_t(h >> 21) & 0x7u, skipCount};
  std::vector<uint8_t> payload(kPacketBytes - 4);
  for (size_t i = 0; i < payload.size(); i += 8) {
    const uint64_t r = Mix(state);
    // The payload has 2,044 bytes, so the last draw supplies only 4.
    for (size_t k = 0; k < 8 && i + k < payload.size(); ++k) payload[i + k] = uint8_t(r >> (8 * k));
  }
  return Packet(header, payload.data(), payload.size());
}

std::vector<uint8_t> BankPackets(const BankSpec& spec) {
  std::vector<uint8_t> out;
  out.reserve(size_t(spec.packets) * kPacketBytes);
  for (uint32_t i = 0; i < spec.packets; ++i) {
    const auto it = spec.skips.find(i);
    const std::vector<uint8_t> packet =
        RandomPacket(spec.seed, i, it != spec.skips.end() ? it->second : 0);
    out.insert(out.end(), packet.begin(), packet.end());
  }
  return out;
}

std::vector<uint8_t> Bank(const BankSpec& spec) {
  std::vector<uint8_t> out(kBankHeaderBytes, 0);
  std::memcpy(out.data(), "XMAB", 4);
  PutLe32(out, 4, spec.packets);
  PutLe32(out, 8, spec.channels);
  PutLe32(out, 12, spec.rateIndex);
  const std::vector<uint8_t> packets = BankPackets(spec);
  out.insert(out.end(), packets.begin(), packets.end());
  return out;
}

std::vector<uint8_t> WaveFormat(uint32_t channels) {
  std::vector<uint8_t> out(34, 0);
  out[0] = 1;                      // streams
  // Any count other than 2 gets the mono mask.
  out[2] = channels == 2 ? 3 : 4;  // front left + right, or front centre
  out[12] = 1;                     // 65,536 bytes per block
  out[31] = 4;                     // encoder version
  out[32] = 1;                     // block count
  return out;
}

std::vector<uint32_t> PlayOrder(const uint8_t* packets, uint32_t count) {
  std::vector<uint32_t> order;
  // Byte 3 is the low byte of the big-endian header, the skip count. A count of 2 in packet 0
  // makes packet 3 the next; a skip past the end stops the loop.
  for (uint32_t i = 0; i < count; i += 1 + packets[size_t(i) * kPacketBytes + 3])
    order.push_back(i);
  return order;
}

}  // namespace xma
