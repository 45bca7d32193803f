// Picture instruments over the read-back present's RGBA pixels: the PPM writer, the frame
// statistics figures and the content class.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace picture {

// Binary PPM ("P6\n%u %u\n255\n", then R, G, B per pixel) from RGBA rows.
std::vector<uint8_t> EncodePpm(const uint8_t* rgba, uint32_t width, uint32_t height);
// Writes the picture; false when the file cannot be written.
bool WritePpm(const std::string& path, const uint8_t* rgba, uint32_t width, uint32_t height);

struct Figures {
  double coveragePct = 0, meanLuma = 0;
  uint64_t distinct = 0, hash = 0;
};
// Coverage, mean luma, distinct 24-bit colours and FNV-1a 64 over 24-bit values of `bytes`.
// `bits` is a reusable 2^24-bit set.
Figures Measure(const uint8_t* rgba, size_t bytes, std::vector<uint64_t>& bits);

enum class Content { Black, OneColour, Content };
Content Classify(const uint8_t* rgba, size_t pixels);
const char* ContentCounterName(Content c);

// The frame end's picture steps for one read-back frame.
struct Frame {
  const uint8_t* pixels = nullptr;  // null when the slot was not read back
  uint32_t width = 0, height = 0;
  uint64_t frame = 0, draws = 0, verts = 0, drawHash = 0, cameraHash = 0;
};
void AfterPresent(const Frame& f);

}  // namespace picture
