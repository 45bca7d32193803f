// A long-running child (a real server the tests talk to): started in a folder of its own,
// its output lines collected as they come, ended by its pid when the object goes away.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

class PeerProcess {
 public:
  // Starts argv in `dir`. A program that is not installed fails the calling test with
  // a message naming `package`.
  // With `stdin_pipe` the child reads a pipe this object holds open until Stop.
  PeerProcess(const std::vector<std::string>& argv, const std::string& dir,
              const std::map<std::string, std::string>& env, const std::string& package,
              bool stdin_pipe = false);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool started() const { return pid_ > 0; }
  bool running();
  // The first output line from line `from` on that starts with `prefix`, waiting up to
  // `ms`; "" when none came.
  std::string WaitLine(const std::string& prefix, int ms, size_t from = 0);
  size_t LineCount();
  std::vector<std::string> Lines();
  std::string Err();
  void Stop();
  // Sends `sig` at once and reaps the child (a kill the child gets no chance to notice).
  void Kill(int sig);

 private:
  void Reader(int fd, bool is_err);
  pid_t pid_ = -1;
  bool reaped_ = false;
  int stdin_fd_ = -1;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::string partial_, err_;
  std::thread out_thread_, err_thread_;
};

// The path of a program on PATH, "" when there is none.
std::string FindProgram(const std::string& name);
