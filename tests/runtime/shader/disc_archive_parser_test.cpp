// The disc archive reader: every refusal, the bounds of names and data, duplicates and
// foreign objects, over archives from the .big fixture and objects from the microcode writer.
#include <gtest/gtest.h>

#include "runtime/shader/disc_shaders.h"
#include "tests/support/capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"
#include "tools/big_fixture.h"
#include "tools/ucode_writer/ucode_writer.h"

using namespace ucode;

namespace {
struct Outcome {
  bool ok = false;
  uint32_t refused = 0;
  std::vector<DiscShader> shaders;
  std::string err;
};

// Runs the parser with stderr captured, so the return value, the refusal count and the messages
// all come from one call. Each call starts from a fresh Outcome, so no count or shader carries
// over from an earlier archive.
Outcome Collect(const std::vector<uint8_t>& archive, const BankKind& kind = kPixel) {
  Outcome o;
  o.err = CaptureStderr(
      [&] { o.ok = CollectDiscShadersFromBytes("disc.big", kind, archive, o.shaders, o.refused); });
  return o;
}

// The tests rely on two seeds giving different programs: equal bytes would count as a duplicate
// and drop out of the result.
std::vector<uint8_t> Ucode(uint32_t seed) { return RandomAluProgram(seed, 3).Bytes(); }
}  // namespace

TEST(ShaderPrebuildArchive, ObjectsDuplicatesAndForeignEntries) {
  const std::vector<uint8_t> a = Ucode(1), b = Ucode(2);
  // For the pixel kind two of the five entries come out: a_again.po repeats the microcode of a.po
  // and is dropped, while the .txt and .vo entries are passed over without counting as refused.
  const std::vector<uint8_t> archive = MakeBigFixture({
      {"shaders/a.po", ShaderObject(false, a)},
      {"shaders/readme.txt", {1, 2, 3}},
      {"shaders/b.po", ShaderObject(false, b)},
      {"shaders/a_again.po", ShaderObject(false, a)},
      {"shaders/v.vo", ShaderObject(true, b)},
  });
  const Outcome o = Collect(archive);
  EXPECT_TRUE(o.ok) << o.err;
  EXPECT_EQ(o.refused, 0u);
  EXPECT_EQ(o.err, "");
  ASSERT_EQ(o.shaders.size(), 2u);
  EXPECT_EQ(o.shaders[0].object, "shaders/a.po");
  EXPECT_EQ(std::vector<uint8_t>(o.shaders[0].bytes(), o.shaders[0].bytes() + o.shaders[0].size()),
            a);
  EXPECT_EQ(o.shaders[0].hash, ShaderFnv1a64(a.data(), a.size()));
  EXPECT_EQ(o.shaders[0].name(), Name(false, a));
  // The same archive read for the other kind yields v.vo alone. Its microcode equals that of b.po,
  // yet its name differs because the stage is part of it.
  const Outcome v = Collect(archive, kVertex);
  ASSERT_EQ(v.shaders.size(), 1u);
  EXPECT_EQ(v.shaders[0].name(), Name(true, b));
}

TEST(ShaderPrebuildArchive, EveryRefusal) {
  const std::vector<uint8_t> good = ShaderObject(false, Ucode(3));
  // A vertex object stored under a .po name is refused, whereas the .vo entry of the test above is
  // silently skipped: the entry's name decides whether it is looked at, its content whether it is
  // accepted.
  std::vector<uint8_t> wrongMagic = ShaderObject(true, Ucode(3));
  std::vector<uint8_t> badBounds = good;
  badBounds[11] ^= 4;  // the size behind the header no longer adds up
  std::vector<uint8_t> badStart = good;
  badStart[43] = 2;  // the block's first word moves the microcode off a word boundary
  std::vector<uint8_t> archive = MakeBigFixture({
      {"short.po", std::vector<uint8_t>(good.begin(), good.begin() + 31)},
      {"magic.po", wrongMagic},
      {"bounds.po", badBounds},
      {"start.po", badStart},
      {"ok.po", good},
      {"data.po", good},
      {"name.po", good},
  });
  // The index starts at byte 24 with 28 bytes per entry, so this is the word at offset 8 of entry
  // 5, data.po: 24 + 140 + 8 = 172.
  PutLE32(archive, 24 + 28 * 5 + 8, static_cast<uint32_t>(archive.size()));  // data past the end
  // The last entry's name runs to the end of the file without a NUL.
  PutLE32(archive, 24 + 28 * 6, static_cast<uint32_t>(archive.size() - 2));
  archive.back() = 'x';
  archive[archive.size() - 2] = 'y';
  const Outcome o = Collect(archive);
  EXPECT_TRUE(o.ok);
  // data.po and name.po hold the same object as ok.po. Without the bounds checks they would vanish
  // as duplicates and the count would be 4, not 6.
  EXPECT_EQ(o.refused, 6u) << o.err;
  ASSERT_EQ(o.shaders.size(), 1u);
  EXPECT_EQ(o.shaders[0].object, "ok.po");
  EXPECT_TRUE(Has(o.err, "[prebuild] short.po: not a pixel-shader object\n")) << o.err;
  EXPECT_TRUE(Has(o.err, "[prebuild] magic.po: not a pixel-shader object\n"));
  EXPECT_TRUE(Has(o.err, "[prebuild] bounds.po: container bounds refuse to parse\n"));
  EXPECT_TRUE(Has(o.err, "[prebuild] start.po: microcode start 74 refuses to parse\n"));
  // Entries with bad bounds are reported by their index, counted from zero, instead of by name.
  EXPECT_TRUE(Has(o.err, "[prebuild] entry 5: bounds outside the archive\n"));
  EXPECT_TRUE(Has(o.err, "[prebuild] entry 6: bounds outside the archive\n"));
}

TEST(ShaderPrebuildArchive, IndexFailuresReturnFalse) {
  std::vector<uint8_t> archive = MakeBigFixture({{"a.po", ShaderObject(false, Ucode(4))}});
  std::vector<uint8_t> magic = archive;
  magic[0] = 7;
  Outcome o = Collect(magic);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.err, "[prebuild] disc.big is not a .big archive (bad magic)\n");
  // One byte less than the 24 that come before the first entry.
  o = Collect(std::vector<uint8_t>(archive.begin(), archive.begin() + 23));
  EXPECT_FALSE(o.ok);
  std::vector<uint8_t> index = archive;
  // One entry puts the names at 24 + 28 = 52, which is 0x34. A count of two would need them at 80,
  // so count and name offset contradict each other.
  PutLE32(index, 12, 2);
  o = Collect(index);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.err, "[prebuild] disc.big: index self-check failed (2 entries, names at 0x34)\n");
  TempDir d;
  std::vector<uint8_t> buffer;
  std::vector<DiscShader> out;
  uint32_t refused = 0;
  const std::string err = CaptureStderr(
      [&] { EXPECT_FALSE(CollectDiscShaders(d / "none.big", kPixel, buffer, out, refused)); });
  EXPECT_EQ(err, "[prebuild] cannot open " + (d / "none.big").string() + "\n");
}
