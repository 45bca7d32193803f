// Writes console packages (read-only STFS volumes behind an XContent header) for the
// stand-in title's build and for tests. The block layout is produced by walking the physical
// blocks one at a time and inserting each hash table where it falls, independently of the
// unpacker's closed formula, so each checks the other. Every field can be damaged on request
// to make the malformed packages the unpacker must refuse.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace StfsWriter {

constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kEndOfChain = 0xFFFFFF;

// Where data blocks and hash records land, found by walking the volume block by block.
class Layout {
 public:
  // Lays out data blocks 0..count-1.
  explicit Layout(uint32_t count);
  // Physical block index of data block n (0 is the first block of the data area).
  uint64_t Physical(uint32_t n) const { return physical_[n]; }
  // Byte offset of data block n's hash record from the data area base.
  uint64_t HashRecord(uint32_t n) const;
  // Physical indices of every hash table of any level, in volume order.
  const std::vector<uint64_t>& Tables() const { return tables_; }
  // Blocks in the volume: every data block and every table.
  uint64_t PhysicalCount() const { return end_; }

 private:
  std::vector<uint64_t> physical_;
  std::vector<uint64_t> level0_;  // the level-0 table of each group of 170 data blocks
  std::vector<uint64_t> tables_;
  uint64_t end_ = 0;
};

// One entry of the file listing, in listing order. Fields left unset take their true values.
struct Item {
  std::string name;    // raw bytes; may hold anything for damaged packages
  std::string parent;  // path of the parent directory item ("" for the root)
  bool directory = false;
  std::vector<uint8_t> data;
  std::optional<uint32_t> atBlock;  // first data block; the file's blocks follow in order

  // Damage.
  std::optional<uint8_t> nameLength;  // written in place of name.size()
  std::optional<uint32_t> sizeField;  // written in place of data.size()
  std::optional<uint32_t> blockCountField;
  std::optional<uint16_t> parentIndex;     // written in place of the parent's true index
  std::optional<uint32_t> chainEndsAfter;  // the chain stops after this many blocks

  std::string Path() const { return parent.empty() ? name : parent + "/" + name; }
};

struct Package {
  std::string magic = "CON ";
  uint32_t headerSize = 0x971A;  // the data area begins at this rounded up to 4096
  uint32_t titleId = 0x4D5307A2;
  uint32_t contentType = 0x000D0000;
  std::string displayName = "Pale Harbor 2: Tollgate";
  uint32_t volumeType = 0;
  uint8_t descriptorSize = 0x24;
  uint8_t separationFlags = 1;
  std::optional<uint16_t> tableBlockCount;  // in place of the listing's true block count
  std::optional<uint64_t> truncateTo;       // cut the written package to this many bytes

  // Blocks of files without `atBlock` and of the listing are handed out in an order shuffled
  // with this seed (0: in order).
  uint64_t scrambleSeed = 0;
  // Data blocks holding only zero bytes are left as holes in the output file.
  bool sparse = false;

  std::vector<Item> items;
};

// Items for a tree of files given by relative path ("a/b/c.bin"): every directory is listed
// before what it holds, in path order.
std::vector<Item> ItemsFromFiles(const std::map<std::string, std::vector<uint8_t>>& files);

// Reads every regular file below `dir` into a path -> bytes map.
bool ReadTree(const std::filesystem::path& dir, std::map<std::string, std::vector<uint8_t>>& files,
              std::string& error);

bool ReadFile(const std::filesystem::path& file, std::vector<uint8_t>& bytes, std::string& error);

// Bytes that depend only on (size, seed).
std::vector<uint8_t> FillerBytes(size_t size, uint64_t seed);
// Bytes a reader can check at any offset: byte i is (31 i + (i >> 8)) mod 256.
std::vector<uint8_t> PatternBytes(size_t size);

bool Build(const Package& package, std::vector<uint8_t>& out, std::string& error);
bool WriteFile(const Package& package, const std::filesystem::path& out, std::string& error);

}  // namespace StfsWriter
