// A CPU reading of shader microcode for one pixel: control flow, loops, jumps, predicates,
// the ALU's vector and scalar operations, exports and kills, interpreted from the
// instruction fields directly (not from the generated text), so the translation can be
// checked against an independent account of what the program means.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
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
// Texture fetches leave their destination as it was.
bool RunPixel(const std::vector<uint8_t>& ucode, const Input& in, Output& out);

// One texture fetch as the program names it: the opcode (1 a texel, 19 the 2-D weights,
// answered in x and y with 0 in z and w), the texture fetch constant (0..31), the dimension
// (0 1-D, 1 2-D, 2 3-D, 3 cube), the coordinate as its swizzle picks it from the source
// register, and the 2-D offset in texels.
struct TextureFetch {
  uint32_t op = 1;
  uint32_t slot = 0;
  uint32_t dim = 1;
  Float4 coord{};
  float offsetX = 0, offsetY = 0;
};
// The sampled texel's four components, before the destination swizzle.
using TextureFn = std::function<Float4(const TextureFetch&)>;
// As above, its texture fetches answered by `texture`.
bool RunPixel(const std::vector<uint8_t>& ucode, const Input& in, const TextureFn& texture,
              Output& out);

// One vertex fetch as the program names it: the fetch constant slot (0..95), the guest
// vertex format with its signed, integer and rounded flags, the stride and element offset in
// dwords.
struct VertexFetch {
  uint32_t slot = 0;
  uint32_t format = 0;
  bool isSigned = false, integer = false, rounded = false;
  uint32_t strideDwords = 0;
  int32_t offsetDwords = 0;
  // The source register's component the instruction names: the vertex index, or the
  // address of a dependent fetch whose source an ALU instruction wrote.
  float address = 0;
};
// The fetched element's four components for the vertex being run, before the destination
// swizzle (which the evaluator applies).
using FetchFn = std::function<Float4(const VertexFetch&)>;

struct VertexOutput {
  bool ended = false;
  Float4 position{};  // export 62
  bool positionWritten = false;
  std::array<Float4, 16> interp{};  // exports 0..15
  std::array<bool, 16> written{};
};
// Runs big-endian microcode as a vertex shader, its vertex fetches answered by `fetch`;
// false when it loops past a step limit.
bool RunVertex(const std::vector<uint8_t>& ucode, const Input& in, const FetchFn& fetch,
               VertexOutput& out);
}  // namespace UcodeEval
