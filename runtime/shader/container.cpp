// The compiled-shader container the generator reads, synthesised around bare microcode:
// header, constant table, shader block, microcode. Big-endian throughout.
#include <string>

#include "runtime/shader/translator.h"

namespace Blob {
void u32(std::vector<uint8_t>& out, std::initializer_list<uint32_t> values) {
  for (uint32_t v : values) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
}
// Only the low 16 bits of each value are kept.
void u16(std::vector<uint8_t>& out, std::initializer_list<uint32_t> values) {
  for (uint32_t v : values) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
}
}  // namespace Blob

namespace {
struct C {
  std::string name;
  uint32_t set;
  uint32_t index;
  uint32_t count;
};
}  // namespace

// Lays out a 28-byte header, n entries of 20 bytes, n type records of 16 and the names, hence 28 +
// 36 * n. Offsets count from the table, after the size prefix. With one fetch constant, n is 2 and
// the names start at 100; "pc" and "s3" then sit at 100 and 103.
std::vector<uint8_t> BuildCtab(bool vertex, const std::vector<uint32_t>& sortedFetchConsts) {
  std::vector<C> consts{{vertex ? "vc" : "pc", 2, 0, 256}};
  for (uint32_t s : sortedFetchConsts) consts.push_back({"s" + std::to_string(s), 3, s, 1});
  const uint32_t n = static_cast<uint32_t>(consts.size());
  const uint32_t namesAt = 28 + 36 * n;
  std::vector<uint8_t> names;
  std::vector<uint32_t> nameOffsets;
  for (const C& c : consts) {
    nameOffsets.push_back(namesAt + static_cast<uint32_t>(names.size()));
    names.insert(names.end(), c.name.begin(), c.name.end());
    names.push_back(0);
  }
  while (names.size() % 4) names.push_back(0);
  std::vector<uint8_t> table;
  Blob::u32(table, {28, 0, 0, n, 28, 0, 0});
  for (uint32_t i = 0; i < n; ++i) {
    Blob::u32(table, {nameOffsets[i]});
    Blob::u16(table, {consts[i].set, consts[i].index, consts[i].count, 0});
    // Each entry points to the type record of the same index, so the second loop must write them
    // in the same order.
    Blob::u32(table, {28 + 20 * n + 16 * i, 0});
  }
  for (const C& c : consts) {
    if (c.set == 2)
      Blob::u16(table, {1, 3, 1, 4, 256, 0});
    else
      Blob::u16(table, {4, 21, 1, 1, 1, 0});
    Blob::u32(table, {0});
  }
  table.insert(table.end(), names.begin(), names.end());
  std::vector<uint8_t> chunk;
  // The prefix counts its own 4 bytes: a 108-byte table stores 112.
  Blob::u32(chunk, {static_cast<uint32_t>(table.size() + 4)});
  chunk.insert(chunk.end(), table.begin(), table.end());
  return chunk;
}

std::vector<uint8_t> BuildShaderBlock(bool vertex, const UcodeInfo& info, uint32_t ucodeBytes) {
  std::vector<uint32_t> interps;
  const std::set<int>& from = vertex ? info.exports : info.inputs;
  // Registers outside 0 to 15 are not interpolators and are dropped; the set yields the rest in
  // ascending order.
  for (int r : from)
    if (r >= 0 && r <= 15) interps.push_back(static_cast<uint32_t>(r));
  const uint32_t icount = static_cast<uint32_t>(interps.size());
  std::vector<uint8_t> b;
  if (vertex) {
    std::vector<uint32_t> elements;
    for (size_t k = 0; k < info.vfetches.size(); ++k) {
      const VfetchInfo& v = info.vfetches[k];
      if (v.bufferRead) continue;
      const uint32_t slot = v.slot & 0xFFF;
      // The first fetch stores its bare slot, later ones add 0x5000 and k - 1 in the high half: k
      // = 2 with slot 0x5F gives 0x1505F. Skipped buffer reads still use up a k.
      elements.push_back(k == 0 ? slot : slot | 0x5000 | (static_cast<uint32_t>(k - 1) << 16));
    }
    Blob::u32(b,
              {0, ucodeBytes, 0, 0, 0, icount << 5, 0, static_cast<uint32_t>(elements.size()), 0});
    for (uint32_t e : elements) Blob::u32(b, {e});
  } else {
    // Exports 0 to 3 set the bit of their number and 61 sets bit 4, so {0, 61} gives 0x11. An
    // empty mask becomes 1.
    uint32_t mask = 0;
    for (int e : info.exports) {
      if (e >= 0 && e <= 3) mask |= 1u << e;
      if (e == 61) mask |= 0x10;
    }
    if (mask == 0) mask = 1;
    Blob::u32(b, {0, ucodeBytes, 0, 0x1F00, 0, icount << 5, 0, mask});
  }
  // The register number goes into bits 0 to 3 and again from bit 8: 3 becomes 0x353.
  for (uint32_t r : interps) Blob::u32(b, {r | (r << 8) | 0x50});
  return b;
}

// The header is nine words, so the constant table starts at 36, the shader block at 36 + t and the
// microcode after both. The pieces must be appended in that order to match the offsets in the
// header.
std::vector<uint8_t> BuildContainer(bool vertex, const UcodeInfo& info,
                                    const std::vector<uint32_t>& sortedFetchConsts,
                                    const uint8_t* ucode, size_t bytes) {
  const std::vector<uint8_t> ctab = BuildCtab(vertex, sortedFetchConsts);
  const std::vector<uint8_t> block = BuildShaderBlock(vertex, info, static_cast<uint32_t>(bytes));
  const uint32_t t = static_cast<uint32_t>(ctab.size());
  const uint32_t blockSize = static_cast<uint32_t>(block.size());
  std::vector<uint8_t> out;
  out.reserve(36 + t + blockSize + bytes);
  Blob::u32(out, {vertex ? 0x102A1101u : 0x102A1100u, 36 + t + blockSize,
                  static_cast<uint32_t>(bytes), 0, 36, 0, 36 + t, 0, 0});
  out.insert(out.end(), ctab.begin(), ctab.end());
  out.insert(out.end(), block.begin(), block.end());
  // With no microcode the pointer is left untouched, so it may be null.
  if (bytes) out.insert(out.end(), ucode, ucode + bytes);
  return out;
}
