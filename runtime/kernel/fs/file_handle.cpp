// File handles: a save is replaced by writing a new file beside it and renaming that over
// the old one on the last close, so an interrupted or failed save keeps the previous file.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/host/io/file_io.h"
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

namespace {
// The writer a partial file's name gives: its pid, 0 for an ownerless partial of an earlier
// build, -1 when the name is not a partial file's.
long PartialOwner(const std::string& name) {
  const size_t at = name.rfind(kPartialMarker);
  if (at == std::string::npos || at == 0) return -1;
  const char* p = name.c_str() + at + std::strlen(kPartialMarker);
  if (*p++ != '.') return -1;
  char* end = nullptr;
  const long pid = std::strtol(p, &end, 10);
  if (end != p && *end == '.' && std::strlen(end + 1) == 6 && pid > 0) return pid;
  // mkstemp's six characters alone: made before partials carried their writer.
  if (std::strlen(p) == 6 && std::strchr(p, '.') == nullptr) return 0;
  return -1;
}
}  // namespace

void RemoveDeadPartials(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = readdir(d)) {
    const long owner = PartialOwner(e->d_name);
    if (owner < 0 || (owner > 0 && !ProcessGone(owner))) continue;
    struct stat st;
    // Links are not followed and folders (a container being copied) are left alone.
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    unlinkat(dirfd(d), e->d_name, 0);
  }
  closedir(d);
}

FILE* OpenPartialBeside(const std::string& target, std::string* partialPath,
                        const char** failedCall) {
  const std::filesystem::path t(target);
  const std::string folder = t.parent_path().empty() ? "." : t.parent_path().string();
  RemoveDeadPartials(folder);
  const std::string suffix =
      std::string(kPartialMarker) + "." + std::to_string(getpid()) + ".XXXXXX";
  // The partial lives beside the save, so its name obeys the same limit as the save's.
  std::string base = t.filename().string();
  if (base.size() + suffix.size() > NAME_MAX) base.resize(NAME_MAX - suffix.size());
  std::string pattern = (t.parent_path() / (base + suffix)).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) {
    *failedCall = "mkstemp";
    return nullptr;
  }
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
    const int saved = errno;
    close(fd);
    unlink(name.data());
    errno = saved;
    *failedCall = "fdopen";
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
