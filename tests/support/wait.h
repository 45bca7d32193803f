// Waiting in a test for another thread's or process's progress: for the event itself, as
// long as a loaded machine makes it take, with a limit that only ends a test that would hang.
#pragma once

#include <chrono>
#include <thread>

// Polls `done` every `step` until it holds or `limit` has passed; false when it never held
// (the caller's assertion says what never came).
template <typename Done>
bool WaitFor(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(60),
             std::chrono::microseconds step = std::chrono::milliseconds(1)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(step);
  }
  return true;
}
