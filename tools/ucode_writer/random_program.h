// Seeded random valid programs for the translation checks: control flow in both forms
// (jumps on p0 and on bool constants, absolute and forced-switch jumps, loops counting 0 or
// more), predicated instructions, kills, a0- and aL-relative constants, the address loads of
// both operations, texture or vertex fetches and every ALU opcode the CPU evaluator reads.
// Values whose precision differs between devices (exponentials, logarithms, reciprocals,
// roots, sines) reach the output only through additions and products, never through a
// comparison, a floor or an address, so a program's pixels are the CPU's within a tolerance.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/ucode_writer/ucode_writer.h"

namespace ucode {
struct RandomProgramOptions {
  bool vertex = false;
  // The loop constants the loops count with (one that counts 0 among them, say).
  std::vector<uint32_t> loopConsts = {0, 1, 2};
  // The bool constants the jumps test.
  std::vector<uint32_t> boolConsts = {0, 37};
  // Constants whose y is at an x texel centre and whose z is at a y texel centre of the 2D
  // texture the pixel programs fetch (x centres and y centres under whole-texel offsets stay
  // clear of texel edges, where nearest sampling may go either way). Empty: no fetches.
  std::vector<uint32_t> coordConsts;
};

struct RandomProgram {
  Program program;
  bool vertex = false;
  bool approximate = false;  // reads an operation whose precision differs between devices
  // The instruction slot of a get-weights fetch of a texture other than 2D, which the
  // translator refuses (-1: none).
  int refusedSlot = -1;
};

// Pixel programs end with colour 0 taking the sum of every working register, so most
// instructions show in it; vertex programs export the position and interpolator 0.
RandomProgram RandomValidProgram(uint32_t seed, const RandomProgramOptions& options = {});
}  // namespace ucode
