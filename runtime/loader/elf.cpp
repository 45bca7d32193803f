// The big-endian ELF32 reader for development images: the file is the image.
#include <cstring>
#include <optional>
#include <string>

#include "runtime/loader/image.h"

namespace {
constexpr uint32_t kShtNull = 0;
constexpr uint32_t kShtNobits = 8;
constexpr uint32_t kShfAlloc = 0x2;
constexpr uint32_t kShfExec = 0x4;
}  // namespace

Image ElfLoadImage(const uint8_t* data, size_t size) {
  const BeBytes file{data, size};
  // Every field below is read after its range was checked.
  auto u32 = [&](uint64_t o) { return *file.U32(o); };
  auto u16 = [&](uint64_t o) { return *file.U16(o); };
  // Only 32-bit big-endian files: anything else would be misread field by field.
  if (!file.Has(0, 0x34) || data[4] != 1 || data[5] != 2) return Image{};
  const uint32_t phoff = u32(0x1C), shoff = u32(0x20);
  const uint16_t phentsize = u16(0x2A), phnum = u16(0x2C);
  const uint16_t shentsize = u16(0x2E), shnum = u16(0x30), shstrndx = u16(0x32);
  if (phnum != 0 && (phentsize < 32 || !file.Has(phoff, uint64_t(phnum) * phentsize)))
    return Image{};
  if (shnum != 0 && (shentsize < 40 || !file.Has(shoff, uint64_t(shnum) * shentsize)))
    return Image{};

  uint64_t base = 0;
  for (uint32_t i = 0; i < phnum; ++i) {
    uint64_t ph = phoff + uint64_t(i) * phentsize;
    if (u32(ph) == 1) {
      base = u32(ph + 8);
      break;
    }
  }
  auto header = [&](uint32_t i) { return shoff + uint64_t(i) * shentsize; };
  std::optional<BeBytes> names;
  if (shstrndx < shnum) {
    uint64_t h = header(shstrndx);
    uint32_t off = u32(h + 0x10), len = u32(h + 0x14);
    if (!file.Has(off, len)) return Image{};
    names = BeBytes{data + off, len};
  }

  // Sections without file bytes get zeros of their own after the file copy.
  uint64_t zeroBytes = 0;
  for (uint32_t i = 0; i < shnum; ++i) {
    uint64_t h = header(i);
    if (u32(h + 4) == kShtNobits && (u32(h + 8) & kShfAlloc) != 0) zeroBytes += u32(h + 0x14);
  }
  if (uint64_t(size) + zeroBytes > kMaxImageSize) return Image{};

  Image image;
  const size_t total = size + size_t(zeroBytes);
  image.data = std::make_unique<uint8_t[]>(total);
  std::memcpy(image.data.get(), data, size);
  image.base = base;
  image.size = uint32_t(total);
  image.entry = u32(0x18);
  size_t zeroAt = size;
  for (uint32_t i = 0; i < shnum; ++i) {
    uint64_t h = header(i);
    uint32_t type = u32(h + 4);
    if (type == kShtNull) continue;
    uint32_t nameOffset = u32(h), flags = u32(h + 8), addr = u32(h + 0xC);
    uint32_t offset = u32(h + 0x10), length = u32(h + 0x14);
    std::string name;
    if (nameOffset != 0) {
      if (!names || nameOffset >= names->n) return Image{};
      const char* s = reinterpret_cast<const char*>(names->p + nameOffset);
      name.assign(s, strnlen(s, names->n - nameOffset));
    }
    uint8_t* bytes = nullptr;
    if ((flags & kShfAlloc) == 0) {
      // Not part of the loaded program (symbols, notes): listed, never copied.
    } else if (type == kShtNobits) {
      bytes = image.data.get() + zeroAt;
      zeroAt += length;
    } else {
      if (!file.Has(offset, length)) return Image{};
      bytes = image.data.get() + offset;
    }
    // Loaded bytes below the load base cannot be placed relative to it.
    if (bytes != nullptr && addr < base) return Image{};
    image.Map(name, size_t(addr) - size_t(base), length, (flags & kShfExec) != 0 ? 2 : 0, bytes);
  }
  return image;
}
