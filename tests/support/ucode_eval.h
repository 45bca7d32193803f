// A CPU reading of shader microcode for one pixel: control flow, loops, jumps, predicates,
// the ALU's vector and scalar operations, exports and kills, interpreted from the
// instruction fields directly (not from the generated text), so the translation can be
// checked against an independent account of what the program means.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace UcodeEval {
using Float4 = std::array<float, 4>;

struct Input {
  std::array<Float4, 64> regs{};     // starting register values
  std::array<Float4, 256> consts{};  // the stage's float constants
  std::array<uint32_t, 32> loops{};  // loop constants: count in bits 0..7
  std::array<uint32_t, 8> bools{};   // the 256 bool constants
};

struct Output {
  bool killed = false;
  bool ended = false;  // an exec that ends the shader ran
  std::array<Float4, 4> colour{};
  std::array<bool, 4> written{};
};

// Runs big-endian microcode as a pixel shader; false when it loops past a step limit.
bool RunPixel(const std::vector<uint8_t>& ucode, const Input& in, Output& out);
}  // namespace UcodeEval
