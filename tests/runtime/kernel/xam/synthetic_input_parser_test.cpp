/*
 * Feeds script texts to SyntheticInput_Parse and checks both of its results, the entry list and
 * the log text. The helpers rebuild the expected messages character for character, and a case's
 * log is its own errors followed by one summary line. The later tests go through
 * SyntheticScript::Build, which also lays the entries on a timeline, and through
 * SyntheticInput_BuildTimeline directly. Nothing is polled here, so only the form of a script is
 * tested, not its playback.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/kernel/xam/synthetic_input.h"

namespace {
// The expected form of one parsed entry. A duration of 0 means the text gave none, and the
// script's own interval then applies.
struct Want {
  std::string name;
  uint16_t buttons;
  int16_t lx, ly, rx, ry;
  uint8_t lt, rt;
  uint8_t hold, glide;
  // The edge is the number of the function key, so F2 gives 2. The wait is 1 for WAITJUMP, 2 for
  // WAITWORLD and 3 for WAITKBPROMPTS.
  int32_t edge, wait;
  uint32_t duration;
};

// The second count covers every refused entry, whether its name, its duration or one of its
// clauses was at fault.
std::string Summary(size_t queued, size_t unknown) {
  return "[kernel] TG_FAKE_PRESS_SEQ: " + std::to_string(queued) +
         " synthetic inputs queued, one per interval (" + std::to_string(unknown) +
         " unknown). SYNTHETIC INPUT IS ON — this run's progress is not evidence.\n";
}

// The token is quoted after upper-casing and with its duration part, so "A@12x" is reported as
// "A@12X".
std::string BadDuration(const std::string& token) {
  return "[kernel] TG_FAKE_PRESS_SEQ: BAD DURATION in \"" + token +
         "\" — expected NAME@MILLISECONDS with a non-zero count. ENTRY IGNORED; the rest of the "
         "sequence is now early.\n";
}

// An entry with one bad clause is dropped whole, and the message quotes all of it, including a
// valid duration as in "A+LS5/@100".
std::string BadCompound(const std::string& token) {
  return "[kernel] TG_FAKE_PRESS_SEQ: BAD COMPOUND entry \"" + token +
         "\" — expected clauses joined by '+', each LS<x>/<y>, RS<x>/<y> (axes in "
         "-32768..32767) or a pad-state name (A, START, LSUP, LT, ...; F-keys and WAITJUMP do "
         "not compose). ENTRY IGNORED.\n";
}

std::string Unknown(const std::string& token) {
  return "[kernel] TG_FAKE_PRESS_SEQ: UNKNOWN entry \"" + token +
         "\" IGNORED — the rest of the sequence is now one interval early.\n";
}
}  // namespace

TEST(SyntheticInputParser, EntriesAndMessages) {
  // The texts sit on the edges of the rules. Durations run from 1 to 4294967295, and leading zeros
  // are fine, so "007" is 7. Axes run from -32768 to 32767. Spaces vanish, and the empty entry in
  // "FOO,,x" is skipped without being counted as unknown. A later stick clause replaces both axes
  // of an earlier one: LSUP+LS7/0 ends as 7,0 and not 7,32767. A plain LSUP holds without gliding,
  // while numeric or joined clauses do both.
  struct Case {
    std::string text;
    std::vector<Want> entries;
    size_t unknown;
    std::string log;  // before the summary line
  } cases[] = {
      {"a, ls up",
       {{"A", 0x1000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"LSUP", 0, 0, 32767, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
       0,
       ""},
      {"A@0", {}, 1, BadDuration("A@0")},
      {"A@", {}, 1, BadDuration("A@")},
      {"A@12x", {}, 1, BadDuration("A@12X")},
      {"A@99999999999", {}, 1, BadDuration("A@99999999999")},
      {"A@4294967296", {}, 1, BadDuration("A@4294967296")},
      {"A@123456789012345678901234567890", {}, 1, BadDuration("A@123456789012345678901234567890")},
      {"A@4294967295", {{"A", 0x1000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4294967295u}}, 0, ""},
      {"b@007", {{"B", 0x2000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}}, 0, ""},
      {"LS0/32767+A@500", {{"LS0/32767+A", 0x1000, 0, 32767, 0, 0, 0, 0, 1, 1, 0, 0, 500}}, 0, ""},
      {"rs-32768/5", {{"RS-32768/5", 0, 0, 0, -32768, 5, 0, 0, 1, 1, 0, 0, 0}}, 0, ""},
      {"LT+RT+B+LSUP+LS7/0",
       {{"LT+RT+B+LSUP+LS7/0", 0x2000, 7, 0, 0, 0, 255, 255, 1, 1, 0, 0, 0}},
       0,
       ""},
      {"NONE+UP", {{"NONE+UP", 0x0001, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0}}, 0, ""},
      {"LS5/", {}, 1, BadCompound("LS5/")},
      {"LSx/1", {}, 1, BadCompound("LSX/1")},
      {"LS/1", {}, 1, BadCompound("LS/1")},
      {"LS40000/0", {}, 1, BadCompound("LS40000/0")},
      {"LS0/-32769", {}, 1, BadCompound("LS0/-32769")},
      {"A+F2", {}, 1, BadCompound("A+F2")},
      {"A+WAITJUMP", {}, 1, BadCompound("A+WAITJUMP")},
      {"A+WAITKBPROMPTS", {}, 1, BadCompound("A+WAITKBPROMPTS")},
      {"A++B", {}, 1, BadCompound("A++B")},
      {"A+LS5/@100", {}, 1, BadCompound("A+LS5/@100")},
      {"FOO,,x", {{"X", 0x4000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, 1, Unknown("FOO")},
      {"f2,WaitJump,waitworld,WaitKbPrompts",
       {{"F2", 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0},
        {"WAITJUMP", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0},
        {"WAITWORLD", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0},
        {"WAITKBPROMPTS", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0}},
       0,
       ""},
  };
  for (const Case& c : cases) {
    ScriptSequence seq;
    std::string log;
    SyntheticInput_Parse(c.text, seq, log);
    EXPECT_EQ(log, c.log + Summary(c.entries.size(), c.unknown)) << c.text;
    EXPECT_EQ(seq.unknown, c.unknown) << c.text;
    // This has to stop the test on a mismatch, because the loop below indexes both lists by the
    // same number.
    ASSERT_EQ(seq.entries.size(), c.entries.size()) << c.text;
    for (size_t i = 0; i < c.entries.size(); ++i) {
      const NamedButton& e = seq.entries[i];
      const Want& w = c.entries[i];
      EXPECT_EQ(e.name, w.name) << c.text;
      EXPECT_EQ(e.buttons, w.buttons) << c.text;
      EXPECT_EQ(std::vector<int>({e.leftX, e.leftY, e.rightX, e.rightY}),
                std::vector<int>({w.lx, w.ly, w.rx, w.ry}))
          << c.text;
      EXPECT_EQ(e.leftTrigger, w.lt) << c.text;
      EXPECT_EQ(e.rightTrigger, w.rt) << c.text;
      EXPECT_EQ(e.hold, w.hold) << c.text;
      EXPECT_EQ(e.glide, w.glide) << c.text;
      EXPECT_EQ(e.hostEdge, w.edge) << c.text;
      EXPECT_EQ(e.wait, w.wait) << c.text;
      EXPECT_EQ(e.duration, w.duration) << c.text;
    }
  }
}

TEST(SyntheticInputParser, AnEmptyTextQueuesNothingAndSaysNothing) {
  ScriptSequence seq;
  std::string log;
  // Even the summary line is absent for an empty text, unlike for a text whose entries were all
  // refused.
  SyntheticInput_Parse("", seq, log);
  EXPECT_TRUE(seq.entries.empty());
  EXPECT_EQ(log, "");
}

// Clause-built names stay valid however many entries follow.
TEST(SyntheticInputParser, ClauseNamesSurviveLaterEntries) {
  std::string text;
  // The comma after the last entry leaves an empty one, which is skipped, so exactly 200 entries
  // are expected.
  for (int i = 0; i < 200; ++i) text += "LS" + std::to_string(i) + "/0+A,";
  ScriptSequence seq;
  std::string log;
  SyntheticInput_Parse(text, seq, log);
  ASSERT_EQ(seq.entries.size(), 200u);
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(std::string(seq.entries[size_t(i)].name), "LS" + std::to_string(i) + "/0+A");
}

TEST(SyntheticInputParser, TimelineAndHandTimedSchedule) {
  SyntheticScript script;
  // The interval is set before Build because entries without a duration take their length from it.
  script.pressMs = 400;
  std::string log;
  script.Build("A,LS0/32767+B@600,F2,X", log);
  // A fills 0 to 400, the 600 ms entry runs to 1000, F2 to 1400 and X to 1800, which the log shows
  // as 1.8 s. One explicit duration is enough to have the whole schedule printed.
  EXPECT_EQ(script.timeline.start, (std::vector<int64_t>{0, 400, 1000, 1400}));
  EXPECT_EQ(script.timeline.total, 1800);
  EXPECT_EQ(log, Summary(4, 0) +
                     "[kernel] TG_FAKE_PRESS_SEQ: hand-timed schedule, 1.8 s total (offsets are "
                     "from the TG_FAKE_START_MS delay, and from the WAITJUMP release if there is "
                     "one):\n"
                     "[kernel]       0.000s  A            400 ms\n"
                     "[kernel]       0.400s  LS0/32767+B   600 ms\n"
                     "[kernel]       1.000s  F2           400 ms\n"
                     "[kernel]       1.400s  X            400 ms\n");
  // Without any explicit duration there is no schedule; totals beyond 32 bits stay exact.
  SyntheticScript plain;
  plain.pressMs = 400;
  std::string plainLog;
  plain.Build("A,B", plainLog);
  EXPECT_EQ(plainLog, Summary(2, 0));
  // Each entry carries its own duration, so the interval of 1 plays no part. In these initialisers
  // the duration comes before the last value, while Want has it last.
  Timeline big =
      SyntheticInput_BuildTimeline({NamedButton{"A", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4294967295u, 0},
                                    NamedButton{"B", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4294967295u, 0}},
                                   1);
  // The sum is 8589934590, which a 32-bit total could not hold.
  EXPECT_EQ(big.total, 2 * 4294967295ll);
}
