// The sidecar reader's tolerance and defaults, and the world-transform fields.
#include <gtest/gtest.h>

#include "runtime/gpu/cache/shader_meta.h"
#include "tests/support/capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace {
ShaderMeta Parse(const std::string& text, std::string* err = nullptr) {
  ShaderMeta m;
  // Capturing stderr keeps warnings out of the test log and returns them for checking. The name
  // passed here is the prefix those warnings carry.
  const std::string e = CaptureStderr([&] { ParseShaderMeta(text, "x.meta.json", m); });
  if (err) *err = e;
  return m;
}
}  // namespace

TEST(ShaderMeta, TheWritersOwnTextAndAnEmptyObject) {
  const ShaderMeta m = Parse(
      "{\n \"kind\": \"vs\",\n \"tfetchConsts\": [\n  3,\n  12\n ],\n \"tfetchDims\": [\n  1,\n  "
      "3\n ],\n"
      " \"attributes\": [\n  {\n   \"location\": 0,\n   \"bufferRead\": 0,\n   \"fetchSlot\": 7,\n"
      "   \"format\": 38,\n   \"signed\": 1,\n   \"integer\": 0,\n   \"strideDwords\": 4,\n"
      "   \"offsetDwords\": 2,\n   \"srcReg\": 0,\n   \"srcSwz\": 0,\n   \"indirect\": 0,\n"
      "   \"addrAttr\": -1\n  },\n  {\n   \"location\": -1,\n   \"fetchSlot\": 5,\n   "
      "\"indirect\": 1\n  }\n ],\n"
      " \"interpolators\": [\n  0,\n  1\n ],\n \"aluConsts\": [\n  30,\n  48\n ],\n "
      "\"aluDynamic\": false\n}\n");
  EXPECT_TRUE(m.isVertex);
  EXPECT_EQ(m.tfetchConsts, (std::vector<int32_t>{3, 12}));
  EXPECT_EQ(m.tfetchDims, (std::vector<int32_t>{1, 3}));
  ASSERT_EQ(m.attributes.size(), 2u);
  EXPECT_EQ(m.attributes[0].location, 0);
  EXPECT_EQ(m.attributes[0].fetchSlot, 7u);
  EXPECT_EQ(m.attributes[0].format, 38u);
  EXPECT_EQ(m.attributes[0].isSigned, 1u);
  EXPECT_EQ(m.attributes[0].strideDwords, 4);
  EXPECT_EQ(m.attributes[0].offsetDwords, 2u);
  EXPECT_EQ(m.attributes[1].location, -1);
  // The list is gathered from the attributes: the second one has indirect 1 and fetch slot 5.
  EXPECT_EQ(m.indirectSlots, std::vector<uint16_t>{5});
  EXPECT_EQ(m.interpolators, (std::vector<int32_t>{0, 1}));
  EXPECT_FALSE(m.aluDynamic);
  EXPECT_TRUE(m.hasAluConsts);
  EXPECT_TRUE(m.shadowSampling);

  const ShaderMeta e = Parse("{}");
  EXPECT_FALSE(e.isVertex);
  EXPECT_TRUE(e.attributes.empty());
  // With nothing known about the constants the reader assumes dynamic access, so a missing field
  // never claims they are static.
  EXPECT_TRUE(e.aluDynamic);
  EXPECT_FALSE(e.hasAluConsts);
}

TEST(ShaderMeta, EdgeCases) {
  // The flag is matched as text: with the single space before false it is turned off, but without
  // that space it keeps its default of true.
  EXPECT_TRUE(Parse("{\"aluConsts\": [1], \"aluDynamic\": true}").aluDynamic);
  EXPECT_TRUE(Parse("{\"aluConsts\": [1], \"aluDynamic\":false}").aluDynamic);
  EXPECT_FALSE(Parse("{\"aluConsts\": [1], \"aluDynamic\": false}").aluDynamic);
  std::string err;
  ShaderMeta m = Parse("{\"tfetchConsts\": [1, 2, 3], \"tfetchDims\": [1, 1]}", &err);
  // Two dimensions cannot be paired by position with three constants, so the whole array is
  // dropped, not just the missing entry.
  EXPECT_TRUE(m.tfetchDims.empty());
  EXPECT_TRUE(Has(err,
                  "[vk] x.meta.json: tfetchDims has 2 entries for 3 tfetchConsts \xe2\x80\x94 the "
                  "arrays are POSITIONAL; ignoring the dimensions and treating every slot as 2D\n"))
      << err;
  // An empty dimension array counts as absent and gives no warning.
  Parse("{\"tfetchConsts\": [1, 2, 3], \"tfetchDims\": []}", &err);
  EXPECT_EQ(err, "");
  m = Parse(
      "{\"attributes\": [{\"fetchSlot\": 96, \"indirect\": 1}, {\"fetchSlot\": 5, \"indirect\": 1},"
      " {\"fetchSlot\": 5, \"indirect\": 2}]}");
  EXPECT_EQ(m.attributes.size(), 3u);
  EXPECT_EQ(m.attributes[0].location, -1);
  // Slot 96 is left out of the list and slot 5 appears once, although all three objects still
  // count as attributes.
  EXPECT_EQ(m.indirectSlots, std::vector<uint16_t>{5});
  // Objects after the array's end are not attributes.
  EXPECT_EQ(Parse("{\"attributes\": [{\"format\": 1}], \"x\": {\"format\": 2}}").attributes.size(),
            1u);
  // Two a0 offsets make a palette here; a third offset, a second address register or an empty list
  // does not.
  struct Palette {
    const char* exprs;
    bool want;
  } palettes[] = {{"[\"8 + a0\", \"10 + a0\"]", true},
                  {"[\"8 + a0\", \"10 + a0\", \"11 + a0\"]", false},
                  {"[\"8 + a0\", \"8 + a1\"]", false},
                  {"[]", false}};
  for (const Palette& p : palettes) {
    SCOPED_TRACE(p.exprs);
    EXPECT_EQ(Parse(std::string("{\"aluDynamic\": true, \"aluDynamicExprs\": ") + p.exprs + "}")
                  .a0Palette,
              p.want);
  }
  // Shadow sampling needs both constants 30 and 48; either one alone is not enough.
  EXPECT_TRUE(Parse("{\"aluConsts\": [30, 48]}").shadowSampling);
  EXPECT_FALSE(Parse("{\"aluConsts\": [30]}").shadowSampling);
  EXPECT_FALSE(Parse("{\"aluConsts\": [48]}").shadowSampling);
  // Reading is lenient: a minus counts only when it touches its digits, so "- 3" gives 3, the
  // letter in x4 is skipped, and a number too large stops at INT32_MAX.
  EXPECT_EQ(JsonIntArray("\"k\": [1, -2, - 3, x4, 99999999999]", "k"),
            (std::vector<int32_t>{1, -2, 3, 4, INT32_MAX}));
  // Without the closing bracket the whole array is dropped, including the numbers already seen.
  EXPECT_TRUE(JsonIntArray("\"k\": [1, 2", "k").empty());
}

TEST(ShaderMeta, UnreadableFileIsTheOnlyFailure) {
  TempDir d;
  ShaderMeta m;
  EXPECT_FALSE(LoadShaderMeta(d / "missing.meta.json", m));
  // The length 8 is passed because the text starts with a zero byte, which would otherwise end the
  // string at once.
  WriteWholeFile(d / "bad.meta.json", std::string("\0\xff{[\"vs\"", 8));
  EXPECT_TRUE(LoadShaderMeta(d / "bad.meta.json", m));
  EXPECT_TRUE(m.isVertex);
}

TEST(ShaderMeta, WorldTransformFields) {
  g_worldXformText =
      "{\"ps_00000000000000aa\": {\"stages\": \"palette@3, rigid@7, extra@9\", \"blend\": "
      "\"1:2:3:4:0312\"},"
      " \"vs_00000000000000bb\": {\"stages\": \"noat, skin@2\"}, \"blend\": \"9:9:9:9:0\"}";
  ShaderMeta a;
  ApplyWorldXform("ps_00000000000000aa", a);
  EXPECT_TRUE(a.hasWorldXform);
  // Only two stages are kept, so extra@9 is dropped. Bit 0 of the palette mask marks the first of
  // them, palette@3, while rigid@7 leaves bit 1 clear.
  EXPECT_EQ(a.xformStageCount, 2u);
  EXPECT_EQ(a.xformStages[0], 3u);
  EXPECT_EQ(a.xformStages[1], 7u);
  EXPECT_EQ(a.xformPaletteMask, 1u);
  EXPECT_EQ(a.xformBlend[3], 4u);
  // The last part of the blend text is read digit by digit: 0312 gives four selectors, the second
  // being 3.
  EXPECT_EQ(a.xformSelectCount, 4u);
  EXPECT_EQ(a.xformSelect[1], 3u);
  ShaderMeta b;
  ApplyWorldXform("vs_00000000000000bb", b);
  // A stage without an @ is skipped and takes up no place, so skin@2 comes first.
  EXPECT_EQ(b.xformStageCount, 1u);
  EXPECT_EQ(b.xformStages[0], 2u);
  EXPECT_EQ(b.xformSelectCount, 0u);  // the blend after the entry's end is another's
  ShaderMeta c;
  ApplyWorldXform("ps_00000000000000cc", c);
  EXPECT_FALSE(c.hasWorldXform);
  // The text is a global, so it is emptied to keep these entries away from later tests.
  g_worldXformText.clear();
}
