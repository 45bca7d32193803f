/*
 * Plays scripts poll by poll through SyntheticInput_Step on a made-up clock and checks the pad,
 * the packet number, the debug key and the exact log text each time. Make builds a script with a
 * fresh state, and Expect walks a list of polls over it. The state remembers parks, fired keys and
 * the last pad, so the order of polls matters and a second Expect on the same Run carries on where
 * the first stopped. Most of the chosen times sit just before, on or just after a boundary.
 */
#include "runtime/kernel/xam/synthetic_input.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {
struct Run {
  SyntheticScript script;
  SyntheticState state;
};

std::unique_ptr<Run> Make(const char* text, int64_t startMs, uint32_t pressMs,
                          bool edgeMiss = false) {
  auto run = std::make_unique<Run>();
  run->script.startMs = startMs;
  run->script.pressMs = pressMs;
  run->script.edgeMiss = edgeMiss;
  std::string log;
  // Build comes after the interval is set, since the timeline takes the length of untimed entries
  // from it.
  run->script.Build(text, log);
  return run;
}

// One expected poll: the time, the outside readings and what comes back.
struct Poll {
  int64_t ms;
  uint16_t buttons;
  int16_t leftX, leftY;
  // The number starts at 1 and goes up by one when the pad differs from the previous poll, so an
  // unchanged pad repeats it.
  uint32_t packet;
  int32_t edge;
  std::string log;
  // Outside readings default to nothing having happened, so only polls that need a signal name
  // one.
  SyntheticExternals ext{};
};

void Expect(Run& run, const std::vector<Poll>& polls, const char* label) {
  for (const Poll& p : polls) {
    SyntheticStep s = SyntheticInput_Step(run.script, run.state, p.ms, p.ext);
    EXPECT_EQ(s.pad.buttons, p.buttons) << label << " at " << p.ms;
    EXPECT_EQ(s.pad.leftX, p.leftX) << label << " at " << p.ms;
    EXPECT_EQ(s.pad.leftY, p.leftY) << label << " at " << p.ms;
    EXPECT_EQ(s.pad.packet, p.packet) << label << " at " << p.ms;
    EXPECT_EQ(s.hostEdge, p.edge) << label << " at " << p.ms;
    EXPECT_EQ(s.log, p.log) << label << " at " << p.ms;
    // In these polls the pad counts as used when a button or the left stick is active.
    EXPECT_EQ(s.padUsed, s.pad.buttons != 0 || s.pad.leftX != 0 || s.pad.leftY != 0)
        << label << " at " << p.ms;
  }
}

// Times in the log are whole seconds rounded down: 5150 ms prints as 5s.
std::string Line(const std::string& text) {
  return "[kernel] TG_FAKE_START_MS: synthetic " + text + "\n";
}

// The interval is the entry's position counted from 0, so F4 in "NONE,F4" is interval 1.
std::string Edge(const char* name, int seconds, int interval, bool late) {
  return "[kernel] TG_FAKE_PRESS_SEQ: synthetic " + std::string(name) + " host debug edge at " +
         std::to_string(seconds) + "s (interval " + std::to_string(interval) +
         (late ? ", LATE — the 150 ms window was missed and this is the recovery" : "") +
         "). Needs TG_DEBUG_MENU=1 to have any effect.\n";
}

const char kParkJump[] =
    "[kernel] TG_FAKE_PRESS_SEQ: WAITJUMP parked at %ds — repeating the preceding entry until a "
    "screen request reaches the frontend.\n";
const char kParkWorld[] =
    "[kernel] TG_FAKE_PRESS_SEQ: WAITWORLD parked at %ds — emitting nothing until the renderer "
    "draws a world-sized frame (a loading screen must not be poked).\n";

const char kParkKeyboard[] =
    "[kernel] TG_FAKE_PRESS_SEQ: WAITKBPROMPTS parked at %ds — emitting nothing until the "
    "keyboard's prompts are being served.\n";

// Puts the seconds into one of the park texts above; 256 bytes hold the longest of them.
std::string Wait(const char* format, int seconds) {
  char line[256];
  std::snprintf(line, sizeof line, format, seconds);
  return line;
}

std::string Released(const char* name, int seconds, const char* why) {
  return "[kernel] TG_FAKE_PRESS_SEQ: " + std::string(name) + " released at " +
         std::to_string(seconds) + "s — " + why +
         "; the rest of the sequence now starts its intervals from here.\n";
}
}  // namespace

TEST(SyntheticInputStep, BootDelayAloneTapsStartEveryInterval) {
  // With no script the pad taps START once per interval, down for the first 150 ms. The delay must
  // be exceeded, so 5000 is still idle and 5001 presses. Later taps count from 5000, which puts
  // the next one at 10000.
  auto run = Make("", 5000, 5000);
  Expect(*run,
         {{0, 0, 0, 0, 1, 0, ""},
          {5000, 0, 0, 0, 1, 0, ""},
          {5001, 0x10, 0, 0, 2, 0, Line("START DOWN at 5s (packet 2)")},
          {5149, 0x10, 0, 0, 2, 0, ""},
          {5150, 0, 0, 0, 3, 0, Line("START up at 5s (packet 3)")},
          {9999, 0, 0, 0, 3, 0, ""},
          {10000, 0x10, 0, 0, 4, 0, Line("START DOWN at 10s (packet 4)")},
          {10150, 0, 0, 0, 5, 0, Line("START up at 10s (packet 5)")}},
         "5000");
}

TEST(SyntheticInputStep, ClauseEntriesHoldForTheirInterval) {
  // An ordinary tap would be up after 150 ms, but this entry is still down at 599, 499 ms in. NONE
  // takes over at 600 and releases everything.
  auto run = Make("LS0/32767+A@500,NONE", 100, 1000);
  Expect(*run,
         {{100, 0, 0, 0, 1, 0, ""},
          {101, 0x1000, 0, 32767, 2, 0,
           Line("LS0/32767+A HELD at 0s (stick 0,32767 / 0,0, packet 2)")},
          {599, 0x1000, 0, 32767, 2, 0, ""},
          {600, 0, 0, 0, 3, 0, Line("NONE DOWN at 0s (packet 3)")}},
         "held");
}

TEST(SyntheticInputStep, GlideTowardsTheNextGlideEntry) {
  // The stick moves in a straight line to the next glide entry. At 510, 500 of 1000 ms are gone,
  // giving 100 + 100 * 500 / 1000 = 150; at 1009 the 199.9 is cut to 199. These steps raise the
  // packet number without a log line. The last entry has no target, so it stays at 200, even after
  // the script ends at 2010.
  auto run = Make("LS100/0,LS200/0", 10, 1000);
  Expect(*run,
         {{11, 0, 100, 0, 2, 0, Line("LS100/0 HELD at 0s (stick 100,0 / 0,0, packet 2)")},
          {510, 0, 150, 0, 3, 0, ""},
          {1009, 0, 199, 0, 4, 0, ""},
          {1010, 0, 200, 0, 5, 0, Line("LS200/0 HELD at 1s (stick 200,0 / 0,0, packet 5)")},
          {1500, 0, 200, 0, 5, 0, ""},
          {2600, 0, 200, 0, 5, 0, ""}},
         "glide");
}

TEST(SyntheticInputStep, DebugKeyFiresOnceInItsWindowOrLate) {
  // F4 begins at 10 + 100 = 110, so the poll at 111 fires it in its window, and no later poll
  // repeats it.
  auto run = Make("NONE,F4", 10, 100);
  Expect(*run,
         {{50, 0, 0, 0, 1, 0, ""},
          {111, 0, 0, 0, 1, 4, Edge("F4", 0, 1, false)},
          {112, 0, 0, 0, 1, 0, ""},
          {5000, 0, 0, 0, 1, 0, ""}},
         "F4");
  // The last argument makes the step miss the normal window on purpose. F4 begins at 1010: 1159 is
  // 149 ms in and silent, and 1160 is 150 ms in and fires it as late.
  auto late = Make("NONE,F4", 10, 1000, true);
  Expect(*late,
         {{1011, 0, 0, 0, 1, 0, ""},
          {1159, 0, 0, 0, 1, 0, ""},
          {1160, 0, 0, 0, 1, 4, Edge("F4", 1, 1, true)},
          {2011, 0, 0, 0, 1, 0, ""}},
         "F4 edge miss");
  // A key whose interval passed unpolled fires late, one per poll, in order.
  auto missed = Make("F2,F3,A", 10, 100);
  // By 300 both keys' intervals are over and A, which began at 210, is down. F2 and F3 still come
  // out on separate polls, alongside the pad.
  Expect(*missed,
         {{300, 0x1000, 0, 0, 2, 2, Edge("F2", 0, 0, true) + Line("A DOWN at 0s (packet 2)")},
          {301, 0x1000, 0, 0, 2, 3, Edge("F3", 0, 1, true)},
          {302, 0x1000, 0, 0, 2, 0, ""}},
         "missed");
}

TEST(SyntheticInputStep, WaitJumpParksFromTheFirstPollAndShiftsLaterEntries) {
  auto run = Make("WAITJUMP,A", 1000, 100);
  SyntheticExternals serviced{0, 1, false};
  // The wait parks at 0, before the start delay is over. Release at 6000 takes 6000 ms off later
  // times: 7050 counts as 1050, still inside the wait's own 100 ms, and 7101 counts as 1101, just
  // after A's start at 1100.
  Expect(*run,
         {{0, 0, 0, 0, 1, 0, Wait(kParkJump, 0)},
          {5000, 0, 0, 0, 1, 0, ""},
          {6000, 0, 0, 0, 1, 0, Released("WAITJUMP", 6, "the screen landed"), serviced},
          {7050, 0, 0, 0, 1, 0, "", serviced},
          {7101, 0x1000, 0, 0, 2, 0, Line("A DOWN at 7s (packet 2)"), serviced}},
         "waitjump");
  // Parked after an entry, that entry is re-tapped on the real clock.
  auto replay = Make("B,WAITJUMP,X", 10, 200);
  // While parked, B's phase is the poll time modulo 200, down below 150: 350 gives 150 and is up,
  // 400 gives 0 and is down. Parked at 211 and released at 1150, the script loses 939 ms, so 1350
  // counts as 411, just past X's start at 410.
  Expect(*replay,
         {{11, 0x2000, 0, 0, 2, 0, Line("B DOWN at 0s (packet 2)")},
          {211, 0x2000, 0, 0, 2, 0, Wait(kParkJump, 0)},
          {350, 0, 0, 0, 3, 0, Line("B up at 0s (packet 3)")},
          {400, 0x2000, 0, 0, 4, 0, Line("B DOWN at 0s (packet 4)")},
          {1000, 0x2000, 0, 0, 4, 0, ""},
          {1150, 0, 0, 0, 5, 0,
           Released("WAITJUMP", 1, "the screen landed") + Line("WAITJUMP up at 1s (packet 5)"),
           serviced},
          {1350, 0x4000, 0, 0, 6, 0, Line("X DOWN at 1s (packet 6)"), serviced}},
         "replay");
}

// A poll that comes after the wait's whole interval still stops at the wait: the entry after
// it waits for the screen, however late the poller was.
TEST(SyntheticInputStep, ALatePollStopsAtTheWaitItWouldStepOver) {
  auto run = Make("B,WAITJUMP,X", 10, 200);
  SyntheticExternals serviced{0, 1, false};
  SyntheticInput_Step(run->script, run->state, 11, {});
  // By the clock alone, 500 falls inside X, which would run from 410 to 610. The park line is
  // looked for only at the first of these polls because it is logged once.
  for (int64_t ms : {500, 700, 5000}) {
    SyntheticStep s = SyntheticInput_Step(run->script, run->state, ms, {});
    EXPECT_NE(s.pad.buttons, 0x4000) << ms;
    if (ms == 500) EXPECT_EQ(s.log.rfind("[kernel] TG_FAKE_PRESS_SEQ: WAITJUMP parked at", 0), 0u);
  }
  SyntheticInput_Step(run->script, run->state, 5100, serviced);
  bool sawX = false;
  // Steps of 10 ms are much shorter than the 150 ms tap, so the search cannot jump over X.
  for (int64_t ms = 5100; ms < 6000 && !sawX; ms += 10)
    sawX = SyntheticInput_Step(run->script, run->state, ms, serviced).pad.buttons == 0x4000;
  EXPECT_TRUE(sawX);
}

TEST(SyntheticInputStep, WaitWorldNeedsThirtyWorldFramesInARow) {
  auto run = Make("WAITWORLD,A", 10, 100);
  // A reading of 2000 counts as a world frame and 1999 does not, which puts the two on either side
  // of the limit.
  SyntheticExternals world{2000, 0, false}, loading{1999, 0, false};
  std::vector<Poll> polls;
  int64_t t = 20;
  polls.push_back({t++, 0, 0, 0, 1, 0, Wait(kParkWorld, 0), loading});
  for (int i = 0; i < 29; ++i) polls.push_back({t++, 0, 0, 0, 1, 0, "", world});
  // One loading frame sets the count back to zero. Without that, the next world frame would be the
  // thirtieth and release the wait too early.
  polls.push_back({t++, 0, 0, 0, 1, 0, "", loading});
  for (int i = 0; i < 29; ++i) polls.push_back({t++, 0, 0, 0, 1, 0, "", world});
  // Here t is not advanced, so it stays at the release time, 80, for the polls below.
  polls.push_back({t, 0, 0, 0, 1, 0, Released("WAITWORLD", 0, "the world is rendering"), world});
  Expect(*run, polls, "waitworld");
  // Released at t with 10 ms of script time gone: A starts 90 ms of script time later.
  Expect(*run,
         {{t + 89, 0, 0, 0, 1, 0, "", world},
          {t + 91, 0x1000, 0, 0, 2, 0, Line("A DOWN at 0s (packet 2)"), world}},
         "after release");
}

// However late the keyboard's prompts come, the A behind the wait comes after them.
TEST(SyntheticInputStep, WaitKeyboardPromptsHoldsTheNextEntryUntilTheyAreServed) {
  auto run = Make("WAITKBPROMPTS,A", 10, 100);
  SyntheticExternals pending{}, served{};
  served.keyboardPromptsServed = true;
  // The park line appears once, and the silent polls up to 60000 show that time alone does not end
  // the wait.
  Expect(*run,
         {{20, 0, 0, 0, 1, 0, Wait(kParkKeyboard, 0), pending},
          {5000, 0, 0, 0, 1, 0, "", pending},
          {60000, 0, 0, 0, 1, 0, "", pending},
          {60010, 0, 0, 0, 1, 0, Released("WAITKBPROMPTS", 60, "the keyboard's prompts are served"),
           served}},
         "waitkbprompts");
  // Released at 60010 with 10 ms of script time gone: A starts 90 ms of script time later.
  Expect(*run,
         {{60099, 0, 0, 0, 1, 0, "", served},
          {60101, 0x1000, 0, 0, 2, 0, Line("A DOWN at 60s (packet 2)"), served}},
         "after release");
}

TEST(SyntheticInputStep, AutoBackAddsBAndBackIsAnnouncedOnce) {
  auto run = Make("BACK", 10, 1000);
  SyntheticExternals autoBack{0, 0, true};
  const std::string notice =
      "[kernel] TG_FAKE_PRESS_SEQ: BACK delivered to the guest at 0s (entry \"BACK\") — the map "
      "screen is BACK, so an unexplained one here would mean the INPUT path opens it, not the "
      "title\n";
  // The automatic B, 0x2000, is pressed even at 5, before the script starts, and joins BACK as
  // 0x2020. Dropping it at 12 changes the pad and logs BACK DOWN again, but the notice is not
  // repeated.
  Expect(*run,
         {{5, 0x2000, 0, 0, 2, 0, Line("BACK up at 0s (packet 2)"), autoBack},
          {11, 0x2020, 0, 0, 3, 0, Line("BACK DOWN at 0s (packet 3)") + notice, autoBack},
          {12, 0x0020, 0, 0, 4, 0, Line("BACK DOWN at 0s (packet 4)")},
          {13, 0x0020, 0, 0, 4, 0, ""}},
         "back");
}

TEST(SyntheticInputStep, TriggersAloneChangeThePacketButDoNotMarkThePad) {
  auto run = Make("LT", 10, 1000);
  // A trigger is a real change and gets a new packet number, yet padUsed stays false.
  SyntheticStep s = SyntheticInput_Step(run->script, run->state, 11, {});
  EXPECT_EQ(s.pad.leftTrigger, 255);
  EXPECT_EQ(s.pad.packet, 2u);
  EXPECT_FALSE(s.padUsed);
  // The same value in a different field must give a different digest, or such a change would go
  // unseen.
  EXPECT_NE(SyntheticInput_Digest(HostPadState{0, 0, 1, 0}),
            SyntheticInput_Digest(HostPadState{0, 0, 0, 1}));
}
