// The executable loader is not built yet: every file parses to the empty image.
#include "runtime/loader/image.h"

Image Image::ParseImage(const uint8_t*, size_t) { return Image{}; }

void Image::Map(std::string_view name, size_t offset, uint32_t size, uint8_t flags, uint8_t* data) {
  sections.insert(Section{std::string(name), base + offset, size, flags, data});
}

uint8_t* Image::Find(size_t address) const {
  auto it = sections.upper_bound(uint64_t(address));
  if (it == sections.begin()) return nullptr;
  --it;
  return it->data == nullptr ? nullptr : it->data + (address - it->base);
}
