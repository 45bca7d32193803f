// Hand-built XMemCompress streams for decoder tests, independent of the project's encoder:
// LZX data as uncompressed blocks, chunks and stream framing with every field chosen by the test.
#pragma once

#include <cstdint>
#include <vector>

// One LZX stream holding `data` as a single uncompressed block (no E8 translation,
// repeated offsets 1, 1, 1).
std::vector<uint8_t> LzxUncompressedBlock(const std::vector<uint8_t>& data);

// A chunk: its length field, 0xFF (or `marker`), the decoded and compressed sizes, the LZX data
// and `trailer` zero bytes.
struct XMemChunkSpec {
  std::vector<uint8_t> lzx;
  uint16_t decoded = 0;
  uint8_t marker = 0xFF;
  uint32_t trailer = 5;
};
std::vector<uint8_t> XMemChunk(const XMemChunkSpec& spec);

// The stream header followed by the given chunks and nothing else.
std::vector<uint8_t> XMemStream(uint32_t total, uint32_t window,
                                const std::vector<std::vector<uint8_t>>& chunks);

// A stream of one uncompressed-block chunk per piece, window 32 KiB.
std::vector<uint8_t> XMemStoredStream(const std::vector<std::vector<uint8_t>>& pieces);
