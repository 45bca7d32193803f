// Whether a thread of this process sleeps in the kernel, read from /proc.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <sys/types.h>

// The scheduler state letter of thread `tid` ('S' asleep, 'R' runnable), '?' when unreadable.
inline char ThreadState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// Samples every millisecond, up to about 2 s, for `run` samples in a row asleep; the longest
// run seen (`run` once the thread is parked or blocked in the kernel).
inline int AsleepRun(pid_t tid, int run = 10) {
  int asleep = 0;
  for (int sample = 0; sample < 2000 && asleep < run; ++sample) {
    asleep = ThreadState(tid) == 'S' ? asleep + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return asleep;
}

// Threads of this process whose name is `wanted` (all threads for null).
inline size_t ThreadsNamed(const char* wanted) {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += wanted == nullptr || name == wanted;
  }
  return n;
}
