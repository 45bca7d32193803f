/*
 * Checks how keyboard bindings get into the title's own pad map. A KbmTitle lays out the guest
 * tables and rows, and each Poll moves the process-wide phase along: the first verifies the image,
 * later ones wait until the row count settles, then the bindings are parsed and spliced into free
 * slots. A failed check or an empty set of bindings ends in the declined phase instead. The tests
 * read the result from the guest rows, the kbm globals and the log.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cpu/core/memory.h"
#include "runtime/kernel/xam/kbm/input.h"
#include "runtime/kernel/xam/kbm_internal.h"
#include "tests/support/capture.h"
#include "tests/support/guest_call.h"
#include "tests/support/kbm_title.h"
#include "tests/support/text.h"
#include "tools/input_tables.h"

namespace {
// Both return an index: a token indexes the name and virtual key tables in steps of 4 bytes, and a
// command is also its row number.
int Tok(const char* name) { return inputtables::Token(name); }
int Cmd(const char* name) { return inputtables::Command(name); }

// Copies all the rows, 24 bytes per command, so a before and after comparison catches a write to
// any field.
std::vector<uint8_t> RowBytes(const KbmTitle& t) {
  return std::vector<uint8_t>(t.base + t.rows, t.base + t.rows + kbm::kCommands * 24);
}
}  // namespace

TEST(KbmSplice, VerificationFailuresDeclineAtTheFirstPollAndWriteNoRow) {
  struct Case {
    const char* what;
    const char* line;
  };
  const Case cases[] = {
      {"token", "[kbm] verify FAILED: token table at 82A0A860 does not read KEY_A"},
      {"command", "[kbm] verify FAILED: command 216 is not COMMAND_USER_CAM_LEFTRIGHT"},
      {"setsource", "[kbm] verify FAILED: 827FF3A0 is not a function start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KbmTitle t;
    GuestCall g;
    // The function table is shared with later cases, so the entry is saved here and put back right
    // after the poll that has to see it missing.
    PPCFunc* setSource = g_memory.FindFunction(kbm::kSetSource);
    if (std::string(c.what) == "token") kbm::Store32(t.base, kbm::kTokenNames + 4, g.Str("KEY_B"));
    // The name lacks its last letter, so a check that accepted a matching prefix would let it
    // through.
    if (std::string(c.what) == "command")
      kbm::Store32(t.base, kbm::kCommandNames + 4 * 216, g.Str("COMMAND_USER_CAM_LEFTRIGH"));
    if (std::string(c.what) == "setsource") g_memory.InsertFunction(kbm::kSetSource, nullptr);
    const std::string err = CaptureStderr([&] { t.Poll(); });
    g_memory.InsertFunction(kbm::kSetSource, setSource);
    EXPECT_TRUE(Has(err, c.line)) << err;
    EXPECT_EQ(kbm::g_phase.load(), kbm::kDeclined);
    // This layout would be spliced after 121 polls if verification had passed. After 300 the rows
    // must be unchanged, even in the setsource case where the function is back by now: a decline
    // is final.
    t.LayOut(kbm::kCommands, 200);
    const auto before = RowBytes(t);
    t.Poll(300);
    EXPECT_EQ(RowBytes(t), before);
    EXPECT_FALSE(NativeKbm_Active());
  }
}

TEST(KbmSplice, AGrowingPadMapSplicesOnlyAfter120PollsOfOneCountOf150OrMore) {
  KbmTitle t;
  const std::string err = CaptureStderr([&] { t.Poll(); });
  EXPECT_TRUE(
      Has(err, "[kernel] [kbm] image verify OK — waiting for the title's own padmap parse\n"));
  t.Poll(5);  // no rows yet
  // A count of 120 stays below the floor of 150, so no number of stable polls is enough.
  t.LayOut(kbm::kCommands, 120);
  t.Poll(200);
  EXPECT_EQ(kbm::g_phase.load(), kbm::kWaiting);
  // The new count clears the floor but starts the stability count again. The 200 polls spent at
  // 120 do not carry over.
  t.LayOut(kbm::kCommands, 180);
  t.Poll(120);  // the first sees a new count, then 119 stable polls
  EXPECT_EQ(kbm::g_phase.load(), kbm::kWaiting);
  EXPECT_EQ(t.Field(Cmd("COMMAND_PLAYER_JUMP"), 4), 0u);
  const std::string live = CaptureStderr([&] { t.Poll(); });
  EXPECT_TRUE(NativeKbm_Active());
  EXPECT_TRUE(Has(live, "[kbm] bindings: built-in PH2-PC defaults")) << live;
  // 95 + 46 + 0 = 141, so each line of the built-in map is accounted for.
  EXPECT_TRUE(Has(live,
                  "[kbm] map: 95 key bindings resolved, 46 mouse-side lines folded into the "
                  "source merge, 0 bad\n"))
      << live;
  EXPECT_TRUE(Has(live, "[kbm] splice: ")) << live;
  EXPECT_EQ(t.Field(Cmd("COMMAND_PLAYER_JUMP"), 4), uint32_t(Tok("KEY_SPACE")));
}

TEST(KbmSplice, TheBuiltInMapIsItsOwnDataOf141Lines) {
  const std::string map = kKbmDefaultMap;
  EXPECT_EQ(map.size(), 9378u);
  size_t lines = 0;
  for (char c : map) lines += c == '\n';
  EXPECT_EQ(lines, 141u);
  EXPECT_TRUE(Has(map, "COMMAND_PAUSEMENU_UP( KEY_W, PRESSED, KEY_UP, PRESSED, OR)\n"));
}

TEST(KbmSplice, KeyBindingFileLines) {
  struct Case {
    const char* text;
    size_t bindings;
    int folded, bad;
    const char* log;
  };
  // A line needs six tokens: command, source, mode, source, mode, operator. Brackets and commas
  // merely separate them. Command and key names are case-sensitive, modes are not. A line whose
  // sources are all mouse-side is folded, but one key beside a mouse button makes it a binding, as
  // with BUTTON_2 and KEY_Q. Blank lines still count towards the reported line number, and a last
  // line without a newline is read.
  const Case cases[] = {
      {"// only\n   // comments\n", 0, 0, 0, ""},
      {"COMMAND_PLAYER_JUMP( KEY_SPACE, pressed, NONE, none, OR) // jump\n", 1, 0, 0, ""},
      {"command_player_jump( KEY_SPACE, pressed, NONE, none, OR)\n", 0, 0, 1,
       "[kbm] map line 1 (command_player_jump): unresolved name — skipped\n"},
      {"COMMAND_PLAYER_JUMP( key_space, PRESSED, NONE, NONE, NONE)\n", 0, 0, 1, "unresolved name"},
      {"\nCOMMAND_PLAYER_JUMP( KEY_SPACE, PRESSED, NONE, NONE)\n", 0, 0, 1,
       "[kbm] map line 2 malformed (5 tokens) — skipped\n"},
      {"COMMAND_PLAYER_JUMP KEY_SPACE PRESSED NONE NONE NONE extra\n", 0, 0, 1, "(7 tokens)"},
      {"COMMAND_PLAYER_FIRE_WEAPON( BUTTON_1, PRESSED, NONE, NONE, NONE)\n", 0, 1, 0, ""},
      {"COMMAND_PLAYER_JUMP( KEY_SPACE, PRESSED, NONE, NONE, NONE)\r\n\r\n", 1, 0, 0, ""},
      {"COMMAND_PLAYER_JUMP( KEY_SPACE, BOGUS, NONE, NONE, NONE)\n", 0, 0, 1, "unresolved"},
      {"COMMAND_PLAYER_JUMP( KEY_SPACE, PRESSED, NONE, NONE, XOR)\n", 0, 0, 1, "unresolved"},
      {"COMMAND_PLAYER_THROW( BUTTON_2, HELD, KEY_Q, PRESSED, AND)", 1, 0, 0, ""},
  };
  // The parser resolves names through the tables in guest memory, so a title has to be laid out
  // even though nothing is polled.
  KbmTitle t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const kbm::MapParse p = kbm::ParseMap(t.base, c.text);
    EXPECT_EQ(p.bindings.size(), c.bindings);
    EXPECT_EQ(p.folded, c.folded);
    EXPECT_EQ(p.bad, c.bad);
    EXPECT_TRUE(Has(p.log, c.log)) << p.log;
  }
  const kbm::MapParse jump =
      kbm::ParseMap(t.base, "COMMAND_PLAYER_JUMP( KEY_SPACE, pressed, KEY_C, tap2, OR)");
  ASSERT_EQ(jump.bindings.size(), 1u);
  // A binding packs into 64 bits: command from bit 0, first source at 16 and its mode at 24,
  // second source at 32 and its mode at 40, operator at 48. Here pressed is 1, tap2 is 6 and OR is
  // 3.
  EXPECT_EQ(jump.bindings[0], uint64_t(Cmd("COMMAND_PLAYER_JUMP")) |
                                  uint64_t(Tok("KEY_SPACE")) << 16 | 1ull << 24 |
                                  uint64_t(Tok("KEY_C")) << 32 | 6ull << 40 | 3ull << 48);
}

TEST(KbmSplice, TheFileDecidesBetweenPlayerMapBuiltInAndNothing) {
  struct Case {
    const char* file;  // null: no file
    const char* line;
    uint32_t phase;
  };
  // An empty file counts as no file and gets the defaults. A file holding just a comment is a real
  // override with no bindings, so nothing is spliced and the native path declines.
  const Case cases[] = {
      {nullptr, "[kbm] bindings: built-in PH2-PC defaults (create <root>/kbmap.txt to override)\n",
       kbm::kLive},
      {"", "[kbm] bindings: built-in PH2-PC defaults", kbm::kLive},
      {"// nothing here\n", "[kbm] nothing spliced — declining native KB/M (v1 merge stays)\n",
       kbm::kDeclined},
      {"COMMAND_PLAYER_JUMP( KEY_SPACE, PRESSED, NONE, NONE, NONE)\n",
       "[kbm] map: 1 key bindings resolved, 0 mouse-side lines folded into the source merge, 0 bad",
       kbm::kLive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(none)");
    KbmTitle t;
    if (c.file != nullptr) t.WriteMap(c.file);
    const std::string err = CaptureStderr([&] { t.GoLive(); });
    EXPECT_TRUE(Has(err, c.line)) << err;
    if (c.file != nullptr && *c.file != 0) {
      EXPECT_TRUE(Has(
          err, "kbmap.txt (" + std::to_string(std::strlen(c.file)) + " bytes, player override)\n"))
          << err;
    }
    EXPECT_EQ(kbm::g_phase.load(), c.phase);
  }
}

TEST(KbmSplice, RowCases) {
  KbmTitle t;
  const uint32_t jump = Cmd("COMMAND_PLAYER_JUMP"), up = Cmd("COMMAND_PAUSEMENU_UP");
  const uint32_t pause = Cmd("COMMAND_PAUSEMENU"), throwCmd = Cmd("COMMAND_PLAYER_THROW");
  const uint32_t fire = Cmd("COMMAND_PLAYER_FIRE_WEAPON");
  // One line per outcome: an empty row, a row with one free slot, a full row, a mouse button
  // paired with a key, and a command past the end of the map.
  t.WriteMap(
      "COMMAND_PLAYER_JUMP( KEY_SPACE, PRESSED, NONE, NONE, NONE)\n"
      "COMMAND_PAUSEMENU_UP( KEY_W, PRESSED, KEY_UP, PRESSED, AND)\n"
      "COMMAND_PAUSEMENU( KEY_TAB, PRESSED, KEY_LCONTROL, HELD, AND)\n"
      "COMMAND_PLAYER_THROW( BUTTON_2, HELD, KEY_Q, TAP1, AND)\n"
      "COMMAND_STANDIN_315( KEY_E, PRESSED, NONE, NONE, NONE)\n");
  t.Poll();
  // 300 rows make 0 to 299 valid, so command 315 lies outside. It must be laid out before the
  // custom rows below are written and before the snapshots are taken.
  t.LayOut(300, 200);
  t.Row(pause, 63, 1, 64, 2, 1);
  t.Row(throwCmd, 64, 0, 0, 0, 0);
  const std::vector<uint8_t> pauseBefore(t.base + t.rows + pause * 24,
                                         t.base + t.rows + pause * 24 + 24);
  const std::vector<uint8_t> pastBefore(t.base + t.rows + 315 * 24, t.base + t.rows + 316 * 24);
  // One poll to notice the new count and 120 stable ones, the last of which splices.
  const std::string err = CaptureStderr([&] { t.Poll(121); });
  // The full row and the command past the end are both reported as having no free slot.
  EXPECT_TRUE(
      Has(err, "[kbm] splice: 3 of 5 key bindings applied to port 0 (2 had no free slot)\n"))
      << err;
  // An empty row is taken whole.
  EXPECT_EQ(t.base[t.rows + jump * 24], 1);
  EXPECT_EQ(t.Field(jump, 4), uint32_t(Tok("KEY_SPACE")));
  EXPECT_EQ(t.Field(jump, 8), 1u);
  EXPECT_EQ(t.Field(jump, 12), 0u);
  // Mode 8 is none, the mode of an unused source. The operator stays 0 because there is nothing to
  // combine.
  EXPECT_EQ(t.Field(jump, 16), 8u);
  EXPECT_EQ(t.Field(jump, 20), 0u);
  // The title's binding stays in slot 1; the key joins it with or, whatever the line said.
  EXPECT_EQ(t.Field(up, 4), 63u);
  // With a single slot free, the line's first key takes it and KEY_UP is dropped. Operator 3 is
  // or: keeping the line's AND would have made the pad button useless without the key.
  EXPECT_EQ(t.Field(up, 12), uint32_t(Tok("KEY_W")));
  EXPECT_EQ(t.Field(up, 16), 1u);
  EXPECT_EQ(t.Field(up, 20), 3u);
  // A mouse-side source 1 leaves the key of source 2 for the free slot.
  EXPECT_EQ(t.Field(throwCmd, 12), uint32_t(Tok("KEY_Q")));
  // Mode 5 is tap1, so the key brings its own mode along from the second half of the line.
  EXPECT_EQ(t.Field(throwCmd, 16), 5u);
  EXPECT_EQ(t.Field(throwCmd, 20), 3u);
  // Both slots taken, and a command past the row count: untouched.
  EXPECT_EQ(std::vector<uint8_t>(t.base + t.rows + pause * 24, t.base + t.rows + pause * 24 + 24),
            pauseBefore);
  EXPECT_EQ(std::vector<uint8_t>(t.base + t.rows + 315 * 24, t.base + t.rows + 316 * 24),
            pastBefore);
  EXPECT_EQ(t.Field(fire, 12), 0u);
  EXPECT_EQ(kbm::g_lastApplied.load(), 3u);
}

TEST(KbmSplice, KeysSharingAVirtualKeyGoToTheHigherToken) {
  KbmTitle t;
  // KEY_A and KEY_B now both claim the virtual key 'A', and the table has room for one source per
  // virtual key.
  kbm::Store32(t.base, kbm::kTokenVk + 4 * Tok("KEY_B"), 'A');
  kbm::Store32(t.base, kbm::kTokenVk + 4 * Tok("KEY_C"), 0x1C3);   // beyond the table
  kbm::Store32(t.base, kbm::kTokenVk + 4 * Tok("BUTTON_1"), 'D');  // mouse-side
  // The first poll builds g_vkToSrc, so the edits above have to come before it.
  t.Poll();
  EXPECT_EQ(kbm::g_vkToSrc['A'], Tok("KEY_B"));
  // 0x1C3 cut to a byte would be 0xC3. The entry staying 0 shows that the value is skipped, not
  // wrapped.
  EXPECT_EQ(kbm::g_vkToSrc[0xC3], 0);
  EXPECT_EQ(kbm::g_vkToSrc['D'], Tok("KEY_D"));
  EXPECT_EQ(kbm::g_vkToSrc[' '], Tok("KEY_SPACE"));
  EXPECT_EQ(kbm::g_vkToSrc[162], Tok("KEY_LCONTROL"));
}

TEST(KbmSplice, ModeNamesAreCaseInsensitive) {
  // These numbers are the mode values stored in the rows. An unknown or empty name gives -1, which
  // is distinct from 8, the valid mode none.
  const std::pair<const char*, int> cases[] = {
      {"held", 0},        {"PRESSED", 1}, {"Released", 2}, {"repeat", 3},
      {"ACCELREPEAT", 4}, {"tap1", 5},    {"TAP2", 6},     {"QuickTimedRelease", 7},
      {"none", 8},        {"hold", -1},   {"", -1}};
  for (const auto& [name, mode] : cases) EXPECT_EQ(kbm::LookupMode(name), mode) << name;
}
