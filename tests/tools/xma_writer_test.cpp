/*
 * Checks the XMA packet writer against fixed words, a fixed bank layout and the runtime's own
 * decoder. The first test takes a header to its packed word, to packet bytes and back through the
 * unpacker. The second checks a bank's 16 leading bytes, its skip counts and the order in which
 * its packets play. The last feeds seeded packets to one decoder and counts those it takes.
 */
#include "tools/xma_writer.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/kernel/audio/xma.h"

namespace {

TEST(XmaWriter, HeaderFieldsPackMostSignificantFirst) {
  struct Case {
    xma::PacketHeader header;
    uint32_t word;
  } cases[] = {{{1, 0, 0, 0}, 0x04000000u},
               {{63, 0, 0, 0}, 0xFC000000u},
               {{0, 0x7FFF, 0, 0}, 0x03FFF800u},
               {{0, 0, 7, 0}, 0x00000700u},
               {{0, 0, 0, 255}, 0x000000FFu},
               {{5, 1234, 3, 9}, (5u << 26) | (1234u << 11) | (3u << 8) | 9u}};
  // Byte 0 of a packet holds the word's top bits, so the bytes are joined by shifts that do not
  // depend on the host's byte order.
  for (const Case& c : cases) {
    EXPECT_EQ(xma::PackHeader(c.header), c.word);
    const std::vector<uint8_t> p = xma::Packet(c.header, nullptr, 0);
    ASSERT_EQ(p.size(), 2048u);
    EXPECT_EQ(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3], c.word);
    const xma::PacketHeader back = xma::UnpackHeader(p.data());
    EXPECT_EQ(back.frameCount, c.header.frameCount);
    EXPECT_EQ(back.firstFrameBits, c.header.firstFrameBits);
    EXPECT_EQ(back.metadata, c.header.metadata);
    EXPECT_EQ(back.skipCount, c.header.skipCount);
  }
}

TEST(XmaWriter, BankLayoutAndPlayOrder) {
  const std::vector<uint8_t> bank = xma::Bank(
      {.packets = 8, .channels = 2, .rateIndex = 2, .seed = 4, .skips = {{1, 2}, {5, 1}}});
  ASSERT_EQ(bank.size(), 16u + 8u * 2048u);
  EXPECT_EQ(std::memcmp(bank.data(), "XMAB", 4), 0);
  const uint8_t fields[12] = {8, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0};
  EXPECT_EQ(std::memcmp(bank.data() + 4, fields, 12), 0);
  const uint8_t* packets = bank.data() + 16;
  // The skip count is the header's low eight bits, and so the packet's fourth byte.
  EXPECT_EQ(packets[1 * 2048 + 3], 2);
  EXPECT_EQ(packets[5 * 2048 + 3], 1);
  // A skip count passes over that many packets after the current one: packet 1 skips 2 and 3,
  // packet 5 skips 6.
  EXPECT_EQ(xma::PlayOrder(packets, 8), (std::vector<uint32_t>{0, 1, 4, 5, 7}));
  // The same seed gives the same bank; another seed another.
  EXPECT_EQ(
      xma::BankPackets(
          {.packets = 8, .channels = 2, .rateIndex = 2, .seed = 4, .skips = {{1, 2}, {5, 1}}}),
      std::vector<uint8_t>(packets, packets + 8 * 2048));
  EXPECT_NE(xma::BankPackets({.packets = 8, .seed = 5}),
            xma::BankPackets({.packets = 8, .seed = 4}));
}

// The stand-in's banks rely on this: the decoder takes most seeded packets.
TEST(XmaWriter, TheDecoderAcceptsMostSeededPackets) {
  const std::vector<uint8_t> bank = xma::BankPackets({.packets = 256, .channels = 1, .seed = 1});
  XmaDecoder* d = Xma_Create(1, 48000);
  ASSERT_NE(d, nullptr);
  std::vector<float> out;
  int accepted = 0;
  for (size_t i = 0; i < 256; ++i)
    accepted += Xma_DecodePacket(d, bank.data() + i * 2048, 2048, out) >= 0;
  Xma_Destroy(d);
  // More than 192 of the 256 must decode.
  EXPECT_GT(accepted, 256 * 3 / 4);
  EXPECT_GE(out.size(), 8u * 512u);
}

}  // namespace
