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
// `touchWhenErrContains` and `touchPath` as in ProcessOptions: a file the test creates once
// the program's standard error holds every text (a scene held until then).
ProcessResult UnderXvfb(const std::vector<std::string>& argv,
                        std::map<std::string, std::string> env = {},
                        const std::vector<std::string>& touchWhenErrContains = {},
                        const std::string& touchPath = "");

// Shell text for scripts run under UnderXvfb, which start the program under test as $pid
// (writing its stderr to $log where they read it). Another process's progress takes as long
// as the machine makes it, so every wait is for the event itself, with a generous deadline:
//   wait_until WHAT TEST...   runs TEST until it succeeds; when $pid ends first or 120 s
//                             pass, prints "[script] never saw WHAT ...", the log, kills
//                             $pid and exits 3 (script_fail MESSAGE does the same)
//   in_log PATTERN            whether $log holds a line matching PATTERN
//   focus_window              waits for the visible window titled "Pale Harbor..." ($wid)
//                             and for the keyboard focus on it
//   hold_key_until KEY WHAT PATTERN   holds KEY down until $log matches PATTERN: a key read
//                             as held state is then seen however slow the frames are
//   end_script                waits for $pid, prints $log to standard error, removes it and
//                             exits with the program's code
extern const char kShFocusWindow[];

#define REQUIRE_TOOL(name) \
  if (!OnPath(name)) GTEST_SKIP() << name " is not installed"
