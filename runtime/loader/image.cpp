// Image: choosing the reader, the section set and address lookup.
#include "runtime/loader/image.h"

#include <cstring>

Image Image::ParseImage(const uint8_t* data, size_t size) {
  if (data == nullptr || size < 4) return Image{};
  if (std::memcmp(data, "XEX2", 4) == 0) return Xex2LoadImage(data, size);
  if (std::memcmp(data,
                  "\x7F"
                  "ELF",
                  4) == 0)
    return ElfLoadImage(data, size);
  return Image{};
}

void Image::Map(std::string_view name, size_t offset, uint32_t size, uint8_t flags, uint8_t* data) {
  sections.insert(Section{std::string(name), base + offset, size, flags, data});
}

uint8_t* Image::FindRange(size_t address, size_t length) const {
  auto it = sections.upper_bound(uint64_t(address));
  if (it == sections.begin()) return nullptr;
  --it;
  if (it->data == nullptr) return nullptr;
  uint64_t offset = uint64_t(address) - it->base;
  if (offset + length > it->size) return nullptr;
  // Sections are views into the image's own buffer; stay inside it as well.
  uint8_t* p = it->data + offset;
  if (p < data.get() || uint64_t(p - data.get()) + length > size) return nullptr;
  return p;
}

uint8_t* Image::Find(size_t address) const { return FindRange(address, 1); }
