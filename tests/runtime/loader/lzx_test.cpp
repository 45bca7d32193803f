// lzxDecompress over streams of the project's LZX writer, and its window-size rules.
#include "runtime/loader/lzx.h"

#include <vector>

#include <gtest/gtest.h>

#include "tests/support/bytes.h"
#include "tools/xex_writer/xex_writer.h"

namespace {
// Stores random bytes as uncompressed LZX blocks, decodes them with lzxDecompress and checks the
// return code, where 0 is success, and the output. The round-trip sizes straddle the 0x8000-byte
// LZX frame: one byte, one short of a frame, exactly a frame, and three frames plus one byte
// (0x18001). The remaining tests vary the window size, the output length and the input length.
TEST(Lzx, UncompressedBlocksRoundTripAcrossFramesAndOddLengths) {
  for (size_t n : {size_t(1), size_t(0x7FFF), size_t(0x8000), size_t(0x18001)}) {
    std::vector<uint8_t> plain = RandomBytes(n, 3);
    std::vector<uint8_t> stream = xexw::LzxStoreUncompressed(plain.data(), plain.size());
    std::vector<uint8_t> out(n);
    ASSERT_EQ(lzxDecompress(stream.data(), stream.size(), out.data(), n, 0x8000, nullptr, 0), 0)
        << n;
    EXPECT_EQ(out, plain) << n;
  }
}

TEST(Lzx, WindowSizeRules) {
  std::vector<uint8_t> plain = RandomBytes(0x100, 3);
  std::vector<uint8_t> stream = xexw::LzxStoreUncompressed(plain.data(), plain.size());
  std::vector<uint8_t> out(plain.size());
  EXPECT_EQ(lzxDecompress(stream.data(), stream.size(), out.data(), out.size(), 0, nullptr, 0), 1);
  // The window bits are the lowest set bit: 0x8000 is 15 bits, 0x20000 17.
  EXPECT_EQ(
      lzxDecompress(stream.data(), stream.size(), out.data(), out.size(), 0x20000, nullptr, 0), 0);
  EXPECT_EQ(out, plain);
  // Below the decoder's smallest window (15 bits) no decoder can be made.
  EXPECT_NE(lzxDecompress(stream.data(), stream.size(), out.data(), out.size(), 0x4000, nullptr, 0),
            0);
  // The stream holds only 0x100 bytes, so 0x7FFFFFFF cannot be met. The real buffer is 0x100 bytes
  // too, so the call has to fail before it writes past that.
  EXPECT_NE(lzxDecompress(stream.data(), stream.size(), out.data(), 0x7FFFFFFF, 0x8000, nullptr, 0),
            0);
}

TEST(Lzx, EmptyStreamDecodesNothing) {
  std::vector<uint8_t> out(0x100, 0xEE);
  const uint8_t none = 0;
  EXPECT_NE(lzxDecompress(&none, 0, out.data(), out.size(), 0x8000, nullptr, 0), 0)
      << "no input cannot make 0x100 bytes";
  EXPECT_EQ(lzxDecompress(&none, 0, out.data(), 0, 0x8000, nullptr, 0), 0)
      << "an empty stream is an empty output";
  EXPECT_EQ(out, std::vector<uint8_t>(0x100, 0xEE)) << "nothing written";
}

TEST(Lzx, TruncatedStreamFails) {
  std::vector<uint8_t> plain = RandomBytes(0x9000, 3);
  std::vector<uint8_t> stream = xexw::LzxStoreUncompressed(plain.data(), plain.size());
  std::vector<uint8_t> out(plain.size());
  // Random bytes are stored as they are, so half the stream is about 0x4800 bytes and ends inside
  // the first 0x8000-byte frame.
  EXPECT_NE(
      lzxDecompress(stream.data(), stream.size() / 2, out.data(), out.size(), 0x8000, nullptr, 0),
      0);
}
}  // namespace
