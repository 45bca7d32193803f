/*
 * Builds the environment that makes a child process render on SwiftShader with validation on, and
 * pulls the telling lines out of what it printed. A FaultLayerEnv map is meant to go in as the
 * overrides of VulkanChildOptions, whose result starts the child; FirstValidationError then reads
 * the captured output.
 */
#include "tests/support/vulkan_env.h"

#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/vk_validated.h"

std::string SwiftShaderIcd() {
  static const std::string path = FindSwiftShaderIcd();
  // The path is looked up once per process, but this check runs on each call, so every test that
  // asks fails, not only the first.
  EXPECT_FALSE(path.empty()) << "SwiftShader's vk_swiftshader_icd.json is not installed "
                                "(tools/setup installs the chromium package)";
  return path;
}

ProcessOptions VulkanChildOptions(const std::map<std::string, std::string>& overrides) {
  ProcessOptions o;
  o.env = {{"VK_ICD_FILENAMES", SwiftShaderIcd()},
           {"TG_VKDRAW", "1"},
           {"TG_VK_VALIDATION", "1"},
           {"TG_NO_RENDERER_DIALOG", "1"},
           {"TG_NO_FIRST_RUN_CHECK", "1"},
           {"TG_VK_ARENA_MB", "16"},
           {"TG_VK_PERSIST_MB", "64"},
           {"TG_VK_NO_STORE_MIRROR", "1"},
           {"TG_VK_MSAA", "0"},
           {"TG_SHADER_SPV", TG_FIXTURE_SPV},
           {"TG_VK_NO_SHADER_JIT", "1"},
           {"TG_NO_LOG_FILE", "1"}};
  for (const auto& [k, v] : overrides) {
    // Erasing drops the default, and the unset entry covers a value the test process itself may
    // carry.
    if (v.empty()) {
      o.env.erase(k);
      o.unset.push_back(k);
    } else {
      o.env[k] = v;
    }
  }
  return o;
}

std::string FirstValidationError(const ProcessResult& r) {
  for (const std::string* s : {&r.out, &r.err}) {
    const size_t at = s->find("Validation Error");
    // With no newline after the match, `npos - at` is still at least the remaining length, so
    // substr stops at the end of the text.
    if (at != std::string::npos) return s->substr(at, s->find('\n', at) - at);
  }
  return "";
}

std::string LinesWith(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line))
    if (line.compare(0, prefix.size(), prefix) == 0) out += line + "\n";
  return out;
}

std::map<std::string, std::string> FaultLayerEnv(const std::map<std::string, std::string>& faults) {
  std::map<std::string, std::string> env = faults;
  env["VK_LAYER_PATH"] = TG_BUILD_DIR "/tests:/usr/share/vulkan/explicit_layer.d";
  env["VK_INSTANCE_LAYERS"] = "VK_LAYER_TG_fault";
  return env;
}
