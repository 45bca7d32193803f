// A fresh install root of the stand-in title for end-to-end runs: the program, the compiler
// beside it, the recipes, the shipped pre-warm seed and the stand-in's package; nothing
// unpacked and no cache.
#pragma once

#include <filesystem>

#include "tests/support/temp_dir.h"

struct StandinInstall {
  // kBare leaves out the recipes and the pre-warm seed: only the program, its library and
  // the package.
  enum class Contents { kShipped, kBare };
  TempDir tmp;
  std::filesystem::path exe;
  explicit StandinInstall(Contents contents = Contents::kShipped);
};
