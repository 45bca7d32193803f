/*
 * Models the front-end texture bank, pairs its pictures with replacement chips and produces the
 * patched bank and the glyph-swap file as bytes in memory. Analysis first reads the index and
 * demands that a rebuild without changes reproduces the bank exactly, since the patched bank is
 * later made by the same rebuild. It then decodes each entry that has a chip, checks it, and
 * stores the encoded replacement and both texel sets in a TexPlan. PatchedTexBank and
 * GlyphSwapBytes turn that plan into output, refusing whatever exceeds the size limits.
 */
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <numeric>

#include "runtime/host/package/overlay_gen_error_internal.h"
#include "runtime/host/package/texture_bank_internal.h"
#include "runtime/host/package/xmem_codec_internal.h"

namespace OverlayGen {
namespace {
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}
void PutLe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
// The fixed parameter types widen 32-bit arguments, so every value after the first must be printed
// with %llu. Text beyond 255 characters is cut off.
std::string Format(const char* fmt, unsigned a, unsigned long long b = 0,
                   unsigned long long c = 0) {
  char text[256];
  std::snprintf(text, sizeof text, fmt, a, b, c);
  return text;
}
}  // namespace

// For "Ab" the hash goes from 0 to 97, then 97 * 33 = 3201, XOR 98 = 3299. The cast to uint8_t
// matters because tolower is undefined for negative char values.
uint32_t TexNameHash(const std::string& name) {
  uint32_t hash = 0;
  for (char c : name) hash = hash * 33u ^ uint32_t(std::tolower(uint8_t(c)));
  return hash;
}

std::string TexStem(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// A 24-byte header with the entry count at offset 12 is followed by 28-byte records of seven
// words. Word 0 is the name's offset from the start of the bank. The list grows record by record,
// so a huge count is refused at the first record that does not fit, with nothing reserved for it.
std::vector<TexEntry> ReadTexEntries(const std::vector<uint8_t>& bank) {
  if (bank.size() < 24) Refuse("fecmn.tex: truncated bank");
  const uint64_t size = bank.size();
  const uint32_t n = Le32(bank, 12);
  std::vector<TexEntry> entries;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t at = 24 + 28 * uint64_t(i);
    if (at + 28 > size)
      Refuse(Format("fecmn.tex: entry %u index record lies past the end of the %llu-byte bank", i,
                    size));
    TexEntry e;
    for (size_t w = 0; w < 7; ++w) e.words[w] = Le32(bank, size_t(at + 4 * w));
    if (e.words[0] >= size)
      Refuse(Format("fecmn.tex: entry %u name offset %llu is past the end of the %llu-byte bank", i,
                    e.words[0], size));
    // Added in 64 bits: offset 0xFFFFFFF0 plus size 0x20 would wrap to 0x10 in 32 bits and pass.
    if (uint64_t(e.words[4]) + e.words[2] > size)
      Refuse(
          Format("fecmn.tex: entry %u texture data end %llu is past the end of the %llu-byte bank",
                 i, uint64_t(e.words[4]) + e.words[2], size));
    const uint8_t* name = bank.data() + e.words[0];
    const uint8_t* end = std::find(name, bank.data() + bank.size(), uint8_t(0));
    e.name.assign(name, end);
    entries.push_back(std::move(e));
  }
  return entries;
}

// Copies everything before the first texture data unchanged, then appends each entry's data in the
// order of the old offsets and corrects its record. Only zero padding to a multiple of 4 is put
// between entries, so a bank with other bytes in its gaps does not come back identical and fails
// gate 1.
std::vector<uint8_t> RebuildTexBank(
    const std::vector<uint8_t>& bank, const std::vector<TexEntry>& entries,
    const std::map<std::string, std::vector<uint8_t>>& replacements) {
  std::vector<size_t> order(entries.size());
  std::iota(order.begin(), order.end(), size_t(0));
  // The index need not be in data order, so only this permutation is sorted; `i` below still finds
  // the entry's own record. Stable sorting keeps index order for equal offsets.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return entries[a].words[4] < entries[b].words[4]; });
  // With no entries the whole bank is its front part.
  const size_t front = entries.empty() ? bank.size() : entries[order.front()].words[4];
  std::vector<uint8_t> out(bank.begin(), bank.begin() + long(front));
  for (size_t i : order) {
    const TexEntry& e = entries[i];
    while (out.size() % 4 != 0) out.push_back(0);
    auto swap = replacements.find(e.name);
    const uint8_t* data = bank.data() + e.words[4];
    size_t length = e.words[2];
    if (swap != replacements.end()) {
      data = swap->second.data();
      length = swap->second.size();
    }
    // Records are patched in place within the output, so one that the bytes laid down so far do
    // not hold is left alone.
    const size_t record = 24 + 28 * i;
    if (record + 28 <= out.size()) {
      for (size_t w = 0; w < 7; ++w) PutLe32(out, record + 4 * w, e.words[w]);
      PutLe32(out, record + 8, uint32_t(length));
      // The output's length before the append is the offset at which this entry's data begins.
      PutLe32(out, record + 16, uint32_t(out.size()));
    }
    out.insert(out.end(), data, data + length);
  }
  // The header's word at offset 8 holds the length of the whole bank.
  if (out.size() >= 12) PutLe32(out, 8, uint32_t(out.size()));
  return out;
}

TexPlan AnalyzeTexBank(const std::filesystem::path& bankPath, const std::filesystem::path& chips,
                       const Progress& progress) {
  return AnalyzeTexBankBytes(ReadFileBytes(bankPath), chips, progress);
}

TexPlan AnalyzeTexBankBytes(std::vector<uint8_t> bank, const std::filesystem::path& chips,
                            const Progress& progress) {
  TexPlan plan;
  plan.bank = std::move(bank);
  if (plan.bank.size() < 24) Refuse("fecmn.tex: truncated bank");
  plan.entries = ReadTexEntries(plan.bank);
  // An empty replacement map makes this a pure test of the layout model, run before any entry is
  // decoded.
  if (RebuildTexBank(plan.bank, plan.entries, {}) != plan.bank)
    Refuse(
        "fecmn.tex GATE 1 FAILED: zero-patch rebuild is not byte-identical — the container model "
        "is wrong, refusing to write anything");
  auto chipOf = [&](const TexEntry& e) { return chips / (TexStem(e.name) + ".dxt"); };
  std::error_code ec;
  // Counted ahead of the main loop so that the progress text can name a total.
  size_t matched = 0;
  for (const TexEntry& e : plan.entries)
    if (std::filesystem::exists(chipOf(e), ec)) ++matched;
  size_t k = 0;
  for (const TexEntry& e : plan.entries) {
    if (!std::filesystem::exists(chipOf(e), ec)) continue;
    if (progress) {
      char text[96];
      std::snprintf(text, sizeof text, "PREPARING KEY PROMPTS - %zu OF %zu", k + 1, matched);
      // Covers 0.05 up to just under 0.75: four matches report 0.05, 0.225, 0.4 and 0.575.
      progress(text, 0.05f + 0.7f * float(k) / float(matched));
    }
    ++k;
    // A matching hash confirms that the name and the record belong together.
    if (e.words[1] != TexNameHash(e.name))
      Refuse("fecmn.tex GATE 2 FAILED: " + e.name + " hash mismatch");
    const std::vector<uint8_t> stored(plan.bank.begin() + long(e.words[4]),
                                      plan.bank.begin() + long(e.words[4] + uint64_t(e.words[2])));
    // The window size is the stream's second big-endian word. It must equal the one window size
    // the encoder is built for.
    if (stored.size() < 8 || (uint32_t(stored[4]) << 24 | uint32_t(stored[5]) << 16 |
                              uint32_t(stored[6]) << 8 | stored[7]) != kLzxWindow)
      Refuse("fecmn.tex: " + e.name + " window is not 0x8000");
    const std::vector<uint8_t> record = LzxDecodeEntry(stored, e.name);
    static const uint8_t kHead[4] = {0x05, 0x01, 0x01, 0xE6};
    if (record.size() < 48 || !std::equal(kHead, kHead + 4, record.begin()))
      Refuse("fecmn.tex: " + e.name +
             " is not the 05 01 01 E6 texture record this generator understands");
    const std::vector<uint8_t> chip = ReadFileBytes(chipOf(e));
    // A record is a 48-byte header followed by texels. The header is reused as it is, so the chip
    // must fill exactly the same number of bytes.
    const size_t texels = record.size() - 48;
    if (chip.size() != texels)
      Refuse("fecmn.tex: " + e.name + " shipped chip is " + std::to_string(chip.size()) +
             " bytes, the bank's texels are " + std::to_string(texels) +
             " — a different SKU's bank?");
    std::vector<uint8_t> next(record.begin(), record.begin() + 48);
    next.insert(next.end(), chip.begin(), chip.end());
    const std::string stem = TexStem(e.name);
    // These two keep their pad art in the bank; the swapper alone changes them.
    if (stem != "x_button_ig" && stem != "RTbutton_ig") {
      std::vector<uint8_t> encoded = LzxEncodeStream(next);
      // Decoded again before it enters the plan, so a bad encoding stops the run here.
      VerifyEncodedStream(encoded, next, e.name);
      // Keyed by the full entry name, which is what RebuildTexBank looks up; chips and swap
      // records go by the stem.
      plan.replacements[e.name] = std::move(encoded);
    }
    // Made for every matched entry, including the two kept out of the replacements.
    SwapEntry swap;
    swap.stem = stem;
    std::copy(record.begin(), record.begin() + 16, swap.head.begin());
    swap.pad.assign(record.begin() + 48, record.end());
    swap.key = chip;
    plan.swaps.push_back(std::move(swap));
  }
  if (plan.replacements.empty())
    Refuse("fecmn.tex: no chip blob matched any bank entry — kbm_chips missing or wrong");
  return plan;
}

// After the tag and the record count, each record holds the stem length, the texel length, the
// stem, 16 header bytes, then the pad and the keyboard texels. One texel length serves both sets,
// hence the equality check. A stem of 8 with 1024 texel bytes takes 8 + 8 + 16 + 2048 = 2080
// bytes.
std::vector<uint8_t> GlyphSwapBytes(const std::vector<SwapEntry>& swaps) {
  // The swapper ignores a whole file past any of its limits, so such a file is refused here.
  if (swaps.size() > kSwapMaxRecords)
    Refuse("glyph_swap: " + std::to_string(swaps.size()) + " records exceed the " +
           std::to_string(kSwapMaxRecords) + " the prompt swapper reads — refusing to write");
  std::vector<uint8_t> out = {'K', 'B', 'S', 'W'};
  AppendLE32(out, uint32_t(swaps.size()));
  for (const SwapEntry& s : swaps) {
    if (s.pad.size() != s.key.size()) Refuse("glyph_swap: texel set size mismatch on " + s.stem);
    if (s.stem.size() > kSwapMaxStem)
      Refuse("glyph_swap: stem " + s.stem + " is longer than the " + std::to_string(kSwapMaxStem) +
             " bytes the prompt swapper reads — refusing to write");
    if (s.pad.size() > kSwapMaxTexels)
      Refuse("glyph_swap: " + s.stem + " texels of " + std::to_string(s.pad.size()) +
             " bytes exceed the " + std::to_string(kSwapMaxTexels) +
             " the prompt swapper reads — refusing to write");
    AppendLE32(out, uint32_t(s.stem.size()));
    AppendLE32(out, uint32_t(s.pad.size()));
    out.insert(out.end(), s.stem.begin(), s.stem.end());
    out.insert(out.end(), s.head.begin(), s.head.end());
    out.insert(out.end(), s.pad.begin(), s.pad.end());
    out.insert(out.end(), s.key.begin(), s.key.end());
  }
  return out;
}

std::vector<uint8_t> PatchedTexBank(const TexPlan& plan) {
  std::vector<uint8_t> out = RebuildTexBank(plan.bank, plan.entries, plan.replacements);
  // Entries may grow or shrink individually; only the total has to fit the shipped length.
  if (out.size() > plan.bank.size())
    Refuse("fecmn.tex GATE FAILED: patched bank " + std::to_string(out.size()) +
           " bytes exceeds the shipped " + std::to_string(plan.bank.size()) +
           " that layout.bin pins — refusing to write");
  out.resize(plan.bank.size(), 0);
  // The rebuild stored its length before padding, so the header is set again to the padded one.
  PutLe32(out, 8, uint32_t(out.size()));
  return out;
}

}  // namespace OverlayGen
