// Whole-file reads, and whole-file writes through a temporary file and a rename.
#include "runtime/host/io/file_io.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

void (*g_fileWriteBeforeRename)(const std::string& temp) = nullptr;

bool WriteAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

bool ReadFileBytes(const std::string& path, std::string& out, uint64_t limit, bool* tooLarge) {
  out.clear();
  if (tooLarge) *tooLarge = false;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return false;
  }
  if (S_ISREG(st.st_mode) && uint64_t(st.st_size) > limit) {
    close(fd);
    if (tooLarge) *tooLarge = true;
    return true;
  }
  if (S_ISREG(st.st_mode)) out.reserve(size_t(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      out.clear();
      return false;
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same bound.
    if (out.size() + size_t(n) > limit) {
      close(fd);
      out.clear();
      if (tooLarge) *tooLarge = true;
      return true;
    }
    out.append(buffer, size_t(n));
  }
  close(fd);
  return true;
}

namespace {
// Gives `fd` its mode, writes `text` whole and syncs it, then closes it; false on any error.
bool FillAndClose(int fd, std::string_view text, unsigned mode, bool sync = true) {
  // O_TRUNC keeps the mode of a file that already existed.
  bool ok = fchmod(fd, mode) == 0;
  // Synced before the rename: otherwise a power cut can leave the new name on an empty file.
  ok = ok && WriteAll(fd, text) && (!sync || fsync(fd) == 0);
  // A close that reports an error may have lost bytes: the write counts as failed.
  return close(fd) == 0 && ok;
}

bool RenameIntoPlace(const std::string& temp, const std::string& path, bool delete_and_retry) {
  if (g_fileWriteBeforeRename) g_fileWriteBeforeRename(temp);
  bool ok = rename(temp.c_str(), path.c_str()) == 0;
  if (!ok && delete_and_retry) {
    unlink(path.c_str());
    ok = rename(temp.c_str(), path.c_str()) == 0;
  }
  if (!ok) {
    unlink(temp.c_str());
    return false;
  }
  // Make the rename itself durable; a failure here loses nothing already written.
  std::string dir = std::filesystem::path(path).parent_path().string();
  int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}

// The pid a name "<base>.tmp.<pid>.<n>" carries, or 0 when it is not one of those.
long TempOwner(const std::string& name, const std::string& base) {
  const std::string prefix = base + ".tmp.";
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return 0;
  const char* p = name.c_str() + prefix.size();
  char* end = nullptr;
  const long pid = std::strtol(p, &end, 10);
  if (end == p || *end != '.' || pid <= 0) return 0;
  const char* q = end + 1;
  if (*q == '\0') return 0;
  for (; *q; ++q)
    if (*q < '0' || *q > '9') return 0;
  return pid;
}

void RemoveDeadTemps(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string dir = p.parent_path().empty() ? "." : p.parent_path().string();
  const std::string base = p.filename().string();
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = readdir(d)) {
    const long pid = TempOwner(e->d_name, base);
    if (pid != 0 && pid != long(getpid()) && ProcessGone(pid)) unlinkat(dirfd(d), e->d_name, 0);
  }
  closedir(d);
}
}  // namespace

bool ProcessGone(long pid) { return pid > 0 && kill(pid_t(pid), 0) != 0 && errno == ESRCH; }

bool WriteFileWhole(const std::string& path, std::string_view data, unsigned mode, bool sync) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  return FillAndClose(fd, data, mode, sync);
}

bool WriteFileReplacing(const std::string& temp, const std::string& path, std::string_view text,
                        bool delete_and_retry, unsigned mode) {
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  if (!FillAndClose(fd, text, mode)) {
    unlink(temp.c_str());
    return false;
  }
  return RenameIntoPlace(temp, path, delete_and_retry);
}

bool WriteFileAtomically(const std::string& path, const std::string& text) {
  static std::atomic<unsigned> serial{0};
  RemoveDeadTemps(path);
  const std::string stem = path + ".tmp." + std::to_string(getpid()) + ".";
  std::string temp;
  int fd = -1;
  for (int tries = 0; tries < 64 && fd < 0; ++tries) {
    temp = stem + std::to_string(serial.fetch_add(1));
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  if (!FillAndClose(fd, text, 0644)) {
    unlink(temp.c_str());
    return false;
  }
  return RenameIntoPlace(temp, path, false);
}
