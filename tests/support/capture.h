// Output capture for tests: the standard error stream of a piece of code, in this
// process or in a forked child.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "tests/support/process.h"

// Runs `body` with file descriptor 2 redirected and returns what it wrote there.
std::string CaptureStderr(const std::function<void()>& body);

// Runs `body` in a forked child (its standard error collected); the child exits with 0
// when `body` returns. exitCode is 128 + signal when the child died of a signal.
ProcessResult RunInChild(const std::function<void()>& body);

// A stream that writes into memory, for code that prints to the FILE* it is given.
struct MemStream {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  MemStream() = default;
  MemStream(const MemStream&) = delete;
  MemStream& operator=(const MemStream&) = delete;
  std::string Text() {
    std::fflush(f);
    return std::string(buf, len);
  }
  ~MemStream() {
    std::fclose(f);
    std::free(buf);
  }
};
