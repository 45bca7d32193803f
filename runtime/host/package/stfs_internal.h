// The console package unpacker's inside: the bounds-checked reader, the block addressing of
// the read-only volume and the unpack core over any byte source and any output sink. The
// rest of the system calls `StfsExtract::Extract` (package.h); tests, the fuzz target and the
// benchmark come here for the parts below it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "runtime/host/package/package.h"

namespace StfsExtract {

constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kEndOfChain = 0xFFFFFF;
// Data blocks covered by one hash table of each level.
constexpr uint32_t kBlocksPerTable = 170;
constexpr uint32_t kBlocksPerLevel1 = 28900;
constexpr uint32_t kBlocksPerLevel2 = 4913000;

// Physical block index of data block n (block 0 begins at the data area base).
uint64_t PhysicalBlock(uint32_t n);
// Byte offset of data block n's 24-byte hash record, from the data area base.
uint64_t HashRecordOffset(uint32_t n);

// The package bytes, read at absolute offsets and never past the end.
class Reader {
 public:
  // Reads from memory that outlives the reader.
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes), size_(bytes.size()) {}
  // Opens a package file; false with "cannot open …" or "cannot stat …".
  static bool Open(const std::filesystem::path& path, Reader& reader, std::string& error);
  Reader() = default;
  Reader(Reader&& other) noexcept;
  Reader& operator=(Reader&& other) noexcept;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  uint64_t Size() const { return size_; }
  bool ReadAt(uint64_t offset, void* dst, size_t length, std::string& error) const;
  // The two halves of ReadAt: the bounds check with its error text, and the read of a range
  // the check has accepted (so that adjacent ranges can be fetched in one call).
  bool Covers(uint64_t offset, size_t length, std::string& error) const;
  bool Fetch(uint64_t offset, void* dst, size_t length, std::string& error) const;

 private:
  int fd_ = -1;
  std::span<const uint8_t> bytes_;
  uint64_t size_ = 0;
};

// Where unpacked files go. `path` is relative with "/" between components and has been
// checked: no empty, "." or ".." component, no "\", no byte below 0x20.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool Write(const std::string& path, const uint8_t* data, size_t size,
                     std::string& error) = 0;
};

// Writes below a directory, each file under a temporary name first and renamed into place
// once complete, so a reader never meets half a file.
class DirectorySink : public Sink {
 public:
  explicit DirectorySink(std::filesystem::path outDir) : outDir_(std::move(outDir)) {}
  bool Write(const std::string& path, const uint8_t* data, size_t size,
             std::string& error) override;

 private:
  std::filesystem::path outDir_;
};

// The directory sink names a file being written "<target>.tg-part-<pid>-<serial>", the
// serial counting up through the process; a name already taken (by anything, a link too)
// is skipped, and after this many taken names the write is refused.
constexpr int kPartNameAttempts = 64;
// Tests: the serial the next partial name of this process takes.
uint64_t NextPartSerialForTesting();

// Accepts everything and keeps nothing (a dry run).
class NullSink : public Sink {
 public:
  bool Write(const std::string&, const uint8_t*, size_t, std::string&) override { return true; }
};

struct UnpackOptions {
  std::string packageLabel;  // the package path, as the messages name it
  std::string outDirLabel;   // the output directory, as the messages name it
  bool log = true;           // the "[extract]" lines on stderr
  Progress progress;         // may be empty
};

// Unpacks every file of the package in `reader` into `sink`.
bool Unpack(const Reader& reader, Sink& sink, const UnpackOptions& options, std::string& error);

}  // namespace StfsExtract
