/*
 * Turns archive bytes into an editable model and lays a model out as archive bytes again. ParseBig
 * checks the header and index bounds before it copies each entry's data into the model. BuildBig
 * places the entry data first, because the index it then writes needs the new offsets, and takes
 * the name area from the bytes ParseBig kept. A caller may therefore replace an entry's data
 * between the two calls, but must keep the entry count and the kept bytes.
 */
#include <algorithm>
#include <cstring>
#include <numeric>

#include "runtime/host/package/big_archive_internal.h"
#include "runtime/host/package/overlay_gen_error_internal.h"
#include "runtime/host/package/xmem_codec_internal.h"

namespace OverlayGen {
namespace {
uint32_t ReadLE32(const std::vector<uint8_t>& bytes, size_t at) {
  return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
         uint32_t(bytes[at + 3]) << 24;
}
}  // namespace

BigArchive ParseBig(std::vector<uint8_t> bytes, const std::string& label) {
  if (bytes.size() < kBigHeaderSize || ReadLE32(bytes, 0) != kBigMagic)
    Refuse(label + ": bad .big magic");
  const uint64_t size = bytes.size();
  const uint32_t dataStart = ReadLE32(bytes, 4);
  const uint32_t count = ReadLE32(bytes, 12);
  const uint32_t nameOffset = ReadLE32(bytes, 20);
  // Computed wide: a huge count must not wrap around to a plausible name-area offset.
  const uint64_t indexEnd = kBigHeaderSize + uint64_t(kBigRecordSize) * count;
  if (ReadLE32(bytes, 16) != kBigHeaderSize || nameOffset != indexEnd)
    Refuse(label + ": unexpected .big header layout");
  // This also bounds count before the resize below: a 1 MiB archive can hold at most 37448 records
  // of 28 bytes.
  if (indexEnd > size) Refuse(label + ": .big index runs past the end of the archive");
  // The name area runs from the end of the index to the data start; a rebuild copies it.
  if (dataStart < nameOffset || dataStart > size)
    Refuse(label + ": .big data start lies outside the archive after its index");

  BigArchive archive;
  archive.dataStart = dataStart;
  archive.nameOffset = nameOffset;
  archive.entries.resize(count);
  // Each entry gets a copy of its data: overlapping records could otherwise multiply a small
  // file into gigabytes. A laid-out archive never stores more than it holds.
  uint64_t copied = 0;
  for (uint32_t i = 0; i < count; ++i) {
    BigEntry& entry = archive.entries[i];
    const size_t record = kBigHeaderSize + size_t(kBigRecordSize) * i;
    for (size_t w = 0; w < entry.words.size(); ++w)
      entry.words[w] = ReadLE32(bytes, record + 4 * w);
    const uint32_t nameAt = entry.words[0];
    if (nameAt >= size)
      Refuse(label + ": .big entry " + std::to_string(i) + " names a string outside the archive");
    const auto* name = reinterpret_cast<const char*>(bytes.data() + nameAt);
    // The length is capped at the archive's end, so a name without a terminator cannot be read
    // past the buffer.
    entry.name.assign(name, strnlen(name, size_t(size - nameAt)));
    const uint64_t dataAt = entry.words[4];
    const uint64_t stored = entry.words[2];
    // Both operands are 64-bit, so an offset near 4 GiB plus a size cannot wrap around and pass.
    if (dataAt + stored > size)
      Refuse(label + ": .big entry \"" + entry.name + "\" data runs past the end of the archive");
    copied += stored;
    if (copied > size) Refuse(label + ": .big entries claim more data than the archive holds");
    entry.data.assign(bytes.begin() + ptrdiff_t(dataAt),
                      bytes.begin() + ptrdiff_t(dataAt + stored));
  }
  archive.bytes = std::move(bytes);
  return archive;
}

// Words 2 and 4 are rewritten in the caller's model. Word 3, the decoded size, is written as it
// stands, so whoever replaces a compressed entry's data must set it.
std::vector<uint8_t> BuildBig(BigArchive& archive) {
  // A model put together by hand could point its name area outside its own bytes.
  if (archive.nameOffset > archive.dataStart || archive.dataStart > archive.bytes.size())
    Refuse("rebuilt .big archive has no name area between its index and its data start");
  const size_t count = archive.entries.size();
  std::vector<size_t> order(count);
  std::iota(order.begin(), order.end(), size_t(0));
  // Sorts indices, not entries, because the index must keep its own order. The sort is stable so
  // that entries sharing an offset, such as an empty one and its neighbour, stay in index order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return archive.entries[a].words[4] < archive.entries[b].words[4];
  });

  std::vector<uint8_t> dataArea;
  uint64_t position = archive.dataStart;
  for (size_t i : order) {
    BigEntry& entry = archive.entries[i];
    // Fill goes before a datum, never after the last one: at position 4097 three zero bytes bring
    // the next datum to 4100.
    const uint64_t aligned = (position + 3) & ~uint64_t(3);
    dataArea.resize(dataArea.size() + size_t(aligned - position), 0);
    position = aligned;
    if (position + entry.data.size() > UINT32_MAX)
      Refuse("rebuilt .big archive would pass the 4 GiB its offsets can address");
    entry.words[4] = uint32_t(position);
    dataArea.insert(dataArea.end(), entry.data.begin(), entry.data.end());
    entry.words[2] = uint32_t(entry.data.size());
    position += entry.data.size();
  }

  std::vector<uint8_t> out;
  out.reserve(size_t(position));
  AppendLE32(out, kBigMagic);
  AppendLE32(out, archive.dataStart);
  AppendLE32(out, uint32_t(position));
  AppendLE32(out, uint32_t(count));
  AppendLE32(out, kBigHeaderSize);
  AppendLE32(out, archive.nameOffset);
  for (const BigEntry& entry : archive.entries)
    for (uint32_t word : entry.words) AppendLE32(out, word);
  out.insert(out.end(), archive.bytes.begin() + archive.nameOffset,
             archive.bytes.begin() + archive.dataStart);
  out.insert(out.end(), dataArea.begin(), dataArea.end());
  // Holds only while 24 + 28 * count equals nameOffset; one entry added to the model would make
  // the output 28 bytes longer than position.
  if (out.size() != position) Refuse("rebuilt .big archive size mismatch");
  return out;
}

}  // namespace OverlayGen
