// The stand-in title's shaders: what its disc archives and vertex-shader recipes hold, and
// the shaders its first-sight scene binds. The archive writer and the scene share them, so
// the scene binds exactly the microcode the prebuild reproduces.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/ucode_writer/recipes_writer.h"

namespace ucode {
struct StandinShaderSet {
  std::vector<std::vector<uint8_t>> pixel;      // the pixel archive's shaders (big-endian)
  std::vector<std::vector<uint8_t>> templates;  // the vertex archive's templates
  std::vector<Recipe> recipes;
  // The pair the scene binds that the archives provide (the vertex one through a recipe),
  // and two they lack.
  std::vector<uint8_t> heldVs, heldPs, newVs, newPs;
  // The corpus pair the textured-quad scene binds: it samples texture fetch constants 0 and 1.
  std::vector<uint8_t> quadVs, quadPs;
};
const StandinShaderSet& StandinShaders();
// Big-endian microcode bytes as the dwords a command-buffer writer stores.
std::vector<uint32_t> GuestDwords(const std::vector<uint8_t>& bytes);
}  // namespace ucode
