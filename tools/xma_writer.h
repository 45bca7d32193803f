// XMA2 packet and sound-bank writer for tests, the benchmark and the stand-in title.
// There is no XMA encoder here: payloads are seeded pseudo-random bytes, which the xma2
// decoder mostly accepts, so the framing is honest and the sound is noise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace xma {

inline constexpr size_t kPacketBytes = 2048;
inline constexpr size_t kBankHeaderBytes = 16;

// The packet's 32-bit big-endian header, most significant field first.
struct PacketHeader {
  uint32_t frameCount = 1;      // 6 bits
  uint32_t firstFrameBits = 0;  // 15 bits: bit offset of the first frame that starts here
  uint32_t metadata = 0;        // 3 bits
  uint32_t skipCount = 0;       // 8 bits: packets of other streams that follow
};

uint32_t PackHeader(const PacketHeader& header);
PacketHeader UnpackHeader(const uint8_t* packet);

// One 2,048-byte packet: the header, then `payload` (cut or zero-filled to fit).
std::vector<uint8_t> Packet(const PacketHeader& header, const uint8_t* payload, size_t bytes);
// A packet drawn from (seed, index): pseudo-random frame count, first-frame offset,
// metadata and payload (random offsets are what the decoder accepts most often), and the
// given skip count.
std::vector<uint8_t> RandomPacket(uint64_t seed, uint32_t index, uint32_t skipCount = 0);

struct BankSpec {
  uint32_t packets = 0;
  uint32_t channels = 1;
  uint32_t rateIndex = 3;  // into 24, 32, 44.1, 48 kHz
  uint64_t seed = 1;
  std::map<uint32_t, uint32_t> skips;  // packet index -> skip count
};

// The packets of a bank, back to back.
std::vector<uint8_t> BankPackets(const BankSpec& spec);
// A bank file: "XMAB", packet count, channels, rate index (32-bit little-endian each), then
// the packets.
std::vector<uint8_t> Bank(const BankSpec& spec);

// The 34-byte XMA2 wave-format extension (little-endian) a decoder of one stream of
// `channels` (1 or 2) opens with.
std::vector<uint8_t> WaveFormat(uint32_t channels);

// The order a player reads a run of packets in: each packet's skip count passes over the
// packets that follow it.
std::vector<uint32_t> PlayOrder(const uint8_t* packets, uint32_t count);

}  // namespace xma
