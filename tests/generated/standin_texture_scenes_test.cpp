// The textured-quad scene by request on SwiftShader: the title's textures, fetch constants
// and shader pair reach the command processor and its one draw is drawn texel for pixel. The
// pair is in the draw tests' shader cache, the pipeline is built at the draw (no background build
// to skip it) and the internal resolution is the guest's, so the resolved corner holds the texels
// themselves, not a rescaled picture.
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"
#include "tests/support/vulkan_env.h"
#include "tools/ucode_writer/standin_shaders.h"
#include "tools/ucode_writer/ucode_writer.h"

namespace {
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx",
                static_cast<unsigned long long>(ucode::Fnv1a64(bytes.data(), bytes.size())));
  return text;
}

TEST(TextureScenes, TheTexturedQuadPassesWithARendererAndStopsAtTheWriteBackWithout) {
  const ucode::StandinShaderSet& set = ucode::StandinShaders();
  ASSERT_FALSE(set.quadVs.empty() || set.quadPs.empty()) << "the corpus holds the pair";
  const std::string shaders = "vs=" + Hex(set.quadVs) + " ps=" + Hex(set.quadPs) + " ";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* result;  // the scene's own line
    const char* returned;
  } cases[] = {
      {"renderer up",
       {{"TG_VK_SYNC_VALIDATION", "1"},
        {"TG_SHADER_SPV", TG_DRAW_SPV},
        {"TG_VK_SYNC_PIPELINE", "1"},
        {"TG_VK_RES", "1280x720"}},
       "passed\n",
       "runtime: guest entry returned (r3=0x0)"},
      // No write-back without a renderer: everything before it still holds.
      {"no driver",
       {{"VK_ICD_FILENAMES", "/nonexistent.json"}},
       "FAILED at check 4\n",
       "runtime: guest entry returned (r3=0x317)"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string log = (dir / "handoff.log").string();
    c.env["TG_STANDIN_SCENES"] = "791";
    c.env["TG_GPU_HANDOFF_LOG"] = log;
    ProcessOptions o = VulkanChildOptions(c.env);
    o.timeoutSeconds = 180;
    ProcessResult r = RunProcess({RuntimeExe()}, o);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(FirstValidationError(r), "") << r.out << r.err;
    EXPECT_TRUE(Has(r.err, std::string("[standin] scene 791 textured-quad: ") + c.result)) << r.err;
    EXPECT_TRUE(Has(r.err, c.returned)) << r.err;

    // What the processor handed on, in order: the clear, the shader pair, the quad with
    // that pair after the fetch-constant writes, the corner's resolve, the swap.
    const std::string handed = ReadFile(log);
    const size_t clear = handed.find("resolve prim=8 count=3 ");
    const size_t vs = handed.find("shader vs hash=" + Hex(set.quadVs) + " ");
    const size_t ps = handed.find("shader ps hash=" + Hex(set.quadPs) + " ");
    const size_t draw = handed.find("draw prim=13 count=4 indexed=0 ");
    ASSERT_NE(draw, std::string::npos) << handed;
    const size_t corner = handed.find("resolve prim=8 count=3 ", draw);
    const size_t swap = handed.find("swap front=1F400000 1280x720", draw);
    EXPECT_LT(clear, vs) << handed;
    EXPECT_LT(vs, draw) << handed;
    EXPECT_LT(ps, draw) << handed;
    EXPECT_LT(corner, swap) << handed;
    ASSERT_NE(swap, std::string::npos) << handed;
    const std::string drawLine = handed.substr(draw, handed.find('\n', draw) - draw);
    EXPECT_TRUE(Has(drawLine, shaders)) << drawLine;
    // The fetch constants were written before the draw: their version moved from 1.
    const size_t ver = drawLine.find(" ver=");
    ASSERT_NE(ver, std::string::npos) << drawLine;
    unsigned long long alu0 = 0, alu1 = 0, fetch = 0;
    ASSERT_EQ(std::sscanf(drawLine.c_str() + ver, " ver=%llu,%llu,%llu", &alu0, &alu1, &fetch), 3);
    EXPECT_GT(fetch, 1u) << drawLine;
    EXPECT_EQ(CountOf(handed, "draw prim="), 1u) << handed;
  }
}
}  // namespace
