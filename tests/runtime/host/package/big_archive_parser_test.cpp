/*
 * Checks the .big parser and builder against archives made in memory: MakeBigFixture lays out the
 * bytes, ParseBig turns them into a model, and BuildBig writes the model back. The layout relied
 * on is a 24-byte header, one 28-byte record of seven little-endian words per entry, the names,
 * then the data. In a record, word 0 locates the name, word 2 is the data size and word 4 the data
 * offset. BuildBig also updates the words of the model it is given, so a test that needs the old
 * values has to copy them first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/host/package/big_archive_internal.h"
#include "tests/support/bytes.h"
#include "tests/support/refusal.h"
#include "tools/big_fixture.h"

using OverlayGen::BigArchive;
using OverlayGen::BuildBig;
using OverlayGen::ParseBig;
using testing::HasSubstr;

namespace {
// Entry 1 is empty and shares its offset with entry 3; the data lie in the order 2, 1, 3, 0.
std::vector<BigFixtureEntry> Sample() {
  return {{"alpha.tex", Bytes("AAAAA"), 0x11111111, 0x5, 0xA1, 0xB1},
          {"beta", {}, 0x22222222, 0, 0xA2, 0xB2},
          {"gamma/long_name.bin", Bytes("GGGGGGG"), 0x33333333, 0x70, 0xA3, 0xB3},
          {"delta", Bytes("DDD"), 0x44444444, 0x3, 0xA4, 0xB4}};
}
const std::vector<size_t> kSampleOrder = {2, 1, 3, 0};
}  // namespace

TEST(BigArchive, ParsesEveryWordNameAndDatum) {
  const auto bytes = MakeBigFixture(Sample(), kSampleOrder, 3);
  BigArchive a = ParseBig(bytes, "x.big");
  ASSERT_EQ(a.entries.size(), 4u);
  // The names begin right behind the index, here at 24 + 28 * 4 = 136.
  EXPECT_EQ(a.nameOffset, 24u + 28 * 4);
  EXPECT_EQ(a.dataStart, GetLE32(bytes, 4));
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(a.entries[i].name, Sample()[i].name);
    EXPECT_EQ(a.entries[i].data, Sample()[i].data);
    for (size_t w = 0; w < 7; ++w)
      EXPECT_EQ(a.entries[i].words[w], GetLE32(bytes, 24 + 28 * i + 4 * w));
  }
  // Entry 1 has no data, so the next entry in data order, 3, starts at the same place.
  EXPECT_EQ(a.entries[1].words[4], a.entries[3].words[4]);
  EXPECT_EQ(a.bytes, bytes);
}

TEST(BigArchive, UnchangedArchiveRebuildsByteIdentical) {
  // Identical bytes under several data orders mean that BuildBig follows the stored offsets and
  // not the index order.
  for (const auto& order : {std::vector<size_t>{}, kSampleOrder, std::vector<size_t>{3, 0, 1, 2}}) {
    const auto bytes = MakeBigFixture(Sample(), order, 5);
    BigArchive a = ParseBig(bytes, "x.big");
    EXPECT_EQ(BuildBig(a), bytes);
  }
}

TEST(BigArchive, NoEntriesGivesHeaderAndNameArea) {
  const auto bytes = MakeBigFixture({}, {}, 6);
  BigArchive a = ParseBig(bytes, "empty.big");
  EXPECT_TRUE(a.entries.empty());
  const auto out = BuildBig(a);
  // Without records or names, the 6 bytes asked of the fixture are all that follows the header,
  // and the rebuild has to carry them over.
  EXPECT_EQ(out.size(), 24u + 6);
  EXPECT_EQ(out, bytes);
}

TEST(BigArchive, EqualOffsetsKeepIndexOrder) {
  // Two empty entries at one offset; giving them data puts the lower index first.
  std::vector<BigFixtureEntry> entries = {{"first", {}}, {"second", {}}, {"tail", Bytes("T")}};
  BigArchive a = ParseBig(MakeBigFixture(entries, {2, 0, 1}), "eq.big");
  ASSERT_EQ(a.entries[0].words[4], a.entries[1].words[4]);
  // Filled in reverse, so that the order of the edits cannot be what puts "first" in front.
  a.entries[1].data = Bytes("22");
  a.entries[0].data = Bytes("111");
  const auto out = BuildBig(a);
  const uint32_t first = a.entries[0].words[4], second = a.entries[1].words[4];
  // "111" takes 3 bytes and the next datum starts on a multiple of 4, hence a distance of 4.
  EXPECT_EQ(second, first + 4);
  EXPECT_EQ(std::string(out.begin() + first, out.begin() + first + 3), "111");
  EXPECT_EQ(std::string(out.begin() + second, out.begin() + second + 2), "22");
}

TEST(BigArchive, GrownEntryShiftsLaterDataAndOnlyWordsTwoAndFour) {
  const auto bytes = MakeBigFixture(Sample(), kSampleOrder);
  BigArchive a = ParseBig(bytes, "x.big");
  // Taken before BuildBig, which changes the sizes and offsets in the model it is passed.
  const BigArchive before = a;
  a.entries[1].data = Bytes("beta grew");  // sits second in the data area
  const auto out = BuildBig(a);
  BigArchive b = ParseBig(out, "rebuilt");
  for (size_t i = 0; i < 4; ++i) {
    // The other five words are not derived from the data's size or place and have to survive a
    // rebuild as they were.
    for (size_t w : {0, 1, 3, 5, 6}) EXPECT_EQ(b.entries[i].words[w], before.entries[i].words[w]);
    EXPECT_EQ(b.entries[i].words[4] % 4, 0u);
    EXPECT_EQ(b.entries[i].data, a.entries[i].data);
    EXPECT_EQ(b.entries[i].words[2], a.entries[i].data.size());
  }
  // Entry 2 lies before the grown one and keeps its place; 3 and 0 move by the growth, aligned.
  EXPECT_EQ(b.entries[2].words[4], before.entries[2].words[4]);
  EXPECT_EQ(b.entries[1].words[4], before.entries[1].words[4]);
  // Entry 1 grew from 0 to 9 bytes, and 9 rounded up to a multiple of 4 is 12, so whatever lies
  // behind it moves by 12.
  EXPECT_EQ(b.entries[3].words[4], before.entries[3].words[4] + 12);
  EXPECT_EQ(b.entries[0].words[4], before.entries[0].words[4] + 12);
  // The header word at byte 8 holds the size of the whole archive.
  EXPECT_EQ(GetLE32(out, 8), out.size());
  EXPECT_EQ(out.size(), bytes.size() + 12);
  // BuildBig reports what it wrote in the model too.
  EXPECT_EQ(a.entries[3].words, b.entries[3].words);
  // Bytes between data stay zero.
  for (uint32_t p = b.entries[1].words[4] + 9; p < b.entries[3].words[4]; ++p) EXPECT_EQ(out[p], 0);
}

TEST(BigArchive, NameWithoutTerminatorIsCutAtTheEnd) {
  std::vector<uint8_t> bytes = MakeBigFixture({{"n", {}}});
  bytes.insert(bytes.end(), {'t', 'a', 'i', 'l'});
  // Points the name of record 0 at the four appended letters. No zero byte follows them, so the
  // end of the archive has to end the name.
  PutLE32(bytes, 24, uint32_t(bytes.size() - 4));
  EXPECT_EQ(ParseBig(bytes, "x").entries[0].name, "tail");
}

TEST(BigArchive, MalformedArchivesRefuseWithTheirReason) {
  const auto good = MakeBigFixture(Sample(), kSampleOrder);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* text;
  };
  // Gives a copy of the good archive with one word replaced, so that each case fails for a single
  // reason.
  auto patched = [&](size_t at, uint32_t value) {
    auto b = good;
    PutLE32(b, at, value);
    return b;
  };
  // Record 3, "delta", begins at byte 108. Its name offset is at +0, its size at +8 and its data
  // offset at +16.
  const size_t lastRecord = 24 + 28 * 3;
  std::vector<uint8_t> hugeCount = good;
  // 24 + 28 * 0x9249249 wraps to 20 in 32 bits; pair it with that wrapped word 5.
  PutLE32(hugeCount, 12, 0x09249249u);
  // With the matching word the header agrees with itself in 32-bit arithmetic, so a wider sum is
  // needed to refuse it.
  PutLE32(hugeCount, 20, uint32_t(24u + 28u * 0x09249249u));
  std::vector<uint8_t> longIndex = good;
  PutLE32(longIndex, 12, 1000);
  // 24 + 28 * 1000 = 28024 fits the count, so the layout check passes and the comparison with the
  // file size has to refuse it.
  PutLE32(longIndex, 20, 24 + 28 * 1000);
  // The last record covering the whole file from offset 0, over every other datum.
  std::vector<uint8_t> overlapping = patched(lastRecord + 16, 0);
  // Taken alone the record stays within the file. The sum of all sizes gives it away: the whole
  // file plus the 5 and 7 bytes of entries 0 and 2.
  PutLE32(overlapping, lastRecord + 8, uint32_t(good.size()));
  // Several rows sit right at a limit: 23 bytes are one short of a header, and a data start of
  // size + 1 is one past the end. Offset 0xFFFFFFFE plus the 3 bytes of "delta" would wrap to 1 in
  // 32 bits and look valid.
  const Case cases[] = {
      {"23 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 23), "x.big: bad .big magic"},
      {"byte-swapped magic", patched(0, 0x06050403), "x.big: bad .big magic"},
      {"name area 4 late", patched(20, 24 + 28 * 4 + 4), "x.big: unexpected .big header layout"},
      {"index offset not 24", patched(16, 28), "x.big: unexpected .big header layout"},
      {"count wrapping 32 bits", hugeCount, "x.big: unexpected .big header layout"},
      {"index past the end", longIndex, "x.big: .big index runs past the end of the archive"},
      {"data start inside the index", patched(4, 24 + 28 * 2),
       "x.big: .big data start lies outside the archive after its index"},
      {"data start past the end", patched(4, uint32_t(good.size() + 1)),
       "x.big: .big data start lies outside the archive after its index"},
      {"data past the end", patched(lastRecord + 8, uint32_t(good.size())),
       "x.big: .big entry \"delta\" data runs past the end of the archive"},
      {"offset wrapping with size", patched(lastRecord + 16, 0xFFFFFFFE),
       "x.big: .big entry \"delta\" data runs past the end of the archive"},
      {"overlapping records", overlapping,
       "x.big: .big entries claim more data than the archive holds"},
      {"name outside", patched(lastRecord, uint32_t(good.size())),
       "x.big: .big entry 3 names a string outside the archive"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RefusalOf([&] { ParseBig(c.bytes, "x.big"); }), c.text) << c.what;
}

TEST(BigArchive, InconsistentModelRefusesToBuild) {
  BigArchive a = ParseBig(MakeBigFixture(Sample()), "x.big");
  a.entries.push_back({});  // an extra record would overwrite the name area
  EXPECT_EQ(RefusalOf([&] { BuildBig(a); }), "rebuilt .big archive size mismatch");
  BigArchive b = ParseBig(MakeBigFixture(Sample()), "x.big");
  // Moves the data start 8 bytes past the end of the parsed bytes, so the area between the names
  // and the data would reach outside them.
  b.dataStart = uint32_t(b.bytes.size() + 8);
  EXPECT_THAT(RefusalOf([&] { BuildBig(b); }), HasSubstr("no name area"));
}
