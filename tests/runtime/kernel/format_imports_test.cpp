/*
 * Checks guest printf formatting, first by calling GuestFormat with host buffers and then through
 * the sprintf, _snprintf, _vsnprintf and DbgPrint imports. Arguments are placed by 1-based
 * position with g.Arg, and strings go into guest memory first and are passed as addresses. The
 * last parameter of GuestFormat is the position of the format itself, so conversions read from the
 * one after it. Beyond the text, the tests check the returned length and that bytes past the
 * buffer stay untouched.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cpu/core/imports.h"
#include "runtime/kernel/rtl.h"
#include "tests/support/capture.h"
#include "tests/support/guest_call.h"

namespace {
struct FormatCase {
  const char* format;
  std::vector<uint64_t> args;  // argument 2, 3, ... (the format is argument 1)
  const char* strings[2];      // placed in guest memory; "$0"/"$1" args take their address
  std::string expected;
};

// GoogleTest finds this overload through the argument's namespace and uses it to show a failing
// case by its format instead of as raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << '"' << c.format << '"'; }

class GuestFormatTable : public ::testing::TestWithParam<FormatCase> {};

TEST_P(GuestFormatTable, Produces) {
  const FormatCase& c = GetParam();
  GuestCall g;
  uint32_t format = g.Str(c.format);
  uint32_t strings[2] = {0, 0};
  for (int i = 0; i < 2; ++i)
    if (c.strings[i] != nullptr) strings[i] = g.Str(c.strings[i]);
  g.Arg(1, format);
  for (size_t i = 0; i < c.args.size(); ++i) {
    uint64_t v = c.args[i];
    // The table is built before the strings have guest addresses, so two marker values stand in
    // for them and the low bit picks the string. Other values pass through unchanged, with all 64
    // bits.
    if (v == 0x5000000000000000ull || v == 0x5000000000000001ull) v = strings[v & 1];
    g.Arg(int(i + 2), v);
  }
  char out[256];
  size_t len = GuestFormat(out, sizeof(out), reinterpret_cast<const char*>(g.base + format), g.ctx,
                           g.base, 1);
  EXPECT_EQ(std::string(out), c.expected);
  // Each expected text fits the 256-byte buffer, so the returned length must equal the length of
  // the text.
  EXPECT_EQ(len, c.expected.size());
}

// Marks the address of strings[0]; the same value plus 1 marks strings[1].
constexpr uint64_t S0 = 0x5000000000000000ull;

// Several rows differ from C's printf. Zero padding goes in front of the sign, so -3 in width 5 is
// "000-3". Conversions such as %.2f and %-4d are copied as they stand and use up no argument,
// which is why the 7 reaches the following %d. A conversion cut off by the end of the format is
// copied too. %d reads the low 32 bits and %c the low byte, so 0x4142 prints B. The row with nine
// %d runs past the eight argument registers.
INSTANTIATE_TEST_SUITE_P(
    Cases, GuestFormatTable,
    ::testing::Values(
        FormatCase{"%08X", {0x1234}, {}, "00001234"},
        FormatCase{"%5d|", {uint32_t(-3)}, {}, "   -3|"},
        FormatCase{"%05d", {uint32_t(-3)}, {}, "000-3"}, FormatCase{"%s", {0}, {}, "(null)"},
        // An address on the no-access null page is no string either, not a fault.
        FormatCase{"%s", {0x41}, {}, "(null)"}, FormatCase{"[%s]", {S0}, {"harbor"}, "[harbor]"},
        FormatCase{"%8s|", {S0}, {"ab"}, "      ab|"}, FormatCase{"%.2f %d", {7}, {}, "%.2f 7"},
        FormatCase{"%-4d,%+d", {1, 2}, {}, "%-4d,%+d"},
        FormatCase{"%d%d%d%d%d%d%d%d%d", {1, 2, 3, 4, 5, 6, 7, 8, 9}, {}, "123456789"},
        FormatCase{"%u %x %X %i",
                   {0xFFFFFFFFu, 0xBEEF, 0xBEEF, 0x80000000u},
                   {},
                   "4294967295 beef BEEF -2147483648"},
        FormatCase{"%d", {0xFFFFFFFF00000005ull}, {}, "5"},
        FormatCase{"%p|%10p", {0xAB, 0x829A0000}, {}, "000000AB|  829A0000"},
        FormatCase{"%c%c", {0x4142, 'z'}, {}, "Bz"},
        FormatCase{"%hd %ld %lld %hhx", {1, 2, 3, 0xF}, {}, "1 2 3 f"},
        FormatCase{"100%% %d", {4}, {}, "100% 4"}, FormatCase{"abc%", {}, {}, "abc%"},
        FormatCase{"abc%08", {}, {}, "abc%08"}, FormatCase{"x%0", {}, {}, "x%0"},
        FormatCase{"x%l", {}, {}, "x%l"}));

TEST(GuestFormat, CutsToTheBufferButCountsEverything) {
  GuestCall g;
  char out[8];
  std::memset(out, 'Z', sizeof(out));
  // Four bytes hold three characters and the terminator, while the result is the full length of
  // 10, so a caller can detect the cut.
  EXPECT_EQ(GuestFormat(out, 4, "abcdefghij", g.ctx, g.base, 1), 10u);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(out[4], 'Z');
  // A null buffer of size 0 only measures the text.
  EXPECT_EQ(GuestFormat(nullptr, 0, "abc", g.ctx, g.base, 1), 3u);
}

TEST(GuestFormat, HugeWidthPadsOnlyWhatFits) {
  GuestCall g;
  g.Arg(2, 7);
  char out[16];
  // The full field is 999999998 spaces and the digit. Only the first 15 spaces fit ahead of the
  // terminator, so the 7 is counted but never stored.
  EXPECT_EQ(GuestFormat(out, sizeof(out), "%999999999d", g.ctx, g.base, 1), 999999999u);
  EXPECT_STREQ(out, std::string(15, ' ').c_str());
}

// A guest string that runs into the end of guest memory stops there.
TEST(GuestFormat, StringStopsAtTheEndOfGuestMemory) {
  GuestCall g;
  // These are the last eight bytes of the 32-bit guest address space, with no room for a
  // terminator, so the reader has to stop at the address limit. The eight letters and two brackets
  // make the 10 below.
  std::memcpy(g.base + 0xFFFFFFF8u, "ABCDEFGH", 8);
  g.Arg(2, 0xFFFFFFF8u);
  char out[64];
  EXPECT_EQ(GuestFormat(out, sizeof(out), "<%s>", g.ctx, g.base, 1), 10u);
  EXPECT_STREQ(out, "<ABCDEFGH>");
}

// So does a format that does.
TEST(GuestFormat, FormatStopsAtTheEndOfGuestMemory) {
  GuestCall g;
  std::memcpy(g.base + 0xFFFFFFFCu, "wxyz", 4);
  char out[64];
  EXPECT_EQ(GuestFormat(out, sizeof(out), reinterpret_cast<char*>(g.base + 0xFFFFFFFCu), g.ctx,
                        g.base, 1),
            4u);
  EXPECT_STREQ(out, "wxyz");
}

TEST(FormatImports, SprintfWritesAndReturnsTheLength) {
  GuestCall g;
  uint32_t dest = g.Alloc(64);
  g.Arg(1, dest);
  g.Arg(2, g.Str("%d-%s-%d"));
  g.Arg(3, 12);
  g.Arg(4, g.Str("pier"));
  g.Arg(5, 34);
  g.Call(__imp__sprintf);
  EXPECT_EQ(g.ctx.r3.u64, 10u);
  EXPECT_STREQ(reinterpret_cast<char*>(g.base + dest), "12-pier-34");
}

TEST(FormatImports, SprintfTakesTheNinthArgumentFromTheStack) {
  GuestCall g;
  uint32_t dest = g.Alloc(64);
  g.Arg(1, dest);
  g.Arg(2, g.Str("%d %d %d %d %d %d %d"));
  // Arguments 1 to 8 travel in r3 to r10, so 88 is the last value from a register and 99 the first
  // from the stack.
  for (int k = 3; k <= 9; ++k) g.Arg(k, uint64_t(k * 11));
  g.Call(__imp__sprintf);
  EXPECT_STREQ(reinterpret_cast<char*>(g.base + dest), "33 44 55 66 77 88 99");
}

TEST(FormatImports, SnprintfTruncatesTerminatesAndSaysSo) {
  // The size includes the terminator, so ten characters need 11 bytes. With 10, nine are kept and
  // the result is -1 as 32 bits, not the length.
  struct Case {
    uint32_t size;
    uint32_t result;
    const char* text;
  } cases[] = {{4, 0xFFFFFFFFu, "012"}, {10, 0xFFFFFFFFu, "012345678"}, {11, 10, "0123456789"}};
  for (const Case& c : cases) {
    GuestCall g;
    uint32_t dest = g.Alloc(32);
    std::memset(g.base + dest, 'Z', 32);
    g.Arg(1, dest);
    g.Arg(2, c.size);
    g.Arg(3, g.Str("%s"));
    g.Arg(4, g.Str("0123456789"));
    g.Call(__imp___snprintf);
    EXPECT_EQ(g.ctx.r3.u64, c.result) << c.size;
    EXPECT_STREQ(reinterpret_cast<char*>(g.base + dest), c.text);
    EXPECT_EQ(g.base[dest + c.size], 'Z') << "wrote past the size";
  }
}

TEST(FormatImports, VsnprintfLeavesATerminatedBufferAndFails) {
  GuestCall g;
  uint32_t dest = g.Alloc(16);
  std::memset(g.base + dest, 'Z', 16);
  g.Arg(1, dest);
  g.Arg(2, 8);
  g.Arg(3, g.Str("%d"));
  g.Call(__imp___vsnprintf);
  EXPECT_EQ(g.ctx.r3.u64, 0xFFFFFFFFu);
  EXPECT_EQ(g.base[dest], 0);
  // Only the terminator is written: byte 0 becomes zero and byte 1 keeps its Z.
  EXPECT_EQ(g.base[dest + 1], 'Z');

  g.base[dest] = 'Z';
  // With a size of 0 there is no room even for a terminator, so the Z just put back must survive.
  g.Arg(2, 0);
  g.Call(__imp___vsnprintf);
  EXPECT_EQ(g.base[dest], 'Z') << "a zero-size buffer is not written";
}

TEST(FormatImports, DbgPrintPrintsTheFormattedText) {
  GuestCall g;
  g.Arg(1, g.Str("ring %s at %08X\n"));
  g.Arg(2, g.Str("bell"));
  g.Arg(3, 0xC0FFEE);
  PPCContext* before = g_ppcContext;
  std::string err = CaptureStderr([&] { g.Call(__imp__DbgPrint); });
  EXPECT_NE(err.find("[DbgPrint] ring bell at 00C0FFEE\n"), std::string::npos) << err;
  // The result is 0, not the text length that sprintf returns.
  EXPECT_EQ(g.ctx.r3.u64, 0u);
  EXPECT_EQ(g_ppcContext, before) << "DbgPrint does not record its context";
}
}  // namespace
