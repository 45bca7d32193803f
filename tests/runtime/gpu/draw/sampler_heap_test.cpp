// Samplers made in the middle of a frame on SwiftShader with validation on.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/vulkan_env.h"

namespace {
// Set 3 is bound for the frame's first draw; the new sampler goes into an element no recorded
// draw used, which the update-after-bind, partially bound binding allows, with the previous
// frame still in flight.
TEST(TexBindDevice, ASamplerMadeAfterAFramesFirstDrawLeavesNoValidationMessage) {
  ProcessOptions o =
      VulkanChildOptions({{"TG_VK_SYNC_VALIDATION", "1"},
                          {"TG_VK_FRAMES_IN_FLIGHT", "2"},
                          // The rig records its draws inside the renderer's pass itself.
                          {"TG_VK_NO_PAR_RECORD", "1"}});
  o.timeoutSeconds = 180;
  const ProcessResult r = RunProcess({VkHookExe(), "sampler-after-draw"}, o);
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  EXPECT_EQ(FirstValidationError(r), "") << r.out;
  for (const std::string* s : {&r.out, &r.err})
    EXPECT_EQ(s->find("Validation Warning"), std::string::npos) << *s;
  EXPECT_NE(r.out.find("samplers 1 2 3 4\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("[vk] sampler #4: "), std::string::npos) << r.err;
}
}  // namespace
