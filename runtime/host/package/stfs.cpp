// The console package unpacker: reads the read-only STFS volume of a downloaded title and
// writes every file it holds. Hashes and signatures are not checked; every offset and length
// taken from the package is, before it is used.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/host/package/stfs_internal.h"

namespace fs = std::filesystem;

namespace StfsExtract {

namespace {
// Marks a file still being written: "<target>.tg-part-<pid>-<serial>".
constexpr const char kPartMarker[] = ".tg-part-";
}  // namespace

uint64_t PhysicalBlock(uint32_t n) {
  uint64_t p = uint64_t(n) + n / kBlocksPerTable + 1;
  if (n >= kBlocksPerTable) p += n / kBlocksPerLevel1 + 1;
  if (n >= kBlocksPerLevel1) p += n / kBlocksPerLevel2 + 1;
  return p;
}

// A group's level-0 table is the block just before the group's first data block. (Written as
// 4096 x (171 x (n/170) + n/28900 + 1) + 4096 it agrees below block 4,913,000 but forgets the
// later level-2 tables above it.)
uint64_t HashRecordOffset(uint32_t n) {
  uint64_t table = PhysicalBlock(n - n % kBlocksPerTable) - 1;
  return uint64_t(kBlockSize) * table + 24ull * (n % kBlocksPerTable);
}

// ---------------------------------------------------------------------------------------
// Reader

bool Reader::Open(const fs::path& path, Reader& reader, std::string& error) {
  // Without O_NONBLOCK a FIFO given as the package would block the open for ever.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = "cannot open " + path.string();
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    error = "cannot stat " + path.string();
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    error = "cannot open " + path.string();
    return false;
  }
  reader = Reader();
  reader.fd_ = fd;
  reader.size_ = uint64_t(st.st_size);
  return true;
}

Reader::Reader(Reader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), bytes_(other.bytes_), size_(other.size_) {}

Reader& Reader::operator=(Reader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    bytes_ = other.bytes_;
    size_ = other.size_;
  }
  return *this;
}

Reader::~Reader() {
  if (fd_ >= 0) ::close(fd_);
}

bool Reader::Covers(uint64_t offset, size_t length, std::string& error) const {
  if (offset <= size_ && length <= size_ - offset) return true;
  char text[128];
  std::snprintf(text, sizeof(text), "read of %zu bytes at 0x%lX is past the package end (0x%lX)",
                length, static_cast<unsigned long>(offset), static_cast<unsigned long>(size_));
  error = text;
  return false;
}

bool Reader::Fetch(uint64_t offset, void* dst, size_t length, std::string& error) const {
  if (fd_ < 0) {
    if (length != 0) std::memcpy(dst, bytes_.data() + offset, length);
    return true;
  }
  auto* out = static_cast<uint8_t*>(dst);
  size_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd_, out + got, length - got, off_t(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "short read from package";
      return false;
    }
    got += size_t(n);
  }
  return true;
}

bool Reader::ReadAt(uint64_t offset, void* dst, size_t length, std::string& error) const {
  return Covers(offset, length, error) && Fetch(offset, dst, length, error);
}

// ---------------------------------------------------------------------------------------
// Sinks

namespace {
std::atomic<uint64_t> g_partSerial{0};
}  // namespace

uint64_t NextPartSerialForTesting() { return g_partSerial.load(); }

bool DirectorySink::Write(const std::string& path, const uint8_t* data, size_t size,
                          std::string& error) {
  fs::path full = outDir_ / path;
  // Every folder below the output folder is made here or must be a real folder: a link
  // planted inside would carry the files elsewhere. The output folder itself may be one.
  std::error_code ec;
  fs::create_directories(outDir_, ec);  // a failure shows as the open failing
  fs::path dir = outDir_;
  const fs::path relative(path);
  for (auto it = relative.begin(); it != relative.end() && std::next(it) != relative.end(); ++it) {
    dir /= *it;
    // Twice: another unpack of the same package may make the folder between our look and
    // our mkdir; what stands there then is checked like anything else.
    bool made = false;
    for (int look = 0; look < 2 && !made; ++look) {
      struct stat st {};
      if (::lstat(dir.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
          error =
              "refusing to write " + full.string() + ": " + dir.string() + " is a symbolic link";
          return false;
        }
        if (!S_ISDIR(st.st_mode)) break;
        made = true;
      } else if (errno != ENOENT) {
        break;
      } else if (::mkdir(dir.c_str(), 0755) == 0) {
        made = true;
      } else if (errno != EEXIST) {
        break;
      }
    }
    if (made) continue;
    error = "cannot write " + full.string();
    return false;
  }
  // A fresh name of our own: never a file or link someone placed there.
  fs::path part;
  int fd = -1;
  for (int attempt = 0; attempt < kPartNameAttempts && fd < 0; ++attempt) {
    part = full;
    part += kPartMarker + std::to_string(::getpid()) + "-" +
            std::to_string(g_partSerial.fetch_add(1, std::memory_order_relaxed));
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  bool ok = fd >= 0;
  size_t put = 0;
  while (ok && put < size) {
    ssize_t n = ::write(fd, data + put, size - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      put += size_t(n);
  }
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  if (ok && ::rename(part.c_str(), full.c_str()) != 0) ok = false;
  if (!ok) {
    if (fd >= 0) ::unlink(part.c_str());
    error = "cannot write " + full.string();
  }
  return ok;
}

// ---------------------------------------------------------------------------------------
// Unpacking

namespace {

constexpr size_t kHeaderBytes = 4096;
constexpr uint32_t kEntriesPerBlock = 64;
constexpr uint32_t kEntryBytes = 64;
constexpr uint32_t kNameField = 40;
constexpr uint16_t kRootIndex = 0xFFFF;
// Longer relative paths cannot be created below any useful output directory.
constexpr size_t kMaxPath = 1024;

uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint32_t Le24(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
}

struct Header {
  std::string label;  // "CON", "LIVE" or "PIRS"
  uint64_t dataBase = 0;
  uint32_t contentType = 0;
  uint32_t titleId = 0;
  uint8_t descriptorSize = 0;
  uint8_t separationFlags = 0;
  uint32_t tableBlockCount = 0;
  uint32_t tableFirstBlock = 0;
  uint32_t volumeType = 0;
  std::string displayName;
};

bool ParseMagic(const uint8_t* h, std::string& label) {
  if (std::memcmp(h, "CON ", 4) == 0)
    label = "CON";
  else if (std::memcmp(h, "LIVE", 4) == 0)
    label = "LIVE";
  else if (std::memcmp(h, "PIRS", 4) == 0)
    label = "PIRS";
  else
    return false;
  return true;
}

Header ParseHeader(const uint8_t* h) {
  Header hd;
  ParseMagic(h, hd.label);
  uint64_t headerSize = Be32(h + 0x340);
  hd.dataBase = (headerSize + kBlockSize - 1) / kBlockSize * kBlockSize;
  hd.contentType = Be32(h + 0x344);
  hd.titleId = Be32(h + 0x360);
  hd.descriptorSize = h[0x379];
  hd.separationFlags = h[0x37B];
  hd.tableBlockCount = uint32_t(h[0x37C]) | uint32_t(h[0x37D]) << 8;
  hd.tableFirstBlock = Le24(h + 0x37E);
  hd.volumeType = Be32(h + 0x3A9);
  for (int i = 0; i < 64; ++i) {
    unsigned unit = unsigned(h[0x411 + 2 * i]) << 8 | h[0x412 + 2 * i];
    if (unit == 0) break;
    hd.displayName += unit >= 0x20 && unit <= 0x7E ? char(unit) : '?';
  }
  return hd;
}

// One listing entry as it stands in the package.
struct Listed {
  std::string name;
  bool directory = false;
  uint16_t parent = kRootIndex;
  uint32_t size = 0;
  uint32_t firstBlock = 0;
  uint32_t blockCount = 0;
};

struct Entry {
  std::string path;
  uint32_t size = 0;
  uint32_t firstBlock = 0;
  uint32_t blockCount = 0;
};

std::string Quoted(const std::string& name) {
  std::string q = "\"";
  for (unsigned char c : name) {
    if (c < 0x20) {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02X", c);
      q += hex;
    } else {
      q += char(c);
    }
  }
  return q + "\"";
}

// The name must stand alone as one host path component, and must not carry the partial-file
// marker: the sink would take such a file for a dead run's leftover and delete it next time.
bool NameIsSafe(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find(kPartMarker) != std::string::npos) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == '/' || c == '\\') return false;
  return true;
}

class Unpacker {
 public:
  Unpacker(const Reader& reader, Sink& sink, const UnpackOptions& options, std::string& error)
      : reader_(reader), sink_(sink), options_(options), error_(error) {}

  bool Run() {
    uint8_t h[kHeaderBytes];
    if (!reader_.ReadAt(0, h, sizeof(h), error_)) return false;
    std::string label;
    if (!ParseMagic(h, label)) return Fail("not an XContent package (no LIVE/CON/PIRS magic)");
    header_ = ParseHeader(h);
    if (options_.log)
      std::fprintf(stderr,
                   "[extract] package : %s (%s)\n[extract] name    : %s\n"
                   "[extract] title id: %08X   content type: %08X\n",
                   fs::path(options_.packageLabel).filename().c_str(), header_.label.c_str(),
                   header_.displayName.c_str(), header_.titleId, header_.contentType);
    if (header_.volumeType == 1)
      return Fail("this is an SVOD package, which this build does not unpack");
    if (header_.volumeType != 0)
      return Fail("unknown volume type " + std::to_string(header_.volumeType));
    if (header_.descriptorSize != 0x24) return Fail("bad STFS volume descriptor length");
    if ((header_.separationFlags & 1) == 0)
      return Fail("package is not read-only format; unsupported");
    if (!ReadListing() || !ResolvePaths()) return false;
    return WriteFiles();
  }

 private:
  bool Fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  uint64_t DataOffset(uint32_t block) const {
    return header_.dataBase + uint64_t(kBlockSize) * PhysicalBlock(block);
  }

  // The next block of a chain, from the block's hash record. A chain's blocks mostly share
  // their table, so a table that lies whole inside the package is read once and kept.
  bool NextBlock(uint32_t block, uint32_t& next, std::string& error) {
    uint64_t record = header_.dataBase + HashRecordOffset(block);
    uint64_t table = record - 24ull * (block % kBlocksPerTable);
    const uint8_t* rec = nullptr;
    uint8_t small[4];
    if (table == tableAt_) {
      rec = tableBytes_ + (record - table) + 20;
    } else if (table <= reader_.Size() && reader_.Size() - table >= kBlockSize &&
               reader_.ReadAt(table, tableBytes_, kBlockSize, error)) {
      tableAt_ = table;
      rec = tableBytes_ + (record - table) + 20;
    } else {
      if (!reader_.ReadAt(record + 20, small, 4, error)) return false;
      rec = small;
    }
    next = uint32_t(rec[1]) << 16 | uint32_t(rec[2]) << 8 | rec[3];
    return true;
  }

  bool ReadListing() {
    std::unordered_set<uint32_t> seen;
    uint32_t block = header_.tableFirstBlock;
    uint8_t buf[kBlockSize];
    for (uint32_t i = 0; i < header_.tableBlockCount && block != kEndOfChain; ++i) {
      // A chain that comes back to a block would list its entries again and again.
      if (!seen.insert(block).second)
        return Fail("the file listing's block chain loops back to block " + std::to_string(block));
      if (!reader_.ReadAt(DataOffset(block), buf, sizeof(buf), error_)) return false;
      for (uint32_t e = 0; e < kEntriesPerBlock; ++e) {
        const uint8_t* rec = buf + e * kEntryBytes;
        if (rec[0] == 0) break;
        if (!ReadEntry(rec)) return false;
      }
      if (!NextBlock(block, block, error_)) return false;
    }
    return true;
  }

  bool ReadEntry(const uint8_t* rec) {
    uint8_t flags = rec[0x28];
    uint32_t length = flags & 0x3F;
    // The length bits reach 63 but the name field holds 40 bytes.
    if (length > kNameField)
      return Fail("refusing directory entry with name length " + std::to_string(length) +
                  " (the name field holds 40 bytes)");
    Listed l;
    l.name.assign(reinterpret_cast<const char*>(rec), length);
    if (!NameIsSafe(l.name))
      return Fail("refusing directory entry with unsafe name: " + Quoted(l.name));
    l.directory = (flags & 0x80) != 0;
    l.blockCount = Le24(rec + 0x2C);
    l.firstBlock = Le24(rec + 0x2F);
    l.parent = uint16_t(rec[0x32] << 8 | rec[0x33]);
    l.size = Be32(rec + 0x34);
    listed_.push_back(std::move(l));
    return true;
  }

  // Parents are resolved once the whole listing is known, so a directory listed after its
  // contents still holds them; a parent that is missing or is a file is refused.
  bool ResolvePaths() {
    // One folder holding a name twice would have its later entry overwrite the earlier.
    std::set<std::pair<uint16_t, std::string>> names;
    for (const Listed& l : listed_)
      if (!names.emplace(l.parent, l.name).second)
        return Fail("refusing directory entry " + Quoted(l.name) +
                    ": its folder already holds an entry of that name");
    for (const Listed& l : listed_) {
      if (l.parent == kRootIndex) continue;
      if (l.parent >= listed_.size())
        return Fail("refusing directory entry " + Quoted(l.name) + ": its parent index " +
                    std::to_string(l.parent) + " names no entry of the listing");
      if (!listed_[l.parent].directory)
        return Fail("refusing directory entry " + Quoted(l.name) + ": its parent " +
                    Quoted(listed_[l.parent].name) + " is a file");
    }
    prefix_.assign(listed_.size(), std::string());
    state_.assign(listed_.size(), kUnresolved);
    for (const Listed& l : listed_) {
      if (l.directory) continue;
      std::string path;
      if (l.parent != kRootIndex) {
        if (!DirectoryPrefix(l.parent)) return false;
        path = prefix_[l.parent];
      }
      path += l.name;
      if (path.size() > kMaxPath)
        return Fail("refusing directory entry " + Quoted(l.name) + ": its path is longer than " +
                    std::to_string(kMaxPath) + " bytes");
      if (uint64_t(l.size) > uint64_t(l.blockCount) * kBlockSize)
        return Fail(path + ": block chain ended " +
                    std::to_string(uint64_t(l.size) - uint64_t(l.blockCount) * kBlockSize) +
                    " bytes short");
      // Checked before a buffer of that size is reserved.
      if (l.size > reader_.Size())
        return Fail(path + ": the listing gives it " + std::to_string(l.size) +
                    " bytes, more than the whole package holds (" + std::to_string(reader_.Size()) +
                    " bytes)");
      entries_.push_back({path, l.size, l.firstBlock, l.blockCount});
      total_ += l.size;
    }
    return true;
  }

  // Fills prefix_[dir] ("a/b/") and those of its ancestors, without recursion.
  bool DirectoryPrefix(uint16_t dir) {
    std::vector<uint16_t> chain;
    uint16_t cur = dir;
    while (cur != kRootIndex && state_[cur] != kResolved) {
      if (state_[cur] == kOnChain)
        return Fail("refusing directory entry " + Quoted(listed_[cur].name) +
                    ": its parent directories form a loop");
      state_[cur] = kOnChain;
      chain.push_back(cur);
      cur = listed_[cur].parent;
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      const Listed& d = listed_[*it];
      std::string p = d.parent == kRootIndex ? std::string() : prefix_[d.parent];
      p += d.name;
      p += '/';
      if (p.size() > kMaxPath)
        return Fail("refusing directory entry " + Quoted(d.name) + ": its path is longer than " +
                    std::to_string(kMaxPath) + " bytes");
      prefix_[*it] = std::move(p);
      state_[*it] = kResolved;
    }
    return true;
  }

  bool Gather(const Entry& e, std::vector<uint8_t>& data) {
    data.resize(e.size);
    uint64_t remaining = e.size;
    if (e.blockCount != 0 && e.size != 0 && e.firstBlock != kEndOfChain) {
      uint32_t block = e.firstBlock;
      uint32_t blocksRead = 0;
      size_t at = 0;
      // Blocks that follow each other in the package are fetched in one read.
      uint64_t runFrom = 0;
      size_t runAt = 0, runLength = 0;
      std::string why;
      auto flush = [&] {
        bool ok = runLength == 0 || reader_.Fetch(runFrom, data.data() + runAt, runLength, why);
        runLength = 0;
        return ok;
      };
      for (;;) {
        size_t take = size_t(std::min<uint64_t>(remaining, kBlockSize));
        uint64_t from = DataOffset(block);
        if (!reader_.Covers(from, take, why)) return Fail(e.path + ": " + why);
        if (runLength != 0 && runFrom + runLength == from) {
          runLength += take;
        } else {
          if (!flush()) return Fail(e.path + ": " + why);
          runFrom = from;
          runAt = at;
          runLength = take;
        }
        uint32_t next = kEndOfChain;
        if (!NextBlock(block, next, why)) return Fail(e.path + ": " + why);
        at += take;
        remaining -= take;
        if (++blocksRead >= e.blockCount || remaining == 0) break;
        block = next;
        if (block == kEndOfChain) break;
      }
      if (!flush()) return Fail(e.path + ": " + why);
    }
    if (remaining != 0)
      return Fail(e.path + ": block chain ended " + std::to_string(remaining) + " bytes short");
    return true;
  }

  bool WriteFiles() {
    // The title executable goes last: an unpack that stops early leaves none, so the next
    // start sees the package as not unpacked and begins again.
    for (Entry& e : entries_) {
      if (e.path == "default.xex") {
        std::swap(e, entries_.back());
        break;
      }
    }
    if (options_.log)
      std::fprintf(stderr, "[extract] %zu files, %lu MB -> %s\n", entries_.size(),
                   static_cast<unsigned long>(total_ >> 20), options_.outDirLabel.c_str());
    uint64_t done = 0;
    int lastPercent = -1;
    std::vector<uint8_t> data;
    for (const Entry& e : entries_) {
      if (!Gather(e, data)) return false;
      if (!sink_.Write(e.path, data.data(), data.size(), error_)) return false;
      done += e.size;
      if (options_.progress) options_.progress(done, total_);
      int percent = total_ == 0 ? 100 : int(done * 100 / total_);
      if (percent / 10 != lastPercent / 10) {
        if (options_.log)
          std::fprintf(stderr, "[extract] %3d%%  (%lu MB)\n", percent,
                       static_cast<unsigned long>(done >> 20));
        lastPercent = percent;
      }
    }
    if (options_.log)
      std::fprintf(stderr, "[extract] done: %zu files, %lu bytes\n", entries_.size(),
                   static_cast<unsigned long>(done));
    return true;
  }

  enum : uint8_t { kUnresolved, kOnChain, kResolved };

  const Reader& reader_;
  Sink& sink_;
  const UnpackOptions& options_;
  std::string& error_;
  Header header_;
  std::vector<Listed> listed_;
  std::vector<std::string> prefix_;
  std::vector<uint8_t> state_;
  std::vector<Entry> entries_;
  uint64_t total_ = 0;
  uint64_t tableAt_ = ~0ull;
  uint8_t tableBytes_[kBlockSize];
};

}  // namespace

bool Unpack(const Reader& reader, Sink& sink, const UnpackOptions& options, std::string& error) {
  return Unpacker(reader, sink, options, error).Run();
}

void RemoveStalePartials(const fs::path& outDir) {
  std::error_code ec;
  // Links are not followed: only what lies inside the output folder is looked at.
  fs::recursive_directory_iterator it(outDir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const size_t at = name.rfind(kPartMarker);
    if (at == std::string::npos || at == 0) continue;
    std::error_code typeError;
    if (!it->is_regular_file(typeError) || it->is_symlink(typeError)) continue;
    // A partial file of a run that still goes on is that run's own.
    const long pid = std::strtol(name.c_str() + at + std::strlen(kPartMarker), nullptr, 10);
    if (pid > 0 && pid != long(::getpid()) && (::kill(pid_t(pid), 0) == 0 || errno == EPERM))
      continue;
    std::error_code removeError;
    fs::remove(it->path(), removeError);
  }
}

bool Extract(const fs::path& package, const fs::path& outDir, std::string& error,
             const Progress& progress) {
  RemoveStalePartials(outDir);
  Reader reader;
  if (!Reader::Open(package, reader, error)) return false;
  DirectorySink sink(outDir);
  UnpackOptions options;
  options.packageLabel = package.string();
  options.outDirLabel = outDir.string();
  options.progress = progress;
  return Unpack(reader, sink, options, error);
}

}  // namespace StfsExtract
