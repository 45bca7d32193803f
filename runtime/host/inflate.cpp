// DEFLATE (RFC 1951) for the window icon: only what a PNG tile needs, strict about the rest.
#include <cstring>

#include "runtime/host/png_icon_internal.h"

namespace PngIcon {
namespace {
// A length symbol s from 257 to 285 uses index s - 257 here and in kLengthExtra; the extra bits
// are added to the base.
constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                      15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                      67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                    33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// Code-length lengths arrive in this order, so those a block leaves off the end stay zero.
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                          11, 4,  12, 3, 13, 2, 14, 1, 15};

struct FixedCodes {
  Huffman literal;
  Huffman distance;
  FixedCodes() {
    uint8_t lengths[288];
    std::memset(lengths, 8, 144);
    std::memset(lengths + 144, 9, 112);
    std::memset(lengths + 256, 7, 24);
    std::memset(lengths + 280, 8, 8);
    // Symbols 286 and 287 take part only to complete the code; InflateBlockData rejects them if
    // they are decoded.
    literal.Build(lengths, 288);
    std::memset(lengths, 5, 30);
    distance.Build(lengths, 30);
  }
};

const FixedCodes& Fixed() {
  static const FixedCodes codes;
  return codes;
}

// Canonical decoding one bit at a time, most significant code bit first; -1 when no code
// of up to 15 bits matches.
int Decode(BitReader& in, const Huffman& h) {
  // `first` is the lowest code of the current length and `index` the place of its symbol in
  // sortedSymbols. With lengths {1, 2, 2}, bits 1, 0 miss at length 1, then give code 2, first 2,
  // index 1: symbol 1.
  int code = 0, first = 0, index = 0;
  for (int len = 1; len < 16; ++len) {
    code |= int(in.Get(1));
    const int count = h.lengthCounts[len];
    if (code - count < first) return h.sortedSymbols[index + (code - first)];
    index += count;
    first += count;
    first <<= 1;
    code <<= 1;
  }
  return -1;
}

bool Stored(BitReader& in, std::vector<uint8_t>& out, size_t expected) {
  // Drop the rest of the current byte and hand back the whole bytes still buffered.
  in.bits = 0;
  in.pos -= size_t(in.count / 8);
  in.count = 0;
  // Inflate has already refused exhausted input, so pos is at most length and this unsigned
  // subtraction cannot wrap.
  if (in.length - in.pos < 4) return false;
  const uint8_t* p = in.data + in.pos;
  const uint32_t len = p[0] | (p[1] << 8);
  const uint32_t nlen = p[2] | (p[3] << 8);
  // The second field must be the complement of the first: a length of 5 needs 0xFFFA.
  if (nlen != (~len & 0xFFFFu)) return false;
  in.pos += 4;
  if (in.length - in.pos < len || expected - out.size() < len) return false;
  out.insert(out.end(), in.data + in.pos, in.data + in.pos + len);
  in.pos += len;
  return true;
}

bool Dynamic(BitReader& in, Huffman& literal, Huffman& distance) {
  const int hlit = int(in.Get(5));
  const int hdist = int(in.Get(5));
  const int hclen = int(in.Get(4));
  // These limits allow at most 286 literal and 30 distance lengths, 316 in all, which fits the
  // 320-entry array below.
  if (in.exhausted || hlit > 29 || hdist > 29) return false;
  const int nlen = hlit + 257;
  const int ndist = hdist + 1;
  uint8_t clLengths[19] = {};
  for (int i = 0; i < hclen + 4; ++i) clLengths[kCodeLengthOrder[i]] = uint8_t(in.Get(3));
  Huffman cl;
  if (!cl.Build(clLengths, 19)) return false;
  uint8_t lengths[320] = {};
  int index = 0;
  // Both tables' lengths form one run, so a repeat may start among the literal lengths and end
  // among the distance lengths.
  while (index < nlen + ndist) {
    if (in.exhausted) return false;
    const int sym = Decode(in, cl);
    if (sym < 0) return false;
    if (sym < 16) {
      lengths[index++] = uint8_t(sym);
      continue;
    }
    uint8_t value = 0;
    int repeat;
    // Symbol 16 repeats the previous length 3 to 6 times, so it cannot come first; 17 writes 3 to
    // 10 zeros and 18 writes 11 to 138.
    if (sym == 16) {
      if (index == 0) return false;
      value = lengths[index - 1];
      repeat = 3 + int(in.Get(2));
    } else if (sym == 17) {
      repeat = 3 + int(in.Get(3));
    } else {
      repeat = 11 + int(in.Get(7));
    }
    if (index + repeat > nlen + ndist) return false;
    std::memset(lengths + index, value, size_t(repeat));
    index += repeat;
  }
  // Symbol 256 ends a block; without a code for it InflateBlockData could never return true.
  if (lengths[256] == 0) return false;
  if (!literal.Build(lengths, nlen)) return false;
  // A single distance code of length zero means the block uses no distances.
  if (!distance.Build(lengths + nlen, ndist)) {
    if (ndist != 1) return false;
    // With an empty table Decode returns -1, so a block that uses a distance after all is refused.
    distance = Huffman{};
  }
  return true;
}
}  // namespace

// Takes bits from the low end of each byte. Past the end it supplies zeros and sets `exhausted`
// instead of failing, so callers must check that flag before relying on the result. Asking for 0
// bits returns 0 and reads nothing.
uint32_t BitReader::Get(int n) {
  while (count < n) {
    if (pos < length) {
      bits |= uint32_t(data[pos]) << count;
    } else {
      exhausted = true;
    }
    ++pos;
    count += 8;
  }
  const uint32_t value = bits & ((1u << n) - 1u);
  bits >>= n;
  count -= n;
  return value;
}

bool Huffman::Build(const uint8_t* lengths, int n) {
  std::memset(lengthCounts, 0, sizeof(lengthCounts));
  if (n <= 0 || n > 320) return false;
  for (int i = 0; i < n; ++i) {
    if (lengths[i] > 15) return false;
    ++lengthCounts[lengths[i]];
  }
  if (lengthCounts[0] == n) return false;
  // `left` counts the codes still free at each length: {1, 1, 1} gives 2 - 3 = -1 and is refused,
  // while {1, 2} ends with codes to spare and passes.
  int left = 1;
  for (int len = 1; len < 16; ++len) {
    left <<= 1;
    left -= lengthCounts[len];
    if (left < 0) return false;  // over-subscribed; an incomplete set is fine
  }
  // A counting sort by length, then by symbol: lengths {2, 1, 2} store symbols 1, 0, 2, the order
  // Decode indexes.
  uint16_t offsets[16] = {};
  for (int len = 1; len < 15; ++len) offsets[len + 1] = uint16_t(offsets[len] + lengthCounts[len]);
  for (int i = 0; i < n; ++i)
    if (lengths[i] != 0) sortedSymbols[offsets[lengths[i]]++] = uint16_t(i);
  return true;
}

bool InflateBlockData(BitReader& in, const Huffman& literal, const Huffman& distance,
                      std::vector<uint8_t>& out, size_t expected) {
  for (;;) {
    // Zeros supplied past the end could decode as literals, so truncated input has to be caught on
    // each round.
    if (in.exhausted) return false;
    const int sym = Decode(in, literal);
    if (sym < 0) return false;
    if (sym < 256) {
      if (out.size() >= expected) return false;
      out.push_back(uint8_t(sym));
      continue;
    }
    if (sym == 256) return true;
    if (sym > 285) return false;
    // Symbol 266 has base 13 and one extra bit, giving a length of 13 or 14.
    const size_t len = kLengthBase[sym - 257] + in.Get(kLengthExtra[sym - 257]);
    const int dsym = Decode(in, distance);
    if (dsym < 0 || dsym > 29) return false;
    const size_t dist = kDistBase[dsym] + in.Get(kDistExtra[dsym]);
    // A distance may reach back into earlier blocks but not before the start of `out`. Since
    // out.size() never exceeds `expected`, the subtraction cannot wrap.
    if (in.exhausted || dist > out.size() || expected - out.size() < len) return false;
    // Byte by byte: the copy may overlap its own output.
    for (size_t i = 0; i < len; ++i) out.push_back(out[out.size() - dist]);
  }
}

// True means the final block ended properly, not that `expected` bytes came out: `expected` is
// only an upper bound, so a caller needing an exact size must compare it. On failure `out` may
// hold partial data.
bool Inflate(const uint8_t* data, size_t length, std::vector<uint8_t>& out, size_t expected) {
  out.clear();
  out.reserve(expected);
  BitReader in;
  in.data = data;
  in.length = length;
  bool last = false;
  while (!last) {
    last = in.Get(1) != 0;
    const uint32_t type = in.Get(2);
    if (in.exhausted) return false;
    if (type == 0) {
      if (!Stored(in, out, expected)) return false;
    } else if (type == 1) {
      if (!InflateBlockData(in, Fixed().literal, Fixed().distance, out, expected)) return false;
    } else if (type == 2) {
      Huffman literal, distance;
      if (!Dynamic(in, literal, distance)) return false;
      if (!InflateBlockData(in, literal, distance, out, expected)) return false;
    } else {
      return false;
    }
  }
  return true;
}
}  // namespace PngIcon
