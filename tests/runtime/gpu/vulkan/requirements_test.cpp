// The feature table over synthetic devices: what is enabled, what is missing, what prints.
#include <cstdlib>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "tests/support/process.h"

namespace {
// Turns a table row into a pointer to its flag inside c. The row's offset counts from the start of
// the struct its where field picks; for V10 that is the inner features.features, not the wrapper
// around it. Whatever is neither V10 nor V12 is taken as features13, so another FeatureStruct
// value would need its own arm here. The pointer lives only as long as c.
VkBool32* MemberOf(DeviceCaps& c, const FeatureReq& r) {
  char* base = r.where == FeatureStruct::V10   ? reinterpret_cast<char*>(&c.features.features)
               : r.where == FeatureStruct::V12 ? reinterpret_cast<char*>(&c.features12)
                                               : reinterpret_cast<char*>(&c.features13);
  return reinterpret_cast<VkBool32*>(base + r.offset);
}

// A device with every feature of the table.
DeviceCaps FullDevice() {
  DeviceCaps c;
  PrepareDeviceCaps(c);
  // Setting the flags through the table means that a row added to it is covered here without an
  // edit.
  for (const FeatureReq& r : kFeatureReqs) *MemberOf(c, r) = VK_TRUE;
  // Dynamic indexing has no row in the table, so the loop misses it and it is set by hand.
  c.features.features.shaderSampledImageArrayDynamicIndexing = VK_TRUE;
  return c;
}

// What one evaluation yields: the names it reports as missing, its stderr text, and the feature
// structs it filled.
struct Outcome {
  std::vector<std::string> missing;
  std::string printed;
  DeviceCaps enabled;
};

// Runs the evaluator between the start and end of a stderr capture, so printed holds its whole
// output and nothing from the test around it. The caps go in as const; the results land in
// o.enabled.
Outcome Evaluate(const DeviceCaps& caps, bool verbose) {
  Outcome o;
  PrepareDeviceCaps(o.enabled);
  ::testing::internal::CaptureStderr();
  EvaluateRequirements(caps, o.enabled.features, o.enabled.features12, o.enabled.features13,
                       o.missing, "[t]", verbose);
  o.printed = ::testing::internal::GetCapturedStderr();
  return o;
}

// Gives -1 for a name the table lacks. That equals no row, so a misspelt name would drop a special
// case below without an error.
int RowOf(const char* name) {
  for (int i = 0; i < 18; ++i)
    if (std::strcmp(kFeatureReqs[i].name, name) == 0) return i;
  return -1;
}

// Pins names and positions. The bound of 18 is repeated in RowOf and in the loops below, so a
// change in the number of rows has to reach them all.
TEST(FeatureTable, EighteenRowsInOrder) {
  const char* names[18] = {"bufferDeviceAddress",
                           "descriptorIndexing",
                           "runtimeDescriptorArray",
                           "descriptorBindingPartiallyBound",
                           "descriptorBindingUpdateUnusedWhilePending",
                           "descriptorBindingSampledImageUpdateAfterBind",
                           "descriptorBindingVariableDescriptorCount",
                           "shaderSampledImageArrayNonUniformIndexing",
                           "dynamicRendering",
                           "shaderInt64",
                           "independentBlend",
                           "textureCompressionBC",
                           "samplerAnisotropy",
                           "occlusionQueryPrecise",
                           "pipelineStatisticsQuery",
                           "shaderClipDistance",
                           "fillModeNonSolid",
                           "depthClamp"};
  for (int i = 0; i < 18; ++i) EXPECT_STREQ(kFeatureReqs[i].name, names[i]) << i;
}

TEST(FeatureTable, AFullDeviceEnablesEveryRowAndDynamicIndexing) {
  Outcome o = Evaluate(FullDevice(), false);
  EXPECT_TRUE(o.missing.empty());
  EXPECT_EQ(o.printed, "");
  for (const FeatureReq& r : kFeatureReqs) EXPECT_EQ(*MemberOf(o.enabled, r), VK_TRUE) << r.name;
  EXPECT_EQ(o.enabled.features.features.shaderSampledImageArrayDynamicIndexing, VK_TRUE);
  // Nothing outside the table.
  EXPECT_EQ(o.enabled.features.features.robustBufferAccess, VK_FALSE);
  EXPECT_EQ(o.enabled.features.features.geometryShader, VK_FALSE);
}

TEST(FeatureTable, EachRequiredRowMissingIsNamedAlone) {
  // shaderInt64 is wanted only by translators that emit it, shaderClipDistance by default.
  for (int row = 0; row < 18; ++row) {
    const FeatureReq& r = kFeatureReqs[row];
    // The table's own flag decides for sixteen rows. shaderInt64 counts as optional and
    // shaderClipDistance as required whatever their flags say. The second holds only while
    // TG_NO_CLIP_SHADERS is unset, empty or "0" in this process.
    const bool required =
        (r.required && row != RowOf("shaderInt64")) || row == RowOf("shaderClipDistance");
    // A fresh full device for each row, so exactly one feature is absent and ElementsAre can
    // demand a list of one name.
    DeviceCaps caps = FullDevice();
    *MemberOf(caps, r) = VK_FALSE;
    Outcome o = Evaluate(caps, false);
    if (required)
      EXPECT_THAT(o.missing, ::testing::ElementsAre(r.name));
    else
      EXPECT_TRUE(o.missing.empty()) << r.name;
    EXPECT_EQ(*MemberOf(o.enabled, r), VK_FALSE) << r.name;
    // Compares the whole text: without verbose the absent row prints one line and the seventeen
    // present rows print nothing.
    EXPECT_EQ(o.printed, std::string("[t] device lacks ") + r.name + " (" +
                             (required ? "REQUIRED" : "optional") + ") — " + r.reason + "\n");
  }
}

TEST(FeatureTable, OnlyAnisotropyMissingIsAccepted) {
  DeviceCaps caps = FullDevice();
  caps.features.features.samplerAnisotropy = VK_FALSE;
  Outcome o = Evaluate(caps, false);
  EXPECT_TRUE(o.missing.empty());
  // The reason is spelled out here, while the loop above takes it from the table and so would not
  // notice a changed wording.
  EXPECT_EQ(o.printed,
            "[t] device lacks samplerAnisotropy (optional) — distance filtering stays trilinear "
            "without it (part 41)\n");
  EXPECT_EQ(o.enabled.features.features.samplerAnisotropy, VK_FALSE);
}

TEST(FeatureTable, Int64BothWays) {
  DeviceCaps caps = FullDevice();
  Outcome with = Evaluate(caps, true);
  EXPECT_EQ(with.enabled.features.features.shaderInt64, VK_TRUE);
  // The status column is nine characters wide, "present" plus two spaces or "ABSENT" plus three,
  // so the last column lines up either way.
  EXPECT_NE(with.printed.find("shaderInt64                                      present  optional"),
            std::string::npos)
      << with.printed;
  caps.features.features.shaderInt64 = VK_FALSE;
  Outcome without = Evaluate(caps, true);
  EXPECT_TRUE(without.missing.empty());
  EXPECT_NE(
      without.printed.find("shaderInt64                                      ABSENT   optional"),
      std::string::npos)
      << without.printed;
}

TEST(FeatureTable, VerboseRowFormat) {
  Outcome o = Evaluate(FullDevice(), true);
  EXPECT_NE(o.printed.find("[t]   bufferDeviceAddress                              present  "
                           "REQUIRED — the translated shaders load constants through raw 64-bit "
                           "addresses\n"),
            std::string::npos)
      << o.printed;
}

// Runs in a child process whose TG_NO_CLIP_SHADERS the parent chose.
TEST(FeatureTableChild, ClipDistanceRow) {
  // The variable is set by the parent test below; in a plain run it is absent and the test skips.
  const char* expect = std::getenv("TG_TEST_CLIP_EXPECT");
  if (!expect) GTEST_SKIP() << "run by FeatureTable.ClipDistanceFollowsTheSwitch";
  DeviceCaps caps = FullDevice();
  caps.features.features.shaderClipDistance = VK_FALSE;
  Outcome o = Evaluate(caps, false);
  if (std::strcmp(expect, "required") == 0) {
    EXPECT_THAT(o.missing, ::testing::ElementsAre("shaderClipDistance"));
    EXPECT_NE(o.printed.find("shaderClipDistance (REQUIRED)"), std::string::npos);
  } else {
    EXPECT_TRUE(o.missing.empty());
    EXPECT_NE(o.printed.find("shaderClipDistance (optional)"), std::string::npos);
  }
}

TEST(FeatureTable, ClipDistanceFollowsTheSwitch) {
  struct Case {
    const char* value;  // null: unset
    const char* expect;
  } cases[] = {{nullptr, "required"}, {"1", "optional"}, {"0", "required"}, {"", "required"}};
  for (const Case& c : cases) {
    std::map<std::string, std::string> env{{"TG_TEST_CLIP_EXPECT", c.expect}};
    // A null value adds no entry, while "" adds an empty one; both must leave the row required.
    if (c.value) env["TG_NO_CLIP_SHADERS"] = c.value;
    std::string out;
    EXPECT_TRUE(RunSelfTestsWith("FeatureTableChild.ClipDistanceRow", env, &out))
        << (c.value ? c.value : "(unset)") << "\n"
        << out;
  }
}
}  // namespace
