// Output capture for tests: the standard error stream of a piece of code, in this
// process or in a forked child.
#pragma once

#include <functional>
#include <string>

#include "tests/support/process.h"

// Runs `body` with file descriptor 2 redirected and returns what it wrote there.
std::string CaptureStderr(const std::function<void()>& body);

// Runs `body` in a forked child (its standard error collected); the child exits with 0
// when `body` returns. exitCode is 128 + signal when the child died of a signal.
ProcessResult RunInChild(const std::function<void()>& body);
