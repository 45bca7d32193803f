/*
 * Both ways out share one flush step, stdio streams first, then the log file, before the process
 * ends.
 */
#include "runtime/cpu/fatal.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "runtime/host/host.h"

namespace {
void FlushOutputs() {
  std::fflush(nullptr);
  LogFile::Flush(2000);
}
}  // namespace

void TgFatalAbort() {
  FlushOutputs();
  std::abort();
}

void TgFlushAndExit(int code) {
  FlushOutputs();
  _exit(code);
}
