// Runs the built program (or any command) in a child process for end-to-end tests.
#pragma once

#include <map>
#include <string>
#include <vector>

struct ProcessResult {
  int exitCode = -1;  // 128 + signal when the child died of a signal
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // Variables set (or, with a null-valued entry in `unset`, removed) for the child.
  std::map<std::string, std::string> env;
  std::vector<std::string> unset;
  std::string workingDir;
  int timeoutSeconds = 120;
  // When set: `signal` is sent to the child once its standard error contains this text.
  std::string signalWhenErrContains;
  int signal = 0;
  // When set: the file `touchPath` is created once the child's standard error contains every
  // one of these texts (a scene held until the test saw what it waits for).
  std::vector<std::string> touchWhenErrContains;
  std::string touchPath;
};

// The exit code of a waitpid status: 128 + signal when the child died of a signal.
int ExitCodeOf(int waitStatus);

// Runs argv[0] with the arguments, waits for it and collects both output streams.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Runs the calling test program again for the tests matching `filter`, with `env` set:
// the way to test a switch that is read once per process. True when they all passed.
// Variables named in `unset` are removed for the child.
bool RunSelfTestsWith(const std::string& filter, const std::map<std::string, std::string>& env,
                      std::string* output, const std::vector<std::string>& unset = {});

// The tg_runtime program of this build.
inline const char* RuntimeExe() { return TG_RUNTIME_EXE; }
