// Runs the host hook program (tests/runtime/host/host_hook.cpp) with a clean log
// environment: the test owns both of its output pipes.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/support/process.h"

inline ProcessResult RunHostHook(std::vector<std::string> args,
                                 std::map<std::string, std::string> env = {},
                                 const std::string& tmpDir = "") {
  args.insert(args.begin(), TG_HOST_HOOK_EXE);
  ProcessOptions opts;
  opts.env = std::move(env);
  if (!tmpDir.empty()) opts.env["TMPDIR"] = tmpDir;
  for (const char* name : {"TG_NO_LOG_FILE", "TG_LOG_FILE", "TG_LOG_MAX_MB"})
    if (opts.env.count(name) == 0) opts.unset.push_back(name);
  return RunProcess(args, opts);
}
