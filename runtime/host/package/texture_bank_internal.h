// The front-end texture bank ("fecmn.tex", the .big layout read without its header checks)
// and the glyph-swap file: the overlay generator's analysis of the bank, the file pairing
// every swapped picture's pad and keyboard texels, and the patched bank.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "runtime/host/package/package.h"

namespace OverlayGen {

struct TexEntry {
  std::string name;
  std::array<uint32_t, 7> words{};  // word 1 the name hash, 2 the stored size, 4 its offset
};

struct SwapEntry {
  std::string stem;
  std::array<uint8_t, 16> head{};  // the start of the texture record's header
  std::vector<uint8_t> pad, key;
};

// The limits of the prompt swapper that reads the glyph-swap file.
inline constexpr size_t kSwapMaxRecords = 64;
inline constexpr size_t kSwapMaxStem = 64;
inline constexpr size_t kSwapMaxTexels = 131072;

// × 33 XOR the lower-cased byte, in 32 bits.
uint32_t TexNameHash(const std::string& name);
// The name up to its last dot.
std::string TexStem(const std::string& name);
// The index records, refusing any that reach outside the bank.
std::vector<TexEntry> ReadTexEntries(const std::vector<uint8_t>& bank);
std::vector<uint8_t> RebuildTexBank(
    const std::vector<uint8_t>& bank, const std::vector<TexEntry>& entries,
    const std::map<std::string, std::vector<uint8_t>>& replacements);

struct TexPlan {
  std::vector<uint8_t> bank;
  std::vector<TexEntry> entries;
  std::map<std::string, std::vector<uint8_t>> replacements;
  std::vector<SwapEntry> swaps;
};
// Phase 1: proves the bank model, matches chips and encodes the replacements. Writes nothing.
TexPlan AnalyzeTexBank(const std::filesystem::path& bankPath, const std::filesystem::path& chips,
                       const Progress& progress);
TexPlan AnalyzeTexBankBytes(std::vector<uint8_t> bank, const std::filesystem::path& chips,
                            const Progress& progress);
// Phase 3's bytes.
std::vector<uint8_t> GlyphSwapBytes(const std::vector<SwapEntry>& swaps);
// Phase 5's bytes: the bank with the replacements, padded to the shipped length.
std::vector<uint8_t> PatchedTexBank(const TexPlan& plan);

}  // namespace OverlayGen
