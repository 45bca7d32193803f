// SIGINT and SIGTERM: the handler only records the signal and wakes a watcher thread,
// which does the exit work (it takes locks and allocates, so it cannot run in the handler).
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "runtime/cpu/core/fatal.h"
#include "runtime/cpu/hooks/hooks.h"
#include "runtime/cpu/startup/startup.h"
#include "runtime/gpu/renderer.h"

namespace {
int g_signalPipe[2] = {-1, -1};
std::atomic<int> g_signalTaken{0};

void OnExitSignal(int sig) {
  // A second signal while the first one's work runs (a hung flush, an impatient ^C)
  // ends the process at once.
  if (g_signalTaken.exchange(sig) != 0) _exit(128 + sig);
  unsigned char byte = static_cast<unsigned char>(sig);
  int saved = errno;
  ssize_t n;
  do {
    n = write(g_signalPipe[1], &byte, 1);
  } while (n < 0 && errno == EINTR);
  errno = saved;
}

void WatchExitSignals() {
  pthread_setname_np(pthread_self(), "tg-signals");
  unsigned char byte = 0;
  ssize_t n;
  do {
    n = read(g_signalPipe[0], &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) return;
  int sig = byte;
  std::fprintf(stderr, "\n[host] signal %d — dumping renderer counters and exiting.\n", sig);
  VkRenderer_DumpStats();
  GapProbe_Report();
  FeProbe_Report();
  VkRenderer_SavePipelineCache();
  TgFlushAndExit(128 + sig);
}
}  // namespace

void InstallExitSignalHandlers() {
  static bool installed = false;
  if (installed) return;
  if (pipe2(g_signalPipe, O_CLOEXEC) != 0) {
    std::fprintf(stderr,
                 "[host] no exit-signal pipe (errno %d): SIGINT/SIGTERM end the process "
                 "without the counter dump\n",
                 errno);
    return;
  }
  installed = true;
  std::thread(WatchExitSignals).detach();
  struct sigaction sa {};
  sa.sa_handler = OnExitSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}
