/*
 * Turns a Package into the bytes of an STFS volume, either in memory or in a file. Build and
 * WriteFile each pick an Output and pass it to Emit, which resolves parents, hands out data
 * blocks, asks Layout for their physical places and then writes listing, file data, hash tables
 * and header, in that order. An Output needs Begin before Put, and Finish to set the final length.
 * The remaining functions prepare items and file contents for a Package.
 */
#include "tools/stfs_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace StfsWriter {
namespace {

// A 4096-byte table holds 170 records of 24 bytes. The next two are 170 * 170 and 170 * 170 * 170,
// the data blocks under one level-1 and one level-2 table.
constexpr uint32_t kPerTable = 170;
constexpr uint32_t kPerLevel1 = 28900;
constexpr uint32_t kPerLevel2 = 4913000;
constexpr uint32_t kEntriesPerBlock = 64;

uint64_t SplitMix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
void PutLe24(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
}

uint32_t BlocksFor(size_t bytes) { return uint32_t((bytes + kBlockSize - 1) / kBlockSize); }

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// Receives the package as blocks at byte offsets.
class Output {
 public:
  virtual ~Output() = default;
  virtual bool Begin(uint64_t size) = 0;
  virtual bool Put(uint64_t offset, const uint8_t* data, size_t size) = 0;
  virtual bool Finish(uint64_t size) = 0;
};

class MemoryOutput : public Output {
 public:
  explicit MemoryOutput(std::vector<uint8_t>& out) : out_(out) {}
  bool Begin(uint64_t size) override {
    out_.assign(size_t(size), 0);
    return true;
  }
  bool Put(uint64_t offset, const uint8_t* data, size_t size) override {
    std::memcpy(out_.data() + offset, data, size);
    return true;
  }
  bool Finish(uint64_t size) override {
    out_.resize(size_t(size));
    return true;
  }

 private:
  std::vector<uint8_t>& out_;
};

class FileOutput : public Output {
 public:
  FileOutput(const fs::path& path, bool sparse) : path_(path), sparse_(sparse) {}
  ~FileOutput() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Begin(uint64_t size) override {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return fd_ >= 0 && ::ftruncate(fd_, off_t(size)) == 0;
  }
  bool Put(uint64_t offset, const uint8_t* data, size_t size) override {
    if (sparse_ && AllZero(data, size)) return true;  // the hole already reads as zeros
    size_t put = 0;
    while (put < size) {
      ssize_t n = ::pwrite(fd_, data + put, size - put, off_t(offset + put));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      put += size_t(n);
    }
    return true;
  }
  bool Finish(uint64_t size) override {
    bool ok = ::ftruncate(fd_, off_t(size)) == 0;
    // Close even when the truncate failed, and clear fd_ so that the destructor does not close it
    // again.
    ok = ::close(fd_) == 0 && ok;
    fd_ = -1;
    return ok;
  }

 private:
  fs::path path_;
  bool sparse_;
  int fd_ = -1;
};

struct Chain {
  std::vector<uint32_t> blocks;
  uint32_t endsAfter = 0;  // blocks reachable through the records (all of them by default)
};

// Planning errors (missing parent, taken block, full volume) return before out.Begin, so the
// output is untouched. Once writing starts, failures collect in ok and Finish still runs.
bool Emit(const Package& pkg, Output& out, std::string& error) {
  const size_t count = pkg.items.size();
  // Indices of directories by path; a parent may be listed after its contents.
  std::map<std::string, uint16_t> dirIndex;
  for (size_t i = 0; i < count; ++i)
    if (pkg.items[i].directory) dirIndex[pkg.items[i].Path()] = uint16_t(i);
  std::vector<uint16_t> parents(count, 0xFFFF);
  for (size_t i = 0; i < count; ++i) {
    const Item& it = pkg.items[i];
    if (it.parentIndex) {
      parents[i] = *it.parentIndex;
    } else if (!it.parent.empty()) {
      auto found = dirIndex.find(it.parent);
      if (found == dirIndex.end()) {
        error = "the parent directory \"" + it.parent + "\" of \"" + it.name + "\" is not listed";
        return false;
      }
      parents[i] = found->second;
    }
  }

  // Pinned blocks first, then the pool of the rest.
  std::set<uint32_t> used;
  std::vector<Chain> chains(count);
  // At least one block, so an empty package still has a listing; 64 items fit in one block and 65
  // need two.
  uint64_t poolNeed = std::max<uint64_t>(1, (count + kEntriesPerBlock - 1) / kEntriesPerBlock);
  const uint64_t listingBlocks = poolNeed;
  for (size_t i = 0; i < count; ++i) {
    const Item& it = pkg.items[i];
    uint32_t need = it.directory ? 0 : BlocksFor(it.data.size());
    if (!it.atBlock) {
      poolNeed += need;
      continue;
    }
    for (uint32_t b = 0; b < need; ++b) {
      uint32_t block = *it.atBlock + b;
      // kEndOfChain cannot name a block because it ends a chain, and a failed insert means an
      // earlier pinned file holds this block.
      if (block >= kEndOfChain || !used.insert(block).second) {
        error = "data block " + std::to_string(block) + " of \"" + it.Path() + "\" is taken";
        return false;
      }
      chains[i].blocks.push_back(block);
    }
  }
  std::vector<uint32_t> pool;
  // Takes the lowest free numbers, filling gaps around pinned blocks: with 1 pinned and three
  // needed, the pool is 0, 2, 3.
  for (uint32_t b = 0; pool.size() < poolNeed; ++b) {
    if (b >= kEndOfChain) {
      error = "the volume has no room for every block";
      return false;
    }
    if (used.count(b) == 0) pool.push_back(b);
  }
  if (pkg.scrambleSeed != 0) {
    uint64_t state = pkg.scrambleSeed;
    // A Fisher-Yates shuffle from the end; the same seed and pool give the same order, and the
    // listing's blocks move too.
    for (size_t i = pool.size(); i > 1; --i) std::swap(pool[i - 1], pool[SplitMix(state) % i]);
  }
  size_t next = 0;
  Chain listing;
  // The listing takes from the pool before the files, which follow in item order. poolNeed counted
  // the same blocks, so next never runs past the end.
  for (uint64_t b = 0; b < listingBlocks; ++b) listing.blocks.push_back(pool[next++]);
  listing.endsAfter = uint32_t(listing.blocks.size());
  for (size_t i = 0; i < count; ++i) {
    const Item& it = pkg.items[i];
    if (!it.atBlock && !it.directory)
      for (uint32_t b = 0; b < BlocksFor(it.data.size()); ++b)
        chains[i].blocks.push_back(pool[next++]);
    // A shortened chain changes only the hash records: the file's blocks are still allocated,
    // written and counted in the listing.
    chains[i].endsAfter = it.chainEndsAfter ? std::min<uint32_t>(*it.chainEndsAfter,
                                                                 uint32_t(chains[i].blocks.size()))
                                            : uint32_t(chains[i].blocks.size());
  }

  uint32_t highest = 0;
  for (uint32_t b : listing.blocks) highest = std::max(highest, b);
  for (const Chain& c : chains)
    for (uint32_t b : c.blocks) highest = std::max(highest, b);
  // The layout covers unused numbers too, so a one-block file pinned at 1000 gives a volume of at
  // least 1001 data blocks.
  Layout layout(highest + 1);
  const uint64_t base = (uint64_t(pkg.headerSize) + kBlockSize - 1) / kBlockSize * kBlockSize;
  const uint64_t total = base + layout.PhysicalCount() * kBlockSize;
  if (!out.Begin(total)) {
    error = "cannot create the package";
    return false;
  }

  // Hash records: the next block of each chain.
  std::map<uint64_t, std::vector<uint8_t>> tables;  // by offset from the data area base
  auto link = [&](const Chain& c) {
    for (size_t k = 0; k < c.blocks.size(); ++k) {
      uint64_t rec = layout.HashRecord(c.blocks[k]);
      // The record offset splits into its table's start and the place inside it, so records of one
      // table gather in one buffer, written once later.
      auto& table = tables[rec / kBlockSize * kBlockSize];
      if (table.empty()) table.assign(kBlockSize, 0);
      uint8_t* r = table.data() + rec % kBlockSize;
      // With blocks 5, 9, 7 and endsAfter 2, block 5 points to 9, and both 9 and 7 get the end
      // marker.
      uint32_t nextBlock = k + 1 < c.endsAfter ? c.blocks[k + 1] : kEndOfChain;
      r[20] = 0x80;
      r[21] = uint8_t(nextBlock >> 16);
      r[22] = uint8_t(nextBlock >> 8);
      r[23] = uint8_t(nextBlock);
    }
  };
  link(listing);
  for (const Chain& c : chains) link(c);

  bool ok = true;
  auto put = [&](uint32_t dataBlock, const uint8_t* bytes, size_t size) {
    // Pads a short last piece with zeros to a full block. Once ok is false, no further Put is
    // made.
    uint8_t block[kBlockSize] = {};
    std::memcpy(block, bytes, size);
    ok = ok && out.Put(base + layout.Physical(dataBlock) * kBlockSize, block, kBlockSize);
  };

  // The listing.
  for (uint64_t lb = 0; lb < listingBlocks; ++lb) {
    uint8_t block[kBlockSize] = {};
    for (size_t e = 0; e < kEntriesPerBlock; ++e) {
      // The item index is the listing position that parents refers to: item 70 is entry 6 of
      // listing block 1.
      size_t i = lb * kEntriesPerBlock + e;
      if (i >= count) break;
      const Item& it = pkg.items[i];
      uint8_t* rec = block + e * 64;
      std::memcpy(rec, it.name.data(), std::min<size_t>(it.name.size(), 40));
      uint8_t length =
          it.nameLength ? *it.nameLength : uint8_t(std::min<size_t>(it.name.size(), 63));
      rec[0x28] = uint8_t((length & 0x3F) | (it.directory ? 0x80 : 0));
      uint32_t blocks = uint32_t(chains[i].blocks.size());
      uint32_t blockCount = it.blockCountField ? *it.blockCountField : blocks;
      PutLe24(rec + 0x29, blocks);
      PutLe24(rec + 0x2C, blockCount);
      PutLe24(rec + 0x2F, blocks == 0 ? 0 : chains[i].blocks[0]);
      rec[0x32] = uint8_t(parents[i] >> 8);
      rec[0x33] = uint8_t(parents[i]);
      PutBe32(rec + 0x34, it.sizeField ? *it.sizeField : uint32_t(it.data.size()));
    }
    put(listing.blocks[lb], block, kBlockSize);
  }
  // File data.
  for (size_t i = 0; i < count; ++i) {
    const std::vector<uint8_t>& data = pkg.items[i].data;
    for (size_t k = 0; k < chains[i].blocks.size(); ++k) {
      size_t at = k * kBlockSize;
      put(chains[i].blocks[k], data.data() + at, std::min<size_t>(kBlockSize, data.size() - at));
    }
  }
  for (const auto& [offset, table] : tables)
    ok = ok && out.Put(base + offset, table.data(), table.size());

  // The header last, so that a damaged header size cannot let a block overwrite it.
  std::vector<uint8_t> h(std::min<uint64_t>(std::max<uint64_t>(base, 4096), total), 0);
  if (h.size() >= 0x411 + 128) {
    std::memcpy(h.data(), pkg.magic.data(), std::min<size_t>(pkg.magic.size(), 4));
    PutBe32(&h[0x340], pkg.headerSize);
    PutBe32(&h[0x344], pkg.contentType);
    PutBe32(&h[0x360], pkg.titleId);
    h[0x379] = pkg.descriptorSize;
    h[0x37B] = pkg.separationFlags;
    uint16_t tableBlocks = pkg.tableBlockCount ? *pkg.tableBlockCount : uint16_t(listingBlocks);
    h[0x37C] = uint8_t(tableBlocks);
    h[0x37D] = uint8_t(tableBlocks >> 8);
    PutLe24(&h[0x37E], listing.blocks[0]);
    PutBe32(&h[0x395], highest + 1);
    PutBe32(&h[0x3A9], pkg.volumeType);
    // Each byte becomes the low half of a big-endian 16-bit unit starting at 0x411; the high
    // halves stay zero.
    for (size_t i = 0; i < pkg.displayName.size() && i < 64; ++i)
      h[0x412 + 2 * i] = uint8_t(pkg.displayName[i]);
    ok = ok && out.Put(0, h.data(), h.size());
  }
  // truncateTo can only shorten the package. Finish comes before the test of ok so that the file
  // is closed after a failed write as well.
  ok = out.Finish(pkg.truncateTo ? std::min(*pkg.truncateTo, total) : total) && ok;
  if (!ok) error = "cannot write the package";
  return ok;
}

}  // namespace

Layout::Layout(uint32_t count) : physical_(count) {
  uint64_t next = 0;
  // A count of 0 still passes once, to place one table, and leaves at the break.
  for (uint32_t n = 0; n < count || n == 0; ++n) {
    if (n % kPerTable == 0) {
      // The first table of a level follows the first group of the level below; every later
      // one comes just before the group it covers.
      if (n == kPerLevel1 || (n > 0 && n % kPerLevel2 == 0)) tables_.push_back(next++);
      // Higher levels go first. Data block 169 sits at physical 170; at n = 170 the level-1 table
      // takes 171, the level-0 table 172 and the data block 173.
      if (n == kPerTable || (n > 0 && n % kPerLevel1 == 0)) tables_.push_back(next++);
      level0_.push_back(next);
      tables_.push_back(next++);
    }
    if (n >= count) break;
    physical_[n] = next++;
  }
  end_ = next;
}

uint64_t Layout::HashRecord(uint32_t n) const {
  // n must be below the count given to the constructor. Block 171 has its record 24 bytes into the
  // second level-0 table.
  return level0_[n / kPerTable] * kBlockSize + 24ull * (n % kPerTable);
}

std::vector<Item> ItemsFromFiles(const std::map<std::string, std::vector<uint8_t>>& files) {
  std::set<std::string> dirs;
  // Every prefix that ends before a slash is a directory: "a/b/c.bin" adds "a" and "a/b". The
  // set's order puts a parent before its children.
  for (const auto& [path, data] : files)
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1))
      dirs.insert(path.substr(0, slash));
  std::vector<Item> items;
  auto split = [](const std::string& path, Item& it) {
    size_t slash = path.rfind('/');
    it.parent = slash == std::string::npos ? "" : path.substr(0, slash);
    it.name = slash == std::string::npos ? path : path.substr(slash + 1);
  };
  for (const std::string& d : dirs) {
    Item it;
    split(d, it);
    it.directory = true;
    items.push_back(std::move(it));
  }
  for (const auto& [path, data] : files) {
    Item it;
    split(path, it);
    it.data = data;
    items.push_back(std::move(it));
  }
  return items;
}

bool ReadFile(const fs::path& file, std::vector<uint8_t>& bytes, std::string& error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = "cannot read " + file.string();
    return false;
  }
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    error = "cannot read " + file.string();
    return false;
  }
  return true;
}

bool ReadTree(const fs::path& dir, std::map<std::string, std::vector<uint8_t>>& files,
              std::string& error) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    // generic_string gives the '/' separators that ItemsFromFiles splits on. The map entry is made
    // before the read, so a failed read leaves it behind.
    if (!ReadFile(it->path(), files[fs::relative(it->path(), dir).generic_string()], error))
      return false;
  }
  if (ec) {
    error = "cannot list " + dir.string() + ": " + ec.message();
    return false;
  }
  return true;
}

std::vector<uint8_t> FillerBytes(size_t size, uint64_t seed) {
  std::vector<uint8_t> out(size);
  uint64_t state = seed;
  for (size_t i = 0; i < size; i += 8) {
    uint64_t v = SplitMix(state);
    std::memcpy(out.data() + i, &v, std::min<size_t>(8, size - i));
  }
  return out;
}

std::vector<uint8_t> PatternBytes(size_t size) {
  std::vector<uint8_t> out(size);
  // The i >> 8 term makes neighbouring 256-byte runs differ: byte 0 is 0 and byte 256 is 1. The
  // pattern repeats after 65536 bytes.
  for (size_t i = 0; i < size; ++i) out[i] = uint8_t(31 * i + (i >> 8));
  return out;
}

bool Build(const Package& package, std::vector<uint8_t>& out, std::string& error) {
  MemoryOutput output(out);
  return Emit(package, output, error);
}

bool WriteFile(const Package& package, const fs::path& out, std::string& error) {
  // The file is opened only in Begin, so a planning error leaves an existing file as it was.
  FileOutput output(out, package.sparse);
  if (!Emit(package, output, error)) {
    error += " (" + out.string() + ")";
    return false;
  }
  return true;
}

}  // namespace StfsWriter
