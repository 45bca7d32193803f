// A small LZX encoder for the game's compressed layout texts and texture records: one chunk,
// one verbatim block, a 32 KiB window, greedy matching and length-limited canonical codes.
#include <algorithm>
#include <string>
#include <unordered_map>

#include "runtime/host/package/overlay_gen_error_internal.h"
#include "runtime/host/package/xmem_codec_internal.h"

namespace OverlayGen {

// Footer bits for each offset slot. Slots 0 to 3 stand for one value each, slot 4 for two, and the
// last one listed for 8192.
const uint8_t kLzxExtra[kLzxSlots] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                      6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

const uint32_t* LzxBase() {
  // A function-local static: concurrent first uses build it once.
  static const auto kBase = [] {
    std::array<uint32_t, kLzxSlots> base{};
    // Each slot starts where the one before ends: slots 4, 5, 6 and 7 start at 4, 6, 8 and 12. The
    // last listed slot starts at 24576 and ends at 32767, so a formatted offset must not exceed
    // that.
    for (int i = 0; i + 1 < kLzxSlots; ++i) base[i + 1] = base[i] + (1u << kLzxExtra[i]);
    return base;
  }();
  return kBase.data();
}

// Stores one bit per element, highest first: Put(5, 4) adds 0, 1, 0, 1. With n = 0 it adds
// nothing, so callers can pass absent fields without a test.
void BitSink::Put(uint32_t value, int n) {
  for (int bit = n - 1; bit >= 0; --bit) bits_.push_back(uint8_t((value >> bit) & 1));
}

// Groups the bits into 16-bit words, first bit highest, and writes each word low byte first: a 1
// followed by fifteen 0s gives 00 80. The last word is filled with zeros, so 17 bits take 4 bytes.
std::vector<uint8_t> BitSink::Pack() const {
  std::vector<uint8_t> out;
  out.reserve((bits_.size() + 15) / 16 * 2);
  for (size_t at = 0; at < bits_.size(); at += 16) {
    uint16_t word = 0;
    for (size_t i = 0; i < 16; ++i)
      word = uint16_t(word << 1 | (at + i < bits_.size() ? bits_[at + i] : 0));
    out.push_back(uint8_t(word));
    out.push_back(uint8_t(word >> 8));
  }
  return out;
}

// Positions are listed under their exact three bytes, so each candidate already matches for 3 and
// counting starts there. Both lambdas read p + 2, so p must be at most size - 3.
std::vector<LzxToken> LzxFindMatches(const uint8_t* data, size_t size) {
  constexpr size_t kMaxCandidates = 64;
  constexpr uint32_t kMaxMatch = 257;
  constexpr uint32_t kGoodEnough = 128;
  std::unordered_map<uint32_t, std::vector<uint32_t>> positions;
  auto key = [&](size_t p) {
    return uint32_t(data[p]) << 16 | uint32_t(data[p + 1]) << 8 | data[p + 2];
  };
  auto record = [&](size_t p) { positions[key(p)].push_back(uint32_t(p)); };

  std::vector<LzxToken> tokens;
  size_t h = 0;
  while (h < size) {
    const size_t left = size - h;
    // The last two bytes cannot form a three-byte key and go out as literals.
    if (left < 3) {
      tokens.push_back({false, data[h], 0});
      ++h;
      continue;
    }
    uint32_t bestLength = 0;
    size_t bestAt = 0;
    auto found = positions.find(key(h));
    if (found != positions.end()) {
      const std::vector<uint32_t>& list = found->second;
      const uint32_t longest = uint32_t(std::min<size_t>(kMaxMatch, left));
      size_t examined = 0;
      // Goes from newest to oldest. On equal lengths the nearest position wins, and the first one
      // out of range ends the search because the rest lie farther back. At most 64 are tried.
      for (size_t i = list.size(); i-- > 0 && examined < kMaxCandidates; ++examined) {
        const size_t candidate = list[i];
        if (h - candidate > kLzxMaxDistance) break;
        if (left == 3) {
          bestLength = 3;
          bestAt = candidate;
          break;
        }
        // A match may run into the bytes it is producing: six equal bytes become one literal and a
        // match of distance 1, length 5.
        uint32_t length = 3;
        while (length < longest && data[candidate + length] == data[h + length]) ++length;
        if (length > bestLength) {
          bestLength = length;
          bestAt = candidate;
          if (length >= kGoodEnough) break;
        }
      }
    }
    if (bestLength >= 3) {
      tokens.push_back({true, uint32_t(h - bestAt), bestLength});
      // Positions inside the match are recorded too, so later matches can start there; the cap
      // keeps key from reading past the end.
      const size_t end = std::min(h + bestLength, size - 2);
      for (size_t p = h; p < end; ++p) record(p);
      h += bestLength;
    } else {
      tokens.push_back({false, data[h], 0});
      record(h);
      ++h;
    }
  }
  return tokens;
}

// Replaces distances by offset codes: 0, 1 and 2 name the three recent distances, and a new
// distance d becomes d + 2. Distances 5, 5, 9, 5 become 7, 0, 11, 1. A repeat only swaps places
// with r0, while a new distance shifts all three. Run it once, in stream order, since it
// overwrites the values.
void LzxFormatOffsets(std::vector<LzxToken>& tokens) {
  uint32_t r0 = 1, r1 = 1, r2 = 1;
  for (LzxToken& token : tokens) {
    if (!token.match) continue;
    const uint32_t d = token.value;
    if (d == r0) {
      token.value = 0;
    } else if (d == r1) {
      token.value = 1;
      std::swap(r0, r1);
    } else if (d == r2) {
      token.value = 2;
      std::swap(r0, r2);
    } else {
      token.value = d + 2;
      r2 = r1;
      r1 = r0;
      r0 = d;
    }
  }
}

// Package-merge: each round pairs the cheapest items and adds the leaves again, and a symbol's
// length is how often it occurs in the first 2n - 2 items. Frequencies 1, 1, 2 with limit 2 give
// the items A, B, AB, C, hence lengths 2, 2, 1. A lone symbol gets length 1, which is not yet a
// complete code.
std::vector<int> HuffmanLengths(const std::vector<uint64_t>& frequencies, int limit) {
  std::vector<int> lengths(frequencies.size(), 0);
  std::vector<HuffPkg> leaves;
  for (size_t s = 0; s < frequencies.size(); ++s)
    if (frequencies[s] != 0) leaves.push_back({frequencies[s], {int(s)}});
  const size_t n = leaves.size();
  if (n == 0) return lengths;
  if (n == 1) {
    lengths[size_t(leaves[0].symbols[0])] = 1;
    return lengths;
  }
  // Equal weights are ordered by symbol, since std::sort does not fix the order of equal items and
  // the lengths could otherwise vary between libraries.
  auto before = [](const HuffPkg& a, const HuffPkg& b) {
    if (a.weight != b.weight) return a.weight < b.weight;
    return std::lexicographical_compare(a.symbols.begin(), a.symbols.end(), b.symbols.begin(),
                                        b.symbols.end());
  };
  std::vector<HuffPkg> list = leaves;
  for (int round = 0; round < limit - 1; ++round) {
    std::sort(list.begin(), list.end(), before);
    std::vector<HuffPkg> next;
    next.reserve(list.size() / 2 + n);
    for (size_t i = 0; i + 1 < list.size(); i += 2) {
      HuffPkg pkg{list[i].weight + list[i + 1].weight, std::move(list[i].symbols)};
      pkg.symbols.insert(pkg.symbols.end(), list[i + 1].symbols.begin(), list[i + 1].symbols.end());
      next.push_back(std::move(pkg));
    }
    next.insert(next.end(), leaves.begin(), leaves.end());
    list = std::move(next);
    std::sort(list.begin(), list.end(), before);
  }
  for (size_t i = 0; i < 2 * n - 2 && i < list.size(); ++i)
    for (int s : list[i].symbols) ++lengths[size_t(s)];

  // A complete code fills the whole code space: lengths 2, 2, 1 with limit 2 add 1 + 1 + 2 = 4.
  // Too many symbols for the limit also fail here.
  uint64_t kraft = 0;
  for (const HuffPkg& leaf : leaves) {
    const int length = lengths[size_t(leaf.symbols[0])];
    if (length < 1 || length > limit) Refuse("package-merge broke Kraft");
    kraft += uint64_t(1) << (limit - length);
  }
  if (kraft != uint64_t(1) << limit) Refuse("package-merge broke Kraft");
  return lengths;
}

// Shorter codes come first, and equal lengths go by rising symbol, so the lengths alone determine
// the codes. Lengths 2, 2, 1 give the third symbol 0 and the first two 10 and 11. Symbols of
// length 0 get no map entry.
std::map<int, HuffCode> CanonicalCodes(const std::vector<int>& lengths) {
  std::vector<int> order;
  for (size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s] > 0) order.push_back(int(s));
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return lengths[size_t(a)] < lengths[size_t(b)]; });
  std::map<int, HuffCode> codes;
  uint32_t code = 0;
  int previous = 0;
  for (int s : order) {
    const int length = lengths[size_t(s)];
    code <<= (length - previous);
    codes[s] = {code, length};
    ++code;
    previous = length;
  }
  return codes;
}

// Gives the neighbour of a lone symbol, wrapping from the last to the first, the other one-bit
// code. Must run before CanonicalCodes so that codes and written lengths agree.
void CompleteSingleCode(std::vector<int>& lengths) {
  size_t used = 0, only = 0;
  for (size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s] != 0) {
      ++used;
      only = s;
    }
  if (used == 1) lengths[(only + 1) % lengths.size()] = 1;
}

std::vector<PretreeItem> LzxPretreeItems(const std::vector<int>& lengths) {
  std::vector<PretreeItem> items;
  size_t i = 0;
  while (i < lengths.size()) {
    if (lengths[i] != 0) {
      // Lengths are coded as the difference from a previous tree of all zeros, modulo 17: length 1
      // becomes 16 and length 16 becomes 1.
      items.push_back({(17 - lengths[i]) % 17, 0, 0});
      ++i;
      continue;
    }
    size_t run = 0;
    while (i + run < lengths.size() && lengths[i + run] == 0) ++run;
    i += run;
    // Symbol 18 covers 20 to 51 zeros and symbol 17 covers 4 to 19, so the extras fit 5 and 4
    // bits. A run of 60 becomes 18 with extra 31, then 17 with extra 5; a run of 53 ends in two
    // single zeros.
    while (run > 19) {
      const size_t take = std::min<size_t>(run, 51);
      items.push_back({18, uint32_t(take - 20), 5});
      run -= take;
    }
    while (run >= 4) {
      const size_t take = std::min<size_t>(run, 19);
      items.push_back({17, uint32_t(take - 4), 4});
      run -= take;
    }
    for (; run > 0; --run) items.push_back({0, 0, 0});
  }
  return items;
}

void LzxWriteTree(BitSink& sink, const std::vector<int>& lengths) {
  const std::vector<PretreeItem> items = LzxPretreeItems(lengths);
  std::vector<uint64_t> counts(kLzxPretreeSymbols, 0);
  for (const PretreeItem& item : items) ++counts[size_t(item.symbol)];
  // The limit is 15 because each pretree length is written in 4 bits.
  std::vector<int> pretree = HuffmanLengths(counts, 15);
  CompleteSingleCode(pretree);
  const std::map<int, HuffCode> codes = CanonicalCodes(pretree);
  for (int length : pretree) sink.Put(uint32_t(length), 4);
  for (const PretreeItem& item : items) {
    const HuffCode& code = codes.at(item.symbol);
    sink.Put(code.bits, code.length);
    sink.Put(item.extra, item.extraBits);
  }
}

// The trees precede the tokens in the stream but depend on their frequencies, so all tokens are
// turned into symbols first and written afterwards. Empty input is refused by the size test near
// the end, since no output is shorter than 0 bytes.
std::vector<uint8_t> LzxEncodeStream(const std::vector<uint8_t>& input) {
  const size_t n = input.size();
  if (n > kLzxWindow)
    Refuse("lzx_encode_stream: " + std::to_string(n) +
           " bytes needs multiple chunks, and multi-chunk streams from this encoder are REFUSED "
           "by the guest decoder");
  std::vector<uint8_t> out;
  AppendBE32(out, uint32_t(n));
  AppendBE32(out, kLzxWindow);

  std::vector<LzxToken> tokens = LzxFindMatches(input.data(), n);
  LzxFormatOffsets(tokens);

  struct Coded {
    int main;
    int length;  // -1 without a length symbol
    uint32_t footer;
    int footerBits;
  };
  const uint32_t* base = LzxBase();
  std::vector<Coded> coded;
  coded.reserve(tokens.size());
  std::vector<uint64_t> mainFreq(kLzxMainSymbols, 0), lengthFreq(kLzxLengthSymbols, 0);
  for (const LzxToken& token : tokens) {
    Coded c{int(token.value), -1, 0, 0};
    if (token.match) {
      // The slot is the last one whose base does not exceed the value. Distance 5 formatted as 7
      // falls in slot 5 with footer 1; with length 12 the header is 7, the main symbol 256 + 40 +
      // 7 = 303 and the length symbol 3.
      const int slot = int(std::upper_bound(base, base + kLzxSlots, token.value) - base) - 1;
      const uint32_t header = std::min<uint32_t>(token.length, 9) - 2;
      c.main = 256 + 8 * slot + int(header);
      if (header == 7) c.length = int(token.length - 9);
      if (slot >= 4) {
        c.footer = token.value - base[slot];
        c.footerBits = kLzxExtra[slot];
      }
    }
    ++mainFreq[size_t(c.main)];
    if (c.length >= 0) ++lengthFreq[size_t(c.length)];
    coded.push_back(c);
  }

  std::vector<int> mainLengths = HuffmanLengths(mainFreq, 16);
  std::vector<int> lengthLengths = HuffmanLengths(lengthFreq, 16);
  // With no match of 9 or more the length tree would be empty, so it gets two one-bit codes that
  // no token uses.
  if (std::all_of(lengthLengths.begin(), lengthLengths.end(), [](int l) { return l == 0; }))
    lengthLengths[0] = lengthLengths[1] = 1;
  // The decoder refuses a tree with a lone code, as when every long match has one length.
  CompleteSingleCode(lengthLengths);
  CompleteSingleCode(mainLengths);
  const std::map<int, HuffCode> mainCodes = CanonicalCodes(mainLengths);
  const std::map<int, HuffCode> lengthCodes = CanonicalCodes(lengthLengths);

  BitSink sink;
  sink.Put(0, 1);  // no E8 translation
  sink.Put(1, 3);  // verbatim block
  sink.Put(uint32_t(n), 24);
  // The main code is built over literals and matches together, but its lengths go out as two
  // trees, each with its own pretree.
  LzxWriteTree(sink, std::vector<int>(mainLengths.begin(), mainLengths.begin() + 256));
  LzxWriteTree(sink, std::vector<int>(mainLengths.begin() + 256, mainLengths.end()));
  LzxWriteTree(sink, lengthLengths);
  for (const Coded& c : coded) {
    const HuffCode& mainCode = mainCodes.at(c.main);
    sink.Put(mainCode.bits, mainCode.length);
    if (c.length >= 0) {
      const HuffCode& lengthCode = lengthCodes.at(c.length);
      sink.Put(lengthCode.bits, lengthCode.length);
    }
    sink.Put(c.footer, c.footerBits);
  }
  const std::vector<uint8_t> compressed = sink.Pack();
  const size_t c = compressed.size();
  // Passing this also means c is below 32768 and fits the 16-bit field.
  if (c >= n)
    Refuse("lzx_encode_stream did not compress (" + std::to_string(c) + " >= " + std::to_string(n) +
           ") \xE2\x80\x94 this encoder is for layout TEXT; do not point it at compressed data");

  // The 10 counts the 0xFF marker, the two 16-bit sizes and the five closing zero bytes.
  AppendBE32(out, uint32_t(c + 10));
  out.push_back(0xFF);
  AppendBE16(out, uint16_t(n));
  AppendBE16(out, uint16_t(c));
  out.insert(out.end(), compressed.begin(), compressed.end());
  out.insert(out.end(), 5, 0);
  return out;
}

}  // namespace OverlayGen
