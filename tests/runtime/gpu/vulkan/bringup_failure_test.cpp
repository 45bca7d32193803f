// Bring-up refusals on SwiftShader made to fail by the fault layer: each ends with its own
// last line, keeps the first reason for the user and shows the failure dialog in a window;
// failures bring-up recovers from never become the user's reason.
#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/vulkan_env.h"

namespace {
// The Vulkan test program runs in child processes with fault-layer variables set, and its stdout
// summary and stderr log are compared with tables. One test covers faults that end bring-up, run
// in a window on a virtual X display; the other covers failed allocations of the cross-frame
// stream store that bring-up survives, run without a window. The program brings the renderer up
// twice and puts a "---second---" mark in its log between the two, and the helpers cut the log
// there so that the first attempt is judged alone.
ProcessResult InWindow(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> withDialog = env;
  withDialog["TG_NO_RENDERER_DIALOG"] = "";  // the dialog line is what this checks
  return RunProcess({"xvfb-run", "-a", VkHookExe(), "window"}, VulkanChildOptions(withDialog));
}

// The init mode opens no window, so it needs no xvfb-run.
ProcessResult Headless(const std::map<std::string, std::string>& env) {
  return RunProcess({VkHookExe(), "init"}, VulkanChildOptions(env));
}

// Without the mark, find gives npos and the whole log comes back.
std::string BeforeSecond(const std::string& err) { return err.substr(0, err.find("---second---")); }

std::string LastVkLine(const std::string& err) {
  const std::string vk = LinesWith(BeforeSecond(err), "[vk]");
  // The text ends in a newline, so the search starts one character before it and finds the end of
  // the line above: in "a\nb\n" it starts at index 2, finds 1 and leaves "b\n". With no [vk] line
  // the text is empty, size() - 2 wraps to a huge position, and the empty text is returned.
  const size_t end = vk.rfind('\n', vk.size() - 2);
  return end == std::string::npos ? vk : vk.substr(end + 1);
}

TEST(VulkanBringupFailure, EachRefusalEndsWithItsLineAndReason) {
  const std::string kDeviceFailed = "[vk] device bring-up FAILED — running without a renderer\n";
  struct Case {
    const char* name;
    // Variables for the fault layer; apart from them the cases share one command and one
    // environment.
    std::map<std::string, std::string> faults;
    std::vector<std::string> lines;  // printed before the last line, in this order
    // The reason must appear word for word in two places, the summary's why= field and the line
    // that opens the failure box.
    std::string last, reason;
  } cases[] = {
      {"no devices",
       {{"TG_FAULT_NO_DEVICES", "1"}},
       {"[vk] instance lists no usable device (vkCreateInstance 0, vkEnumeratePhysicalDevices 0, "
        "0 device(s)) — retrying without implicit layers",
        "[vk]   retry, AMD switchable-graphics layer disabled "
        "(DISABLE_LAYER_AMD_SWITCHABLE_GRAPHICS_1=1): vkCreateInstance 0, "
        "vkEnumeratePhysicalDevices 0, 0 device(s)\n",
        "[vk]   retry, every implicit layer disabled (VK_LOADER_LAYERS_DISABLE=~implicit~): "
        "vkCreateInstance 0, vkEnumeratePhysicalDevices 0, 0 device(s)\n",
        "[vk] no Vulkan physical devices\n"},
       kDeviceFailed,
       "the Vulkan loader lists no GPU (no Vulkan driver installed?)"},
      {"API 1.2",
       {{"TG_FAULT_API_VERSION", "1.2"}},
       {"[vk] device: SwiftShader Device (Subzero) (Vulkan 1.2.0)\n",
        "[vk] driver: ", "[vk] this device reports Vulkan 1.2.0 and the renderer needs 1.3"},
       kDeviceFailed,
       "SwiftShader Device (Subzero) reports Vulkan 1.2.0; the renderer needs 1.3 (update the "
       "graphics driver)"},
      {"hidden feature",
       {{"TG_FAULT_HIDE_FEATURES", "dynamicRendering"}},
       {"[vk] device lacks dynamicRendering (REQUIRED) — ",
        "[vk] THIS DEVICE CANNOT RUN THE RENDERER — missing REQUIRED Vulkan feature: "
        "dynamicRendering (device SwiftShader Device (Subzero), "},
       kDeviceFailed,
       "SwiftShader Device (Subzero) lacks required Vulkan feature: dynamicRendering"},
      {"two hidden features",
       {{"TG_FAULT_HIDE_FEATURES", "independentBlend,shaderClipDistance"}},
       {"missing REQUIRED Vulkan features: independentBlend, shaderClipDistance (device "},
       kDeviceFailed,
       "SwiftShader Device (Subzero) lacks required Vulkan features: independentBlend, "
       "shaderClipDistance"},
      {"vkCreateDevice",
       {{"TG_FAULT_CREATE_DEVICE", "-3"}},
       {"[vk] vkCreateDevice failed: VkResult -3\n"},
       kDeviceFailed,
       "vkCreateDevice failed: VK_ERROR_INITIALIZATION_FAILED (-3)"},
      {"allocations",
       {{"TG_FAULT_ALLOC_FAIL_MB", "20"}},
       {"[vk] vkAllocateMemory failed: VkResult -2\n"},
       "[vk] buffer allocation FAILED\n",
       "vkAllocateMemory failed: VK_ERROR_OUT_OF_DEVICE_MEMORY (-2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = InWindow(FaultLayerEnv(c.faults));
    // A refused bring-up is still an orderly run: the program reports it in its summary and exits
    // with 0.
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The failure path must use Vulkan correctly too, so a refusal that leaves validation errors
    // behind fails the case.
    EXPECT_EQ(FirstValidationError(r), "");
    const std::string err = BeforeSecond(r.err);
    size_t at = 0;
    for (const std::string& line : c.lines) {
      // Searching from the last match enforces the order. The position stays at the start of the
      // match, so the next text may lie on the same line.
      const size_t found = err.find(line, at);
      ASSERT_NE(found, std::string::npos) << line << "\n" << err;
      at = found;
    }
    EXPECT_EQ(LastVkLine(r.err), c.last) << err;
    EXPECT_NE(r.out.find("first=0 second=0 msaa=1 why=" + c.reason + "\n"), std::string::npos)
        << r.out;
    // The box's own lines come from its thread, which the hook's quick exit may outrun.
    EXPECT_NE(err.find("[host] renderer failure: opening the failure box: " + c.reason + "\n"),
              std::string::npos)
        << err;
    // A failed bring-up is not retried: the second call prints nothing.
    EXPECT_EQ(r.err.substr(r.err.find("---second---\n") + 13).find("[vk]"), std::string::npos);
  }
}

TEST(VulkanBringupFailure, StoreRetriesAreNotTheUsersReason) {
  struct Case {
    const char* failMb;
    int retries;
    // The size that finally fits below the limit. With allocations failing from 600 MB the first
    // retry, 512 MB, succeeds; with 200 MB that one fails as well and the second retry gets 128
    // MB.
    const char* store;
  } cases[] = {{"600", 1, "512 MB"}, {"200", 2, "128 MB"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failMb);
    ProcessResult r =
        Headless(FaultLayerEnv({{"TG_FAULT_ALLOC_FAIL_MB", c.failMb}, {"TG_VK_PERSIST_MB", ""}}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The whole summary is compared, so why= must be empty: a failed allocation that a retry made
    // good must not stay behind as the reason.
    EXPECT_EQ(r.out, "first=1 second=1 msaa=1 why=\n") << r.err;
    EXPECT_EQ(FirstValidationError(r), "");
    int retries = 0;
    for (size_t at = r.err.find("cross-frame stream store could not be allocated — retrying");
         at != std::string::npos;
         at = r.err.find("cross-frame stream store could not be allocated — retrying", at + 1))
      ++retries;
    // An exact count, so an extra retry fails the case just as a missing one does.
    EXPECT_EQ(retries, c.retries) << r.err;
    EXPECT_NE(r.err.find(std::string("[vk] cross-frame stream store (fallback): ") + c.store),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[vk] renderer UP: 1280x720 target, 2 shaders\n"), std::string::npos);
  }
  // A start of at most 128 MB is not retried: the renderer runs without the store at once.
  ProcessResult none =
      Headless(FaultLayerEnv({{"TG_FAULT_ALLOC_FAIL_MB", "97"}, {"TG_VK_PERSIST_MB", "100"}}));
  EXPECT_NE(none.err.find("[vk] the cross-frame stream store could not be allocated at all — "
                          "running without it, which is slower and correct\n"),
            std::string::npos)
      << none.err;
  // The first try, 100 MB, is above the 97 MB limit and fails, and no smaller size may be tried
  // after it.
  EXPECT_EQ(none.err.find("retrying at"), std::string::npos);
  // Running without the store still counts as success on both calls, with no reason kept for the
  // user.
  EXPECT_EQ(none.out, "first=1 second=1 msaa=1 why=\n");
}
}  // namespace
