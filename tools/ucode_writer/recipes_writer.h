// Writer of the vertex-shader recipes file ("VRVR", version 1, little-endian records).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace ucode {
struct RecipePatch {
  uint32_t index;
  std::array<uint8_t, 4> word;  // the microcode's own byte order
};
struct Recipe {
  uint64_t templateHash = 0;
  uint64_t runtimeHash = 0;
  uint32_t words = 0;
  std::vector<RecipePatch> patches;
};
// The file; `count` overrides the header's recipe count when not negative.
std::vector<uint8_t> RecipesFile(const std::vector<Recipe>& recipes, int64_t count = -1,
                                 uint32_t version = 1);
// A recipe patching `templateBytes` (big-endian microcode) with `patches`, its runtime hash
// the FNV-1a-64 of the result.
Recipe MakeRecipe(const std::vector<uint8_t>& templateBytes, std::vector<RecipePatch> patches);
}  // namespace ucode
