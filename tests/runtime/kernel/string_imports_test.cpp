/*
 * Runs the guest's string and memory routines through their import entry points and checks r3 and
 * the guest bytes they leave. Guest values are big-endian, so wide text given as bytes has the
 * high byte first. Output buffers are filled with 0xEE beforehand, which shows where writing
 * stopped. Registers keep their values between calls on one GuestCall, so a test may change a
 * single argument and call again.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "runtime/cpu/core/imports.h"
#include "runtime/kernel/rtl.h"
#include "tests/support/guest_call.h"

namespace {
TEST(StringImports, InitAnsiString) {
  GuestCall g;
  uint32_t str = g.Alloc(8);
  uint32_t text = g.Str("tollgate");
  g.Arg(1, str);
  g.Arg(2, text);
  g.Call(__imp__RtlInitAnsiString);
  EXPECT_EQ(g.ctx.r3.u64, str) << "r3 is left as it was";
  EXPECT_EQ(g.U16(str), 8u);
  // The maximum counts the terminator, 8 + 1.
  EXPECT_EQ(g.U16(str + 2), 9u);
  EXPECT_EQ(g.U32(str + 4), text);

  // Register 1 still holds the record, because the call left r3 alone.
  g.Arg(2, 0);
  g.Call(__imp__RtlInitAnsiString);
  EXPECT_EQ(g.U32(str), 0u);
  EXPECT_EQ(g.U32(str + 4), 0u);

  g.Arg(1, 0);
  g.Call(__imp__RtlInitAnsiString);  // no record: nothing happens
}

// A string longer than a counted string can hold keeps a length whose maximum still fits.
TEST(StringImports, InitAnsiStringOfAHugeString) {
  GuestCall g;
  uint32_t str = g.Alloc(8);
  uint32_t text = g.Alloc(70000);
  // The last of the 70000 bytes stays 0 and ends the string.
  std::memset(g.base + text, 'a', 69999);
  g.Arg(1, str);
  g.Arg(2, text);
  g.Call(__imp__RtlInitAnsiString);
  // The length stops at 0xFFFE so that the maximum, one more, still fits 16 bits. Truncating 69999
  // would give 4463.
  EXPECT_EQ(g.U16(str), 0xFFFEu);
  EXPECT_EQ(g.U16(str + 2), 0xFFFFu);
}

TEST(StringImports, MultiByteToUnicode) {
  GuestCall g;
  uint32_t dest = g.Alloc(16);
  uint32_t written = g.Alloc(4);
  std::memset(g.base + dest, 0xEE, 16);
  g.Arg(1, dest);
  // The size is in bytes, two per character, so the fourth input character is dropped. That is
  // still a success, and the written count is in bytes too.
  g.Arg(2, 6);  // room for three characters
  g.Arg(3, written);
  g.Arg(4, g.Str("a\xE9zq"));
  g.Arg(5, 4);
  g.Call(__imp__RtlMultiByteToUnicodeN);
  EXPECT_EQ(g.ctx.r3.u64, 0u);
  EXPECT_EQ(g.U32(written), 6u);
  EXPECT_EQ(g.U16(dest), 0x0061u);
  EXPECT_EQ(g.U16(dest + 2), 0x00E9u);
  EXPECT_EQ(g.U16(dest + 4), 0x007Au);
  EXPECT_EQ(g.U16(dest + 6), 0xEEEEu);
}

TEST(StringImports, UnicodeToMultiByte) {
  GuestCall g;
  uint32_t dest = g.Alloc(8);
  uint32_t written = g.Alloc(4);
  // U+00E9, U+0100, 'A' and 'B'. U+0100 does not fit one byte and becomes '?', and with room for
  // three bytes the 'B' is left out.
  const uint8_t wide[] = {0x00, 0xE9, 0x01, 0x00, 0x00, 0x41, 0x00, 0x42};
  std::memset(g.base + dest, 0xEE, 8);
  g.Arg(1, dest);
  g.Arg(2, 3);
  g.Arg(3, written);
  g.Arg(4, g.Bytes(wide, sizeof(wide)));
  g.Arg(5, 8);
  g.Call(__imp__RtlUnicodeToMultiByteN);
  EXPECT_EQ(g.ctx.r3.u64, 0u);
  EXPECT_EQ(g.U32(written), 3u);
  EXPECT_EQ(g.base[dest], 0xE9);
  EXPECT_EQ(g.base[dest + 1], '?');
  EXPECT_EQ(g.base[dest + 2], 'A');
  EXPECT_EQ(g.base[dest + 3], 0xEE);
}

TEST(StringImports, ConversionWithoutBuffersIsRefused) {
  GuestCall g;
  g.Arg(1, 0);
  g.Arg(2, 8);
  g.Arg(3, 0);
  g.Arg(4, g.Str("abcd"));
  g.Arg(5, 4);
  g.Call(__imp__RtlMultiByteToUnicodeN);
  // STATUS_INVALID_PARAMETER; the source is valid, but there is nowhere to write.
  EXPECT_EQ(g.ctx.r3.u64, 0xC000000Du);
}

TEST(StringImports, UpcaseUnicodeChar) {
  // '{' follows 'z' directly and checks the end of the range. 0xE9 is not raised. The last value
  // shows that the bits above the character are ignored: 0x100000061 is treated as 'a'.
  const uint64_t cases[][2] = {{'a', 'A'}, {'z', 'Z'},   {'A', 'A'},
                               {'{', '{'}, {0xE9, 0xE9}, {0x100000061ull, 0x41}};
  for (const auto& c : cases) {
    GuestCall g;
    g.Arg(1, c[0]);
    g.Call(__imp__RtlUpcaseUnicodeChar);
    EXPECT_EQ(g.ctx.r3.u64, c[1]) << c[0];
  }
}

TEST(StringImports, CompareMemoryUlong) {
  // The result is the number of matching bytes, in whole words. Length 10 is cut to 8, so a full
  // match gives 8, and a length of 3 holds no word and gives 0. With word 3 of 16 bytes different,
  // the answer is 3 * 4 = 12.
  struct Case {
    uint32_t length;
    int mismatchWord;  // -1: none
    uint32_t result;
  } cases[] = {{10, -1, 8}, {10, 1, 4}, {12, 0, 0}, {3, -1, 0}, {16, 3, 12}};
  for (const Case& c : cases) {
    GuestCall g;
    uint32_t src = g.Alloc(16);
    for (int i = 0; i < 4; ++i)
      g.Put32(src + 4 * i, i == c.mismatchWord ? 0x12345679u : 0x12345678u);
    g.Arg(1, src);
    g.Arg(2, c.length);
    g.Arg(3, 0x12345678);
    g.Call(__imp__RtlCompareMemoryUlong);
    EXPECT_EQ(g.ctx.r3.u64, c.result) << c.length << " " << c.mismatchWord;
  }
}

TEST(StringImports, FillMemoryUlong) {
  GuestCall g;
  uint32_t dest = g.Alloc(16);
  std::memset(g.base + dest, 0xEE, 16);
  g.Arg(1, dest);
  // 11 bytes hold two whole words; the 3 left over are not filled.
  g.Arg(2, 11);
  g.Arg(3, 0xA1B2C3D4);
  g.Call(__imp__RtlFillMemoryUlong);
  EXPECT_EQ(g.ctx.r3.u64, dest);
  EXPECT_EQ(g.U32(dest), 0xA1B2C3D4u);
  EXPECT_EQ(g.U32(dest + 4), 0xA1B2C3D4u);
  EXPECT_EQ(g.U32(dest + 8), 0xEEEEEEEEu);
}

TEST(StringImports, NtStatusToDosError) {
  // Several statuses may share an error, as 0xC000000F and 0xC0000034 share 2. The last two both
  // give 317, ERROR_MR_MID_NOT_FOUND.
  const uint32_t cases[][2] = {
      {0, 0},           {0x102, 1460},     {0x80000006u, 12}, {0xC0000008u, 6},  {0xC000000Eu, 3},
      {0xC000000Fu, 2}, {0xC0000034u, 2},  {0xC0000011u, 38}, {0xC0000017u, 14}, {0xC0000023u, 122},
      {0x103, 317},     {0xC0000001u, 317}};
  for (const auto& c : cases) {
    GuestCall g;
    g.Arg(1, c[0]);
    g.Call(__imp__RtlNtStatusToDosError);
    EXPECT_EQ(g.ctx.r3.u64, c[1]) << std::hex << c[0];
  }
}
}  // namespace
