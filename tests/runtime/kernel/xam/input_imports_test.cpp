/*
 * Polls the controller imports with no real pad attached and compares result codes and whole guest
 * records. Requests go through CallImport, which loads r3 to r5 and returns r3, and records are
 * filled beforehand so that bytes left unwritten show up. Tests that depend on environment
 * variables run in a child process, where CHILD_CHECK turns a failure into exit code 1 and the
 * parent examines the error text.
 */
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cpu/core/imports.h"
#include "runtime/host/host.h"
#include "tests/support/capture.h"
#include "tests/support/guest_call.h"

namespace {
std::vector<uint8_t> Read(const GuestCall& g, uint32_t at, size_t n) {
  return std::vector<uint8_t>(g.base + at, g.base + at + n);
}

// The 0xAA fill matters where zeros are expected: without it a record that was never cleared would
// pass.
uint32_t Filled(GuestCall& g, size_t n) {
  uint32_t at = g.Alloc(n);
  std::memset(g.base + at, 0xAA, n);
  return at;
}

uint32_t CallImport(GuestCall& g, void (*import)(PPCContext&, uint8_t*), uint32_t r3, uint32_t r4,
                    uint32_t r5) {
  g.Arg(1, r3);
  g.Arg(2, r4);
  g.Arg(3, r5);
  g.Call(import);
  return g.ctx.r3.u32;
}

// Fails the child with the line number, which the parent then reports.
#define CHILD_CHECK(cond)                                                \
  do {                                                                   \
    if (!(cond)) {                                                       \
      std::fprintf(stderr, "child check failed at line %d\n", __LINE__); \
      std::_Exit(1);                                                     \
    }                                                                    \
  } while (0)

// Returns the lines of text that begin with prefix, line ends included, and so drops unrelated
// output of the child. A last line without a line end is kept as it is.
std::string LinesWith(const std::string& text, const std::string& prefix) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    // The comparison is clamped at the end of the text, so a remainder shorter than the prefix
    // simply does not match.
    if (text.compare(at, prefix.size(), prefix) == 0) out += text.substr(at, end - at);
    at = end;
  }
  return out;
}

// The first big-endian word is the packet number, 1 for a pad that has not changed. The other
// twelve bytes are the pad's state at rest.
const std::vector<uint8_t> kNeutral = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const std::vector<uint8_t> kZero16(16, 0);
}  // namespace

TEST(XamInputGetState, HeadlessUsersAndBadArguments) {
  // Users 0 and 1 count as connected even with no hardware. Other users get 1167 and a cleared
  // record, and a null record gives 0xC000000D.
  struct Case {
    uint32_t user;
    bool null;
    uint32_t result;
    std::vector<uint8_t> record;
  } cases[] = {
      {0, false, 0, kNeutral},      {1, false, 0, kNeutral},   {2, false, 1167, kZero16},
      {0xFF, false, 1167, kZero16}, {0, true, 0xC000000D, {}},
  };
  for (const Case& c : cases) {
    GuestCall g;
    uint32_t state = c.null ? 0 : Filled(g, 16);
    EXPECT_EQ(CallImport(g, __imp__XamInputGetState, c.user, 0, state), c.result) << c.user;
    if (!c.null) EXPECT_EQ(Read(g, state, 16), c.record) << c.user;
  }
}

TEST(XamInputGetState, EveryPollConsumesTheDebugFlagsEvenWithoutARecord) {
  struct Case {
    uint32_t user;
    bool null;
  } cases[] = {{0, true}, {0, false}, {7, false}};
  // Covers a null record, a good poll and a user out of range. The flags must be used up in all
  // three, or a request could fire at some later poll.
  for (const Case& c : cases) {
    GuestCall g;
    uint32_t state = c.null ? 0 : g.Alloc(16);
    // Requested again for each case, because consuming a flag clears it.
    Host_RequestDebugJump();
    Host_RequestDebugEnter();
    Host_RequestDebugMenu();
    CallImport(g, __imp__XamInputGetState, c.user, 0, state);
    EXPECT_FALSE(Host_ConsumeDebugJumpPressed()) << c.user << c.null;
    EXPECT_FALSE(Host_ConsumeDebugEnterPressed()) << c.user << c.null;
    EXPECT_FALSE(Host_ConsumeDebugMenuPressed()) << c.user << c.null;
  }
}

TEST(XamInputGetState, TheOpenPanelHidesANeutralPadButKeepsItsPacket) {
  GuestCall g;
  uint32_t state = Filled(g, 16);
  Settings_SetOverlayVisible(true);
  uint32_t result = CallImport(g, __imp__XamInputGetState, 0, 0, state);
  // Switched off before the checks, since the overlay state is shared with the tests that follow.
  Settings_SetOverlayVisible(false);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(Read(g, state, 16), kNeutral);
}

TEST(XamInputGetCapabilities, GamepadRecordAndBadUsers) {
  const std::vector<uint8_t> gamepad = {1,    1,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC0,
                                        0xFF, 0xC0, 0xFF, 0xC0, 0xFF, 0xC0, 0x00, 0xFF, 0x00, 0xFF};
  struct Case {
    uint32_t user;
    uint32_t result;
    std::vector<uint8_t> record;
  } cases[] = {{0, 0, gamepad}, {1, 0, gamepad}, {5, 1167, std::vector<uint8_t>(20, 0)}};
  for (const Case& c : cases) {
    GuestCall g;
    uint32_t caps = Filled(g, 20);
    EXPECT_EQ(CallImport(g, __imp__XamInputGetCapabilities, c.user, 0, caps), c.result);
    EXPECT_EQ(Read(g, caps, 20), c.record) << c.user;
  }
  // A null record is refused even for a user who is connected.
  GuestCall g;
  EXPECT_EQ(CallImport(g, __imp__XamInputGetCapabilities, 0, 0, 0), 0xC000000Du);
}

TEST(XamInputSetState, ResultsWithoutTouchingTheRecordWhenTheUserIsOutOfRange) {
  GuestCall g;
  uint32_t vib = g.Alloc(4);
  // Two 16-bit motor speeds in one word: 0x4000 is 16384 and 0x8000 is 32768, the pair the rumble
  // trace prints.
  g.Put32(vib, 0x40008000);
  EXPECT_EQ(CallImport(g, __imp__XamInputSetState, 0, 0, vib), 0u);
  // A null record is accepted for a connected user.
  EXPECT_EQ(CallImport(g, __imp__XamInputSetState, 1, 0, 0), 0u);
  // r5 in the no-access page: the user check answers first.
  EXPECT_EQ(CallImport(g, __imp__XamInputSetState, 2, 0, 0x10), 1167u);
}

TEST(XamInputSetState, RumbleTracePrintsEachChangeOncePerUser) {
  // Six calls make three lines. The second call for each user repeats the first and prints
  // nothing, and so does the second stop for user 0.
  struct Case {
    const char* trace;  // null: unset
    std::string want;
  } cases[] = {
      {"1",
       "[kernel] XamInputSetState(user=0, motors 16384/32768)\n"
       "[kernel] XamInputSetState(user=1, motors 16384/32768)\n"
       "[kernel] XamInputSetState(user=0, motors 0/0)\n"},
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    // Runs in a child so that the variable does not reach other tests.
    ProcessResult r = RunInChild([&] {
      if (c.trace)
        setenv("TG_RUMBLE_TRACE", c.trace, 1);
      else
        unsetenv("TG_RUMBLE_TRACE");
      GuestCall g;
      // The second block is never written. It serves as the stop request because fresh guest
      // memory reads as zero, which gives the motors 0/0 line.
      uint32_t on = g.Alloc(4), off = g.Alloc(4);
      g.Put32(on, 0x40008000);
      for (uint32_t user : {0u, 0u, 1u, 1u})
        CHILD_CHECK(CallImport(g, __imp__XamInputSetState, user, 0, on) == 0);
      CHILD_CHECK(CallImport(g, __imp__XamInputSetState, 0, 0, off) == 0);
      CHILD_CHECK(CallImport(g, __imp__XamInputSetState, 0, 0, off) == 0);
    });
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(LinesWith(r.err, "[kernel] XamInputSetState("), c.want);
  }
}

TEST(XamInputGetKeystrokeEx, NothingQueuedBeforeTheKeyboardIsLive) {
  GuestCall g;
  uint32_t user = g.Alloc(4);
  g.Put32(user, 0x55555555);
  uint32_t key = Filled(g, 8);
  // With nothing queued the call returns 1168 and clears the record, but leaves the user cell as
  // it was. The last call shows that a null record gives the same answer.
  EXPECT_EQ(CallImport(g, __imp__XamInputGetKeystrokeEx, user, 0, key), 1168u);
  EXPECT_EQ(Read(g, key, 8), std::vector<uint8_t>(8, 0));
  EXPECT_EQ(g.U32(user), 0x55555555u);
  EXPECT_EQ(CallImport(g, __imp__XamInputGetKeystrokeEx, user, 0, 0), 1168u);
}

// The script replaces user 0 and disconnects user 1; the panel masks it like a real pad.
TEST(XamInputGetState, ScriptedPadUnderTheOpenPanel) {
  ProcessResult r = RunInChild([] {
    // The script starts after 1 ms and moves to its next entry every 100000 ms, so LSUP stays held
    // for the rest of the test.
    setenv("TG_FAKE_START_MS", "1", 1);
    setenv("TG_FAKE_PRESS_MS", "100000", 1);
    setenv("TG_FAKE_PRESS_SEQ", "LSUP", 1);
    GuestCall g;
    uint32_t state = g.Alloc(16);
    CHILD_CHECK(CallImport(g, __imp__XamInputGetState, 1, 0, state) == 1167);
    CHILD_CHECK(CallImport(g, __imp__XamInputGetState, 0, 0, state) == 0);
    // Carries the clock past the 1 ms start, so that the next poll sees the held stick.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    CHILD_CHECK(CallImport(g, __imp__XamInputGetState, 0, 0, state) == 0);
    // The press raised the packet number from 1 to 2, and the signed word at offset 10 holds the
    // stick's full upward value.
    CHILD_CHECK(g.U32(state) == 2 && g.U16(state + 10) == 32767);
    Settings_SetOverlayVisible(true);
    CHILD_CHECK(CallImport(g, __imp__XamInputGetState, 0, 0, state) == 0);
    // The panel blanks the pad's twelve state bytes but keeps the packet number at 2.
    CHILD_CHECK(g.U32(state) == 2);
    for (uint32_t i = 4; i < 16; ++i) CHILD_CHECK(g.base[state + i] == 0);
    CHILD_CHECK(CallImport(g, __imp__XamInputGetState, 1, 0, state) == 1167);
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("[kernel] TG_FAKE_START_MS=1 — SYNTHETIC INPUT IS ON."), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[kernel] TG_FAKE_PRESS_MS=100000 — entries advance every 100000 ms;"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("synthetic LSUP HELD at 0s (stick 0,32767 / 0,0, packet 2)"),
            std::string::npos)
      << r.err;
}
