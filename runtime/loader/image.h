// A loaded executable: its plain memory image, sections and import symbols.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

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

  static Image ParseImage(const uint8_t* data, size_t size);
  void Map(std::string_view name, size_t offset, uint32_t size, uint8_t flags, uint8_t* data);
  uint8_t* Find(size_t address) const;
};
