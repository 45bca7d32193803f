// Whole-file writes through a temporary file and a rename.
#include "runtime/host/io/file_io.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool WriteFileReplacing(const std::string& temp, const std::string& path, std::string_view text,
                        bool delete_and_retry, unsigned mode) {
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  // O_TRUNC keeps the mode of a file that already existed.
  if (fchmod(fd, mode) != 0) {
    close(fd);
    unlink(temp.c_str());
    return false;
  }
  // Synced before the rename: otherwise a power cut can leave the new name on an empty file.
  bool ok = WriteAll(fd, text) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok) {
    ok = rename(temp.c_str(), path.c_str()) == 0;
    if (!ok && delete_and_retry) {
      unlink(path.c_str());
      ok = rename(temp.c_str(), path.c_str()) == 0;
    }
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

bool WriteFileAtomically(const std::string& path, const std::string& text) {
  return WriteFileReplacing(path + ".tmp", path, text, false);
}
