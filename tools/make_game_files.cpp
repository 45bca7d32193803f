// Writes the synthetic game files the keyboard-prompt overlay is generated from:
//   tg_make_game_files <game_dir> <chips_dir>
#include <cstdio>
#include <exception>

#include "tools/game_files.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <game_dir> <chips_dir>\n", argv[0]);
    return 2;
  }
  try {
    gamefx::WriteGameFiles(argv[1], argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tg_make_game_files: %s\n", e.what());
    return 1;
  }
  return 0;
}
