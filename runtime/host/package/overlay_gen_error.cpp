#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/host/package/overlay_gen_error_internal.h"

namespace OverlayGen {

void Refuse(const std::string& message) { throw GenError(message); }

namespace {
void WriteInPlace(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) Refuse("cannot write " + path.string());
  size_t written = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), f);
  bool closed = std::fclose(f) == 0;
  if (written != bytes.size() || !closed) Refuse("short write on " + path.string());
}
}  // namespace

void WriteFileBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  // The title's file system serves whatever lies at `path`, so the new bytes go to a file
  // beside it and replace it whole, never leaving a truncated file in its place.
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    // A device or the like cannot be replaced, only written.
    WriteInPlace(path, bytes);
    return;
  }
  std::filesystem::path temp = path;
  temp += ".tmp." + std::to_string(getpid());
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Refuse("cannot write " + path.string());
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += size_t(n);
  }
  // A full disk often shows only when the data are flushed.
  const bool synced = fsync(fd) == 0;
  const bool closed = close(fd) == 0;
  if (written != bytes.size() || !synced || !closed) {
    unlink(temp.c_str());
    Refuse("short write on " + path.string());
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    Refuse("cannot write " + path.string());
  }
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
