// Running programs on a private X server for the window tests.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/support/process.h"

// Whether an executable of that name is on PATH.
bool OnPath(const char* tool);

// Runs argv under xvfb-run on a free display with a 24-bit screen. xvfb-run -a can lose the
// race for a display number to a parallel test; that start-up failure is retried.
ProcessResult UnderXvfb(const std::vector<std::string>& argv,
                        std::map<std::string, std::string> env = {});

// Shell text for scripts run under UnderXvfb: defines focus_window, which waits up to 10 s
// for the visible window titled "Pale Harbor..." and focuses it, or kills $pid and exits
// 90 when none comes.
extern const char kShFocusWindow[];

#define REQUIRE_TOOL(name) \
  if (!OnPath(name)) GTEST_SKIP() << name " is not installed"
