// Byte buffers for the parser and codec tests.
#pragma once

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

// The characters of `text` as bytes.
inline std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// `size` bytes of noise, the same for the same `seed`.
inline std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(size);
  for (auto& b : out) b = uint8_t(rng());
  return out;
}
