// The game's ".big" archives: a 24-byte header, 28-byte index records, a name area and a
// data area, all little-endian. ParseBig reads one into a model and BuildBig writes the
// model back; an unchanged model written back gives the shipped bytes again.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace OverlayGen {

inline constexpr uint32_t kBigMagic = 0x03040506;
inline constexpr uint32_t kBigHeaderSize = 24;
inline constexpr uint32_t kBigRecordSize = 28;

struct BigEntry {
  std::string name;
  // The index record in file order: name offset, word 1, stored size, decoded size (for a
  // compressed entry), data offset, words 5 and 6.
  std::array<uint32_t, 7> words{};
  std::vector<uint8_t> data;
};

struct BigArchive {
  std::vector<uint8_t> bytes;     // the archive as read; the name area is taken from it
  uint32_t dataStart = 0;         // header word 1
  uint32_t nameOffset = 0;        // header word 5
  std::vector<BigEntry> entries;  // index order
};

// Refuses (GenError) a malformed archive; `label` begins every refusal text.
BigArchive ParseBig(std::vector<uint8_t> bytes, const std::string& label);

// Lays the data out in data-offset order from the data start, each datum at a multiple of 4
// with zero fill, and rewrites words 2 and 4 of every entry to what it wrote.
std::vector<uint8_t> BuildBig(BigArchive& archive);

}  // namespace OverlayGen
