/*
 * Checks an LZX encoder in two ways: whole streams are encoded and decoded again, and single
 * stages are called on inputs small enough to work out by hand. The stages are match finding,
 * offset formatting, pretree run coding, Huffman lengths, canonical codes and bit packing. The
 * builders at the top each aim at one edge, such as a match at the largest distance. RefusalOf
 * turns a reported failure into its text, and an empty string means that nothing was refused.
 */
#include <algorithm>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/host/package/xmem_codec_internal.h"
#include "runtime/loader/lzx.h"
#include "tests/support/bytes.h"
#include "tests/support/refusal.h"

using namespace OverlayGen;
using testing::HasSubstr;
using testing::StartsWith;

namespace {
std::vector<uint8_t> RepeatedLines() {
  std::string text;
  // The id has one digit, so each line is 50 bytes and comes back unchanged seven lines (350
  // bytes) later; the whole text is 6000 bytes.
  for (int i = 0; i < 120; ++i)
    text += "<button id=\"" + std::to_string(i % 7) + "\" glyph=\"pad_a\" text=\"PRESS START\"/>\n";
  return Bytes(text);
}

// A binary de Bruijn sequence of order 9: every 9-byte window occurs once, so no match
// reaches 9 bytes, while 3-byte keys repeat all the time.
std::vector<uint8_t> NoLongMatches() {
  const int order = 9;
  std::vector<int> a(order + 1, 0);
  std::vector<uint8_t> out;
  // Builds the word in a[1..order]: t is the next position and p the length of the block being
  // repeated. A finished word is emitted as its first p symbols, and only if p divides 9, which
  // gives 2^9 = 512 bytes in total.
  std::function<void(int, int)> db = [&](int t, int p) {
    if (t > order) {
      if (order % p == 0)
        for (int j = 1; j <= p; ++j) out.push_back(a[j] ? 'y' : 'x');
    } else {
      a[t] = a[t - p];
      db(t + 1, p);
      // Any symbol larger than the copied one starts a new block, so the period becomes t. With
      // two symbols this runs once after a 0 and not at all after a 1.
      for (int j = a[t - p] + 1; j < 2; ++j) {
        a[t] = j;
        db(t + 1, t);
      }
    }
  };
  db(1, 1);
  return out;
}

// "XYZ" at 0 and again `distance` bytes later, with a run of 'a' between.
std::vector<uint8_t> PairAtDistance(size_t distance) {
  // The second "XYZ" ends the buffer. Distance 32765 therefore gives 32768 bytes, the largest
  // input the encoder takes, while 32766 gives 32769 and can go only to the match finder.
  std::vector<uint8_t> in(distance + 3, 'a');
  for (size_t at : {size_t(0), distance}) in[at] = 'X', in[at + 1] = 'Y', in[at + 2] = 'Z';
  return in;
}

std::vector<uint8_t> Text(size_t n, const std::string& unit) {
  std::string s;
  while (s.size() < n) s += unit;
  // Cuts to exactly n bytes, in the middle of a unit if need be.
  return Bytes(s.substr(0, n));
}

uint32_t BE32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
}  // namespace

TEST(LzxEncoder, RoundTripsThroughTheDecoder) {
  struct Case {
    const char* what;
    std::vector<uint8_t> input;
  };
  const Case cases[] = {
      {"repetitive text", RepeatedLines()},
      {"32768 bytes", Text(32768, "key prompt table row; ")},
      {"no match of nine or more", NoLongMatches()},
      {"distance 32765", PairAtDistance(32765)},
      {"ab x N", Text(5000, "ab")},
      {"772 x a", std::vector<uint8_t>(772, 'a')},
      {"1000 x a", std::vector<uint8_t>(1000, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> encoded = LzxEncodeStream(c.input);
    const size_t n = c.input.size();
    // 17 bytes stand before the compressed data and 5 after it. Without this check a short result
    // would make the subtraction below wrap around.
    ASSERT_GE(encoded.size(), 22u);
    const size_t compressed = encoded.size() - 22;
    EXPECT_LT(compressed, n);
    EXPECT_EQ(BE32(encoded, 0), n);
    EXPECT_EQ(BE32(encoded, 4), 0x8000u);
    // The length field counts what follows it: from byte 12 on there are 5 more header bytes, the
    // compressed data and the 5 closing zeros.
    EXPECT_EQ(BE32(encoded, 8), compressed + 10);
    EXPECT_EQ(encoded[12], 0xFF);
    EXPECT_EQ(std::vector<uint8_t>(encoded.end() - 5, encoded.end()), std::vector<uint8_t>(5, 0));
    EXPECT_EQ(RefusalOf([&] { VerifyEncodedStream(encoded, c.input, c.what); }), "");
    EXPECT_EQ(LzxDecodeEntry(encoded, c.what), c.input);
  }
}

TEST(LzxEncoder, LoaderDecoderReadsTheChunkToo) {
  // The executable loader calls lzxDecompress directly; both users must agree on the bits.
  const std::vector<uint8_t> input = RepeatedLines();
  const std::vector<uint8_t> encoded = LzxEncodeStream(input);
  std::vector<uint8_t> out(input.size());
  // Skips the 17 leading bytes and leaves out the 5 zeros at the end, so the decoder gets the bare
  // compressed chunk with a 32 KB window.
  ASSERT_EQ(lzxDecompress(encoded.data() + 17, encoded.size() - 22, out.data(), out.size(), 0x8000,
                          nullptr, 0),
            0);
  EXPECT_EQ(out, input);
}

TEST(LzxEncoder, SameLengthLongMatchesStillGiveACompleteLengthTree) {
  // 'a', then three matches of 257 at distance 1: every long match has one length.
  const auto tokens = LzxFindMatches(std::vector<uint8_t>(772, 'a').data(), 772);
  // One literal and three matches: 1 + 3 * 257 = 772.
  ASSERT_EQ(tokens.size(), 4u);
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(tokens[i].length, 257u);
  const auto input = std::vector<uint8_t>(772, 'a');
  EXPECT_EQ(LzxDecodeEntry(LzxEncodeStream(input), "772"), input);
}

TEST(LzxEncoder, RefusesWhatItCannotDo) {
  EXPECT_EQ(RefusalOf([] { LzxEncodeStream(std::vector<uint8_t>(32769, 'a')); }),
            "lzx_encode_stream: 32769 bytes needs multiple chunks, and multi-chunk streams from "
            "this encoder are REFUSED by the guest decoder");
  // The message holds the compressed size, which is not pinned here; its start and its end are
  // checked separately instead.
  EXPECT_THAT(RefusalOf([] { LzxEncodeStream(RandomBytes(4096, 7)); }),
              StartsWith("lzx_encode_stream did not compress ("));
  EXPECT_THAT(RefusalOf([] { LzxEncodeStream(RandomBytes(4096, 7)); }),
              HasSubstr(" >= 4096) \xE2\x80\x94 this encoder is for layout TEXT"));
}

TEST(LzxEncoder, VerifyCatchesADifferentDecode) {
  const auto input = RepeatedLines();
  auto other = input;
  // Flipping one bit keeps the length equal, so a comparison of sizes alone would miss the
  // difference.
  other.back() ^= 1;
  EXPECT_EQ(RefusalOf([&] { VerifyEncodedStream(LzxEncodeStream(input), other, "v"); }),
            "v: encoded stream decoded to DIFFERENT bytes");
}

TEST(LzxEncoder, MatchDistanceLimit) {
  // At 32765 the match is taken; at 32766 its formatted offset would not fit slot 29.
  const auto near = PairAtDistance(32765);
  auto tokens = LzxFindMatches(near.data(), near.size());
  ASSERT_TRUE(tokens.back().match);
  EXPECT_EQ(tokens.back().value, 32765u);
  const auto far = PairAtDistance(32766);
  tokens = LzxFindMatches(far.data(), far.size());
  // The last three tokens have to be the literals X, Y and Z, since the only earlier copy is one
  // byte too far away.
  for (size_t i = tokens.size() - 3; i < tokens.size(); ++i) EXPECT_FALSE(tokens[i].match);
}

TEST(LzxEncoder, EqualLengthsPreferTheNearestCandidate) {
  // "abcd" stands at 0, 5 and 10. From 10 both earlier copies match four bytes, at distances 5 and
  // 10, and the nearer one has to win.
  const auto in = Bytes("abcdQabcdRabcd");
  const auto tokens = LzxFindMatches(in.data(), in.size());
  ASSERT_TRUE(tokens.back().match);
  EXPECT_EQ(tokens.back().value, 5u);
  EXPECT_EQ(tokens.back().length, 4u);
}

TEST(LzxEncoder, RepeatedOffsets) {
  std::vector<LzxToken> tokens;
  for (uint32_t d : {5, 5, 7, 5}) tokens.push_back({true, d, 3});
  // A literal between the two equal distances has to pass through unchanged and leave the offset
  // history alone.
  tokens.insert(tokens.begin() + 1, LzxToken{false, 'q', 0});
  LzxFormatOffsets(tokens);
  std::vector<uint32_t> formatted;
  for (const auto& t : tokens)
    if (t.match) formatted.push_back(t.value);
  // A new distance is stored plus 2, a recent one as its place in the history. 5 gives 7, the
  // second 5 gives 0, 7 gives 9, and the last 5 is by then the second most recent, so it gives 1.
  EXPECT_EQ(formatted, (std::vector<uint32_t>{7, 0, 9, 1}));
  EXPECT_EQ(tokens[1].value, uint32_t('q'));
}

TEST(LzxEncoder, PretreeRuns) {
  // Symbol 17 covers 4 to 19 zeros with extra = count - 4, and symbol 18 covers 20 to 51 with
  // extra = count - 20. Shorter runs are written as single zeros, and 52 becomes a full run of 51
  // and one zero.
  struct Case {
    size_t zeros;
    std::vector<std::pair<int, uint32_t>> items;
  };
  const Case cases[] = {
      {20, {{18, 0}}}, {51, {{18, 31}}}, {52, {{18, 31}, {0, 0}}}, {3, {{0, 0}, {0, 0}, {0, 0}}},
      {4, {{17, 0}}},  {19, {{17, 15}}}, {23, {{18, 3}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<int, uint32_t>> got;
    for (const PretreeItem& item : LzxPretreeItems(std::vector<int>(c.zeros, 0)))
      got.push_back({item.symbol, item.extra});
    EXPECT_EQ(got, c.items) << c.zeros << " zeros";
  }
  // Non-zero lengths are the difference to the previous (zero) length, modulo 17.
  std::vector<int> symbols;
  for (const PretreeItem& item : LzxPretreeItems({1, 16, 0, 8})) symbols.push_back(item.symbol);
  // (0 - 1) mod 17 = 16, (0 - 16) mod 17 = 1 and (0 - 8) mod 17 = 9.
  EXPECT_EQ(symbols, (std::vector<int>{16, 1, 0, 9}));
}

TEST(LzxEncoder, HuffmanLengthsGoldens) {
  EXPECT_EQ(HuffmanLengths({1, 1, 1, 1}, 16), (std::vector<int>{2, 2, 2, 2}));
  EXPECT_EQ(HuffmanLengths({1, 2, 4, 8, 16}, 16), (std::vector<int>{4, 4, 3, 2, 1}));
  // A lone used symbol still gets a code of one bit; unused symbols get length 0.
  EXPECT_EQ(HuffmanLengths({0, 0, 9, 0}, 16), (std::vector<int>{0, 0, 1, 0}));
  EXPECT_EQ(HuffmanLengths({0, 0}, 16), (std::vector<int>{0, 0}));
}

TEST(LzxEncoder, HuffmanLengthsRespectTheLimit) {
  // Fibonacci weights want a code 19 deep; the limit holds and the code stays complete.
  std::vector<uint64_t> freq = {1, 1};
  while (freq.size() < 20) freq.push_back(freq[freq.size() - 1] + freq[freq.size() - 2]);
  const std::vector<int> lengths = HuffmanLengths(freq, 15);
  uint64_t kraft = 0;
  for (int l : lengths) {
    EXPECT_GE(l, 1);
    EXPECT_LE(l, 15);
    // Kraft sum scaled by 2^15: a code of length l takes 2^(15 - l) of the code space. A sum of
    // exactly 2^15 means no gap and no overlap.
    kraft += uint64_t(1) << (15 - l);
  }
  EXPECT_EQ(kraft, uint64_t(1) << 15);
  EXPECT_EQ(*std::max_element(lengths.begin(), lengths.end()), 15);
}

TEST(LzxEncoder, CanonicalCodesAndBitPacking) {
  const auto codes = CanonicalCodes({2, 0, 1, 3, 3});
  // Symbol 1 has length 0 and so gets no entry. The others are numbered by length and then by
  // symbol: 2, 0, 3, 4.
  ASSERT_EQ(codes.size(), 4u);
  EXPECT_EQ(codes.at(2).bits, 0b0u);
  EXPECT_EQ(codes.at(0).bits, 0b10u);
  EXPECT_EQ(codes.at(3).bits, 0b110u);
  EXPECT_EQ(codes.at(4).bits, 0b111u);
  EXPECT_EQ(codes.at(4).length, 3);

  BitSink sink;
  sink.Put(0b101, 3);
  // A width of zero adds no bits, whatever the value is.
  sink.Put(0xFFFF, 0);
  sink.Put(0x1234, 16);
  EXPECT_EQ(sink.size(), 19u);
  // Bits 101 0001 0010 0011 0100, padded to 32: words 0xA246, 0x8000 stored low byte first.
  EXPECT_EQ(sink.Pack(), (std::vector<uint8_t>{0x46, 0xA2, 0x00, 0x80}));
}

TEST(LzxEncoder, SlotBases) {
  const uint32_t* base = LzxBase();
  EXPECT_EQ(base[4], 4u);
  EXPECT_EQ(base[17], 384u);
  EXPECT_EQ(base[29], 24576u);
  // Slot 29 ends at 24576 + 8192 - 1 = 32767, which is the largest distance plus the 2 added by
  // offset formatting.
  EXPECT_EQ(base[29] + (1u << kLzxExtra[29]) - 1, kLzxMaxDistance + 2);
}

TEST(LzxEncoder, FixtureWithoutLongMatchesHasOnlyShortOnes) {
  // The round trip of this input covers the empty length tree; make sure it stays empty.
  const auto in = NoLongMatches();
  size_t matches = 0;
  for (const LzxToken& t : LzxFindMatches(in.data(), in.size())) {
    if (!t.match) continue;
    ++matches;
    EXPECT_LT(t.length, 9u);
  }
  // Keeps the loop from passing on an input that yields hardly any matches.
  EXPECT_GT(matches, 10u);
}
