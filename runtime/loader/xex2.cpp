// The XEX2 reader: headers, the three image-data forms (stored, basic, LZX with its SHA-1
// block chain), the PE sections and the import thunks. Every size and offset read from
// the file is checked against the bytes it indexes.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/loader/image.h"
#include "runtime/loader/lzx.h"
#include "runtime/loader/sha1.h"

namespace {
// Keys looked up with XexHeader. Only the file format entry is required: the image base falls back
// to the security data's load address, the entry point to 0, and missing imports skip the binding.
constexpr uint32_t kKeyFileFormat = 0x000003FF;
constexpr uint32_t kKeyImageBase = 0x00010201;
constexpr uint32_t kKeyEntryPoint = 0x00010100;
constexpr uint32_t kKeyImports = 0x000103FF;

// The PE headers inside the decoded image are little-endian, unlike the XEX fields read through
// BeBytes. The caller checks the range first.
uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool DecodeStored(const BeBytes& file, uint32_t dataOffset, uint8_t* out, uint32_t imageSize) {
  if (!file.Has(dataOffset, imageSize)) return false;
  std::memcpy(out, file.p + dataOffset, imageSize);
  return true;
}

// Rebuilds the image from pairs of sizes: that many bytes copied from the file, then that many
// zeros, which take no file space.
bool DecodeBasic(const BeBytes& file, uint32_t ffi, uint32_t dataOffset, uint8_t* out,
                 uint32_t imageSize) {
  auto infoSize = file.U32(ffi);
  if (!infoSize || *infoSize < 8 || !file.Has(ffi, *infoSize)) return false;
  uint64_t in = dataOffset, at = 0;
  // The first 8 bytes of the info are its own header, so a size of 24 holds 24 / 8 - 1 = 2 pairs.
  for (uint32_t i = 0; i < *infoSize / 8 - 1; ++i) {
    uint64_t dataSize = *file.U32(ffi + 8 + 8ull * i);
    uint64_t zeroSize = *file.U32(ffi + 12 + 8ull * i);
    if (!file.Has(in, dataSize) || at + dataSize + zeroSize > imageSize) return false;
    std::memcpy(out + at, file.p + in, dataSize);
    std::memset(out + at + dataSize, 0, zeroSize);
    in += dataSize;
    at += dataSize + zeroSize;
  }
  // Blocks that cover less than the image would leave its tail undefined.
  return at == imageSize;
}

// Walks a chain of blocks, each starting with the size (4 bytes) and SHA-1 (20 bytes) of the next
// one; the info at ffi holds those of the first. The chunk payloads are joined into one LZX
// stream, which is decoded only after the whole chain has matched.
bool DecodeNormal(const BeBytes& file, uint32_t ffi, uint32_t dataOffset, uint8_t* out,
                  uint32_t imageSize) {
  if (!file.Has(ffi, 0x24)) return false;
  uint32_t windowSize = *file.U32(ffi + 0x08);
  if (!std::has_single_bit(windowSize)) return false;
  uint64_t blockSize = *file.U32(ffi + 0x0C);
  const uint8_t* digest = file.p + ffi + 0x10;
  uint64_t pos = dataOffset;
  std::vector<uint8_t> stream;
  // The stream is never longer than the file's data: one allocation, no regrowth copies.
  stream.reserve(file.n - std::min<size_t>(file.n, dataOffset));
  while (blockSize != 0) {
    // 0x18 is the 4 + 20 byte block header, so the reads at offsets 0 and 4 below stay inside the
    // block.
    if (blockSize < 0x18 || !file.Has(pos, blockSize)) return false;
    sha1::SHA1 hash;
    hash.processBytes(file.p + pos, size_t(blockSize));
    uint8_t got[20];
    hash.finalize(got);
    // The hash covers the block header too, so a matching block also vouches for the digest of its
    // successor.
    if (std::memcmp(got, digest, 20) != 0) return false;
    BeBytes block{file.p + pos, size_t(blockSize)};
    // Chunks are a 16-bit length and that many bytes, ended by a zero length. A block that runs
    // out before the zero fails.
    for (uint64_t c = 0x18;;) {
      auto length = block.U16(c);
      if (!length) return false;
      if (*length == 0) break;
      if (!block.Has(c + 2, *length)) return false;
      stream.insert(stream.end(), block.p + c + 2, block.p + c + 2 + *length);
      c += 2 + uint64_t(*length);
    }
    // The digest pointer stays valid because it points into the file bytes. The advance uses
    // block.n, since blockSize already describes the next block by then.
    digest = block.p + 4;
    blockSize = *block.U32(0);
    pos += block.n;
  }
  return lzxDecompress(stream.data(), stream.size(), out, imageSize, windowSize, nullptr, 0) == 0;
}

// Registers the PE sections as views into the decoded buffer, placed by virtual address rather
// than file offset. Map adds image.base and the check uses image.size, so both must be set before
// this call.
bool MapSections(Image& image) {
  BeBytes img{image.data.get(), image.size};
  if (!img.Has(0x3C, 4)) return false;
  uint64_t pe = Le32(img.p + 0x3C);
  if (!img.Has(pe + 6, 2)) return false;
  uint32_t count = uint32_t(img.p[pe + 6]) | uint32_t(img.p[pe + 7]) << 8;
  if (!img.Has(pe + 0xF8, uint64_t(count) * 40)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* entry = img.p + pe + 0xF8 + 40ull * i;
    uint32_t vsize = Le32(entry + 8);
    uint32_t vaddr = Le32(entry + 12);
    uint32_t characteristics = Le32(entry + 36);
    if (!img.Has(vaddr, vsize)) return false;
    // An 8-character section name fills its field without a NUL, so the length is capped at 8.
    std::string name(reinterpret_cast<const char*>(entry),
                     strnlen(reinterpret_cast<const char*>(entry), 8));
    image.Map(name, vaddr, vsize, (characteristics & 0x20) != 0 ? 2 : 0, image.data.get() + vaddr);
  }
  return true;
}

// Reads the NUL-terminated, 4-byte padded library names of the import descriptions.
bool ReadLibraryNames(const BeBytes& file, uint32_t imp, std::vector<std::string>& names,
                      uint64_t& recordsAt) {
  auto tableSize = file.U32(imp + 4ull);
  auto count = file.U32(imp + 8ull);
  if (!tableSize || !count || !file.Has(imp + 12ull, *tableSize)) return false;
  BeBytes table{file.p + imp + 12, *tableSize};
  uint64_t at = 0;
  // The count from the file needs no limit of its own: each name advances at least 4 bytes, and
  // leaving the table fails.
  for (uint32_t i = 0; i < *count; ++i) {
    if (at >= table.n) return false;
    size_t length = strnlen(reinterpret_cast<const char*>(table.p + at), table.n - at);
    if (at + length >= table.n) return false;
    names.emplace_back(reinterpret_cast<const char*>(table.p + at), length);
    // Skips the NUL and rounds up to 4: "xboxkrnl.exe" at 0 puts the next name at 16, and
    // "xam.xex" there puts the following one at 24.
    at = (at + length + 1 + 3) & ~uint64_t(3);
  }
  recordsAt = imp + 12ull + *tableSize;
  return true;
}

// Each library has a 40-byte header with its record count at 0x26, then 4-byte guest addresses, in
// the same order as the names. FindRange searches the sections, so MapSections must have run.
bool BindImports(Image& image, const BeBytes& file, uint32_t imp) {
  std::vector<std::string> names;
  uint64_t pos = 0;
  if (!ReadLibraryNames(file, imp, names, pos)) return false;
  for (const std::string& library : names) {
    const ExportTable& table = library == "xboxkrnl.exe" ? XboxKernelExports
                               : library == "xam.xex"    ? XamExports
                                                         : DummyExports();
    auto records = file.U16(pos + 0x26);
    if (!records || !file.Has(pos + 40, uint64_t(*records) * 4)) return false;
    for (uint32_t j = 0; j < *records; ++j) {
      uint32_t address = *file.U32(pos + 40 + 4ull * j);
      uint8_t* p = image.FindRange(address, 4);
      if (p == nullptr) continue;  // a record outside the image: nothing to bind
      uint32_t word = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
      // A zero top byte marks a data import, which keeps its word; anything else is a thunk of 16
      // bytes.
      if (word < 0x01000000) {
        std::memcpy(p, &word, 4);  // host order; the header services read and replace it
        continue;
      }
      if (image.FindRange(address, 16) == nullptr) continue;
      // The low 16 bits are the ordinal. An ordinal without a known name gets no symbol, but its
      // thunk is still overwritten.
      auto name = table.find(word & 0xFFFF);
      if (name != table.end()) image.symbols.insert(Symbol{name->second, address, 16, 2});
      std::memcpy(p, kImportThunkStub, 16);
    }
    // Three records make a block of 40 + 12 = 52 bytes.
    pos += 40 + uint64_t(*records) * 4;
  }
  return true;
}
}  // namespace

Image Xex2LoadImage(const uint8_t* data, size_t size) {
  BeBytes file{data, size};
  auto dataOffset = file.U32(0x08);
  auto security = file.U32(0x10);
  auto ffi = file.XexHeader(kKeyFileFormat);
  // 0x114 bytes reach just past the load address at 0x110, so both reads below can dereference
  // directly.
  if (!dataOffset || !security || !ffi || !file.Has(*security, 0x114)) return Image{};
  uint32_t imageSize = *file.U32(*security + 4ull);
  uint32_t loadAddress = *file.U32(*security + 0x110ull);
  uint64_t base = file.XexHeader(kKeyImageBase).value_or(loadAddress);
  // The sum is taken in 64 bits, so an image may end exactly at 4 GiB but not beyond. Two bytes is
  // the least the MZ test needs.
  if (imageSize < 2 || imageSize > kMaxImageSize || base + imageSize > 0x100000000ull)
    return Image{};
  auto compression = file.U16(*ffi + 6ull);
  if (!compression) return Image{};

  Image image;
  image.data.reset(new uint8_t[imageSize]);  // every form writes all of it or fails
  bool ok = false;
  switch (*compression) {
    case 0:
      ok = DecodeStored(file, *dataOffset, image.data.get(), imageSize);
      break;
    case 1:
      ok = DecodeBasic(file, *ffi, *dataOffset, image.data.get(), imageSize);
      break;
    case 2:
      ok = DecodeNormal(file, *ffi, *dataOffset, image.data.get(), imageSize);
      break;
    default:
      break;
  }
  if (!ok || image.data[0] != 'M' || image.data[1] != 'Z') return Image{};
  image.base = base;
  image.size = imageSize;
  image.entry = file.XexHeader(kKeyEntryPoint).value_or(0);
  if (!MapSections(image)) return Image{};
  if (auto imp = file.XexHeader(kKeyImports); imp && !BindImports(image, file, *imp))
    return Image{};
  return image;
}
