// The log file: standard error goes through a pipe to one tee thread, which copies every
// byte to the console, to "tg_runtime.log" and to a ring of recent output.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/core/fatal.h"
#include "runtime/host/host.h"
#include "runtime/host/io/file_io.h"
#include "runtime/host/log_ring_internal.h"

namespace fs = std::filesystem;

void LogRing_Append(LogRing& ring, int64_t ns, std::string bytes) {
  ring.bytes += bytes.size();
  ring.chunks.push_back(RingChunk{ns, std::move(bytes)});
  while (ring.chunks.size() > 1 &&
         (ring.bytes > LogRing::kMaxBytes || ns - ring.chunks.front().ns > LogRing::kMaxAgeNs)) {
    ring.bytes -= ring.chunks.front().bytes.size();
    ring.chunks.pop_front();
  }
}

std::string LogRing_Collect(const LogRing& ring, int64_t from, int64_t to) {
  std::string out;
  for (const RingChunk& c : ring.chunks)
    if (c.ns >= from && c.ns <= to) out += c.bytes;
  return out;
}

namespace LogFile {
namespace {
constexpr size_t kChunk = 65536;
constexpr uint64_t kDefaultCapMb = 256;
// How long the tee waits for end-of-file after End before it concludes that another process
// (a child that inherited the descriptor) keeps the pipe open.
constexpr int kOrphanIdleMs = 500;

std::atomic<bool> g_live{false};
std::atomic<int> g_file{-1};
std::atomic<int> g_pipeRead{-1};
std::atomic<int> g_origErr{-1};
fs::path g_path;
std::thread g_thread;
LogRing g_ring;
std::mutex g_ringMutex;
std::atomic<uint64_t> g_read{0};
std::atomic<uint64_t> g_written{0};
// Set by the tee from before its read until the chunk is written: between the read and the
// count the pipe is empty and both counters agree, yet the chunk is on no file.
std::atomic<bool> g_teeBusy{false};
// Serialises Begin, End and Path; never taken on the flush path.
std::mutex g_stateMutex;
// Set when the tee stopped without end-of-file: the read end must stay open, since a late
// writer would otherwise die of SIGPIPE.
bool g_pipeOrphaned = false;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The size cap in bytes (0: none) and, when the variable could not be read as a number,
// the line that says the default stays.
uint64_t ReadCap(std::string& note) {
  const char* v = std::getenv("TG_LOG_MAX_MB");
  if (v == nullptr || v[0] == '\0') return kDefaultCapMb << 20;
  bool digits = true;
  for (const char* p = v; *p != '\0'; ++p) digits = digits && *p >= '0' && *p <= '9';
  if (!digits) {
    note = std::string("[log] TG_LOG_MAX_MB=") + v + " is not a whole number of MB — keeping the " +
           std::to_string(kDefaultCapMb) + " MB cap\n";
    return kDefaultCapMb << 20;
  }
  errno = 0;
  unsigned long long mb = std::strtoull(v, nullptr, 10);
  if (errno == ERANGE || mb > (UINT64_MAX >> 20)) return UINT64_MAX;
  return uint64_t(mb) << 20;
}

void TeeLoop(uint64_t cap) {
  std::vector<char> buf(kChunk);
  uint64_t fileBytes = 0;
  bool capped = false;
  bool writeFailed = false;
  int idleMs = 0;
  const int in = g_pipeRead.load();
  for (;;) {
    pollfd pfd{in, POLLIN, 0};
    int ready = poll(&pfd, 1, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      idleMs = g_live.load() ? 0 : idleMs + 100;
      if (idleMs >= kOrphanIdleMs) {
        g_pipeOrphaned = true;
        break;
      }
      continue;
    }
    idleMs = 0;
    g_teeBusy.store(true);
    ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) {
      g_teeBusy.store(false);
      continue;
    }
    if (n <= 0) {
      g_teeBusy.store(false);
      break;
    }
    g_read.fetch_add(uint64_t(n));
    int64_t now = NowNs();
    {
      std::lock_guard<std::mutex> lock(g_ringMutex);
      LogRing_Append(g_ring, now, std::string(buf.data(), size_t(n)));
    }
    int console = g_origErr.load();
    if (console >= 0) WriteAll(console, std::string_view(buf.data(), size_t(n)));
    int file = g_file.load();
    if (file >= 0 && !capped) {
      if (!WriteAll(file, std::string_view(buf.data(), size_t(n))) && !writeFailed) {
        // A full disk would otherwise cut the log without a word.
        writeFailed = true;
        if (console >= 0) {
          char notice[256];
          int len = std::snprintf(notice, sizeof(notice),
                                  "[log] writing the log file failed (%s) — the file may be cut "
                                  "short; the console copy continues\n",
                                  std::strerror(errno));
          WriteAll(console, std::string_view(notice, size_t(len)));
        }
      }
      fileBytes += uint64_t(n);
      if (cap != 0 && fileBytes >= cap) {
        char notice[640];
        int len = std::snprintf(
            notice, sizeof(notice),
            "\n[log] SIZE CAP REACHED (%llu MB) — nothing further is written to this file; the "
            "console copy continues. This is not a crash. If you are reporting a bug, SAY SO: "
            "reaching this cap means something is logging per frame or per draw, which is "
            "itself the defect worth reporting. TG_LOG_MAX_MB=N raises it, TG_LOG_MAX_MB=0 "
            "removes it.\n",
            static_cast<unsigned long long>(cap >> 20));
        WriteAll(file, std::string_view(notice, size_t(len)));
        capped = true;
      }
    }
    g_written.fetch_add(uint64_t(n));
    g_teeBusy.store(false);
  }
}

// Moves an existing log aside to the same name + ".1". Only regular files and links are
// moved, so a log path naming a device or a pipe is written to, never renamed.
void Rotate(const fs::path& candidate) {
  struct stat st {};
  if (lstat(candidate.c_str(), &st) != 0) return;
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return;
  std::string previous = candidate.string() + ".1";
  unlink(previous.c_str());
  rename(candidate.c_str(), previous.c_str());
}

// The same descriptor, renumbered above the standard three when it is one of them.
int AboveStandard(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close(fd);
  return moved;
}

int OpenCandidate(const fs::path& candidate, int extraFlags, mode_t mode = 0644) {
  Rotate(candidate);
  return open(candidate.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | extraFlags, mode);
}
}  // namespace

bool Begin(const fs::path& dir, const char* fileName) {
  TgSetLogFlush(&Flush);
  std::lock_guard<std::mutex> state(g_stateMutex);
  if (g_live.load()) return true;
  if (Env_On("TG_NO_LOG_FILE")) {
    std::fprintf(stderr, "[log] TG_NO_LOG_FILE is set — no log file this run (stderr only)\n");
    return false;
  }
  int fd = -1;
  fs::path path;
  int lastErr = 0;
  const char* explicitPath = std::getenv("TG_LOG_FILE");
  if (explicitPath != nullptr && explicitPath[0] != '\0') {
    path = explicitPath;
    fd = OpenCandidate(path, 0);
    if (fd < 0) {
      lastErr = errno;
      std::fprintf(stderr,
                   "[log] TG_LOG_FILE=%s cannot be opened (%s) — trying the default location\n",
                   explicitPath, std::strerror(lastErr));
    }
  }
  if (fd < 0) {
    fs::path preferred = dir / fileName;
    path = preferred;
    fd = OpenCandidate(path, 0);
    if (fd < 0) {
      int preferredErr = lastErr = errno;
      std::error_code ec;
      fs::path tmp = fs::temp_directory_path(ec);
      if (!ec && !tmp.empty()) {
        path = tmp / fileName;
        // The temporary directory is shared with other users: never follow a link planted
        // there and never adopt a file someone else created after the rotation. The log
        // names the player's paths, so other users may not read it there.
        fd = OpenCandidate(path, O_NOFOLLOW | O_EXCL, 0600);
        if (fd >= 0)
          std::fprintf(stderr,
                       "[log] %s is not writable (%s) — the log goes to the temp directory "
                       "instead\n",
                       preferred.c_str(), std::strerror(preferredErr));
        else
          lastErr = errno;
      }
    }
  }
  if (fd < 0) {
    std::fprintf(stderr, "[log] could not open a log file anywhere (%s) — stderr only\n",
                 std::strerror(lastErr));
    return false;
  }
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "[log] pipe() failed (%s) — stderr only\n", std::strerror(errno));
    close(fd);
    return false;
  }
  // With a standard descriptor closed, the file or the pipe may have been given its number;
  // keep them above 2 so the redirection below cannot overwrite one of them.
  fd = AboveStandard(fd);
  pipeFds[0] = AboveStandard(pipeFds[0]);
  pipeFds[1] = AboveStandard(pipeFds[1]);
  if (fd < 0 || pipeFds[0] < 0 || pipeFds[1] < 0) {
    std::fprintf(stderr, "[log] pipe() failed (%s) — stderr only\n", std::strerror(errno));
    for (int d : {fd, pipeFds[0], pipeFds[1]})
      if (d >= 0) close(d);
    return false;
  }
  std::string capNote;
  uint64_t cap = ReadCap(capNote);
  std::fflush(stderr);
  g_origErr.store(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
  dup2(pipeFds[1], STDERR_FILENO);
  close(pipeFds[1]);
  g_pipeRead.store(pipeFds[0]);
  g_file.store(fd);
  g_path = path;
  g_pipeOrphaned = false;
  g_live.store(true);
  g_thread = std::thread(TeeLoop, cap);
  static std::once_flag atExit;
  std::call_once(atExit, [] { std::atexit(End); });
  std::fprintf(stderr,
               "[log] writing a copy of this output to %s (attach it to a bug report; the "
               "previous run is %s.1)\n",
               path.c_str(), path.filename().c_str());
  if (!capNote.empty()) std::fputs(capNote.c_str(), stderr);
  return true;
}

void Flush(unsigned milliseconds) {
  // Called from the crash handler: no locks, no allocation.
  if (!g_live.load()) return;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int pending = 0;
    int in = g_pipeRead.load();
    if (in < 0 || ioctl(in, FIONREAD, &pending) != 0) pending = 0;
    if (pending == 0 && !g_teeBusy.load() && g_read.load() == g_written.load()) return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t elapsedMs =
        (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsedMs >= int64_t(milliseconds)) return;
    timespec wait{0, 1000000};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
  }
}

void End() {
  std::lock_guard<std::mutex> state(g_stateMutex);
  if (!g_live.exchange(false)) return;
  std::fflush(stderr);
  int orig = g_origErr.load();
  if (orig >= 0)
    dup2(orig, STDERR_FILENO);
  else
    close(STDERR_FILENO);
  if (g_thread.joinable()) g_thread.join();
  if (orig >= 0) close(orig);
  g_origErr.store(-1);
  int in = g_pipeRead.exchange(-1);
  if (in >= 0 && !g_pipeOrphaned) close(in);
  int file = g_file.exchange(-1);
  if (file >= 0) close(file);
}

fs::path Path() {
  std::lock_guard<std::mutex> state(g_stateMutex);
  return g_path;
}

std::string Recent(std::chrono::steady_clock::time_point from,
                   std::chrono::steady_clock::time_point to) {
  auto ns = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  std::lock_guard<std::mutex> lock(g_ringMutex);
  return LogRing_Collect(g_ring, ns(from), ns(to));
}
}  // namespace LogFile
