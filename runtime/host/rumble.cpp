// The title's motor requests reach the controller as 700 ms commands, refreshed while they
// last, so a held request never lapses and a stop is sent once.
#include <atomic>
#include <chrono>
#include <cstdio>

#include "runtime/cpu/core/env.h"
#include "runtime/host/controller_internal.h"
#include "runtime/host/window_state_internal.h"

namespace {
using Clock = std::chrono::steady_clock;

// Carries the latest motor request from Host_PadRumble to the controller. The request waits in one
// atomic word until RumblePumpAt takes it, sends it if the strengths differ from the last ones
// sent, and repeats a running command once it is 250 ms old. The other state, apart from the
// second atomic counter, is unsynchronised, so pumping, issuing, configuring and reading counters
// belong on one thread.
std::atomic<uint64_t> g_padRumble{0};  // bit 32 pending, bits 16..31 left, 0..15 right
std::atomic<uint32_t> g_padRumbleOtherPad{0};
bool g_rumbleOff = false;
bool g_rumbleTrace = false;
uint64_t g_rumbleRequests = 0;
uint64_t g_rumbleIssues = 0;
bool g_rumbleEverIssued = false;
uint16_t g_rumbleLastL = 0;
uint16_t g_rumbleLastR = 0;
int g_rumbleLastRc = 0;
Clock::time_point g_rumbleLastIssue;
// Last strengths traced, so a repeated request does not fill the trace.
uint16_t g_tracedL = 65535;
uint16_t g_tracedR = 65535;

// SDL keeps old error text after later successes, so it is read only for a failing call.
const char* ErrorSuffix(int rc) { return rc != 0 ? SDL_GetError() : ""; }
}  // namespace

void Host_PadRumble(uint32_t user, uint16_t left, uint16_t right) {
  if (user != 0) {
    g_padRumbleOtherPad.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Bit 32 tells a stop (0, 0) from no request at all. Left 1 and right 2 give 0x100010002; a
  // newer request overwrites one not yet pumped.
  g_padRumble.store((uint64_t(1) << 32) | (uint64_t(left) << 16) | right);
}

void IssueRumbleAt(uint16_t left, uint16_t right, const char* why, Clock::time_point now) {
  SDL_GameController* c = Host_Controller();
  if (c == nullptr) return;
  const int rc = SDL_GameControllerRumble(c, left, right, 700);
  ++g_rumbleIssues;
  // Logs the first command and then changes of result, so refreshes stay quiet.
  if (!g_rumbleEverIssued || rc != g_rumbleLastRc)
    std::fprintf(
        stderr, "[host] rumble: %s -> SDL_GameControllerRumble(%u, %u) = %d%s%s (has-rumble: %s)\n",
        why, left, right, rc, rc != 0 ? ": " : "", ErrorSuffix(rc),
        SDL_GameControllerHasRumble(c) ? "yes" : "NO");
  g_rumbleEverIssued = true;
  g_rumbleLastRc = rc;
  // Recorded after a failure too, so a failed non-zero command waits for the refresh instead of
  // being retried on the next pump.
  g_rumbleLastL = left;
  g_rumbleLastR = right;
  g_rumbleLastIssue = now;
  if (g_rumbleTrace) std::fprintf(stderr, "[rumble] %s L=%u R=%u rc=%d\n", why, left, right, rc);
}

void IssueRumble(uint16_t left, uint16_t right, const char* why) {
  IssueRumbleAt(left, right, why, Clock::now());
}

void RumblePumpAt(Clock::time_point now) {
  if (g_rumbleOff) return;
  // Takes and clears in one step, so a request that arrives meanwhile is kept for the next pump.
  const uint64_t request = g_padRumble.exchange(0);
  if (request & (uint64_t(1) << 32)) {
    const uint16_t left = uint16_t(request >> 16);
    const uint16_t right = uint16_t(request);
    ++g_rumbleRequests;
    if (g_rumbleTrace && (left != g_tracedL || right != g_tracedR)) {
      g_tracedL = left;
      g_tracedR = right;
      std::fprintf(stderr, "[rumble] request #%llu L=%u R=%u%s\n",
                   static_cast<unsigned long long>(g_rumbleRequests), left, right,
                   Host_Controller() == nullptr ? " (no controller attached)" : "");
    }
    if (!g_rumbleEverIssued || left != g_rumbleLastL || right != g_rumbleLastR)
      IssueRumbleAt(left, right, "change", now);
  }
  // Refreshing at 250 ms leaves 450 ms of the running command as slack. A change sent just above
  // has age 0 and is not sent twice.
  if (g_rumbleEverIssued && (g_rumbleLastL != 0 || g_rumbleLastR != 0) &&
      now - g_rumbleLastIssue >= std::chrono::milliseconds(250))
    IssueRumbleAt(g_rumbleLastL, g_rumbleLastR, "refresh", now);
}

void RumbleConfigure() {
  g_rumbleOff = Env_Present("TG_NO_RUMBLE");
  g_rumbleTrace = Env_Present("TG_RUMBLE_TRACE");
  if (g_rumbleOff) {
    std::fprintf(stderr,
                 "[host] rumble: OFF (TG_NO_RUMBLE) — the title's motor requests are consumed and "
                 "discarded, as before part 108.\n");
    return;
  }
  if (!Env_Present("TG_RUMBLE_TEST")) return;
  SDL_GameController* c = Host_Controller();
  if (c == nullptr) {
    std::fprintf(stderr, "[host] rumble: TG_RUMBLE_TEST — no controller to pulse.\n");
    return;
  }
  // Bypasses IssueRumbleAt, so the pulse leaves the counters and last strengths untouched.
  const int rc = SDL_GameControllerRumble(c, 32768, 32768, 500);
  std::fprintf(stderr,
               "[host] rumble: TG_RUMBLE_TEST pulse (32768/32768, 500 ms) -> %d%s%s (has-rumble: "
               "%s)\n",
               rc, rc != 0 ? ": " : "", ErrorSuffix(rc),
               SDL_GameControllerHasRumble(c) ? "yes" : "NO");
}

RumbleCounters Rumble_Counters() {
  return {g_rumbleRequests, g_rumbleIssues, g_padRumbleOtherPad.load()};
}

void Rumble_ResetForTest() {
  g_padRumble = 0;
  g_padRumbleOtherPad = 0;
  g_rumbleRequests = g_rumbleIssues = 0;
  g_rumbleEverIssued = false;
  g_rumbleLastL = g_rumbleLastR = 0;
  g_rumbleLastRc = 0;
  g_tracedL = g_tracedR = 65535;
}
