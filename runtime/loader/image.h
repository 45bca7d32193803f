// A loaded executable: its plain memory image, sections and import symbols.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

struct Section {
  std::string name;
  uint64_t base = 0;
  uint32_t size = 0;
  uint8_t flags = 0;
  uint8_t* data = nullptr;
};

struct SectionComparer {
  using is_transparent = void;
  bool operator()(const Section& a, const Section& b) const { return a.base < b.base; }
  bool operator()(const Section& a, uint64_t b) const { return a.base < b; }
  bool operator()(uint64_t a, const Section& b) const { return a < b.base; }
};

struct Symbol {
  std::string name;
  uint64_t address = 0;
  uint64_t size = 0;
  uint32_t type = 0;
};

struct SymbolComparer {
  bool operator()(const Symbol& a, const Symbol& b) const { return a.address < b.address; }
};

struct Image {
  std::unique_ptr<uint8_t[]> data;
  uint64_t base = 0;
  uint32_t size = 0;
  uint64_t entry = 0;
  std::set<Section, SectionComparer> sections;
  std::set<Symbol, SymbolComparer> symbols;

  // The image of an executable held in memory (XEX2 or big-endian ELF32); the empty
  // image when it is neither or does not load. The caller keeps the file bytes alive
  // while it reads the import records.
  static Image ParseImage(const uint8_t* data, size_t size);
  // Adds the section {name, base + offset, size, flags, data}; no effect when a section
  // already starts at that address.
  void Map(std::string_view name, size_t offset, uint32_t size, uint8_t flags, uint8_t* data);
  // Host pointer to the image byte at a guest address inside a section with data; null
  // when no section holds it.
  uint8_t* Find(size_t address) const;
  // Like Find, for `length` bytes that must all lie inside one section's data.
  uint8_t* FindRange(size_t address, size_t length) const;
};

// Bounds-checked big-endian reads over file bytes held in memory.
struct BeBytes {
  const uint8_t* p = nullptr;
  size_t n = 0;

  bool Has(uint64_t offset, uint64_t length) const { return offset <= n && length <= n - offset; }
  std::optional<uint32_t> U32(uint64_t o) const {
    if (!Has(o, 4)) return std::nullopt;
    return uint32_t(p[o]) << 24 | uint32_t(p[o + 1]) << 16 | uint32_t(p[o + 2]) << 8 | p[o + 3];
  }
  std::optional<uint16_t> U16(uint64_t o) const {
    if (!Has(o, 2)) return std::nullopt;
    return uint16_t(p[o] << 8 | p[o + 1]);
  }
  // XEX2: the value of an optional header, if the file has it.
  std::optional<uint32_t> XexHeader(uint32_t key) const {
    auto count = U32(0x14);
    if (!count || !Has(0x18, uint64_t(*count) * 8)) return std::nullopt;
    for (uint32_t i = 0; i < *count; ++i)
      if (*U32(0x18 + 8ull * i) == key) return U32(0x18 + 8ull * i + 4);
    return std::nullopt;
  }
};

Image Xex2LoadImage(const uint8_t* data, size_t size);
Image ElfLoadImage(const uint8_t* data, size_t size);

// Export names by ordinal ("__imp__" + the export name) for naming import symbols.
using ExportTable = std::unordered_map<uint64_t, const char*>;
extern const ExportTable XboxKernelExports;
extern const ExportTable XamExports;
// The table of every other import library: empty.
const ExportTable& DummyExports();

// The 16 bytes the loader writes over every import thunk: three nops and blr.
inline constexpr uint8_t kImportThunkStub[16] = {0x60, 0, 0, 0, 0x60, 0,    0, 0,
                                                 0x60, 0, 0, 0, 0x4E, 0x80, 0, 0x20};
// The loader refuses image sizes above this: larger than any title, and it keeps a
// hostile header from asking for gigabytes.
inline constexpr uint32_t kMaxImageSize = 0x10000000;
