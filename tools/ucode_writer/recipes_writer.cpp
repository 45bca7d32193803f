/*
 * Hashes a template before and after its patches to form a recipe, and serialises recipes as a
 * 12-byte header followed by variable-length records.
 */
#include "tools/ucode_writer/recipes_writer.h"

#include <cstring>

#include "tools/ucode_writer/ucode_writer.h"

namespace ucode {
namespace {
// Low byte first whatever the host's order: 0x01020304 is appended as 04 03 02 01.
void Le32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 0; s < 32; s += 8) out.push_back(static_cast<uint8_t>(v >> s));
}
void Le64(std::vector<uint8_t>& out, uint64_t v) {
  Le32(out, static_cast<uint32_t>(v));
  Le32(out, static_cast<uint32_t>(v >> 32));
}
}  // namespace

std::vector<uint8_t> RecipesFile(const std::vector<Recipe>& recipes, int64_t count,
                                 uint32_t version) {
  std::vector<uint8_t> out = {'V', 'R', 'V', 'R'};
  Le32(out, version);
  // An override changes only this field; every recipe is still written below.
  Le32(out, count < 0 ? static_cast<uint32_t>(recipes.size()) : static_cast<uint32_t>(count));
  for (const Recipe& r : recipes) {
    Le64(out, r.templateHash);
    Le64(out, r.runtimeHash);
    Le32(out, r.words);
    Le32(out, static_cast<uint32_t>(r.patches.size()));
    for (const RecipePatch& p : r.patches) {
      Le32(out, p.index);
      out.insert(out.end(), p.word.begin(), p.word.end());
    }
  }
  return out;
}

Recipe MakeRecipe(const std::vector<uint8_t>& templateBytes, std::vector<RecipePatch> patches) {
  Recipe r;
  r.templateHash = Fnv1a64(templateBytes.data(), templateBytes.size());
  r.words = static_cast<uint32_t>(templateBytes.size() / 4);
  std::vector<uint8_t> code = templateBytes;
  // The index counts dwords, so index 7 covers bytes 28 to 31 and needs 32 bytes of code. Widening
  // to size_t first keeps a large index from wrapping past the bounds test.
  for (const RecipePatch& p : patches)
    if (size_t{p.index} * 4 + 4 <= code.size())
      std::memcpy(&code[size_t{p.index} * 4], p.word.data(), 4);
  r.runtimeHash = Fnv1a64(code.data(), code.size());
  r.patches = std::move(patches);
  return r;
}
}  // namespace ucode
