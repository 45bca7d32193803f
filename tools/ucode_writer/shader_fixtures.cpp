// tg_shader_fixtures corpus <dir>: writes the microcode corpus as <name>.ucode files.
// tg_shader_fixtures sample <dir>: only its first vertex and first pixel shader.
// tg_shader_fixtures archives <dir>: the stand-in title's shader archives
// (paleharborepilogue-ps.big and -vs.big, console shader objects, with a duplicate object
// and a foreign entry) and its vs_recipes.bin.
// tg_shader_fixtures draw <dir>: the draw-primitives scene's two shaders as <name>.ucode files.
// tg_shader_fixtures draw-include <file>: the same as the stand-in title's C++ include.
// tg_shader_fixtures keys <file>: the shipped pre-warm seed (prewarm.keys) for those
// archives: their pairs in several render states, and one key whose pixel shader only a
// first-sight translation provides.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "runtime/gpu/cache/pipeline_key.h"
#include "tools/big_fixture.h"
#include "tools/ucode_writer/recipes_writer.h"
#include "tools/ucode_writer/standin_draw_shaders.h"
#include "tools/ucode_writer/standin_shaders.h"
#include "tools/ucode_writer/ucode_corpus.h"
#include "tools/ucode_writer/ucode_writer.h"

namespace {
bool Write(const std::filesystem::path& file, const std::vector<uint8_t>& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (out) return true;
  std::fprintf(stderr, "tg_shader_fixtures: cannot write %s\n", file.c_str());
  return false;
}

int Archives(const std::filesystem::path& dir) {
  const ucode::StandinShaderSet& set = ucode::StandinShaders();
  std::vector<BigFixtureEntry> ps, vs;
  for (size_t i = 0; i < set.pixel.size(); ++i)
    ps.push_back(
        {"shaders/ps" + std::to_string(i) + ".po", ucode::ShaderObject(false, set.pixel[i])});
  ps.push_back({"shaders/ps0_again.po", ucode::ShaderObject(false, set.pixel[0])});
  ps.push_back({"shaders/readme.txt", {'s', 'h', 'a', 'd', 'e', 'r', 's', '\n'}});
  for (size_t i = 0; i < set.templates.size(); ++i)
    vs.push_back(
        {"shaders/vs" + std::to_string(i) + ".vo", ucode::ShaderObject(true, set.templates[i])});
  if (!Write(dir / "paleharborepilogue-ps.big", MakeBigFixture(ps)) ||
      !Write(dir / "paleharborepilogue-vs.big", MakeBigFixture(vs)) ||
      !Write(dir / "vs_recipes.bin", ucode::RecipesFile(set.recipes)))
    return 1;
  std::printf("tg_shader_fixtures: %zu pixel shaders, %zu vertex templates, %zu recipes in %s\n",
              set.pixel.size(), set.templates.size(), set.recipes.size(), dir.c_str());
  return 0;
}
// The render states a seed key is made in: opaque with depth, alpha-blended without depth
// writes, additive on strips with a depth bias, and an alpha-tested one with coverage.
struct SeedState {
  uint32_t topology, blendControl, colorMask, depthControl, alphaTest, flags;
  float polyOffsetScale, polyOffset;
};
constexpr SeedState kSeedStates[] = {
    {VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, 0x00010001, 0xF, 0x36, 0, 0, 0.0f, 0.0f},
    {VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, 0x05010504, 0xF, 0x32, 0, 0, 0.0f, 0.0f},
    {VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, 0x01010101, 0x7, 0x12, 0, 0, 1.0f, 0.0001f},
    {VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, 0x00010001, 0xF, 0x36, 1, 4, 0.0f, 0.0f},
};

PipelineKey SeedKey(uint64_t vs, uint64_t ps, const SeedState& s) {
  PipelineKey k;
  k.vsHash = vs;
  k.psHash = ps;
  k.topology = s.topology;
  k.blendControl = s.blendControl;
  k.colorMask = s.colorMask;
  k.depthControl = s.depthControl;
  k.alphaTest = s.alphaTest;
  k.flags = s.flags;
  k.polyOffsetScale = s.polyOffsetScale;
  k.polyOffset = s.polyOffset;
  return k;
}

int Keys(const std::filesystem::path& file) {
  const ucode::StandinShaderSet& set = ucode::StandinShaders();
  std::vector<PipelineKey> keys;
  // The vertex shaders the cache holds are the recipes' results, not the templates.
  for (const ucode::Recipe& r : set.recipes)
    for (const std::vector<uint8_t>& ps : set.pixel)
      for (const SeedState& s : kSeedStates)
        keys.push_back(SeedKey(r.runtimeHash, ucode::Fnv1a64(ps.data(), ps.size()), s));
  keys.push_back(SeedKey(ucode::Fnv1a64(set.heldVs.data(), set.heldVs.size()),
                         ucode::Fnv1a64(set.newPs.data(), set.newPs.size()), kSeedStates[0]));
  const std::string bytes = PipelineKeyFile_Bytes(keys);
  if (!Write(file, std::vector<uint8_t>(bytes.begin(), bytes.end()))) return 1;
  std::printf("tg_shader_fixtures: %zu pre-warm keys in %s\n", keys.size(), file.c_str());
  return 0;
}

int Draw(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The draw scenes' shaders: the primitives scene's pair, the draw-many scene's wide vertex
  // shader, and the textured-quad pair and the dependent-fetch pair the textured-streams
  // scene draws with.
  const ucode::StandinShaderSet& set = ucode::StandinShaders();
  for (const auto& [vertex, bytes] :
       {std::pair{true, ucode::DrawSceneVs()}, std::pair{false, ucode::DrawScenePs()},
        std::pair{true, ucode::DrawManyWideVs()}, std::pair{true, set.quadVs},
        std::pair{false, set.quadPs}, std::pair{true, ucode::DrawTexDepVs()},
        std::pair{false, ucode::DrawTexDepPs()}})
    if (!Write(dir / (ucode::Name(vertex, bytes) + ".ucode"), bytes)) return 1;
  std::printf("tg_shader_fixtures: the draw scenes' shaders in %s\n", dir.c_str());
  return 0;
}

int DrawInclude(const std::filesystem::path& file) {
  const std::string text = ucode::DrawSceneInclude();
  // Written beside and renamed, so a build never compiles half a file.
  const std::filesystem::path part = file.string() + ".part";
  if (!Write(part, std::vector<uint8_t>(text.begin(), text.end()))) return 1;
  std::error_code ec;
  std::filesystem::rename(part, file, ec);
  if (ec) {
    std::fprintf(stderr, "tg_shader_fixtures: cannot write %s\n", file.c_str());
    return 1;
  }
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "draw") == 0) return Draw(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "draw-include") == 0) return DrawInclude(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "archives") == 0) {
    std::error_code ec;
    std::filesystem::create_directories(argv[2], ec);
    return Archives(argv[2]);
  }
  if (argc == 3 && std::strcmp(argv[1], "keys") == 0) return Keys(argv[2]);
  const bool sample = argc == 3 && std::strcmp(argv[1], "sample") == 0;
  if (argc != 3 || (!sample && std::strcmp(argv[1], "corpus") != 0)) {
    std::fprintf(
        stderr,
        "usage: tg_shader_fixtures corpus|sample|archives|draw <dir> | keys|draw-include <file>\n");
    return 2;
  }
  const std::filesystem::path dir = argv[2];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  unsigned n = 0;
  bool haveVs = false, havePs = false;
  for (const ucode::CorpusShader& s : ucode::Corpus()) {
    if (sample) {
      bool& have = s.name.rfind("vs_", 0) == 0 ? haveVs : havePs;
      if (have) continue;
      have = true;
    }
    std::ofstream out(dir / (s.name + ".ucode"), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(s.bytes.data()),
              static_cast<std::streamsize>(s.bytes.size()));
    if (!out) {
      std::fprintf(stderr, "tg_shader_fixtures: cannot write %s\n", (dir / s.name).c_str());
      return 1;
    }
    ++n;
  }
  std::printf("tg_shader_fixtures: %u shaders in %s\n", n, dir.c_str());
  return 0;
}
