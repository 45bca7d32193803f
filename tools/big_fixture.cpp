/*
 * Builds a whole ".big" archive in memory from entries with names, data and free index words.
 * Names and data are gathered into separate buffers first, because the header and the index need
 * their final offsets; the three parts are then joined. Offsets count from the start of the
 * archive, and numbers are stored little-endian.
 */
#include "tools/big_fixture.h"

#include <numeric>

std::vector<uint8_t> MakeBigFixture(const std::vector<BigFixtureEntry>& entries,
                                    const std::vector<size_t>& dataOrder, size_t nameAreaPad) {
  const size_t n = entries.size();
  // With two entries the names start at 24 + 56 = 80.
  const size_t nameArea = 24 + 28 * n;
  std::vector<uint8_t> names;
  std::vector<uint32_t> nameAt(n);
  for (size_t i = 0; i < n; ++i) {
    nameAt[i] = uint32_t(nameArea + names.size());
    names.insert(names.end(), entries[i].name.begin(), entries[i].name.end());
    names.push_back(0);
  }
  names.insert(names.end(), nameAreaPad, 0);
  const size_t dataStart = nameArea + names.size();

  std::vector<size_t> order = dataOrder;
  if (order.empty()) {
    order.resize(n);
    std::iota(order.begin(), order.end(), size_t(0));
  }
  std::vector<uint8_t> data;
  std::vector<uint32_t> dataAt(n);
  // Alignment is reckoned from the archive's start, since the names can end anywhere: a data start
  // of 83 puts the first datum at 84, while the header still says 83.
  for (size_t i : order) {
    while ((dataStart + data.size()) % 4 != 0) data.push_back(0);
    dataAt[i] = uint32_t(dataStart + data.size());
    data.insert(data.end(), entries[i].data.begin(), entries[i].data.end());
  }

  std::vector<uint8_t> out(nameArea, 0);
  PutLE32(out, 0, 0x03040506);
  PutLE32(out, 4, uint32_t(dataStart));
  PutLE32(out, 8, uint32_t(dataStart + data.size()));
  PutLE32(out, 12, uint32_t(n));
  PutLE32(out, 16, 24);
  PutLE32(out, 20, uint32_t(nameArea));
  for (size_t i = 0; i < n; ++i) {
    const BigFixtureEntry& e = entries[i];
    const uint32_t words[7] = {nameAt[i], e.word1, uint32_t(e.data.size()), e.word3, dataAt[i],
                               e.word5,   e.word6};
    for (size_t w = 0; w < 7; ++w) PutLE32(out, 24 + 28 * i + 4 * w, words[w]);
  }
  out.insert(out.end(), names.begin(), names.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The indexing is unchecked, so at + 3 must lie inside the vector.
uint32_t GetLE32(const std::vector<uint8_t>& bytes, size_t at) {
  return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
         uint32_t(bytes[at + 3]) << 24;
}

void PutLE32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + size_t(i)] = uint8_t(value >> (8 * i));
}
