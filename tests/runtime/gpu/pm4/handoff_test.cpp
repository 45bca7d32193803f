/*
 * Checks the recorder that keeps a text line for each draw, swap and shader bind handed to the
 * renderer. The tests call the hand-off functions with a sink that only counts, then compare the
 * lines in memory with expected text and with the log file. Recording, the renderer-up flag and
 * the pending palette writes are global state, so they are set up before the first recorded draw.
 */
#include "runtime/gpu/pm4/handoff.h"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "runtime/gpu/pm4/pm4_internal.h"
#include "tests/support/capture.h"
#include "tests/support/pm4_fixture.h"
#include "tests/support/temp_dir.h"

namespace {
int g_sunk = 0;
void Sink(uint8_t*, const Pm4Draw&) { ++g_sunk; }

TEST(Handoff, AFileThatCannotOpenIsSaidAndNothingIsRecorded) {
  Pm4Fixture f;
  TempDir dir;
  const std::string path = (dir / "no such folder" / "handoff.log").string();
  // The missing parent folder makes the open fail, so recording must stay off and the draw below
  // must leave no line.
  const std::string said = CaptureStderr([&] { Handoff_RecordTo(path.c_str()); });
  EXPECT_EQ(said, "[pm4] could not open " + path +
                      " for the renderer hand-offs (No such file or directory) — recording "
                      "nothing\n");
  EXPECT_FALSE(Handoff_Recording());
  Pm4Draw d;
  Handoff_Draw(Sink, f.base, d);
  EXPECT_TRUE(Handoff_Lines().empty());
}

TEST(Handoff, RecordsEveryCallBeforeHandingItOn) {
  Pm4Fixture f;
  TempDir dir;
  std::string path = (dir / "handoff.log").string();
  std::string said = CaptureStderr([&] { Handoff_RecordTo(path.c_str()); });
  EXPECT_EQ(said, "[pm4] recording renderer hand-offs to " + path + "\n");
  ASSERT_TRUE(Handoff_Recording());

  Handoff_SetRendererUp(false);
  // Drops palette writes left from earlier, so that the first line reports only the span noted
  // next.
  Pm4_TakeVsPaletteWrites();
  NoteVsPaletteSpan(0x4020, 64);
  WriteRegister(f.base, 0x2208, 6);
  Pm4Draw d;
  d.prim = 4;
  d.indexCount = 6;
  d.indexed = true;
  d.indexAddr = 0xA0400000;
  d.endian = 2;
  d.sizeDword = 0x80000006;
  Handoff_Draw(Sink, f.base, d);
  // This register alone changes between the two draws. It turns the line from resolve to draw and
  // must also change the register hash.
  WriteRegister(f.base, 0x2208, 0);
  Handoff_SetRendererUp(true);
  Handoff_Draw(Sink, f.base, d);
  Handoff_Swap(f.base, 0x1F400000, 1280, 720);
  const uint32_t code[2] = {1, 2};
  Handoff_ShaderBind(1, 0x0123456789ABCDEFull, code, 2);
  Handoff_SetRendererUp(false);
  EXPECT_EQ(g_sunk, 2);

  std::vector<std::string> lines = Handoff_Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("resolve prim=4 count=6 indexed=1 index=A0400000 index32=0 endian=2 "
                           "size=80000006 tile=00000000 vs=0000000000000000 ps=0000000000000000 "
                           "regs=",
                           0),
            0u)
      << lines[0];
  EXPECT_NE(lines[0].find(" pal=23,0,1,0,"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].rfind("draw prim=4 ", 0), 0u) << lines[1];
  // No palette write was noted between the two draws, so the second line shows a dash.
  EXPECT_NE(lines[1].find(" pal=-\n"), std::string::npos) << lines[1];
  EXPECT_NE(lines[0].substr(lines[0].find("regs="), 22),
            lines[1].substr(lines[1].find("regs="), 22))
      << "the register hash follows the register file";
  EXPECT_EQ(lines[2], "swap front=1F400000 1280x720\n");
  EXPECT_EQ(lines[3], "shader ps hash=0123456789abcdef dwords=2\n");

  std::ifstream in(path);
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_EQ(file.str(), lines[0] + lines[1] + lines[2] + lines[3]);
}
}  // namespace
