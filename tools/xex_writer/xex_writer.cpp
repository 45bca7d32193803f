/*
 * Builds XEX2 and ELF files in memory as byte vectors. StandinTitle fills an Options with the
 * image, import records, resource and hook data; WriteXex patches the import words into its own
 * copy of that image, encodes it, then lays out the header table, security block, blobs and image
 * data. Encoding also fills the info blob that describes the data, so it must come after the
 * patching and before the headers. WriteStandinElf takes the same image and cuts it into sections
 * for WriteElf.
 */
#include "tools/xex_writer/xex_writer.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>

#include "runtime/loader/sha1.h"
#include "tools/input_tables.h"
#include "tools/xex_writer/elf_writer.h"

namespace xexw {
namespace {
// Grows the vector when the word ends past it, zero-filling any gap, so one helper serves both for
// patching and for appending.
void PutBe32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  if (v.size() < at + 4) v.resize(at + 4);
  v[at] = uint8_t(x >> 24);
  v[at + 1] = uint8_t(x >> 16);
  v[at + 2] = uint8_t(x >> 8);
  v[at + 3] = uint8_t(x);
}
void PutBe16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
  if (v.size() < at + 2) v.resize(at + 2);
  v[at] = uint8_t(x >> 8);
  v[at + 1] = uint8_t(x);
}
void AppendBe32(std::vector<uint8_t>& v, uint32_t x) { PutBe32(v, v.size(), x); }
void AppendBe16(std::vector<uint8_t>& v, uint16_t x) { PutBe16(v, v.size(), x); }
// Unlike PutBe32 this never grows the vector: at + 4 must already lie within it.
void PutLe32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (8 * i));
}
void PadTo(std::vector<uint8_t>& v, size_t align) {
  while (v.size() % align != 0) v.push_back(0);
}

// LZX reads 16-bit little-endian words and takes their bits from the top.
struct BitWriter {
  // Shared with the caller, who appends raw bytes to it directly. That is only in order while no
  // bits are pending here.
  std::vector<uint8_t>& out;
  uint32_t word = 0;
  int bits = 0;
  void Put(uint32_t value, int count) {
    // Sends the top bit of the field first. Put(0, 1), Put(3, 3) and Put(0x8000, 24) fill a first
    // word of 0x3008, which Flush stores as 08 30, and leave 12 bits pending.
    for (int i = count - 1; i >= 0; --i) {
      word = (word << 1) | ((value >> i) & 1);
      if (++bits == 16) Flush();
    }
  }
  void Flush() {
    out.push_back(uint8_t(word));
    out.push_back(uint8_t(word >> 8));
    word = 0;
    bits = 0;
  }
  // The decoder skips 1 to 16 bits to reach a byte boundary after an uncompressed
  // block's header.
  void AlignForRawBytes() {
    // With nothing pending a whole zero word still goes out, because the skip is at least one bit.
    // With 12 bits pending, 4 zeros complete the word. Either way Put flushes and leaves no bits
    // behind.
    if (bits == 0)
      Put(0, 16);
    else
      Put(0, 16 - bits);
  }
};

// Splits the image into {data, zero} runs of whole pages. Pages of data, data, zero, data give
// {0x2000, 0x1000} and {0x1000, 0}; an image that starts with a zero page gets a first data size
// of 0. Each pass consumes at least one page, so the loop ends.
std::vector<std::pair<uint32_t, uint32_t>> ZeroPageBlocks(const std::vector<uint8_t>& image) {
  constexpr size_t kPage = 0x1000;
  std::vector<std::pair<uint32_t, uint32_t>> blocks;
  size_t at = 0;
  while (at < image.size()) {
    size_t data = at;
    auto zeroPage = [&](size_t p) {
      // The last page may be shorter than 0x1000 bytes.
      size_t end = std::min(image.size(), p + kPage);
      return std::all_of(image.begin() + long(p), image.begin() + long(end),
                         [](uint8_t b) { return b == 0; });
    };
    while (data < image.size() && !zeroPage(data)) data = std::min(image.size(), data + kPage);
    size_t zero = data;
    while (zero < image.size() && zeroPage(zero)) zero = std::min(image.size(), zero + kPage);
    blocks.emplace_back(uint32_t(data - at), uint32_t(zero - data));
    at = zero;
  }
  return blocks;
}

std::vector<uint8_t> BasicData(const Options& o, std::vector<uint8_t>& info) {
  auto blocks = o.basicBlocks.empty() ? ZeroPageBlocks(o.image) : o.basicBlocks;
  // The size counts these 8 bytes plus 8 per block, so 24 for two blocks. The three writes grow
  // the empty info to exactly 8 bytes, which is where the appended pairs must start.
  PutBe32(info, 0, uint32_t(8 + 8 * blocks.size()));
  PutBe16(info, 4, 0);
  PutBe16(info, 6, 1);
  std::vector<uint8_t> data;
  size_t at = 0;
  for (const auto& [dataSize, zeroSize] : blocks) {
    AppendBe32(info, dataSize);
    AppendBe32(info, zeroSize);
    // A block may reach past the image; the missing part is filled with zeros so that data keeps
    // the promised length. An image of 0x1800 bytes with a data size of 0x2000 gives 0x1800 copied
    // bytes and 0x800 zeros.
    size_t end = std::min(o.image.size(), at + dataSize);
    if (at < end) data.insert(data.end(), o.image.begin() + long(at), o.image.begin() + long(end));
    data.resize(data.size() + (at + dataSize - std::max(at, end)), 0);
    // Image bytes under a zero run are dropped unread, so basicBlocks given by a caller should put
    // zero runs only over zeros.
    at += size_t(dataSize) + zeroSize;
  }
  return data;
}

std::vector<uint8_t> NormalData(const Options& o, std::vector<uint8_t>& info) {
  std::vector<uint8_t> stream = LzxStoreUncompressed(o.image.data(), o.image.size());
  // Chunks of at most 0x8000 bytes, grouped into blocks of the chain.
  std::vector<std::vector<uint8_t>> blocks;
  for (size_t at = 0; at < stream.size();) {
    // Room for the next block's size (4 bytes) and digest (20 bytes), filled in once all blocks
    // exist.
    std::vector<uint8_t> block(0x18, 0);
    size_t inBlock = 0;
    while (at < stream.size() && inBlock < o.blockStreamBytes) {
      // The chunk length must fit its 16-bit prefix and the room left in the block. With the
      // default of 0x10000 stream bytes, a full block is 0x18 + 2 x 0x8002 + 2 = 0x1001E bytes.
      // blockStreamBytes must not be 0, or the stream position never advances.
      size_t n = std::min<size_t>({0x8000, stream.size() - at, o.blockStreamBytes - inBlock});
      AppendBe16(block, uint16_t(n));
      block.insert(block.end(), stream.begin() + long(at), stream.begin() + long(at + n));
      at += n;
      inBlock += n;
    }
    // A zero length ends the block's chunk list.
    AppendBe16(block, 0);
    blocks.push_back(std::move(block));
  }
  // Each block carries the size and digest of the one after it.
  uint32_t nextSize = 0;
  uint8_t nextDigest[20] = {};
  // Runs from the last block to the first, because a digest covers the block's own header, which
  // holds the digest of its successor. The last block keeps a zero size and digest.
  for (size_t i = blocks.size(); i-- > 0;) {
    PutBe32(blocks[i], 0, nextSize);
    std::memcpy(blocks[i].data() + 4, nextDigest, 20);
    sha1::SHA1 h;
    h.processBytes(blocks[i].data(), blocks[i].size());
    h.finalize(nextDigest);
    nextSize = uint32_t(blocks[i].size());
  }
  info.assign(0x24, 0);
  PutBe32(info, 0, 0x24);
  PutBe16(info, 6, 2);
  PutBe32(info, 8, o.windowSize);
  // After the loop these values describe the first block, so the info is the head of the chain.
  PutBe32(info, 0xC, nextSize);
  std::memcpy(info.data() + 0x10, nextDigest, 20);
  std::vector<uint8_t> data;
  for (const auto& b : blocks) data.insert(data.end(), b.begin(), b.end());
  return data;
}

std::vector<uint8_t> ImportDescriptions(const std::vector<Library>& libraries) {
  std::vector<uint8_t> names;
  for (const Library& l : libraries) {
    names.insert(names.end(), l.name.begin(), l.name.end());
    names.push_back(0);
    // Each name is padded on its own: "xboxkrnl.exe" with its terminator takes 16 bytes, "xam.xex"
    // takes 8. After the 12-byte header this keeps the library records aligned to 4.
    PadTo(names, 4);
  }
  std::vector<uint8_t> out(12, 0);
  PutBe32(out, 4, uint32_t(names.size()));
  PutBe32(out, 8, uint32_t(libraries.size()));
  out.insert(out.end(), names.begin(), names.end());
  for (size_t k = 0; k < libraries.size(); ++k) {
    std::vector<uint32_t> addresses;
    for (const ImportRecord& r : libraries[k].records) {
      // A function adds two addresses, slot before thunk, and a variable one. A function and a
      // variable together make a record of 40 + 4 x 3 = 52 bytes.
      if (r.slot != 0) addresses.push_back(r.slot);
      if (r.thunk != 0) addresses.push_back(r.thunk);
    }
    size_t at = out.size();
    out.resize(at + 40, 0);
    PutBe32(out, at, uint32_t(40 + 4 * addresses.size()));
    // The library's position in the name table, the same index that WriteXex puts into the import
    // words.
    PutBe16(out, at + 0x24, uint16_t(k));
    PutBe16(out, at + 0x26, uint16_t(addresses.size()));
    for (uint32_t a : addresses) AppendBe32(out, a);
  }
  // The total size is known only after the last record.
  PutBe32(out, 0, uint32_t(out.size()));
  return out;
}
}  // namespace

// The image must have room for the headers, since nothing here grows it: 0x80 + 0xF8 + 40 bytes
// per section, or 0x1F0 for three sections.
std::vector<uint8_t> BuildPeImage(uint32_t imageSize, const std::vector<PeSection>& sections) {
  std::vector<uint8_t> image(imageSize, 0);
  image[0] = 'M';
  image[1] = 'Z';
  const size_t pe = 0x80;
  PutLe32(image, 0x3C, pe);
  std::memcpy(image.data() + pe, "PE\0\0", 4);
  image[pe + 4] = 0xF2;  // PowerPC big-endian
  image[pe + 5] = 0x01;
  image[pe + 6] = uint8_t(sections.size());
  image[pe + 7] = uint8_t(sections.size() >> 8);
  // Optional header size. With the 4-byte signature and the 20-byte file header it places the
  // section table at 0xF8.
  image[pe + 0x14] = 0xE0;
  for (size_t i = 0; i < sections.size(); ++i) {
    size_t e = pe + 0xF8 + 40 * i;
    std::memcpy(image.data() + e, sections[i].name.data(),
                std::min<size_t>(8, sections[i].name.size()));
    PutLe32(image, e + 8, sections[i].size);
    PutLe32(image, e + 12, sections[i].rva);
    // Raw size and file offset repeat the virtual size and RVA, because the image is already laid
    // out as it sits in memory.
    PutLe32(image, e + 16, sections[i].size);
    PutLe32(image, e + 20, sections[i].rva);
    // Code sections are marked code, execute and read; the others initialized data and read.
    PutLe32(image, e + 36, sections[i].code ? 0x60000020u : 0x40000040u);
  }
  return image;
}

std::vector<uint8_t> LzxStoreUncompressed(const uint8_t* data, size_t length) {
  std::vector<uint8_t> out;
  BitWriter bits{out};
  bits.Put(0, 1);  // no call translation
  constexpr size_t kBlock = 0x8000;
  // The second condition lets an empty input through once, so that it still yields one block of
  // size 0.
  for (size_t at = 0; at < length || (length == 0 && at == 0); at += kBlock) {
    size_t n = std::min(kBlock, length - at);
    // Block type 3 is uncompressed; its size follows in 24 bits.
    bits.Put(3, 3);
    bits.Put(uint32_t(n), 24);
    bits.AlignForRawBytes();
    // An uncompressed block's header carries the three repeated match offsets, here all 1, as
    // little-endian words.
    for (int r = 0; r < 3; ++r) {
      uint8_t one[4] = {1, 0, 0, 0};
      out.insert(out.end(), one, one + 4);
    }
    out.insert(out.end(), data + at, data + at + n);
    // Keeps the next bits on a 16-bit boundary. Only the last block can be odd, since the full
    // ones hold 0x8000 bytes.
    if (n % 2 != 0) out.push_back(0);
    if (length == 0) break;
  }
  return out;
}

std::vector<uint8_t> WriteXex(const Options& o) {
  Options opt = o;
  // Slots and thunks are guest addresses, so they are turned into image offsets with the
  // overriding base when there is one.
  const uint32_t base = opt.baseOverride.value_or(opt.loadAddress);
  // The import records live in the image: slots hold {0, library, ordinal}, thunks
  // {1, library, ordinal} in their first word.
  for (size_t k = 0; k < opt.libraries.size(); ++k) {
    for (const ImportRecord& r : opt.libraries[k].records) {
      // Ordinal 0x1A3 of library 1 gives 0x000101A3 in the slot and 0x010101A3 in the thunk.
      // Records past the end of the image are not patched in but still appear in the import
      // descriptions.
      uint32_t word = uint32_t(k) << 16 | r.ordinal;
      if (r.slot != 0 && r.slot - base + 4 <= opt.image.size())
        PutBe32(opt.image, r.slot - base, word);
      if (r.thunk != 0 && r.thunk - base + 16 <= opt.image.size())
        PutBe32(opt.image, r.thunk - base, 0x01000000u | word);
    }
  }

  std::vector<uint8_t> info;
  std::vector<uint8_t> data;
  switch (opt.form) {
    case Form::kStored:
      // The halfword at offset 6 stays 0 for stored data; the basic form puts 1 there and the
      // normal form 2.
      info.assign(8, 0);
      PutBe32(info, 0, 8);
      data = opt.image;
      break;
    case Form::kBasic:
      data = BasicData(opt, info);
      break;
    case Form::kNormal:
      data = NormalData(opt, info);
      break;
  }

  // Optional headers, by key: inline values, or blobs placed after the header table.
  std::map<uint32_t, std::vector<uint8_t>> blobs;
  std::map<uint32_t, uint32_t> inlineValues;
  blobs[0x000003FF] = info;
  if (opt.entry) inlineValues[0x00010100] = *opt.entry;
  if (opt.baseOverride) inlineValues[0x00010201] = *opt.baseOverride;
  if (!opt.libraries.empty()) blobs[0x000103FF] = ImportDescriptions(opt.libraries);
  if (opt.titleId) {
    std::vector<uint8_t> exec(0x18, 0);
    PutBe32(exec, 0x0C, *opt.titleId);
    blobs[0x00040006] = exec;
  }
  if (!opt.resources.empty()) {
    std::vector<uint8_t> res(4, 0);
    PutBe32(res, 0, uint32_t(4 + 16 * opt.resources.size()));
    for (const Resource& r : opt.resources) {
      size_t at = res.size();
      res.resize(at + 8, 0);
      std::memcpy(res.data() + at, r.name.data(), std::min<size_t>(8, r.name.size()));
      AppendBe32(res, r.address);
      AppendBe32(res, r.size);
    }
    blobs[0x000002FF] = res;
  }
  // Merges both kinds into one table in ascending key order; the flag tells whether the value is a
  // blob's file offset or the value itself.
  std::map<uint32_t, bool> keys;
  for (const auto& [k, v] : blobs) keys[k] = true;
  for (const auto& [k, v] : inlineValues) keys[k] = false;

  std::vector<uint8_t> file(0x18 + 8 * keys.size(), 0);
  std::memcpy(file.data(), "XEX2", 4);
  PutBe32(file, 0x14, uint32_t(keys.size()));
  const size_t security = file.size();
  file.resize(security + 0x180, 0);
  PutBe32(file, security, 0x180);
  // The size of the plain image, not of the encoded data.
  PutBe32(file, security + 4, uint32_t(opt.image.size()));
  PutBe32(file, security + 0x110, opt.loadAddress);
  PutBe32(file, 0x10, uint32_t(security));
  size_t slot = 0;
  for (const auto& [key, isBlob] : keys) {
    uint32_t value;
    if (isBlob) {
      PadTo(file, 4);
      value = uint32_t(file.size());
      file.insert(file.end(), blobs[key].begin(), blobs[key].end());
    } else {
      value = inlineValues[key];
    }
    PutBe32(file, 0x18 + 8 * slot, key);
    PutBe32(file, 0x18 + 8 * slot + 4, value);
    ++slot;
  }
  PadTo(file, 16);
  // The start of the image data, known only once the blobs are placed and padded.
  PutBe32(file, 0x08, uint32_t(file.size()));
  file.insert(file.end(), data.begin(), data.end());
  return file;
}

Options StandinTitle(Form form) {
  Options o;
  o.image = BuildPeImage(kStandinImageSize, {{".rdata", 0x1000, 0x14F000, false},
                                             {".text", 0x150000, 0x88C4B8, true},
                                             {".data", 0x9E0000, 0x160000, false}});
  o.loadAddress = kStandinBase;
  o.entry = kStandinEntry;
  o.form = form;
  o.titleId = kStandinTitleId;
  Library kernel{"xboxkrnl.exe", {}}, xam{"xam.xex", {}};
  // Slots start 0x1000 bytes below the resource, which leaves room for 1,024 of them before import
  // words would overwrite it.
  uint32_t slot = kStandinSlots, thunk = kStandinThunks;
#define TG_EXPORT(module, ordinal, name, kind, family) STANDIN_##kind(module, ordinal)
// The first pass over the export table takes functions only. Function n, counted over both
// libraries, gets slot kStandinSlots + 4n and thunk kStandinThunks + 16n.
#define STANDIN_F(module, ordinal)                                              \
  (#module[0] == 'K' ? kernel : xam).records.push_back({ordinal, slot, thunk}); \
  slot += 4;                                                                    \
  thunk += 16;
#define STANDIN_V(module, ordinal)
#include "runtime/loader/export_table.inc"
#undef STANDIN_V
// The second pass takes variables only. Their slots continue after the last function's, and a
// thunk of 0 marks them as variables.
#define STANDIN_V(module, ordinal)                                          \
  (#module[0] == 'K' ? kernel : xam).records.push_back({ordinal, slot, 0}); \
  slot += 4;
#undef STANDIN_F
#define STANDIN_F(module, ordinal)
#include "runtime/loader/export_table.inc"
#undef STANDIN_F
#undef STANDIN_V
#undef TG_EXPORT
  // The order fixes the library indices: 0 for the kernel, 1 for xam.
  o.libraries = {kernel, xam};
  std::memcpy(o.image.data() + (kStandinResource - kStandinBase), kStandinResourceText,
              sizeof(kStandinResourceText));
  o.resources.push_back({kStandinResourceName, kStandinResource, sizeof(kStandinResourceText)});
// sizeof includes the terminator, so the text must be a literal or an array, not a pointer.
#define TG_HOOK_TEXT(address, text) \
  std::memcpy(o.image.data() + ((address)-kStandinBase), text, sizeof(text));
// The range includes its last address, hence the + 1.
#define TG_HOOK_ZERO(first, last)                                                                  \
  std::fill(o.image.begin() + ((first)-kStandinBase), o.image.begin() + ((last)-kStandinBase) + 1, \
            uint8_t(0));
// Swapped so that a little-endian host stores the value big-endian: 0x12345678 lands as 12 34 56
// 78.
#define TG_HOOK_WORD(address, value)                                  \
  {                                                                   \
    const uint32_t word = __builtin_bswap32(uint32_t(value));         \
    std::memcpy(o.image.data() + ((address)-kStandinBase), &word, 4); \
  }
#include "generated/standin_hook_data.inc"
#undef TG_HOOK_TEXT
#undef TG_HOOK_ZERO
#undef TG_HOOK_WORD
  inputtables::Write(o.image.data(), kStandinBase);
  return o;
}

std::vector<uint8_t> WriteStandinElf() {
  // Only the image and the entry are used here, so the form has no effect.
  const Options o = StandinTitle(Form::kStored);
  auto bytes = [&](uint32_t offset, uint32_t size) {
    return std::vector<uint8_t>(o.image.begin() + offset, o.image.begin() + offset + size);
  };
  constexpr uint32_t kData = 0x9E0000, kDataSize = 0x160000;
  uint32_t used = kDataSize;
  while (used > 0 && o.image[kData + used - 1] == 0) --used;
  // Rounds up to a page: a last nonzero byte at offset 0x1234 gives 0x1235, then 0x2000. kDataSize
  // is a multiple of 0x1000, so the result cannot exceed it.
  used = (used + 0xFFF) & ~0xFFFu;
  std::vector<elfw::Section> sections = {
      {".rdata", 1, 2, kStandinBase + 0x1000, bytes(0x1000, 0x14F000), 0},
      {".text", 1, 6, kStandinBase + 0x150000, bytes(0x150000, 0x88C4B8), 0},
  };
  // Data that is all zero leaves only .bss, and data used up to its last page leaves only .data.
  if (used > 0) sections.push_back({".data", 1, 3, kStandinBase + kData, bytes(kData, used), 0});
  if (used < kDataSize)
    sections.push_back({".bss", 8, 3, kStandinBase + kData + used, {}, kDataSize - used});
  return elfw::WriteElf(*o.entry, kStandinBase, sections);
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // A failed open leaves the stream in a failed state, so the write does nothing and the result is
  // false.
  return bool(out);
}
}  // namespace xexw
