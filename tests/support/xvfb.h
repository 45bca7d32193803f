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

#define REQUIRE_TOOL(name) \
  if (!OnPath(name)) GTEST_SKIP() << name " is not installed"
