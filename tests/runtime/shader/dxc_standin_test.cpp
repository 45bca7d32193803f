// The compiler stand-in: the header's helpers compile to modules that validate and that
// SwiftShader can run; wrong input is refused with the reason.
#include "tests/support/dxc_standin.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/text.h"

namespace {
// The words that make SwiftShader's pipeline creation die.
void ExpectRunnable(const std::string& dis) {
  // Addresses must become pointers through OpBitcast alone, as the mustHave lists below also
  // demand. The search is for plain substrings, so "Int64" catches the capability as well as
  // longer names that contain it.
  EXPECT_FALSE(Has(dis, "Int64"));
  EXPECT_FALSE(Has(dis, "OpConvertUToPtr"));
  EXPECT_FALSE(Has(dis, "OpConvertPtrToU"));
}

// Builds a pixel shader that returns expr, which must convert to float4. The statements in before
// land after cd is declared and ahead of the return, so they can fill cd or declare locals that
// expr reads. cd is zeroed first so that tfetchCube has defined data even when no cube() call
// precedes it.
std::string PixelMain(const std::string& expr, const std::string& before = "") {
  return "float4 main(float4 pos : SV_Position) : SV_Target {\n"
         "  CubeMapData cd; cd.cubeMapIndex = 0; cd.cubeMapDirections[0] = 0;"
         " cd.cubeMapDirections[1] = 0;\n" +
         before + "  return " + expr + ";\n}\n";
}
}  // namespace

TEST(DxcStandin, EveryHelperGivesARunnableValidModule) {
  struct Case {
    const char* name;
    // Selects both the XENOS_VERTEX_SHADER define and the StandinArgs variant below; the two must
    // agree with the stage the body is written for.
    bool vertex;
    std::string body;
    // Plain substrings, each required. An empty list still leaves the validity and runnable
    // checks.
    std::vector<std::string> mustHave;  // in the disassembly
  } cases[] = {
      {"push block and constants",
       false,
       PixelMain("XeConstF4(g_PushConstants.PixelShaderConstants, (int)pos.x)"),
       {"PhysicalStorageBuffer64", "OpBitcast %_ptr_PhysicalStorageBuffer_v4float", "Aligned 16"}},
      {"shared values",
       false,
       PixelMain("float4(g_HalfPixelOffset, g_PosScale) + float4(g_PosOffset, g_AlphaThreshold,"
                 " (float)(g_Booleans + g_ParamGenMask + g_TessGrid + g_AlphaToMask)) +"
                 " g_ClipPlane(2) + (float4)LoopConstant(3) + (float)g_BoolConstant(37)"),
       {"OpBitcast %_ptr_PhysicalStorageBuffer_uint", "Aligned 4"}},
      {"sized heaps",
       false,
       PixelMain("tfetch2D(1, 0, pos.xy, float2(0.5, 0)) + tfetch1D(2, 0, pos.x) +"
                 " tfetch3D(0, 1, pos.xyz) + tfetchCube(0, 0, float3(0, 0, 1), cd)",
                 "  cube(pos, cd);\n"),
       {"SpecId 1", "SpecId 5", "OpTypeArray %"}},
      {"vertex sampling at level 0",
       true,
       "float4 main(uint v : SV_VertexID) : SV_Position {\n"
       "  return tfetch2D(0, 0, float2(0.5, 0.5), float2(0, 0)) + XeVertexSeed(v) +"
       " tfetchTexcoord(g_SwappedTexcoords, float4(1, 2, 3, 4), 3) +"
       " XeVfetchDep(3, 1.5, 1, 4, -1, 6, 1, 0);\n}\n",
       {"Lod"}},
      {"decoders",
       false,
       PixelMain("tfetchR11G11B10(asuint(pos)) + XeUnpack_10_11_11(pos.x) + dst(pos, pos) +"
                 " max4(pos) + float4(getWeights2D(0, 0, pos.xy, 0), 0, 0) +"
                 " XeAlphaTestThreshold(pos.xy) + FLT_MAX + FLT_MIN"),
       {}},
      {"select",
       false,
       PixelMain("select(pos > 1, pos, -pos) + select(pos.x > 0, 1.0, 2.0) +"
                 " (float4)select(bool2(true, false), uint2(1, 2), uint2(3, 4)).xyxy"),
       {}},
      {"clip", false, PixelMain("pos", "  clip(pos.x - 0.5);\n"), {"OpKill"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> words;
    std::string log;
    // Fatal on failure, because everything after this reads the module in words.
    ASSERT_TRUE(
        StandinCompile(WithCommonHeader(c.body, c.vertex ? "#define XENOS_VERTEX_SHADER\n" : ""),
                       StandinArgs(c.vertex), words, log))
        << log;
    std::string messages;
    EXPECT_TRUE(SpirvValid(words, &messages)) << messages;
    const std::string dis = Disassemble(words);
    ASSERT_FALSE(dis.empty());
    ExpectRunnable(dis);
    // Heaps have to be arrays of a fixed size; the "sized heaps" case also asks for OpTypeArray
    // and its SpecIds.
    EXPECT_FALSE(Has(dis, "RuntimeArray"));
    EXPECT_FALSE(Has(dis, "XeRawLoad"));  // stripped and inlined
    for (const std::string& s : c.mustHave) EXPECT_TRUE(Has(dis, s)) << s;
  }
}

TEST(DxcStandin, DefinesInBothSpellingsAndTheDiagnosticPaints) {
  // The #error turns a lost define into a failed compile, so a successful one proves that FOO
  // arrived with its value 3 and that BAR arrived at all.
  const std::string body =
      "#if FOO != 3 || !defined(BAR)\n#error the defines did not arrive\n#endif\n" +
      PixelMain("xe_max(pos, pos.yxwz, flag) + (flag ? 1 : 0)", "  bool flag = false;\n");
  // Each set mixes the two spellings, and between them the sets swap: FOO is split in the first
  // and joined in the second, BAR the other way round.
  for (const auto& defines : std::vector<std::vector<std::string>>{
           {"-D", "FOO=3", "-DBAR", "-DXE_FLOOR_PAINT"},
           {"-DFOO=3", "-D", "BAR", "-D", "XE_FLOOR_PAINT", "-DXE_FLOOR_IS_NAN",
            "-DXE_FLOOR_IS_NAN_FORCE=1", "-DXE_ALPHA_TO_MASK=1"}}) {
    std::vector<std::string> args = StandinArgs(false);
    args.insert(args.end(), defines.begin(), defines.end());
    std::vector<uint32_t> words;
    std::string log;
    EXPECT_TRUE(StandinCompile(WithCommonHeader(body), args, words, log)) << log;
  }
  // The control: without the defines the same body must fail through its own #error, otherwise the
  // successes above would prove nothing.
  std::vector<uint32_t> words;
  std::string log;
  EXPECT_FALSE(StandinCompile(WithCommonHeader(body), StandinArgs(false), words, log));
  EXPECT_TRUE(Has(log, "the defines did not arrive")) << log;
}

TEST(DxcStandin, RefusesWhatItCannotCompile) {
  std::vector<uint32_t> words;
  std::string log;
  EXPECT_FALSE(StandinCompile(WithCommonHeader(PixelMain("undeclaredThing")), StandinArgs(false),
                              words, log));
  EXPECT_TRUE(Has(log, "ERROR")) << log;
  EXPECT_TRUE(Has(log, "undeclaredThing")) << log;
  // A refused compile leaves no module behind for a caller to pick up by mistake.
  EXPECT_TRUE(words.empty());

  struct Case {
    // Appended after the normal arguments. An option with a separate value takes two entries, and
    // the message joins them with a space, as in "-T cs_6_0".
    std::vector<std::string> extra;
    std::string message;
  } cases[] = {
      {{"-O3"}, "unsupported argument: -O3"},
      {{"-T", "cs_6_0"}, "unsupported argument: -T cs_6_0"},
      {{"-fspv-target-env=vulkan1.3"}, "unsupported argument: -fspv-target-env=vulkan1.3"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = StandinArgs(false);
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    EXPECT_FALSE(StandinCompile(WithCommonHeader(PixelMain("pos")), args, words, log));
    // An exact match, and log still holds the previous refusal's text, so this also requires each
    // call to replace the log and not append to it.
    EXPECT_EQ(log, c.message);
  }
}

TEST(DxcStandin, ThreadsCompilingOneTextGetIdenticalModules) {
  const std::string text = WithCommonHeader(
      PixelMain("XeVfetchDep(1, pos.x, 0, 2, 1, 26, 0, 0) + tfetch2D(0, 0, pos.xy, 0)"));
  // Sized before the threads start, so each thread writes only its own element and no lock is
  // needed.
  std::vector<std::vector<uint32_t>> modules(8);
  std::vector<std::string> logs(8);
  std::vector<std::thread> pool;
  // t is captured by value because the loop goes on changing it; the rest is by reference and
  // outlives the threads thanks to the joins. The returned bool is dropped, so a failure must show
  // up in the modules.
  for (int t = 0; t < 8; ++t)
    pool.emplace_back([&, t] { StandinCompile(text, StandinArgs(false), modules[t], logs[t]); });
  for (std::thread& th : pool) th.join();
  // Checked first because eight empty modules would also compare equal.
  ASSERT_FALSE(modules[0].empty()) << logs[0];
  for (int t = 1; t < 8; ++t) EXPECT_EQ(modules[t], modules[0]) << "thread " << t;
}
