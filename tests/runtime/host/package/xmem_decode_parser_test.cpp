/*
 * Checks the decoder for XMemCompress streams, whose header gives a total size and window and is
 * followed by length-prefixed LZX chunks. Fixture helpers build valid streams, and the tests then
 * append or overwrite bytes to reach one framing rule at a time. LzxDecodeEntry decodes chunk by
 * chunk and compares the sum with the promised total; its second argument only labels the refusal.
 * The last test calls lzxDecompress directly.
 */
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/host/package/xmem_codec_internal.h"
#include "runtime/loader/lzx.h"
#include "tests/support/bytes.h"
#include "tests/support/refusal.h"
#include "tools/xmem_fixture.h"

using OverlayGen::LzxDecodeEntry;
using testing::HasSubstr;

namespace {
std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
}  // namespace

TEST(XMemDecode, OneStoredChunk) {
  // The text is 33 bytes. LZX follows an uncompressed block of odd length with a padding byte,
  // which must not show up in the output.
  const auto text = Bytes("PRESS START to begin, odd length.");
  EXPECT_EQ(LzxDecodeEntry(XMemStoredStream({text}), "one"), text);
}

TEST(XMemDecode, TwoChunksEachWithAFreshDecoder) {
  // The second chunk's block header would be misread by a decoder carried on from the first.
  const auto a = Bytes("first chunk, even"), b = Bytes("and the second one");
  EXPECT_EQ(LzxDecodeEntry(XMemStoredStream({a, b}), "two"), Concat(a, b));
}

TEST(XMemDecode, ZeroLengthFieldEndsTheChunkList) {
  const auto a = Bytes("payload");
  auto stream = XMemStoredStream({a});
  // A zero length field, then bytes that would be refused if read as a chunk.
  for (uint8_t b : {0, 0, 0, 0, 0, 0, 0, 9, 0x00, 1, 2, 3}) stream.push_back(b);
  EXPECT_EQ(LzxDecodeEntry(stream, "term"), a);
  // A length reaching past the end ends the list the same way.
  auto past = XMemStoredStream({a});
  // The length is big-endian, so 0, 0, 1, 0 claims 256 bytes while only one follows.
  for (uint8_t b : {0, 0, 1, 0, 0x00}) past.push_back(b);
  EXPECT_EQ(LzxDecodeEntry(past, "past"), a);
}

TEST(XMemDecode, MalformedFramingsRefuse) {
  // Exactly 16 bytes, so two good chunks decode to 32: too many for a total of 20, too few for 40.
  const auto piece = Bytes("sixteen bytes!!!");
  const auto lzx = LzxUncompressedBlock(piece);
  const auto goodChunk = XMemChunk({lzx, uint16_t(piece.size())});
  struct Case {
    const char* what;
    std::vector<uint8_t> stream;
    std::string text;
  };
  std::vector<uint8_t> tight = XMemChunk({lzx, uint16_t(piece.size()), 0xFF, 0});
  // Claim one byte more compressed data than the chunk holds.
  tight[8] = uint8_t(lzx.size() + 1);
  // A length of 4 cannot hold the 5-byte chunk header, so the chunk is refused even though its
  // first byte is 0xFF.
  std::vector<uint8_t> shortChunk = {0, 0, 0, 4, 0xFF, 0, 0, 0};
  const Case cases[] = {
      {"15 bytes", std::vector<uint8_t>(15, 0xFF), "e: stored entry too small to be compressed"},
      {"first byte 0", XMemStream(16, 0x8000, {XMemChunk({lzx, 16, 0x00})}),
       "e: chunk without the 0xFF XMemCompress header"},
      {"chunk of 4 bytes", XMemStream(0, 0x8000, {shortChunk, goodChunk}),
       "e: chunk without the 0xFF XMemCompress header"},
      {"C > L - 5", XMemStream(16, 0x8000, {tight}),
       "e: chunk lengths inconsistent with the stream header"},
      {"decoded sizes overflow the total", XMemStream(20, 0x8000, {goodChunk, goodChunk}),
       "e: chunk lengths inconsistent with the stream header"},
      {"total larger than the chunks", XMemStream(40, 0x8000, {goodChunk, goodChunk}),
       "e: decoded 32 of 40 bytes"},
      {"bad LZX data", XMemStream(16, 0x8000, {XMemChunk({std::vector<uint8_t>(20, 0xEE), 16})}),
       "e: lzxDecompress refused a chunk"},
      {"window 0", XMemStream(16, 0, {goodChunk}), "e: lzxDecompress refused a chunk"},
      {"window not a power of two", XMemStream(16, 0x18000, {goodChunk}),
       "e: LZX window size 98304 is not a power of two"},
      {"huge total", XMemStream(0xFFFFFFF0u, 0x8000, {goodChunk}),
       "e: stream header promises 4294967280 decoded bytes, more than the 67108864 this "
       "decoder accepts"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RefusalOf([&] { LzxDecodeEntry(c.stream, "e"); }), c.text) << c.what;
}

TEST(XMemDecode, LargestAcceptedTotalStillNeedsItsChunks) {
  // A header at the cap is accepted but allocates only what its one chunk decodes.
  const auto piece = Bytes("tiny");
  auto stream = XMemStoredStream({piece});
  // The first four header bytes are the big-endian total, here 0x04000000 = 67108864. The cap is
  // inclusive, so the refusal comes from the missing data, not from the size.
  stream[0] = 0x04, stream[1] = stream[2] = stream[3] = 0;
  EXPECT_EQ(RefusalOf([&] { LzxDecodeEntry(stream, "cap"); }), "cap: decoded 4 of 67108864 bytes");
}

TEST(LoaderLzx, WindowSizeZeroIsRefused) {
  const auto lzx = LzxUncompressedBlock(Bytes("abcd"));
  uint8_t out[4];
  // A return of 1 means refused and 0 means decoded. The same input succeeds with window 0x8000,
  // which shows that the zero window alone causes the refusal.
  EXPECT_EQ(lzxDecompress(lzx.data(), lzx.size(), out, sizeof out, 0, nullptr, 0), 1);
  EXPECT_EQ(lzxDecompress(lzx.data(), lzx.size(), out, sizeof out, 0x8000, nullptr, 0), 0);
  EXPECT_EQ(std::string(out, out + 4), "abcd");
}
