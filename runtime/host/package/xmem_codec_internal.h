// XMemCompress streams: a big-endian header (decoded size, LZX window size) followed by
// chunks of LZX data. Decoding hands each chunk to the shared LZX decoder; encoding is a
// small LZX encoder (one chunk, one verbatim block, 32 KiB window, greedy matching) whose
// output the console's own decoder accepts. Failures refuse with GenError.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace OverlayGen {

inline constexpr uint32_t kLzxWindow = 0x8000;
inline constexpr int kLzxSlots = 30;
inline constexpr int kLzxMainSymbols = 256 + 8 * kLzxSlots;
inline constexpr int kLzxLengthSymbols = 249;
inline constexpr int kLzxPretreeSymbols = 20;
// The largest distance whose formatted offset (distance + 2) still fits slot 29.
inline constexpr uint32_t kLzxMaxDistance = 32765;
// The largest decoded size a stream header may promise; larger claims are refused before
// anything is allocated for them.
inline constexpr uint32_t kXMemMaxDecoded = 64u << 20;

extern const uint8_t kLzxExtra[kLzxSlots];
// Slot bases, built once on first use.
const uint32_t* LzxBase();

void AppendBE16(std::vector<uint8_t>& out, uint16_t value);
void AppendBE32(std::vector<uint8_t>& out, uint32_t value);
void AppendLE32(std::vector<uint8_t>& out, uint32_t value);

// The stored bytes of a compressed entry decoded; `label` begins every refusal text.
std::vector<uint8_t> LzxDecodeEntry(const std::vector<uint8_t>& bytes, const std::string& label);
// At most 32768 bytes framed as one chunk of one verbatim block.
std::vector<uint8_t> LzxEncodeStream(const std::vector<uint8_t>& input);
// Refuses unless `encoded` decodes back to exactly `input`.
void VerifyEncodedStream(const std::vector<uint8_t>& encoded, const std::vector<uint8_t>& input,
                         const std::string& label);

// The encoder's steps, open to tests and tools.
struct LzxToken {
  bool match = false;
  uint32_t value = 0;  // the byte of a literal; the distance, then the formatted offset, of a match
  uint32_t length = 0;  // matches only
};

struct HuffPkg {
  uint64_t weight = 0;
  std::vector<int> symbols;
};

struct HuffCode {
  uint32_t bits = 0;
  int length = 0;
};

struct PretreeItem {
  int symbol = 0;
  uint32_t extra = 0;
  int extraBits = 0;
};

class BitSink {
 public:
  void Put(uint32_t value, int n);
  size_t size() const { return bits_.size(); }
  // Pads to whole 16-bit words and stores each word low byte first, first bit highest.
  std::vector<uint8_t> Pack() const;

 private:
  std::vector<uint8_t> bits_;
};

// Greedy matching, tokens carrying distances. Any input length (the distance limit holds).
std::vector<LzxToken> LzxFindMatches(const uint8_t* data, size_t size);
// Distances to formatted offsets through the three repeated offsets, in token order.
void LzxFormatOffsets(std::vector<LzxToken>& tokens);
// One code length per symbol (0 for unused ones), no longer than `limit`, by package-merge.
std::vector<int> HuffmanLengths(const std::vector<uint64_t>& frequencies, int limit);
std::map<int, HuffCode> CanonicalCodes(const std::vector<int>& lengths);
// A lone code of length 1 leaves the decoder an incomplete tree; a second one completes it.
void CompleteSingleCode(std::vector<int>& lengths);
// A list of code lengths as pretree items (the lengths before it all zero).
std::vector<PretreeItem> LzxPretreeItems(const std::vector<int>& lengths);
// Writes the pretree and then the items of one list of code lengths.
void LzxWriteTree(BitSink& sink, const std::vector<int>& lengths);

}  // namespace OverlayGen
