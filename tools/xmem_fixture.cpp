/*
 * Builds compressed streams byte by byte from the inside out: a piece becomes an LZX block, the
 * block is wrapped in a chunk, and chunks are joined behind a stream header. The framing fields
 * are big-endian, while the LZX words and offsets are little-endian. Nothing is checked, so a test
 * can pass sizes that disagree with the data.
 */
#include "tools/xmem_fixture.h"

namespace {
// The fixture writes its own framing so that it shares no code with the codec it tests.
void AppendBE16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
void AppendBE32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}
void AppendLE32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 0; s < 32; s += 8) out.push_back(uint8_t(v >> s));
}
}  // namespace

std::vector<uint8_t> LzxUncompressedBlock(const std::vector<uint8_t>& data) {
  // 1 bit E8 flag, 3 bits block type 3, 24 bits block size: 28 bits, padded to two 16-bit
  // words, each stored low byte first.
  const uint32_t bits = (3u << 24 | uint32_t(data.size())) << 4;
  std::vector<uint8_t> out;
  for (int shift : {16, 0}) {
    const uint16_t word = uint16_t(bits >> shift);
    out.push_back(uint8_t(word));
    out.push_back(uint8_t(word >> 8));
  }
  for (int i = 0; i < 3; ++i) AppendLE32(out, 1);
  out.insert(out.end(), data.begin(), data.end());
  // The pad keeps the block on a 16-bit boundary and is not counted in the block size.
  if (data.size() % 2 != 0) out.push_back(0);
  return out;
}

std::vector<uint8_t> XMemChunk(const XMemChunkSpec& spec) {
  std::vector<uint8_t> out;
  // The length leaves out its own four bytes; 5 covers the marker and the two 16-bit sizes.
  AppendBE32(out, uint32_t(5 + spec.lzx.size() + spec.trailer));
  out.push_back(spec.marker);
  AppendBE16(out, spec.decoded);
  AppendBE16(out, uint16_t(spec.lzx.size()));
  out.insert(out.end(), spec.lzx.begin(), spec.lzx.end());
  out.insert(out.end(), spec.trailer, 0);
  return out;
}

std::vector<uint8_t> XMemStream(uint32_t total, uint32_t window,
                                const std::vector<std::vector<uint8_t>>& chunks) {
  std::vector<uint8_t> out;
  AppendBE32(out, total);
  AppendBE32(out, window);
  for (const auto& chunk : chunks) out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

std::vector<uint8_t> XMemStoredStream(const std::vector<std::vector<uint8_t>>& pieces) {
  std::vector<std::vector<uint8_t>> chunks;
  uint32_t total = 0;
  for (const auto& piece : pieces) {
    // Marker and trailer keep their defaults. A 3-byte piece gives 4 + 12 + 3 + 1 = 20 LZX bytes
    // and a chunk length of 30. Pieces over 65518 bytes would overflow the 16-bit compressed size.
    chunks.push_back(XMemChunk({LzxUncompressedBlock(piece), uint16_t(piece.size())}));
    total += uint32_t(piece.size());
  }
  return XMemStream(total, 0x8000, chunks);
}
