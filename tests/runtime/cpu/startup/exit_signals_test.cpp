#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "runtime/cpu/startup/startup.h"
#include "tests/support/capture.h"

namespace {
// The signal arrives while the process is busy (here: a thread spinning, the main thread
// asleep); the exit work runs on the watcher thread and ends the process with 128 + sig,
// skipping exit handlers.
TEST(ExitSignals, EndTheProcessWith128PlusTheSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    ProcessResult r = RunInChild([sig] {
      std::atexit([] { std::fprintf(stderr, "EXIT HANDLER RAN\n"); });
      InstallExitSignalHandlers();
      std::thread([] {
        std::atomic<unsigned long> spins{0};
        for (;;) spins.fetch_add(1, std::memory_order_relaxed);
      }).detach();
      kill(getpid(), sig);
      for (int i = 0; i < 500; ++i) usleep(10'000);
      std::fprintf(stderr, "SIGNAL IGNORED\n");
    });
    EXPECT_EQ(r.exitCode, 128 + sig);
    char want[96];
    std::snprintf(want, sizeof(want),
                  "\n[host] signal %d — dumping renderer counters and exiting.\n", sig);
    EXPECT_EQ(r.err, want);
  }
}
}  // namespace
