// The tests' own reference of the stereo down-mix: written out step by step, left to right
// in single precision, so no compiler contracts it into fused operations.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// The 256 interleaved (left, right) pairs of one six-channel frame; `sample(c, n)` gives
// channel c's sample n.
template <typename Sample>
std::vector<float> ReferenceStereoMix(Sample sample) {
  auto clamp = [](float x) { return x < -1.0f ? -1.0f : x > 1.0f ? 1.0f : x; };
  std::vector<float> out;
  for (uint32_t n = 0; n < 256; ++n) {
    float s[6];
    for (uint32_t c = 0; c < 6; ++c) s[c] = sample(c, n);
    float l = s[0];
    float t = 0.707f * s[2];
    l = l + t;
    t = 0.707f * s[4];
    l = l + t;
    t = 0.5f * s[3];
    l = l + t;
    float r = s[1];
    t = 0.707f * s[2];
    r = r + t;
    t = 0.707f * s[5];
    r = r + t;
    t = 0.5f * s[3];
    r = r + t;
    out.push_back(clamp(l));
    out.push_back(clamp(r));
  }
  return out;
}

// The (left, right) pairs of a stereo float file that are not both +0.0: the frames
// without the driver's silence.
inline std::vector<float> PairsWithoutSilence(const std::string& bytes) {
  static const char kZero[8] = {};
  std::vector<float> pairs;
  for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
    if (std::memcmp(bytes.data() + at, kZero, 8) == 0) continue;
    float lr[2];
    std::memcpy(lr, bytes.data() + at, 8);
    pairs.push_back(lr[0]);
    pairs.push_back(lr[1]);
  }
  return pairs;
}
