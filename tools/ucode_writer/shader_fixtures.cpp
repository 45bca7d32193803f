// tg_shader_fixtures corpus <dir>: writes the microcode corpus as <name>.ucode files.
// tg_shader_fixtures sample <dir>: only its first vertex and first pixel shader.
// tg_shader_fixtures archives <dir>: the stand-in title's shader archives
// (paleharborepilogue-ps.big and -vs.big, console shader objects, with a duplicate object
// and a foreign entry) and its vs_recipes.bin.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tools/big_fixture.h"
#include "tools/ucode_writer/recipes_writer.h"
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
}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "archives") == 0) {
    std::error_code ec;
    std::filesystem::create_directories(argv[2], ec);
    return Archives(argv[2]);
  }
  const bool sample = argc == 3 && std::strcmp(argv[1], "sample") == 0;
  if (argc != 3 || (!sample && std::strcmp(argv[1], "corpus") != 0)) {
    std::fprintf(stderr, "usage: tg_shader_fixtures corpus|sample|archives <dir>\n");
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
