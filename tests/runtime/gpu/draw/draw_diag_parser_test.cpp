// The diagnostic switches' lists and the texture filter file: strict entries, bad ones named
// once and left out, never fatal.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gpu/draw/draw_diag.h"
#include "tests/support/text.h"

namespace {
using namespace drawdiag;

// Runs `f` with a warning stream and returns what it printed.
template <typename F>
std::string Warned(F&& f) {
  FILE* w = std::tmpfile();
  f(w);
  // Switching a stream from writing to reading needs a reposition, and the text is read from its
  // start.
  std::rewind(w);
  std::string out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, w)) > 0) out.append(buf, n);
  std::fclose(w);
  return out;
}

// The limit of 255 is inclusive, blanks around an entry are trimmed and empty entries are skipped
// without a warning. A sign, trailing letters or a bare 0x make an entry bad, and a number too
// long for the type is refused rather than wrapped. Good neighbours of a bad entry are kept in
// order.
TEST(DrawDiagParser, NumberListsTakeDecimalAndHexAndNameEachBadEntryOnce) {
  struct Row {
    const char* text;
    std::vector<uint32_t> want;
    std::vector<const char*> named;
  };
  const Row rows[] = {
      {"255", {255}, {}},
      {"0,1,2,3,255", {0, 1, 2, 3, 255}, {}},
      {" 4 , 0x10 ,", {4, 16}, {}},
      {"1,256,7", {1, 7}, {"'256'"}},
      {"-1,abc,12x,0x,3", {3}, {"'-1'", "'abc'", "'12x'", "'0x'"}},
      {"99999999999999999999999,2", {2}, {"'99999999999999999999999'"}},
      {"", {}, {}},
      {",,,", {}, {}},
  };
  for (const Row& row : rows) {
    std::vector<uint32_t> got;
    const std::string warn =
        Warned([&](FILE* w) { got = ParseNumberList("TG_VK_PSBIND_PC", row.text, 255, w); });
    EXPECT_EQ(got, row.want) << row.text;
    // The switch name appears once per warning, so this counts the warnings and also proves that a
    // good list prints none.
    EXPECT_EQ(CountOf(warn, "TG_VK_PSBIND_PC"), row.named.size()) << row.text << "\n" << warn;
    for (const char* n : row.named) EXPECT_EQ(CountOf(warn, n), 1u) << row.text << "\n" << warn;
  }
}

// Digits are hexadecimal with or without the prefix, so 1f is 31. The bound is on digit count:
// sixteen f's are accepted, a seventeenth digit is not, and a blank inside an entry spoils it.
TEST(DrawDiagParser, HashListsTakeUpToSixteenHexDigits) {
  struct Row {
    const char* text;
    std::vector<uint64_t> want;
    size_t bad;
  };
  const Row rows[] = {
      {"438c2af84c78a133", {0x438c2af84c78a133ull}, 0},
      {"0x438C2AF84C78A133,1f", {0x438c2af84c78a133ull, 0x1f}, 0},
      {"438c2af84c78a1330", {}, 1},  // 17 digits
      {"g1,12 34,0x", {}, 3},
      {"ffffffffffffffff", {~0ull}, 0},
  };
  for (const Row& row : rows) {
    std::vector<uint64_t> got;
    const std::string warn =
        Warned([&](FILE* w) { got = ParseHashList("TG_VK_PSBIND", row.text, w); });
    EXPECT_EQ(got, row.want) << row.text;
    EXPECT_EQ(CountOf(warn, "entry ignored"), row.bad) << row.text << "\n" << warn;
  }
}

// Entries stay text because they match anywhere within a printed hash. The prefix is dropped and
// the case folded to that of the printed form, lower for shaders and upper for textures; 1f4a0
// becomes 1F4A0 and is found inside 0001F4A0.
TEST(DrawDiagParser, MatchListsFoldCaseToThePrintedFormAndMatchSubstrings) {
  std::string warn = Warned([](FILE* w) {
    const MatchList vs = ParseMatchList("TG_VK_ONLY_VS", "A4AE, 0x7c18,zz", 16, false, w);
    EXPECT_EQ(vs.items, (std::vector<std::string>{"a4ae", "7c18"}));
    EXPECT_TRUE(vs.Matches("a4ae7c2b7c1818c4"));
    EXPECT_TRUE(vs.Matches("00007c1800000000"));
    EXPECT_FALSE(vs.Matches("0000000000001111"));
  });
  EXPECT_EQ(CountOf(warn, "'zz'"), 1u) << warn;
  warn = Warned([](FILE* w) {
    // Here the limit is 8 digits, so the nine-digit entry is refused.
    const MatchList tex = ParseMatchList("TG_VK_ONLY_TEX", "1f4a0,123456789", 8, true, w);
    EXPECT_EQ(tex.items, (std::vector<std::string>{"1F4A0"}));
    EXPECT_TRUE(tex.Matches("0001F4A0"));
  });
  EXPECT_EQ(CountOf(warn, "'123456789'"), 1u) << warn;
  EXPECT_FALSE(MatchList{}.Matches("00000000")) << "an empty list matches nothing";
}

// A key counts only at the start of a line, in lower case, with the equals sign directly after it.
// A later line replaces an earlier one, a carriage return is not part of the value, and the last
// line needs no newline.
TEST(DrawDiagParser, TheFilterFileReadsOnlyItsOnlyAndSkipLines) {
  struct Row {
    const char* content;
    const char* only;
    const char* skip;
  };
  const Row rows[] = {
      {"only=1F4A0\nskip=00ABC\n", "1F4A0", "00ABC"},
      {"skip=12\r\nonly=34\r\n", "34", "12"},
      {"# comment\nonly =5\n only=6\nOnly=7\nfoo=bar\n", "", ""},
      {"only=1\nonly=2", "2", ""},
      {"", "", ""},
      {"only=", "", ""},
  };
  for (const Row& row : rows) {
    const TexFilterLines got = ParseTexFilterFile(row.content);
    EXPECT_EQ(got.only, row.only) << row.content;
    EXPECT_EQ(got.skip, row.skip) << row.content;
  }
  // A NUL inside the file does not end it.
  const std::string withNul("only=ab\0cd\nskip=9", 17);
  const TexFilterLines got = ParseTexFilterFile(withNul);
  EXPECT_EQ(got.skip, "9");
  EXPECT_EQ(got.only, std::string("ab\0cd", 5));
}

// The suffix goes before the last dot of the final path component. A dot in a directory name does
// not count, nor does one that begins the file name, so run.d/draws and .census get the number at
// their end.
TEST(DrawDiagParser, TheCensusFileOfAFrameCarriesItsNumberBeforeTheExtension) {
  struct Row {
    const char* path;
    const char* want;
  };
  const Row rows[] = {
      {"/tmp/draws.census", "/tmp/draws_f42.census"},
      {"/tmp/draws", "/tmp/draws_f42"},
      {"/tmp/run.d/draws", "/tmp/run.d/draws_f42"},
      {"draws.tar.txt", "draws.tar_f42.txt"},
      {"/tmp/.census", "/tmp/.census_f42"},
      {"cap/capture.census", "cap/capture_f42.census"},
  };
  for (const Row& row : rows) EXPECT_EQ(CensusPathForFrame(row.path, 42), row.want) << row.path;
}
}  // namespace
