// Writes the keyboard-prompt overlay's glyph-swap file and English string bank under the
// given game_kbm directory.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tools/prompt_fixture.h"

namespace {
bool Write(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  // The bank goes into data/frontend, which may not exist yet; a failure here throws instead of
  // returning false.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // A failed open leaves the stream failed, so the write does nothing and this returns false.
  return bool(out);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <game_kbm directory>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  // If the glyph file fails, the bank is not attempted.
  if (!Write(dir / "glyph_swap.bin", promptfx::GlyphSwapFile(promptfx::OverlayGlyphs())) ||
      !Write(dir / "data" / "frontend" / "str_en.bcs", promptfx::OverlayBank())) {
    std::fprintf(stderr, "%s: cannot write under %s\n", argv[0], dir.c_str());
    return 1;
  }
  return 0;
}
