// Throughput of standard error through the log tee: pipe, tee thread, console copy, file
// copy and the recent-output ring. Console and file are /dev/null so the disk is not timed.
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "runtime/host/host.h"

namespace {
void StartTee() {
  static const bool started = [] {
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDERR_FILENO);
    close(null);
    unsetenv("TG_NO_LOG_FILE");
    setenv("TG_LOG_FILE", "/dev/null", 1);
    setenv("TG_LOG_MAX_MB", "0", 1);
    return LogFile::Begin("/dev", "null");
  }();
  if (!started) std::abort();
}

void WriteBlocks(benchmark::State& state) {
  StartTee();
  const std::string block(size_t(state.range(0)), 'x');
  for (auto _ : state) {
    size_t done = 0;
    while (done < block.size()) {
      ssize_t n = write(STDERR_FILENO, block.data() + done, block.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
  }
  LogFile::Flush(10000);
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
// One log line per write (the usual case) and whole 64 KiB blocks (a burst).
BENCHMARK(WriteBlocks)->Arg(100)->Arg(65536)->UseRealTime();
}  // namespace
