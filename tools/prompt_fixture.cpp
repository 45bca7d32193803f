/*
 * Builds overlay and test content as byte vectors, with no file access. Art bytes come from
 * hashing the stem, so equal arguments give equal output; the two file formats are written by
 * appending little-endian words and raw bytes to a growing vector. OverlayGlyphs and OverlayBank
 * feed fixed content through the same general functions.
 */
#include "tools/prompt_fixture.h"

#include <cstring>

namespace promptfx {
namespace {
void Le32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// Every step here can be undone, so different inputs give different outputs; FixtureArt relies on
// that to give each block its own tag.
uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  return x ^ (x >> 33);
}
}  // namespace

std::vector<uint8_t> FixtureArt(const std::string& stem, bool keyboard, size_t bytes) {
  uint64_t seed = keyboard ? 0x6B62ull : 0x706164ull;
  for (char c : stem) seed = Mix(seed ^ uint8_t(c));
  std::vector<uint8_t> art(bytes);
  for (size_t at = 0; at < bytes; ++at) {
    const size_t block = at / 64, in = at % 64;
    // Each block opens with 8 bytes of its own; the rest is one flat shade per block.
    const uint64_t tag = Mix(seed + block);
    art[at] = in < 8 ? uint8_t(tag >> (8 * in)) : uint8_t(0x40 + (block & 0x3F));
  }
  return art;
}

std::vector<uint8_t> GlyphSwapFile(const std::vector<GlyphEntry>& entries) {
  std::vector<uint8_t> out = {'K', 'B', 'S', 'W'};
  Le32(out, uint32_t(entries.size()));
  for (const GlyphEntry& e : entries) {
    Le32(out, uint32_t(e.name.size()));
    // This one length serves both arts, so keyboard must be exactly as long as pad or a reader
    // loses its place in what follows.
    Le32(out, uint32_t(e.pad.size()));
    out.insert(out.end(), e.name.begin(), e.name.end());
    out.insert(out.end(), 16, 0);
    out.insert(out.end(), e.pad.begin(), e.pad.end());
    out.insert(out.end(), e.keyboard.begin(), e.keyboard.end());
  }
  return out;
}

std::vector<uint8_t> StringBank(const std::vector<std::pair<uint32_t, std::string>>& strings,
                                size_t minBytes) {
  std::vector<uint8_t> out;
  Le32(out, uint32_t(strings.size()));
  for (const auto& s : strings) Le32(out, s.first);
  // Offsets count the NULs: with two strings the first starts at 4 + 16 = 20, and if it is "PRESS"
  // the second starts at 26.
  uint32_t at = uint32_t(4 + 8 * strings.size());
  for (const auto& s : strings) {
    Le32(out, at);
    at += uint32_t(s.second.size() + 1);
  }
  for (const auto& s : strings) {
    out.insert(out.end(), s.second.begin(), s.second.end());
    out.push_back(0);
  }
  if (out.size() < minBytes) out.resize(minBytes, 0);
  return out;
}

std::vector<uint8_t> OverlayBank() {
  return StringBank({{4000, "PRESS"},
                     {4001, "ENTER"},
                     {4002, "PRESS ENTER"},
                     {4010, "A / D KEYS TO BREAK FREE"},
                     {4049, "MASH"},
                     {4050, "LOADING"}},
                    8192);
}

std::vector<GlyphEntry> OverlayGlyphs() {
  std::vector<GlyphEntry> out;
  for (const char* stem : {"a_button", "x_button_ig"})
    out.push_back({stem, FixtureArt(stem, false, 2048), FixtureArt(stem, true, 2048)});
  return out;
}
}  // namespace promptfx
