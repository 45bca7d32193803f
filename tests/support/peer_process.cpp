/*
 * Starts a child program with its output on pipes and drains both pipes on threads of their own,
 * so a full pipe does not stall the child while the test does other work. The stdout thread cuts
 * the bytes into lines and the stderr thread keeps plain text; both store under one mutex, which
 * the getters take too. WaitLine polls the stored lines. Stop and Kill end the child before they
 * join the threads, because a reader leaves its loop only at end of file or on a read error.
 */
#include "tests/support/peer_process.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin:/usr/sbin:/sbin");
  std::string dir;
  // An empty PATH entry yields the bare name, which access checks against the current folder.
  while (std::getline(dirs, dir, ':')) {
    std::filesystem::path p = std::filesystem::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  // Tried even when PATH leaves them out, since servers often live in folders an ordinary user's
  // PATH lacks.
  for (const char* d : {"/usr/sbin", "/sbin"}) {
    std::filesystem::path p = std::filesystem::path(d) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "";
}

PeerProcess::PeerProcess(const std::vector<std::string>& argv, const std::string& dir,
                         const std::map<std::string, std::string>& env, const std::string& package,
                         bool stdin_pipe) {
  // A name with a slash is used as it stands and resolved after the chdir below, so a relative one
  // counts from `dir`. argv must hold at least the program.
  std::string exe = argv[0].find('/') == std::string::npos ? FindProgram(argv[0]) : argv[0];
  if (exe.empty()) {
    ADD_FAILURE() << argv[0] << " is not installed: install the Debian package " << package
                  << " (tools/setup does)";
    return;
  }
  int out[2], err[2];
  int in[2] = {-1, -1};
  // O_CLOEXEC keeps these ends out of other children, which could otherwise hold a write end open
  // and delay end of file. The dup2 copies lose the flag, so the child's own streams survive
  // execv.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
  if (stdin_pipe && ::pipe2(in, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    if (in[0] >= 0) ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (::chdir(dir.c_str()) != 0) _exit(126);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args[0] = const_cast<char*>(exe.c_str());
    args.push_back(nullptr);
    ::execv(exe.c_str(), args.data());
    _exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (in[0] >= 0) ::close(in[0]);
  // Stays -1 without `stdin_pipe`, which Stop and Kill test before closing.
  stdin_fd_ = in[1];
  out_thread_ = std::thread([this, fd = out[0]] { Reader(fd, false); });
  err_thread_ = std::thread([this, fd = err[0]] { Reader(fd, true); });
}

void PeerProcess::Reader(int fd, bool is_err) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> g(mu_);
    if (is_err) {
      err_.append(buf, size_t(n));
      continue;
    }
    // A read may end inside a line: "ab\ncd" stores "ab" and keeps "cd" until its newline comes. A
    // last line without a newline does not reach lines_.
    partial_.append(buf, size_t(n));
    for (size_t eol; (eol = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, eol));
      partial_.erase(0, eol + 1);
    }
  }
  ::close(fd);
}

bool PeerProcess::running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  // A successful waitpid gives the pid back to the system, so reaped_ must be set or a later kill
  // could hit an unrelated process.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

size_t PeerProcess::LineCount() {
  std::lock_guard<std::mutex> g(mu_);
  return lines_.size();
}

std::string PeerProcess::WaitLine(const std::string& prefix, int ms, size_t from) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    {
      std::lock_guard<std::mutex> g(mu_);
      for (size_t i = from; i < lines_.size(); ++i)
        if (lines_[i].rfind(prefix, 0) == 0) return lines_[i];
    }
    // Tested after the search, so even `ms` 0 looks through the lines once.
    if (std::chrono::steady_clock::now() >= until) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<std::string> PeerProcess::Lines() {
  std::lock_guard<std::mutex> g(mu_);
  return lines_;
}

std::string PeerProcess::Err() {
  std::lock_guard<std::mutex> g(mu_);
  return err_;
}

void PeerProcess::Stop() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGTERM);
    // Gives the child about two seconds (200 waits of 10 ms) to obey SIGTERM before SIGKILL.
    for (int i = 0; i < 200 && running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (running()) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      reaped_ = true;
    }
  }
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
}

void PeerProcess::Kill(int sig) {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
  // The wait below has no time limit, so `sig` must be one that ends the child.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
  }
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
}

PeerProcess::~PeerProcess() { Stop(); }
