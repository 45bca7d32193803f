#include <cstdio>
#include <system_error>

#include <sys/stat.h>

#include "runtime/host/package/overlay_gen_error_internal.h"

namespace OverlayGen {

void Refuse(const std::string& message) { throw GenError(message); }

void WriteFileBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) Refuse("cannot write " + path.string());
  size_t written = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), f);
  // A full disk often shows only when the buffer is flushed.
  bool closed = std::fclose(f) == 0;
  if (written != bytes.size() || !closed) Refuse("short write on " + path.string());
}

std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) Refuse("cannot read " + path.string());
  struct stat st {};
  if (fstat(fileno(f), &st) != 0 || S_ISDIR(st.st_mode)) {
    // A directory opens for reading here, and its seek end is no size at all.
    std::fclose(f);
    Refuse("cannot read " + path.string());
  }
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  std::vector<uint8_t> bytes;
  if (size < 1 || std::fseek(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    return bytes;
  }
  bytes.resize(size_t(size));
  size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  if (got != bytes.size()) Refuse("short read on " + path.string());
  return bytes;
}

}  // namespace OverlayGen
