// The XEX2 and ELF readers over fixtures of the project's own writers: every image form
// decoded byte for byte, the digest chain, header overrides, import thunks and records,
// and every truncation of a valid file.
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "runtime/loader/image.h"
#include "runtime/loader/sha1.h"
#include "tools/xex_writer/elf_writer.h"
#include "tools/xex_writer/xex_writer.h"

namespace {
// Builds XEX2 and ELF files in memory with the project's writers, parses them with
// Image::ParseImage and compares the result with what went in. The XEX tests mostly start from
// Fixture, change an option before writing or a byte after it, and read the 32-bit big-endian data
// offset at file byte 8 when they need the start of the image data. Refusal is visible only in the
// result: an image of size 0 with no sections. Two sweeps also parse every shorter prefix of a
// file and check that section data stays inside the image buffer.
constexpr uint32_t kBase = 0x82000000;

// A 0x8000-byte image: random bytes in .text, zero pages in .data, a slot area in .rdata.
xexw::Options Fixture(xexw::Form form) {
  // The options describe an image at kBase with its entry at the start of .text. Callers alter the
  // returned copy before writing it, and o.image stays the reference the decoded bytes are
  // compared with.
  xexw::Options o;
  o.image = xexw::BuildPeImage(0x8000, {{".rdata", 0x1000, 0x1000, false},
                                        {".text", 0x2000, 0x4000, true},
                                        {".data", 0x6000, 0x2000, false}});
  // The fixed seed gives the same bytes on each run. They cover 0x2000 to 0x4FFF, so the last
  // 0x1000 bytes of .text stay as BuildPeImage left them.
  std::mt19937 rng(5);
  for (uint32_t i = 0x2000; i < 0x5000; ++i) o.image[i] = uint8_t(rng());
  o.loadAddress = kBase;
  o.entry = kBase + 0x2000;
  o.form = form;
  o.blockStreamBytes = 0x1000;  // several blocks in the chain
  return o;
}

void ExpectSameImage(const Image& image, const std::vector<uint8_t>& want) {
  // The size has to match first, since memcmp reads want.size() bytes from the image. A failed
  // ASSERT leaves only this helper; the calling test runs on.
  ASSERT_EQ(image.size, want.size());
  ASSERT_EQ(std::memcmp(image.data.get(), want.data(), want.size()), 0);
}

TEST(Xex2Reader, EveryFormDecodesByteForByte) {
  for (auto form : {xexw::Form::kStored, xexw::Form::kBasic, xexw::Form::kNormal}) {
    xexw::Options o = Fixture(form);
    std::vector<uint8_t> file = xexw::WriteXex(o);
    Image image = Image::ParseImage(file.data(), file.size());
    ExpectSameImage(image, o.image);
    EXPECT_EQ(image.base, kBase);
    EXPECT_EQ(image.entry, kBase + 0x2000);
    ASSERT_EQ(image.sections.size(), 3u);
    const Section& text = *image.sections.find(kBase + 0x2000);
    EXPECT_EQ(text.name, ".text");
    EXPECT_EQ(text.flags, 2);
    EXPECT_EQ(text.size, 0x4000u);
    // Section data is a view into the image buffer, not a copy: base kBase + 0x2000 less the image
    // base gives offset 0x2000.
    EXPECT_EQ(text.data, image.data.get() + 0x2000);
    EXPECT_EQ(image.Find(kBase + 0x2010), image.data.get() + 0x2010);
    // The address is inside the 0x8000-byte image but in its headers, before the first section at
    // 0x1000, so Find goes by sections and not by image size.
    EXPECT_EQ(image.Find(kBase + 0x10), nullptr) << "below every section";
  }
}

TEST(Xex2Reader, BasicBlocksCopyDataAndAppendZeros) {
  xexw::Options o;
  o.image = xexw::BuildPeImage(0x3800, {{".text", 0x3000, 0x800, true}});
  for (uint32_t i = 0x3000; i < 0x3800; ++i) o.image[i] = uint8_t(i * 7);
  o.loadAddress = kBase;
  o.form = xexw::Form::kBasic;
  // Each pair is data bytes, then zero bytes. The first covers 0x1000 + 0x2000 = 0x3000, exactly
  // where .text starts, and the second adds 0x800 of data to reach 0x3800. The file therefore
  // holds 0x1000 + 0x800 = 0x1800 data bytes.
  o.basicBlocks = {{0x1000, 0x2000}, {0x800, 0}};
  std::vector<uint8_t> file = xexw::WriteXex(o);
  uint32_t dataOffset = uint32_t(file[8]) << 24 | file[9] << 16 | file[10] << 8 | file[11];
  EXPECT_EQ(file.size() - dataOffset, 0x1800u) << "only the data sizes are stored";
  ExpectSameImage(Image::ParseImage(file.data(), file.size()), o.image);
}

TEST(Xex2Reader, BasicBlocksShorterThanTheImageAreRejected) {
  xexw::Options o = Fixture(xexw::Form::kBasic);
  o.basicBlocks = {{0x1000, 0x2000}, {0x800, 0}};  // 0x3800 of 0x8000
  std::vector<uint8_t> file = xexw::WriteXex(o);
  Image image = Image::ParseImage(file.data(), file.size());
  // A block list that covers only part of the image is refused outright; the missing 0x4800 bytes
  // are not passed off as zeros.
  EXPECT_EQ(image.size, 0u);
  EXPECT_TRUE(image.sections.empty());
}

TEST(Xex2Reader, WrongDigestOnTheSecondBlockGivesTheEmptyImage) {
  xexw::Options o = Fixture(xexw::Form::kNormal);
  std::vector<uint8_t> file = xexw::WriteXex(o);
  uint32_t dataOffset = uint32_t(file[8]) << 24 | file[9] << 16 | file[10] << 8 | file[11];
  // The untouched file must parse first, so that the later refusal can only come from the changed
  // byte.
  Image good = Image::ParseImage(file.data(), file.size());
  ASSERT_EQ(good.size, 0x8000u);
  // Each block: its 0x18-byte header, one chunk of 0x1000 stream bytes, the end mark.
  uint32_t firstSize = 0x18 + 2 + 0x1000 + 2;
  // The second block starts 0x101C bytes into the data. Offset 0x30 there is past its 0x18-byte
  // header and 2-byte chunk size, 0x16 bytes into the stream bytes, so the flip leaves the sizes
  // intact and the digest has to catch it. This check keeps the write inside the file.
  ASSERT_GT(file.size(), dataOffset + firstSize + 0x40);
  file[dataOffset + firstSize + 0x30] ^= 0x40;
  Image bad = Image::ParseImage(file.data(), file.size());
  EXPECT_EQ(bad.size, 0u);
  EXPECT_TRUE(bad.sections.empty());
}

TEST(Xex2Reader, ImageBaseHeaderOverridesTheLoadAddress) {
  xexw::Options o = Fixture(xexw::Form::kStored);
  o.loadAddress = 0x90000000;
  o.baseOverride = kBase;
  std::vector<uint8_t> file = xexw::WriteXex(o);
  Image image = Image::ParseImage(file.data(), file.size());
  EXPECT_EQ(image.base, kBase);
  // The sections follow the override as well: the first one, .rdata at 0x1000, is placed from
  // kBase and not from 0x90000000.
  EXPECT_EQ(image.sections.begin()->base, kBase + 0x1000);
}

TEST(Xex2Reader, ImportThunksAreStubbedAndRecordsLeftInHostOrder) {
  xexw::Options o = Fixture(xexw::Form::kStored);
  // The slots lie in .rdata and the thunks in the randomly filled part of .text, so the stub bytes
  // compared below must have been written by the parser.
  const uint32_t slot = kBase + 0x1000, thunk = kBase + 0x4000;
  // Each import is an ordinal, a record address and a thunk address, with 0 for an import that has
  // no thunk. The xam.xex record is at kBase + 0x8000, the first byte past the image, and must not
  // make the parse fail.
  o.libraries = {
      {"xboxkrnl.exe", {{0x003, slot, thunk}, {0x0AD, slot + 4, 0}, {0xFFF, slot + 8, thunk + 16}}},
      {"other.xex", {{0x001, slot + 12, thunk + 32}}},
      {"xam.xex", {{0x1C0, slot + 0x7000, 0}}}};  // a record outside every section
  std::vector<uint8_t> file = xexw::WriteXex(o);
  Image image = Image::ParseImage(file.data(), file.size());
  ASSERT_EQ(image.size, 0x8000u);
  // nop, nop, nop, blr: written out here, so a changed stub table cannot agree with itself.
  const uint8_t stub[16] = {0x60, 0x00, 0x00, 0x00, 0x60, 0x00, 0x00, 0x00,
                            0x60, 0x00, 0x00, 0x00, 0x4E, 0x80, 0x00, 0x20};
  // The thunks are 16 bytes apart, the length of one stub, so a stub written too long would damage
  // its neighbour.
  for (uint32_t t : {thunk, thunk + 16, thunk + 32})
    EXPECT_EQ(std::memcmp(image.Find(t), stub, 16), 0) << std::hex << t;
  // Three thunks are stubbed but only one symbol appears: ordinal 0xFFF and the other.xex import
  // get none.
  ASSERT_EQ(image.symbols.size(), 1u);
  EXPECT_EQ(image.symbols.begin()->name, "__imp__ExAllocatePoolTypeWithTag");
  EXPECT_EQ(image.symbols.begin()->address, thunk);
  EXPECT_EQ(image.symbols.begin()->size, 16u);
  EXPECT_EQ(image.symbols.begin()->type, 2u);
  uint32_t variable = 0;
  // memcpy reads in host order. A record left in the file's big-endian order would come out as
  // 0xAD000000 on a little-endian host.
  std::memcpy(&variable, image.Find(slot + 4), 4);
  EXPECT_EQ(variable, 0x000000ADu);
  uint32_t functionSlot = 0;
  std::memcpy(&functionSlot, image.Find(slot), 4);
  EXPECT_EQ(functionSlot, 0x00000003u);
}

TEST(Xex2Reader, FullEightCharacterSectionNames) {
  xexw::Options o = Fixture(xexw::Form::kStored);
  // A PE section name field is 8 bytes and has no terminator when full, so the reader must stop at
  // 8. Fixture's entry, 0x2000, now lies just past the only section, and the file is still
  // accepted.
  o.image = xexw::BuildPeImage(0x8000, {{"ABCDEFGH", 0x1000, 0x1000, false}});
  std::vector<uint8_t> file = xexw::WriteXex(o);
  Image image = Image::ParseImage(file.data(), file.size());
  ASSERT_EQ(image.sections.size(), 1u);
  EXPECT_EQ(image.sections.begin()->name, "ABCDEFGH");
}

TEST(Xex2Reader, OtherMagicsAndBrokenHeadersGiveTheEmptyImage) {
  std::vector<uint8_t> file = xexw::WriteXex(Fixture(xexw::Form::kStored));
  std::vector<uint8_t> xex1 = file;
  std::memcpy(xex1.data(), "XEX1", 4);
  EXPECT_EQ(Image::ParseImage(xex1.data(), xex1.size()).size, 0u);
  std::vector<uint8_t> noMz = file;
  uint32_t dataOffset = uint32_t(file[8]) << 24 | file[9] << 16 | file[10] << 8 | file[11];
  // In the stored form the image begins right at the data offset, so this replaces the M of its MZ
  // mark.
  noMz[dataOffset] = 'X';
  EXPECT_EQ(Image::ParseImage(noMz.data(), noMz.size()).size, 0u);
  std::vector<uint8_t> hugeCount = file;
  // This is the top byte of the big-endian header count, which becomes at least 0x7F000000
  // entries, far more than the file can hold.
  hugeCount[0x14] = 0x7F;
  EXPECT_EQ(Image::ParseImage(hugeCount.data(), hugeCount.size()).size, 0u);
}

// Every prefix of a valid file: never a crash, always the empty image or a sane one.
TEST(Xex2Reader, TruncationSweep) {
  for (auto form : {xexw::Form::kStored, xexw::Form::kBasic, xexw::Form::kNormal}) {
    xexw::Options o = Fixture(form);
    o.libraries = {{"xboxkrnl.exe", {{0x003, kBase + 0x1000, kBase + 0x4000}}}};
    std::vector<uint8_t> file = xexw::WriteXex(o);
    for (size_t n = 0; n < file.size(); ++n) {
      // The copy is exactly n bytes long, so a read past the prefix leaves the allocation instead
      // of landing on the rest of the valid file. For n = 0 the data pointer may be null.
      std::vector<uint8_t> prefix(file.begin(), file.begin() + long(n));
      Image image = Image::ParseImage(prefix.data(), prefix.size());
      if (image.size == 0) {
        EXPECT_TRUE(image.sections.empty());
        continue;
      }
      for (const Section& s : image.sections) {
        ASSERT_GE(s.data, image.data.get());
        ASSERT_LE(s.data + s.size, image.data.get() + image.size) << n;
      }
    }
  }
}

TEST(ElfReader, SectionsAndZeroFilledNobits) {
  std::vector<uint8_t> code(0x100, 0x7C);
  // Each row is name, ELF type, flags, address, contents and size for NOBITS. Type 1 is PROGBITS
  // and 8 NOBITS; flags 6 are ALLOC and EXECINSTR, 3 WRITE and ALLOC. The .comment row has no
  // ALLOC flag, so its address 0 below the load base is no error.
  std::vector<elfw::Section> sections = {
      {".text", 1, 6, 0x82010000, code, 0},
      {".bss", 8, 3, 0x82020000, {}, 0x800},
      {".comment", 1, 0, 0, {1, 2, 3}, 0},
  };
  std::vector<uint8_t> file = elfw::WriteElf(0x82010040, 0x82000000, sections);
  Image image = Image::ParseImage(file.data(), file.size());
  ASSERT_GT(image.size, 0u);
  EXPECT_EQ(image.base, 0x82000000u);
  EXPECT_EQ(image.entry, 0x82010040u);
  auto text = image.sections.find(uint64_t(0x82010000));
  ASSERT_NE(text, image.sections.end());
  EXPECT_EQ(text->name, ".text");
  EXPECT_EQ(text->flags, 2);
  EXPECT_EQ(std::memcmp(text->data, code.data(), code.size()), 0);
  auto bss = image.sections.find(uint64_t(0x82020000));
  ASSERT_NE(bss, image.sections.end());
  EXPECT_EQ(bss->size, 0x800u);
  // The file stores no bytes for .bss, so the parser has to supply 0x800 zero bytes of its own.
  ASSERT_NE(bss->data, nullptr);
  for (uint32_t i = 0; i < 0x800; ++i) ASSERT_EQ(bss->data[i], 0);
  auto comment = image.sections.find(uint64_t(0));
  ASSERT_NE(comment, image.sections.end());
  EXPECT_EQ(comment->data, nullptr) << "not loaded, so never copied";

  for (size_t n = 0; n < file.size(); ++n) {
    Image cut = Image::ParseImage(file.data(), n);
    for (const Section& s : cut.sections) {
      // Sections that are not loaded keep a null data pointer, which has no place in the bounds
      // check.
      if (s.data != nullptr) {
        ASSERT_LE(s.data + s.size, cut.data.get() + cut.size);
      }
    }
  }
}

TEST(ElfReader, RefusalsGiveTheEmptyImage) {
  auto rd32 = [](const std::vector<uint8_t>& f, size_t at) {
    return uint32_t(f[at]) << 24 | uint32_t(f[at + 1]) << 16 | uint32_t(f[at + 2]) << 8 | f[at + 3];
  };
  // The first real section's header (index 0 is the null section).
  auto first = [&](const std::vector<uint8_t>& f) { return size_t(rd32(f, 0x20)) + 40; };
  const std::vector<elfw::Section> good = {{".text", 1, 6, 0x82010000, {1, 2, 3, 4}, 0},
                                           {".bss", 8, 3, 0x82020000, {}, 0x100}};
  // Each row is built from its sections and then patched, if patch is set, at the offset of the
  // first real section header. The unchanged file is the control: without it, a parser refusing
  // everything would pass.
  const struct {
    const char* what;
    std::vector<elfw::Section> sections;
    void (*patch)(std::vector<uint8_t>&, size_t header);
    bool empty;
  } rows[] = {
      {"the unchanged file", good, nullptr, false},
      {"64-bit class", good, [](std::vector<uint8_t>& f, size_t) { f[4] = 2; }, true},
      {"little-endian", good, [](std::vector<uint8_t>& f, size_t) { f[5] = 1; }, true},
      {"a section past the file", good,
       [](std::vector<uint8_t>& f, size_t h) {
         // The field at header + 0x10 is the section's file offset. Set to the file size less 2,
         // it makes the 4-byte .text end 2 bytes past the file.
         const uint32_t end = uint32_t(f.size()) - 2;
         for (int i = 0; i < 4; ++i) f[h + 0x10 + i] = uint8_t(end >> (24 - 8 * i));
       },
       true},
      {"a name outside the string table", good,
       [](std::vector<uint8_t>& f, size_t h) { f[h] = 0x40; }, true},
      {"a section below the load base",
       {{".text", 1, 6, 0x81FF0000, {1, 2, 3, 4}, 0}},
       nullptr,
       true},
      {"NOBITS over the image cap", {{".bss", 8, 3, 0x82020000, {}, kMaxImageSize}}, nullptr, true},
  };
  for (const auto& row : rows) {
    std::vector<uint8_t> file = elfw::WriteElf(0x82010000, 0x82000000, row.sections);
    if (row.patch != nullptr) row.patch(file, first(file));
    Image image = Image::ParseImage(file.data(), file.size());
    // Refusal needs both a zero size and no sections, so an image left half filled fails the rows
    // that expect it empty.
    EXPECT_EQ(image.size == 0 && image.sections.empty(), row.empty) << row.what;
  }
}
}  // namespace
