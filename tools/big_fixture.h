// Hand-laid ".big" archives for archive tests, independent of the project's BuildBig.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct BigFixtureEntry {
  std::string name;
  std::vector<uint8_t> data;
  uint32_t word1 = 0, word3 = 0, word5 = 0, word6 = 0;
};

// Names in index order, zero-terminated, padded with zeros to `nameAreaPad` more bytes; then
// the data in `dataOrder` (entry indices; index order when empty), each at a multiple of 4
// with zero bytes between, nothing after the last.
std::vector<uint8_t> MakeBigFixture(const std::vector<BigFixtureEntry>& entries,
                                    const std::vector<size_t>& dataOrder = {},
                                    size_t nameAreaPad = 0);

uint32_t GetLE32(const std::vector<uint8_t>& bytes, size_t at);
void PutLE32(std::vector<uint8_t>& bytes, size_t at, uint32_t value);
