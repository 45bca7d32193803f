// tg_shader_fixtures corpus <dir>: writes the microcode corpus as <name>.ucode files.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tools/ucode_writer/ucode_corpus.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "corpus") != 0) {
    std::fprintf(stderr, "usage: tg_shader_fixtures corpus <dir>\n");
    return 2;
  }
  const std::filesystem::path dir = argv[2];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  unsigned n = 0;
  for (const ucode::CorpusShader& s : ucode::Corpus()) {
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
