// RIFF/WAVE writer for the audio mod fixtures: the stand-in's mod, the tests and the fuzz
// seeds. Chunks are given in file order, so odd layouts (a LIST before "fmt ", an odd-sized
// chunk with its pad byte) are written as a player's tools might.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wav {

struct Chunk {
  std::string id;  // four characters
  std::vector<uint8_t> body;
};

inline void PutLe(std::vector<uint8_t>& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

// A "fmt " chunk: format tag, channels, rate and bits per sample.
inline Chunk Format(uint32_t channels, uint32_t bits, uint32_t tag = 1, uint32_t rate = 48000) {
  Chunk c{"fmt ", {}};
  const uint32_t align = channels * ((bits + 7) / 8);
  PutLe(c.body, tag, 2);
  PutLe(c.body, channels, 2);
  PutLe(c.body, rate, 4);
  PutLe(c.body, rate * align, 4);
  PutLe(c.body, align, 2);
  PutLe(c.body, bits, 2);
  return c;
}

// A "data" chunk of 16-bit samples.
inline Chunk Data16(const std::vector<int16_t>& samples) {
  Chunk c{"data", {}};
  for (int16_t s : samples) PutLe(c.body, uint16_t(s), 2);
  return c;
}

// The file: "RIFF", size, "WAVE", then each chunk with its size and, when odd, a pad byte.
inline std::vector<uint8_t> File(const std::vector<Chunk>& chunks) {
  std::vector<uint8_t> out = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  for (const Chunk& c : chunks) {
    out.insert(out.end(), c.id.begin(), c.id.end());
    PutLe(out, uint32_t(c.body.size()), 4);
    out.insert(out.end(), c.body.begin(), c.body.end());
    if (c.body.size() % 2 != 0) out.push_back(0);
  }
  const uint32_t riff = uint32_t(out.size() - 8);
  for (int i = 0; i < 4; ++i) out[4 + i] = uint8_t(riff >> (8 * i));
  return out;
}

// The usual file: "fmt " then "data".
inline std::vector<uint8_t> Pcm16(uint32_t channels, const std::vector<int16_t>& samples) {
  return File({Format(channels, 16), Data16(samples)});
}

}  // namespace wav
