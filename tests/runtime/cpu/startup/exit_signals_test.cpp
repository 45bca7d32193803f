#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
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
      // The watcher's exit work takes as long as the machine makes it: two minutes before
      // the signal counts as ignored.
      for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
           std::chrono::steady_clock::now() < until;)
        usleep(10'000);
      std::fprintf(stderr, "SIGNAL IGNORED\n");
    });
    EXPECT_EQ(r.exitCode, 128 + sig);
    char want[96];
    std::snprintf(want, sizeof(want),
                  "\n[host] signal %d — dumping renderer counters and exiting.\n", sig);
    // Then the probe reports, the gap report first, and nothing after the exit work.
    ASSERT_EQ(r.err.rfind(want, 0), 0u) << r.err;
    const size_t gap = r.err.find("\n[gap] functions containing instructions");
    const size_t fe = r.err.find("\n[fe] frontend METER widget probe");
    EXPECT_NE(gap, std::string::npos) << r.err;
    EXPECT_NE(fe, std::string::npos) << r.err;
    EXPECT_LT(gap, fe);
    EXPECT_TRUE(r.err.ends_with("[fe]   no class name failed to resolve.\n")) << r.err;
  }
}
}  // namespace
