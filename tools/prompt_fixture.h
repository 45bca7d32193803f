// Fixture writers for the keyboard-prompt overlay: deterministic prompt art in its pad
// and keyboard forms, the glyph-swap file that pairs them, and a string bank.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace promptfx {
// `bytes` of art for `stem` in its pad or keyboard form: compressible, the same for the
// same arguments, and no two 64-byte blocks alike in either form or across the forms.
std::vector<uint8_t> FixtureArt(const std::string& stem, bool keyboard, size_t bytes);

struct GlyphEntry {
  std::string name;
  std::vector<uint8_t> pad;
  std::vector<uint8_t> keyboard;  // as long as pad
};
// "glyph_swap.bin": "KBSW", a count, then per entry the name and art lengths, the name,
// 16 reserved zero bytes, the pad art and the keyboard art (little-endian u32s).
std::vector<uint8_t> GlyphSwapFile(const std::vector<GlyphEntry>& entries);

// A string bank: a count N, N ids, N offsets from the file start, then the strings (each
// with its NUL), zero-padded to at least `minBytes`.
std::vector<uint8_t> StringBank(const std::vector<std::pair<uint32_t, std::string>>& strings,
                                size_t minBytes = 4096);
// The overlay bank the build ships: each keyboard wording once, id 4049 "MASH".
std::vector<uint8_t> OverlayBank();
// The build's overlay glyphs: "a_button" and "x_button_ig", 2,048 bytes each.
std::vector<GlyphEntry> OverlayGlyphs();
}  // namespace promptfx
