// Writes big-endian ELF32 development images for the loader's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace elfw {
struct Section {
  std::string name;
  uint32_t type = 1;   // SHT_PROGBITS; 8 is SHT_NOBITS
  uint32_t flags = 2;  // SHF_ALLOC; 4 is SHF_EXECINSTR
  uint32_t address = 0;
  std::vector<uint8_t> bytes;  // file bytes (none for SHT_NOBITS)
  uint32_t size = 0;           // SHT_NOBITS only: the zero-filled size
};

// One loadable segment at `loadAddress`, the sections, and a section-name table.
std::vector<uint8_t> WriteElf(uint32_t entry, uint32_t loadAddress,
                              const std::vector<Section>& sections);
}  // namespace elfw
