/*
 * Builds a 32-bit big-endian PowerPC ELF image in memory. WriteElf lays down the ELF header and
 * one program header, then appends section contents, the name table and the section headers,
 * noting each offset as the buffer grows. Header fields that depend on those offsets are filled in
 * last.
 */
#include "tools/xex_writer/elf_writer.h"

namespace elfw {
namespace {
// Grows the buffer with zeros when the field lies past its end.
void Be32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  if (v.size() < at + 4) v.resize(at + 4);
  for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (24 - 8 * i));
}
void Be16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
  if (v.size() < at + 2) v.resize(at + 2);
  v[at] = uint8_t(x >> 8);
  v[at + 1] = uint8_t(x);
}
}  // namespace

std::vector<uint8_t> WriteElf(uint32_t entry, uint32_t loadAddress,
                              const std::vector<Section>& sections) {
  std::vector<uint8_t> f(0x34, 0);
  f[0] = 0x7F;
  f[1] = 'E';
  f[2] = 'L';
  f[3] = 'F';
  f[4] = 1;  // 32-bit
  f[5] = 2;  // big-endian
  f[6] = 1;
  Be16(f, 0x10, 2);     // executable
  Be16(f, 0x12, 0x14);  // PowerPC
  Be32(f, 0x14, 1);
  Be32(f, 0x18, entry);
  // One program header right after the ELF header.
  Be32(f, 0x1C, 0x34);
  Be16(f, 0x28, 0x34);
  Be16(f, 0x2A, 32);
  Be16(f, 0x2C, 1);
  // 0x34 + 32 = 0x54. Both headers must have their full size before contents are appended, since
  // dataAt records the buffer's length.
  f.resize(0x54, 0);
  Be32(f, 0x34, 1);
  Be32(f, 0x34 + 8, loadAddress);
  Be32(f, 0x34 + 12, loadAddress);

  // The leading zero byte makes offset 0 the empty name, which the null section uses. A first
  // section ".text" gets offset 1 and the next one 7.
  std::vector<uint8_t> names(1, 0);
  std::vector<uint32_t> nameAt, dataAt;
  for (const Section& s : sections) {
    nameAt.push_back(uint32_t(names.size()));
    names.insert(names.end(), s.name.begin(), s.name.end());
    names.push_back(0);
    dataAt.push_back(uint32_t(f.size()));
    f.insert(f.end(), s.bytes.begin(), s.bytes.end());
  }
  uint32_t shstrName = uint32_t(names.size());
  const char kShstrtab[] = ".shstrtab";
  names.insert(names.end(), kShstrtab, kShstrtab + sizeof(kShstrtab));
  uint32_t namesAt = uint32_t(f.size());
  f.insert(f.end(), names.begin(), names.end());
  while (f.size() % 4 != 0) f.push_back(0);

  const uint32_t shoff = uint32_t(f.size());
  // Two extra entries: the null section in front and .shstrtab at the end.
  const uint16_t shnum = uint16_t(sections.size() + 2);
  f.resize(shoff + 40u * shnum, 0);  // entry 0 stays the null section
  for (size_t i = 0; i < sections.size(); ++i) {
    size_t h = shoff + 40 * (i + 1);
    const Section& s = sections[i];
    Be32(f, h, nameAt[i]);
    Be32(f, h + 4, s.type);
    Be32(f, h + 8, s.flags);
    Be32(f, h + 0xC, s.address);
    Be32(f, h + 0x10, dataAt[i]);
    // Type 8 is SHT_NOBITS, which occupies no file space, so its size comes from the caller.
    Be32(f, h + 0x14, s.type == 8 ? s.size : uint32_t(s.bytes.size()));
  }
  size_t h = shoff + 40 * (sections.size() + 1);
  Be32(f, h, shstrName);
  Be32(f, h + 4, 3);  // SHT_STRTAB
  Be32(f, h + 0x10, namesAt);
  Be32(f, h + 0x14, uint32_t(names.size()));
  Be32(f, 0x20, shoff);
  Be16(f, 0x2E, 40);
  Be16(f, 0x30, shnum);
  Be16(f, 0x32, uint16_t(shnum - 1));
  return f;
}
}  // namespace elfw
