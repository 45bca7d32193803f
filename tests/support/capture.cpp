/*
 * Sends descriptor 2 to a temporary file while a test body runs, here or in a forked child, and
 * reads the file back afterwards.
 */
#include "tests/support/capture.h"

#include <cstdio>

#include <sys/wait.h>
#include <unistd.h>

namespace {
std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  // The writers share this file offset and leave it at the end.
  lseek(fd, 0, SEEK_SET);
  while ((n = read(fd, buf, sizeof(buf))) > 0) text.append(buf, size_t(n));
  return text;
}
}  // namespace

std::string CaptureStderr(const std::function<void()>& body) {
  std::fflush(stderr);
  FILE* file = std::tmpfile();
  if (file == nullptr) return {};
  int saved = dup(2);
  dup2(fileno(file), 2);
  body();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text = ReadAll(fileno(file));
  std::fclose(file);
  return text;
}

ProcessResult RunInChild(const std::function<void()>& body) {
  ProcessResult result;
  std::fflush(nullptr);
  FILE* file = std::tmpfile();
  if (file == nullptr) return result;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(file), 2);
    body();
    std::fflush(nullptr);
    // Leaves without the exit handlers and static destructors inherited from the parent, hence the
    // flush above.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.exitCode = ExitCodeOf(status);
  result.err = ReadAll(fileno(file));
  std::fclose(file);
  return result;
}
