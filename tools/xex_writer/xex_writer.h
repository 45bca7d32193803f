// Writes XEX2 executables: the stand-in title's default.xex and the loader's test
// fixtures. The image data go out stored, in basic blocks, or as an LZX stream of
// uncompressed blocks in a SHA-1 block chain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace xexw {
enum class Form { kStored, kBasic, kNormal };

struct PeSection {
  std::string name;  // at most 8 characters
  uint32_t rva = 0;
  uint32_t size = 0;
  bool code = false;
};

// One import of a library: a function (data slot plus thunk) or a variable (slot only).
struct ImportRecord {
  uint16_t ordinal = 0;
  uint32_t slot = 0;   // guest address of the data slot, 0 for none
  uint32_t thunk = 0;  // guest address of the thunk, 0 for a variable
};

struct Library {
  std::string name;
  std::vector<ImportRecord> records;
};

struct Resource {
  std::string name;  // at most 8 characters
  uint32_t address = 0;
  uint32_t size = 0;
};

struct Options {
  std::vector<uint8_t> image;  // the plain image; its length is the image size
  uint32_t loadAddress = 0;
  std::optional<uint32_t> baseOverride;  // optional header 0x00010201
  std::optional<uint32_t> entry;         // optional header 0x00010100
  Form form = Form::kNormal;
  // Basic form: the {data size, zero size} blocks; empty = split at zero pages.
  std::vector<std::pair<uint32_t, uint32_t>> basicBlocks;
  // Normal form: the LZX window and the most stream bytes per block of the chain.
  uint32_t windowSize = 0x8000;
  uint32_t blockStreamBytes = 0x10000;
  std::vector<Library> libraries;   // import records are also written into the image
  std::optional<uint32_t> titleId;  // execution information
  std::vector<Resource> resources;
};

// A zeroed image of `imageSize` bytes holding "MZ", a PE header and the section table.
std::vector<uint8_t> BuildPeImage(uint32_t imageSize, const std::vector<PeSection>& sections);
// An LZX stream of uncompressed blocks that decodes to `length` bytes of `data`.
std::vector<uint8_t> LzxStoreUncompressed(const uint8_t* data, size_t length);
// The whole XEX2 file.
std::vector<uint8_t> WriteXex(const Options& options);

// The stand-in title's executable: its memory map, entry point, imports at the thunk
// addresses of the export table, title id and one resource.
inline constexpr uint32_t kStandinBase = 0x82000000;
inline constexpr uint32_t kStandinImageSize = 0xB40000;
inline constexpr uint32_t kStandinEntry = 0x829A0000;
inline constexpr uint32_t kStandinTitleId = 0x4D5307A2;
inline constexpr uint32_t kStandinSlots = 0x82001000;
inline constexpr uint32_t kStandinThunks = 0x829CACE4;
inline constexpr uint32_t kStandinResource = 0x82002000;
inline constexpr char kStandinResourceName[] = "tgscene";
inline constexpr char kStandinResourceText[] = "Pale Harbor 2 stand-in resource";
Options StandinTitle(Form form);

// The stand-in title as a development ELF: the same image bytes in .rdata, .text and
// .data sections at their addresses, the zero tail of .data as a NOBITS .bss.
std::vector<uint8_t> WriteStandinElf();
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
}  // namespace xexw
