// File handles: a save is replaced by writing a new file beside it and renaming that over
// the old one on the last close, so an interrupted or failed save keeps the previous file.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/kernel/fs/file_handle_internal.h"
#include "runtime/kernel/fs/storage.h"

namespace {
std::atomic<void (*)()> g_beforeSync{nullptr};

bool SyncFolderOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}
}  // namespace

FILE* OpenPartialBeside(const std::string& target, std::string* partialPath) {
  std::string pattern = target + kPartialMarker + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) return nullptr;
  // mkstemp makes the file private; the replacement keeps the target's mode, or gets the
  // mode a plain create would give.
  struct stat st;
  if (stat(target.c_str(), &st) == 0) {
    fchmod(fd, st.st_mode & 07777);
  } else {
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
  }
  FILE* stream = fdopen(fd, "w+b");
  if (stream == nullptr) {
    close(fd);
    unlink(name.data());
    return nullptr;
  }
  *partialPath = name.data();
  return stream;
}

bool SyncFileAndFolder(FILE* stream, const std::string& path) {
  return std::fflush(stream) == 0 && fsync(fileno(stream)) == 0 && SyncFolderOf(path);
}

void FileHandle_SetBeforeSyncForTest(void (*hook)()) {
  g_beforeSync.store(hook, std::memory_order_release);
}

FileHandle::~FileHandle() { Retire(); }

void FileHandle::Retire() {
  if (stream == nullptr) return;
  FILE* const closing = stream;
  stream = nullptr;
  if (partialPath.empty()) {
    std::fclose(closing);
    return;
  }
  if (auto hook = g_beforeSync.load(std::memory_order_acquire)) hook();
  bool ok = !failed.load() && SyncFileAndFolder(closing, partialPath);
  int savedErrno = errno;
  ok = std::fclose(closing) == 0 && ok;
  if (ok && std::rename(partialPath.c_str(), hostPath.c_str()) == 0) {
    SyncFolderOf(hostPath);
    VfsForget(guestPath);
    return;
  }
  if (ok) savedErrno = errno;
  std::fprintf(stderr,
               "[kernel] close of '%s': the new content did not reach the disk whole (%s) — %s "
               "keeps what it held before\n",
               guestPath.c_str(), failed.load() ? "a write came up short" : strerror(savedErrno),
               hostPath.c_str());
  unlink(partialPath.c_str());
}
