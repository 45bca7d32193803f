// Synthetic game files for the keyboard-prompt overlay generator: a front-end texture bank,
// keyboard chips, the in-game archive with its camera layout and the string banks. Written
// from the file formats alone, so that they share no code with the generator; every
// property a refusal depends on is a parameter, and the defaults make a set it accepts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gamefx {

struct TexSpec {
  std::string name;
  std::optional<uint32_t> hash;  // word 1; the name's hash when empty
  uint32_t window = 0x8000;
  std::vector<uint8_t> head = {0x05, 0x01, 0x01, 0xE6};  // the record's first bytes
  size_t headerSize = 48;
  size_t texels = 2048;
  std::optional<size_t> chip;  // the chip's size when the entry has one
};

struct BankSpec {
  std::vector<TexSpec> entries;
  std::vector<size_t> dataOrder;    // entry indices, data-area order; index order when empty
  size_t misalignEntry = SIZE_MAX;  // this datum starts 2 bytes past a multiple of 4
  uint8_t gapFill = 0;              // the bytes between data
  int64_t word8Delta = 0;           // added to the total size in the header
};
// The seven pictures of the standard bank, chips for the four the overlay swaps.
BankSpec DefaultBank();

struct BcsString {
  uint32_t id = 0;
  std::string text;
  int sharesWith = -1;  // index of an earlier string whose offset this id reuses
};
// Count, ids, offsets, strings with their NULs; zero-padded to `minBytes`.
std::vector<uint8_t> BcsBytes(const std::vector<BcsString>& strings, size_t minBytes = 4096);

struct EnglishSpec {
  int pressStart = 1;        // "PRESS START" + NUL strings
  int leftStick = 1;         // "LEFT STICK " occurrences
  bool pressStartX = false;  // a "PRESS STARTX" string as well
  std::string id4049 = "LS";
  bool shareLoading = false;  // two ids share one long string, so a rebuild grows the bank
};
std::vector<BcsString> EnglishStrings(const EnglishSpec& spec);

struct CameraSpec {
  bool present = true;
  int xButton = 2, aButton = 2, bButton = 2;  // File="..." occurrences
  bool appendByte = false;                    // one byte after the last datum
};
// The layout text of the camera bar.
std::string CameraText(const CameraSpec& spec);

struct GameSpec {
  BankSpec bank = DefaultBank();
  EnglishSpec english;
  // Other languages and their id 4049.
  std::vector<std::pair<std::string, std::string>> languages = {{"fr", "LS "}, {"ja", "MASH"}};
  CameraSpec camera;
};

uint32_t TexHash(const std::string& name);
std::vector<uint8_t> TexBankBytes(const BankSpec& spec);
std::vector<uint8_t> IngameBigBytes(const CameraSpec& spec);
// The texture record an entry decodes to: header then pad art.
std::vector<uint8_t> TexRecord(const TexSpec& entry);
std::string Stem(const std::string& name);

// Writes <game>/data/frontend/{fecmn.tex,ingame.big,str_*.bcs} and <chips>/<stem>.dxt.
void WriteGameFiles(const std::filesystem::path& game, const std::filesystem::path& chips,
                    const GameSpec& spec = {});

}  // namespace gamefx
