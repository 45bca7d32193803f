/*
 * Holds one registered log flush callback in an atomic and runs it, after the C streams, before
 * the process ends.
 */
#include "runtime/cpu/core/fatal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace {
std::atomic<void (*)(unsigned)> g_logFlush{nullptr};
}  // namespace

void TgSetLogFlush(void (*flush)(unsigned milliseconds)) { g_logFlush.store(flush); }

void TgFlushLog(unsigned milliseconds) {
  if (auto flush = g_logFlush.load()) flush(milliseconds);
}

void TgFlushOutputs(unsigned milliseconds) {
  // A null argument flushes every open output stream.
  std::fflush(nullptr);
  TgFlushLog(milliseconds);
}

void TgFatalAbort() {
  TgFlushOutputs(2000);
  std::abort();
}

void TgFlushAndExit(int code) {
  TgFlushOutputs(2000);
  _exit(code);
}
