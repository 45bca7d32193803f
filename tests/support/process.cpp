/*
 * Runs a command to its end and returns its exit code with both output streams. One poll loop
 * reads the two pipes together, so the child cannot stall on one while the other is being read,
 * and the same loop watches the collected stderr for texts that trigger a signal or the creation
 * of a file. When the deadline passes the child is killed, and what was read so far is still
 * returned.
 */
#include "tests/support/process.h"

#include <chrono>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return result;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    for (const auto& [k, v] : options.env) setenv(k.c_str(), v.c_str(), 1);
    // Runs after the variables are set, so a name in both lists ends up removed.
    for (const auto& k : options.unset) unsetenv(k.c_str());
    if (!options.workingDir.empty() && chdir(options.workingDir.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Looks the program up on the PATH as changed above, and a relative path with a slash counts
    // from workingDir.
    execvp(args[0], args.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  // Without a touchPath the job counts as done from the start.
  bool signalled = false, touched = options.touchPath.empty();
  // True for an empty list, so touchPath alone creates the file at the first output on either
  // stream.
  const auto errHasAll = [&](const std::vector<std::string>& texts) {
    for (const std::string& t : texts)
      if (result.err.find(t) == std::string::npos) return false;
    return true;
  };
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      // The wait below then reports 128 + 9 = 137.
      kill(pid, SIGKILL);
      break;
    }
    // A timeout or an interrupted poll goes round again, where the deadline is checked.
    if (poll(fds, 2, int(left)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n > 0) {
        sinks[i]->append(buf, size_t(n));
        // Searches the whole text collected so far, so a match split over two reads is still
        // found.
        if (options.signal != 0 && !signalled && !options.signalWhenErrContains.empty() &&
            result.err.find(options.signalWhenErrContains) != std::string::npos) {
          kill(pid, options.signal);
          signalled = true;
        }
        if (!touched && errHasAll(options.touchWhenErrContains)) {
          const int fd = ::open(options.touchPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
          if (fd >= 0) close(fd);
          touched = true;
        }
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exitCode = ExitCodeOf(status);
  return result;
}

int ExitCodeOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

bool RunSelfTestsWith(const std::string& filter, const std::map<std::string, std::string>& env,
                      std::string* output, const std::vector<std::string>& unset) {
  ProcessOptions options;
  options.env = env;
  options.unset = unset;
  // The link is resolved in the forked child, which is still this test program, so the same binary
  // starts again.
  ProcessResult r = RunProcess({"/proc/self/exe", "--gtest_filter=" + filter}, options);
  if (output != nullptr) *output = r.out + r.err;
  // Skipped tests leave the exit code at 0, so they are looked for in the output and count as
  // failure.
  return r.exitCode == 0 && r.out.find("[  PASSED  ]") != std::string::npos &&
         r.out.find("[  SKIPPED ]") == std::string::npos;
}
