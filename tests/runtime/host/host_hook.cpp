// A child program for the log-file and settings tests: it owns its standard error the way
// tg_runtime does, so a test can watch the console and the file from outside.
//   log <dir> <name> <threads> <bytes> [marker]   Begin, write, End; report on stdout
//   twice <dir>                                   Begin twice with two names
//   stall <dir>                                   Begin, flood stderr, time Flush(2000)
//   settings-loop <file>                          save the settings file until killed
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "runtime/host/host.h"

namespace {
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteLines(unsigned thread, size_t bytes) {
  size_t written = 0;
  for (unsigned seq = 0; written < bytes; ++seq) {
    char line[160];
    int n = std::snprintf(line, sizeof(line), "t%u %08u %s\n", thread, seq,
                          "the quick brown fox jumps over the lazy dog, then does it again");
    if (::write(STDERR_FILENO, line, size_t(n)) != n) return;
    written += size_t(n);
  }
}

int Log(int argc, char** argv) {
  if (argc < 6) return 2;
  std::filesystem::path dir = argv[2];
  unsigned threads = unsigned(std::strtoul(argv[4], nullptr, 10));
  size_t bytes = std::strtoull(argv[5], nullptr, 10);
  auto t0 = std::chrono::steady_clock::now();
  bool ok = LogFile::Begin(dir, argv[3]);
  if (argc > 6) std::fprintf(stderr, "marker %s\n", argv[6]);
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i)
    workers.emplace_back(WriteLines, i, bytes / (threads == 0 ? 1 : threads));
  for (auto& w : workers) w.join();
  LogFile::Flush(10000);
  std::string recent = LogFile::Recent(t0, std::chrono::steady_clock::now());
  std::filesystem::path path = LogFile::Path();
  LogFile::End();
  std::fprintf(stderr, "after end\n");
  std::error_code ec;
  // A device as the log (/dev/full) has no content to compare.
  std::string file =
      path.empty() || !std::filesystem::is_regular_file(path, ec) ? std::string() : ReadFile(path);
  std::printf("begin=%d\npath=%s\nrecent-matches-file=%d\n", ok ? 1 : 0, path.c_str(),
              !file.empty() && recent == file ? 1 : 0);
  return 0;
}

int Twice(char** argv) {
  bool first = LogFile::Begin(argv[2], "a.log");
  bool second = LogFile::Begin(argv[2], "b.log");
  std::printf("first=%d second=%d path=%s\n", first ? 1 : 0, second ? 1 : 0,
              LogFile::Path().c_str());
  return 0;
}

int Stall(char** argv) {
  if (!LogFile::Begin(argv[2], "tg_runtime.log")) return 3;
  // Nobody reads the console, so the tee blocks on it and this writer on the tee.
  std::thread([] { WriteLines(0, 8u << 20); }).detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  LogFile::Flush(2000);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  std::printf("flush-ms=%lld\n", static_cast<long long>(ms));
  std::fflush(stdout);
  _exit(0);
}

int SettingsLoop(char** argv) {
  Settings_Load(argv[2]);
  for (unsigned i = 0;; ++i) Settings_SetVSync((i & 1) != 0);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (std::strcmp(argv[1], "log") == 0) return Log(argc, argv);
  if (std::strcmp(argv[1], "twice") == 0) return Twice(argv);
  if (std::strcmp(argv[1], "stall") == 0) return Stall(argv);
  if (std::strcmp(argv[1], "settings-loop") == 0) return SettingsLoop(argv);
  return 2;
}
