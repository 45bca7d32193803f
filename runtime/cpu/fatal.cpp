#include "runtime/cpu/fatal.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/host/host.h"

void TgFatalAbort() {
  std::fflush(nullptr);
  LogFile::Flush(2000);
  std::abort();
}
