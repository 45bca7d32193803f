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

// Compares a stereo float file with the pairs it should hold (`want`, interleaved left and
// right, frames of `framePairs` pairs), silence kept in place: pairs that are both +0.0 are
// taken as the driver's silence only before the first sound (at most `leadInPairs` of them),
// before frames from `stallFrom` to `stallTo` (the scene's own stall: `stallGaps` times at
// most, each of at most `stallPairs`) and after the last frame. Gives "" when the file matches,
// else where it first differs.
inline std::string CompareWithSilenceInPlace(const std::string& bytes,
                                             const std::vector<float>& want, size_t framePairs,
                                             size_t leadInPairs, size_t stallFrom = 0,
                                             size_t stallTo = 0, size_t stallPairs = 0,
                                             size_t stallGaps = 1) {
  static const char kZero[8] = {};
  const size_t total = bytes.size() / 8;
  const auto silent = [&](size_t pair) {
    return std::memcmp(bytes.data() + 8 * pair, kZero, 8) == 0;
  };
  const auto ms = [](size_t pairs) { return std::to_string(pairs / 48) + " ms"; };
  size_t at = 0;
  while (at < total && silent(at)) ++at;
  if (at > leadInPairs)
    return "a lead-in of " + std::to_string(at) + " silent pairs (" + ms(at) + "), more than " +
           std::to_string(leadInPairs);
  const size_t frames = framePairs == 0 ? 0 : want.size() / 2 / framePairs;
  for (size_t k = 0; k < frames; ++k) {
    if (k > 0) {
      size_t gap = 0;
      while (at + gap < total && silent(at + gap)) ++gap;
      const bool stall = stallGaps > 0 && stallFrom > 0 && k >= stallFrom && k <= stallTo;
      if (gap > (stall ? stallPairs : 0))
        return "a gap of " + std::to_string(gap) + " silent pairs (" + ms(gap) + ") before frame " +
               std::to_string(k) + " at pair " + std::to_string(at);
      if (gap > 0 && stall) --stallGaps;
      at += gap;
    }
    if (at + framePairs > total) return "the file ends inside frame " + std::to_string(k);
    if (std::memcmp(bytes.data() + 8 * at, want.data() + 2 * framePairs * k, 8 * framePairs) != 0)
      return "frame " + std::to_string(k) + " differs at pair " + std::to_string(at);
    at += framePairs;
  }
  for (; at < total; ++at)
    if (!silent(at)) return "sound after the last frame at pair " + std::to_string(at);
  return "";
}
