// The draw path's diagnostic switches through DoDraw on a renderer without a device: the
// filters skip with their counters, each switch announces itself once, the census and dump
// files carry their names and headers, and a malformed list is named without stopping a draw.
#include "runtime/gpu/draw/draw_diag.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "runtime/gpu/draw/draw_internal.h"
#include "runtime/gpu/draw_path.h"
#include "runtime/gpu/draw_stats.h"
#include "runtime/gpu/pm4/command_processor.h"
#include "runtime/gpu/vulkan/frame_timing_internal.h"
#include "runtime/gpu/vulkan/profile_internal.h"
#include "runtime/gpu/vulkan/switches_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "tests/support/cmd_recorder.h"
#include "tests/support/draw_host.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace {
// The name filters match pieces of the sixteen-digit hex text of a hash, so kVs is seen as
// 0000000000001111: "0011" and "111" are found in it, "2222" is not. The third hash is the one
// pixel shader the late-actor filter is expected to let through.
constexpr uint64_t kVs = 0x1111, kPs = 0x2222, kLateActorPs = 0x438c2af84c78a133ull;
using drawhost::kStreamAt;

// Copies the bit pattern, not the value, because registers hold floats as raw words: Bits(1.0f) is
// 0x3F800000, the text the register dump test looks for.
uint32_t Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
using drawhost::PutBe32;

// One triangle-list draw of three vertices from one four-float stream, as the spine's tests
// draw it; the diagnostics start unarmed and are put back when the test ends.
struct Rig {
  // Indexed by guest register number, so 0x4000 + 4 * n is the first component of shader constant
  // n and 0x4800 + 6 * n the first word of fetch constant n.
  std::vector<uint32_t> regs = std::vector<uint32_t>(0x8000, 0);
  Pm4Draw draw;
  Pm4ShaderBinding vs{0, 64, kVs}, ps{0, 64, kPs};
  // Each Rig starts a new frame with an empty command recording, so a test that needs a second
  // frame builds a second Rig, and DrawCalls counts from the newest one. Resetting the switches
  // here keeps an earlier test's settings out. The diagnostic config and the named counters
  // outlive a Rig, which is why tests arm before or after building one and compare counters with a
  // value read beforehand.
  Rig() {
    drawhost::Begin();
    DrawSw_Set(DrawSwitches{});
    drawhost::SetUpTriangleDraw(regs.data(), draw, kVs, kPs);
    drawhost::AddShader(kLateActorPs, drawhost::PixelShader());
    drawhost::FillTriangleStream();
  }
  // Hands over the current registers, draw and bindings, so whatever a test edits between two
  // calls takes effect at the next one.
  void Run() { DoDraw(drawhost::Memory(), draw, regs.data(), &vs, &ps); }
};

// Adds both kinds of draw command, since some tests set draw.indexed and others don't.
size_t DrawCalls() {
  return CmdRecorder_Named("vkCmdDraw").size() + CmdRecorder_Named("vkCmdDrawIndexed").size();
}

// The census target a test arms: the current frame, a file and a line count of its own.
FILE* g_censusFile = nullptr;
uint64_t g_censusLines = 0;
bool g_censusArmed = false, g_drawIdAsked = false;
// Evaluated anew at each call, so flipping g_censusArmed between two draws arms the second one
// within the same frame. Frame 0 means that no frame is armed. The file goes out as the address of
// the pointer: the census opens it, and the test closes it.
drawdiag::CensusTarget TestTarget() {
  drawdiag::CensusTarget t;
  t.frame = g_censusArmed ? R->frameNo : 0;
  t.drawId = g_drawIdAsked;
  t.file = &g_censusFile;
  t.lines = &g_censusLines;
  return t;
}

class DrawDiag : public testing::Test {
 protected:
  // Puts the config and the test's own globals back to unarmed. g_censusFile needs no reset, as
  // TearDown leaves it null.
  void SetUp() override {
    drawdiag::Set(drawdiag::Config{});
    drawdiag::SetCensusTarget(&TestTarget);
    g_censusArmed = g_drawIdAsked = false;
    g_censusLines = 0;
  }
  // Closes a census file that a test left open and clears the pointer, so the next test can
  // neither write to it nor close it twice. The target is detached afterwards because it points at
  // this file's globals.
  void TearDown() override {
    if (g_censusFile) std::fclose(g_censusFile);
    g_censusFile = nullptr;
    drawdiag::SetCensusTarget(nullptr);
    drawdiag::Set(drawdiag::Config{});
  }
  // Sets `any` on its own copy, so a test fills in just the fields it is about and can change its
  // config and arm it again.
  static void Arm(drawdiag::Config c) {
    c.any = true;
    drawdiag::Set(c);
  }
  // Must come before the census file is read back, as closing flushes what stdio still buffers.
  // Clearing the pointer also lets a second census in the same test open a file of its own.
  static void CloseCensus() {
    if (g_censusFile) std::fclose(g_censusFile);
    g_censusFile = nullptr;
  }
};

drawdiag::MatchList Match(std::vector<std::string> items) {
  drawdiag::MatchList m;
  m.items = std::move(items);
  return m;
}

// Every row gets its own Rig and config, so neither registers nor filters carry over. Rows come in
// pairs where possible: one draw the filter must catch, and a near neighbour it must leave alone.
TEST_F(DrawDiag, EachFilterSkipsWithItsCounterAndLetsOthersThrough) {
  struct Row {
    const char* name;
    std::function<void(drawdiag::Config&)> arm;
    std::function<void(Rig&)> setup;
    const char* counter;  // null: the draw must be drawn
  };
  auto none = [](Rig&) {};
  // In the depth control row, 0x2A & 0x74 is 0x20, so the value matches although other bits are
  // set as well. A null counter marks a row whose draw has to reach the recorder.
  const Row rows[] = {
      {"only vs, other hash", [](auto& c) { c.onlyVs = Match({"2222"}); }, none,
       "draw: filtered out (TG_VK_ONLY_VS)"},
      {"only vs, substring of the hash", [](auto& c) { c.onlyVs = Match({"0011"}); }, none,
       nullptr},
      {"skip vs", [](auto& c) { c.skipVs = Match({"111"}); }, none,
       "draw: filtered out (TG_VK_SKIP_VS)"},
      {"skip vs, other hash", [](auto& c) { c.skipVs = Match({"2222"}); }, none, nullptr},
      {"late actor: depth-only, empty mask", [](auto& c) { c.skipLateActor = true; },
       [](Rig& r) {
         r.regs[0x2208] = 5;
         r.regs[0x2104] = 0;
       },
       "draw: filtered out (TG_VK_SKIP_LATE_ACTOR)"},
      {"late actor: the kept pixel shader", [](auto& c) { c.skipLateActor = true; },
       [](Rig& r) {
         r.regs[0x2208] = 5;
         r.regs[0x2104] = 0;
         // The same depth-only, empty-mask state as the row before; the pixel shader hash alone
         // turns the skip into a draw.
         r.ps.hash = kLateActorPs;
       },
       nullptr},
      {"late actor: depth control & 0x74 is 0x20", [](auto& c) { c.skipLateActor = true; },
       [](Rig& r) { r.regs[0x2200] = 0x2A; }, "draw: filtered out (TG_VK_SKIP_LATE_ACTOR)"},
      {"world with late actor",
       [](auto& c) {
         // skipWorld takes effect together with skipLateActor; the next row sets it by itself and
         // expects the draw to go through.
         c.skipLateActor = true;
         c.skipWorld = true;
       },
       [](Rig& r) {
         r.regs[0x2208] = 4;
         r.regs[0x2082] = 0x02D00280;
       },
       "draw: filtered out (TG_VK_SKIP_WORLD)"},
      {"world alone does nothing", [](auto& c) { c.skipWorld = true; },
       [](Rig& r) {
         r.regs[0x2208] = 4;
         r.regs[0x2082] = 0x02D00500;
       },
       nullptr},
      {"depth rect", [](auto& c) { c.skipDepthRect = true; },
       [](Rig& r) {
         r.draw.prim = 8;
         r.regs[0x2208] = 5;
         r.regs[0x2200] = 0x76;
       },
       "draw: filtered out (TG_VK_SKIP_DEPTHRECT)"},
      {"depth rect, other depth control", [](auto& c) { c.skipDepthRect = true; },
       [](Rig& r) {
         r.draw.prim = 8;
         r.regs[0x2208] = 5;
         // One bit away from the 0x76 that is skipped above, so the filter has to compare bit 0
         // too and not just a masked part.
         r.regs[0x2200] = 0x77;
       },
       nullptr},
      {"only ps", [](auto& c) { c.onlyPs = Match({"1111"}); }, none,
       "draw: filtered out (TG_VK_ONLY_PS)"},
      {"skip ps", [](auto& c) { c.skipPs = Match({"2222"}); }, none,
       "draw: filtered out (TG_VK_SKIP_PS)"},
      {"skip ps, depth-only restricts it",
       [](auto& c) {
         c.skipPs = Match({"2222"});
         // The hash matches, but 0x2208 has not been set to 5, the depth-only value, so the
         // narrowed filter lets the draw pass. The following row sets it and is skipped.
         c.skipPsDepthOnly = true;
       },
       none, nullptr},
      {"skip ps, depth-only draw",
       [](auto& c) {
         c.skipPs = Match({"2222"});
         c.skipPsDepthOnly = true;
       },
       [](Rig& r) { r.regs[0x2208] = 5; }, "draw: filtered out (TG_VK_SKIP_PS)"},
      // No texture: the first texture address prints 00000000.
      {"only tex", [](auto& c) { c.onlyTex = Match({"1F4A0"}); }, none,
       "draw: filtered out (TG_VK_ONLY_TEX)"},
      {"only tex, matching", [](auto& c) { c.onlyTex = Match({"0000"}); }, none, nullptr},
      {"skip tex", [](auto& c) { c.skipTex = Match({"00000000"}); }, none,
       "draw: filtered out (TG_VK_SKIP_TEX)"},
  };
  for (const Row& row : rows) {
    Rig rig;
    drawdiag::Config c;
    row.arm(c);
    Arm(c);
    row.setup(rig);
    // Counters keep growing across rows and tests, and several rows share one, so what matters is
    // the step from this value.
    const uint64_t before = row.counter ? drawhost::Counter(row.counter) : 0;
    rig.Run();
    if (row.counter) {
      EXPECT_EQ(drawhost::Counter(row.counter), before + 1) << row.name;
      // A filtered draw must leave no trace: nothing recorded, and nothing added to the frame's
      // own draw count either.
      EXPECT_EQ(DrawCalls(), 0u) << row.name;
      EXPECT_EQ(R->frameDraws, 0u) << row.name;
    } else {
      EXPECT_EQ(DrawCalls(), 1u) << row.name;
    }
  }
}

TEST_F(DrawDiag, EachSwitchAnnouncesItselfOnceAtFirstUse) {
  TempDir dir;
  // The rows below hold bare c_str() pointers into these three strings, which therefore have to
  // live until the environment is set.
  const std::string filter = (dir / "filter.txt").string();
  const std::string census = (dir / "draws.census").string();
  const std::string dumps = dir.path().string();
  struct Row {
    const char* name;
    const char* value;
    const char* notice;
  };
  // A notice is the piece of text that must occur exactly once, so it may not be the start of
  // another line. TG_VK_SKIP_PS carries its value for that reason: without "=dddd" the
  // TG_VK_SKIP_PS_DEPTHONLY line would be counted as well.
  const Row rows[] = {
      {"TG_VK_ONLY_VS", "ffff", "[vk] TG_VK_ONLY_VS=ffff"},
      {"TG_VK_SKIP_VS", "eeee", "[vk] TG_VK_SKIP_VS=eeee"},
      {"TG_VK_ONLY_PS", "2222", "[vk] TG_VK_ONLY_PS=2222"},
      {"TG_VK_SKIP_PS", "dddd", "[vk] TG_VK_SKIP_PS=dddd"},
      {"TG_VK_SKIP_PS_DEPTHONLY", "1", "[vk] TG_VK_SKIP_PS_DEPTHONLY"},
      {"TG_VK_SKIP_LATE_ACTOR", "1", "[vk] TG_VK_SKIP_LATE_ACTOR"},
      {"TG_VK_SKIP_DEPTHRECT", "1", "[vk] TG_VK_SKIP_DEPTHRECT"},
      {"TG_VK_SKIP_TEX", "ABCDEF01", "[vk] TG_VK_SKIP_TEX=ABCDEF01"},
      {"TG_VK_TEX_FILTER_FILE", filter.c_str(), "[vk] TG_VK_TEX_FILTER_FILE="},
      {"TG_VK_VS_CENSUS", "1", "[vk] TG_VK_VS_CENSUS"},
      {"TG_VK_SHADER_CENSUS", "1", "[vk] TG_VK_SHADER_CENSUS"},
      {"TG_VK_PSBIND", "2222", "[vk] TG_VK_PSBIND"},
      {"TG_VK_STATE_PROBE", "1", "[vk] TG_VK_STATE_PROBE"},
      {"TG_VK_FETCH_PROBE", "1", "[vk] TG_VK_FETCH_PROBE"},
      {"TG_VK_RECT_TRACE", "1", "[vk] TG_VK_RECT_TRACE"},
      {"TG_VK_DRAW_PROBE", "1111", "[vk] TG_VK_DRAW_PROBE"},
      {"TG_VK_RANGE_CENSUS", "1", "[vk] TG_VK_RANGE_CENSUS"},
      {"TG_VK_ONLY_TEX", "1F4A0", "[vk] TG_VK_ONLY_TEX=1F4A0"},
      {"TG_VK_SKIP_WORLD", "1", "[vk] TG_VK_SKIP_WORLD \xe2\x80\x94"},
      {"TG_VK_DRAW_CENSUS", census.c_str(), "[vk] draw census armed"},
      {"TG_VK_TEX_DUMP", dumps.c_str(), "[vk] TG_VK_TEX_DUMP="},
      {"TG_CAPTURE_DUMP_VS", "1111", "[vk] TG_CAPTURE_DUMP_VS"},
  };
  for (const Row& row : rows) setenv(row.name, row.value, 1);
  // Comes after the environment is set and before it is read, so that notices already given in
  // this process don't keep this test's from appearing.
  drawdiag::Forget();
  Rig rig;
  testing::internal::CaptureStderr();
  // The environment is read twice with two draws in between. A switch may announce itself when it
  // is read or when a draw first meets it, and either way a repeat would raise its count to 2.
  DrawSw_FromEnv();
  rig.Run();
  rig.Run();
  DrawSw_FromEnv();
  const std::string err = testing::internal::GetCapturedStderr();
  // The environment belongs to the whole process; a switch left set would reach any later test
  // that calls DrawSw_FromEnv.
  for (const Row& row : rows) unsetenv(row.name);
  for (const Row& row : rows) EXPECT_EQ(CountOf(err, row.notice), 1u) << row.name << "\n" << err;
  // The draw went on through every switch but the filters it met.
  EXPECT_EQ(drawhost::Counter("draw: filtered out (TG_VK_ONLY_VS)") > 0, true);
}

TEST_F(DrawDiag, AMalformedListIsNamedOnceAndTheRestOfItServes) {
  // "zz" is not hex, and the last entry has 17 digits where a 64-bit hash has at most 16. The
  // valid 1111 between them must still match kVs.
  setenv("TG_VK_ONLY_VS", "zz,1111,12345678901234567", 1);
  setenv("TG_VK_PSBIND", "2222,nothex", 1);
  // Constant numbers run from 0 to 255, so 300 is refused, while 0x10 is read as hex and becomes
  // 16. That leaves {1, 16}.
  setenv("TG_VK_PSBIND_PC", "1,300,0x10", 1);
  drawdiag::Forget();
  Rig rig;
  testing::internal::CaptureStderr();
  DrawSw_FromEnv();
  rig.Run();
  rig.Run();
  const std::string err = testing::internal::GetCapturedStderr();
  unsetenv("TG_VK_ONLY_VS");
  unsetenv("TG_VK_PSBIND");
  unsetenv("TG_VK_PSBIND_PC");
  EXPECT_EQ(CountOf(err, "'zz'"), 1u) << err;
  EXPECT_EQ(CountOf(err, "'12345678901234567'"), 1u) << err;
  EXPECT_EQ(CountOf(err, "'nothex'"), 1u) << err;
  EXPECT_EQ(CountOf(err, "'300'"), 1u) << err;
  EXPECT_EQ(DrawCalls(), 2u) << "the valid entry 1111 still lets the draws through";
  EXPECT_EQ(drawdiag::Get().psbindPc, (std::vector<uint32_t>{1, 16}));
  EXPECT_EQ(CountOf(err, "[psbind] frame="), 1u) << "one state, one line\n" << err;
}

// Returns an empty string when the file can't be opened, so a missing file shows up as a content
// mismatch in the caller. Binary mode keeps the dump's bytes unchanged.
std::string ReadAll(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// Draws are numbered by their place in the frame, counting from 0. The unarmed draw takes number 0
// without leaving a line, so the two armed ones appear as d00001 and d00002.
TEST_F(DrawDiag, TheDrawCensusFileHasItsFrameNameHeaderAndOneLinePerDraw) {
  TempDir dir;
  drawdiag::Config c;
  c.censusPath = (dir / "draws.census").string();
  Arm(c);
  Rig rig;
  rig.Run();  // no census frame armed: no file
  EXPECT_EQ(g_censusFile, nullptr);
  g_censusArmed = true;
  rig.Run();
  // Shows up as bc=00010001 in the second line while the first keeps zeros, which proves that each
  // line is taken from the registers of its own draw.
  rig.regs[0x2201] = 0x00010001;
  rig.draw.indexCount = 6;
  rig.Run();
  CloseCensus();
  const unsigned long long frame = R->frameNo;
  char line[512];
  std::string want;
  std::snprintf(line, sizeof line,
                "# every draw of frame %llu. sN=<fetch slot> then the guest address, extent, "
                "format, and the bindless slot it resolved to.\n",
                frame);
  want += line;
  want +=
      "# slot=0 IS THE 1x1 WHITE DUMMY \xe2\x80\x94 a draw that covers a lot of screen and reads "
      "it is the thing to look for.\n";
  want +=
      "d00001 prim=4 count=3 indexed=0 vs=0000000000001111 ps=0000000000002222 mc=0 mask=F "
      "dc=00000000 bc=00000000\n";
  want +=
      "d00002 prim=4 count=6 indexed=0 vs=0000000000001111 ps=0000000000002222 mc=0 mask=F "
      "dc=00000000 bc=00010001\n";
  char name[64];
  // The frame number goes in before the extension: draws.census becomes draws_f<frame>.census. A
  // path without an extension gets it at the end, as the next test expects.
  std::snprintf(name, sizeof name, "draws_f%llu.census", frame);
  EXPECT_EQ(ReadAll((dir / name).string()), want);
  EXPECT_EQ(g_censusLines, 2u);
}

TEST_F(DrawDiag, TheCensusKeepsDrawsOfItsMinimumVertexCountAndNamesAFileItCannotWrite) {
  TempDir dir;
  drawdiag::Config c;
  c.censusPath = (dir / "draws").string();
  // The first draw has 3 vertices and is left out, the second has exactly 4 and is kept, so the
  // minimum is inclusive.
  c.censusMinVerts = 4;
  Arm(c);
  g_censusArmed = true;
  Rig rig;
  rig.Run();
  rig.draw.indexCount = 4;
  rig.Run();
  CloseCensus();
  char name[64];
  std::snprintf(name, sizeof name, "draws_f%llu", (unsigned long long)R->frameNo);
  const std::string text = ReadAll((dir / name).string());
  // Header lines start with '#', so a newline followed by "d0" counts draw lines alone.
  EXPECT_EQ(CountOf(text, "\nd0"), 1u) << text;
  EXPECT_TRUE(Has(text, "d00001 prim=4 count=4 ")) << text;

  // The parent directory does not exist, so opening the file must fail. CloseCensus has already
  // cleared the pointer, which makes the census try to open this path instead of writing to the
  // old file.
  c.censusPath = (dir / "missing" / "draws.census").string();
  Arm(c);
  Rig again;
  testing::internal::CaptureStderr();
  again.Run();
  again.Run();
  const std::string err = testing::internal::GetCapturedStderr();
  char want[512];
  std::snprintf(want, sizeof want, "[vk] cannot write TG_VK_DRAW_CENSUS -> %s\n",
                drawdiag::CensusPathForFrame(c.censusPath, R->frameNo).c_str());
  EXPECT_EQ(CountOf(err, want), 1u) << err;
  EXPECT_EQ(DrawCalls(), 2u) << "a census that cannot be written changes nothing drawn";
}

TEST_F(DrawDiag, TheVertexShaderDumpHoldsItsHeaderConstantsPositionsAndIndices) {
  TempDir dir;
  drawdiag::Config c;
  c.captureDir = dir.path().string();
  c.dumpVs = {kVs};
  // More vertices than the draw's three: the dump takes 8 from the stream whatever the count, and
  // 8 times the 16-byte stride gives the 128 position bytes checked below.
  c.dumpVerts = 8;
  Arm(c);
  Rig rig;
  rig.draw.indexed = true;
  rig.draw.index32 = false;
  rig.draw.indexAddr = 0xA0200000u;
  rig.draw.endian = 1;
  const uint16_t indices[3] = {0x0100, 0x0200, 0x0000};  // 1, 2, 0 in 8-in-16 order
  std::memcpy(drawhost::Memory() + rig.draw.indexAddr, indices, sizeof indices);
  // Fills 256 constants of four words with distinct values, 0x1000 up to 0x13FF, so a shifted or
  // shortened copy shows at the first or last word.
  for (uint32_t i = 0; i < 1024; ++i) rig.regs[0x4000 + i] = 0x1000 + i;
  rig.Run();  // not the captured frame
  g_censusArmed = true;
  rig.Run();
  char name[96];
  std::snprintf(name, sizeof name, "vsdump_f%06llu_d%05llu.bin", (unsigned long long)R->frameNo,
                1ull);
  const std::string bytes = ReadAll((dir / name).string());
  // Header 64, constants 4096, positions 128 and three 16-bit indices 6: 4294 bytes in all. It is
  // an ASSERT because the copies below read at fixed offsets and would run past a shorter file.
  ASSERT_EQ(bytes.size(), 64u + 4096u + 8u * 16u + 6u) << name;
  drawdiag::VsDumpHeader h;
  std::memcpy(&h, bytes.data(), 64);
  EXPECT_EQ(std::string(h.magic, 4), "VSDP");
  EXPECT_EQ(h.version, 1u);
  EXPECT_EQ(h.frame, R->frameNo);
  EXPECT_EQ(h.draw, 1u);
  EXPECT_EQ(h.vsHash, kVs);
  EXPECT_EQ(h.psHash, kPs);
  EXPECT_EQ(h.prim, 4u);
  EXPECT_EQ(h.count, 3u);
  EXPECT_EQ(h.flags, 1u);
  EXPECT_EQ(h.indexEndian, 1u);
  EXPECT_EQ(h.strideBytes, 16u);
  EXPECT_EQ(h.positionBytes, 128u);
  EXPECT_EQ(h.indexBytes, 6u);
  uint32_t c0;
  std::memcpy(&c0, bytes.data() + 64, 4);
  EXPECT_EQ(c0, 0x1000u);
  std::memcpy(&c0, bytes.data() + 64 + 4092, 4);
  EXPECT_EQ(c0, 0x1000u + 1023);
  // Positions and indices are written as they lie in guest memory, without swapping bytes. A
  // reader of the dump needs the header's indexEndian to make sense of the indices.
  EXPECT_EQ(bytes.substr(64 + 4096, 128),
            std::string(reinterpret_cast<const char*>(drawhost::Memory() + kStreamAt), 128));
  EXPECT_EQ(bytes.substr(64 + 4096 + 128), std::string(reinterpret_cast<const char*>(indices), 6));
  // Draw 0 ran before the frame was armed, so a file with its number must not exist.
  std::snprintf(name, sizeof name, "vsdump_f%06llu_d%05llu.bin", (unsigned long long)R->frameNo,
                0ull);
  struct stat st;
  EXPECT_NE(stat((dir / name).string().c_str(), &st), 0) << "only the captured frame is dumped";
}

TEST_F(DrawDiag, TheClipDrawRegisterDumpIsWrittenOnceAtTheFirstClippedDraw) {
  TempDir dir;
  drawdiag::Config c;
  c.captureDir = dir.path().string();
  Arm(c);
  Rig rig;
  testing::internal::CaptureStderr();
  rig.Run();  // no user clip plane
  rig.regs[0x2204] = 0x1;
  rig.regs[0x2388] = Bits(1.0f);
  rig.Run();
  // A second clipped draw with another value. The file must still read 2204 00000001, which shows
  // that it holds the first clipped draw and was not written again.
  rig.regs[0x2204] = 0x3;
  rig.Run();
  const std::string err = testing::internal::GetCapturedStderr();
  char name[64];
  std::snprintf(name, sizeof name, "clipdraw_f%06llu.regs", (unsigned long long)R->frameNo);
  const std::string path = (dir / name).string();
  EXPECT_EQ(CountOf(err, "[vk] clip-draw register dump -> " + path + "\n"), 1u) << err;
  const std::string text = ReadAll(path);
  EXPECT_TRUE(Has(text, "2204 00000001\n")) << text;
  EXPECT_TRUE(Has(text, "2104 0000000F\n")) << text;
  EXPECT_TRUE(Has(text, "2388 3F800000\n")) << text;
  EXPECT_FALSE(Has(text, "00000000\n")) << "only non-zero registers\n" << text;
  EXPECT_FALSE(Has(text, "4800 ")) << "only registers 0x2000..0x27FF";
}

TEST_F(DrawDiag, PsbindPrintsOneLinePerDistinctStateOfTheListedShaders) {
  drawdiag::Config c;
  c.psbind = {kPs};
  c.psbindPc = {255};
  Arm(c);
  Rig rig;
  rig.regs[0x2308] = 0;
  // Constant 255 is the last one and starts at register 0x43FC; its first component prints as 0.5
  // in the c255 group.
  rig.regs[0x4000 + 4 * 255] = Bits(0.5f);
  testing::internal::CaptureStderr();
  rig.Run();
  rig.Run();
  // The blend value is part of the state being told apart, so this draw adds a line. Of the four
  // draws, the second repeats the first and the last uses an unlisted shader, which leaves two
  // lines.
  rig.regs[0x2201] = 0x00050004;
  rig.Run();
  rig.ps.hash = kLateActorPs;  // not listed
  rig.Run();
  const std::string err = testing::internal::GetCapturedStderr();
  char want[160];
  std::snprintf(want, sizeof want,
                "[psbind] frame=%llu ps=0000000000002222 mask=F blend=00000000 c255=(0.5,0,0,0)\n",
                (unsigned long long)R->frameNo);
  EXPECT_EQ(CountOf(err, want), 1u) << err;
  EXPECT_EQ(CountOf(err, "[psbind] frame="), 2u) << err;
  EXPECT_TRUE(Has(err, "blend=00050004 c255=")) << err;
}

TEST_F(DrawDiag, TheFilterFileIsReReadWhenItChangesAtMostOnceAFrame) {
  TempDir dir;
  const std::string path = (dir / "filter.txt").string();
  // Sets the file time by hand, because two writes in quick succession could end up with the same
  // time stamp and the change would go unseen.
  auto write = [&path](const char* text, long sec) {
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(text, f);
    std::fclose(f);
    const timespec times[2] = {{sec, 0}, {sec, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  };
  // The comment line, the empty skip list and the unknown key must do no harm: the reload line
  // shows 1F4A0 and an empty skip.
  write("# comment\nonly=1F4A0\nskip=\nother=zz\n", 1000);
  drawdiag::Config c;
  c.texFilterFile = path;
  Arm(c);
  Rig rig;
  testing::internal::CaptureStderr();
  rig.Run();
  write("only=\nskip=0000\n", 2000);
  rig.Run();  // same frame: the file is not looked at again
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(err, "[vk] tex filter reloaded: only='1F4A0' skip=''\n"), 1u) << err;
  EXPECT_EQ(CountOf(err, "tex filter reloaded"), 1u) << err;
  EXPECT_EQ(drawhost::Counter("draw: filtered out (TG_VK_ONLY_TEX)") >= 2, true);
  EXPECT_EQ(DrawCalls(), 0u);

  Rig next;  // the next frame
  const uint64_t skipped = drawhost::Counter("draw: filtered out (TG_VK_SKIP_TEX)");
  testing::internal::CaptureStderr();
  next.Run();
  next.Run();
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(err, "[vk] tex filter reloaded: only='' skip='0000'\n"), 1u) << err;
  // "0000" is found in the address 00000000 of a draw without a texture, so both draws are
  // skipped. The emptied only list must filter nothing, or these draws would be counted under the
  // other switch.
  EXPECT_EQ(drawhost::Counter("draw: filtered out (TG_VK_SKIP_TEX)"), skipped + 2);

  Rig unchanged;  // a frame later with the same file: no reload line
  testing::internal::CaptureStderr();
  unchanged.Run();
  err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(Has(err, "tex filter reloaded")) << err;
}

// The two censuses count differently: the first names a vertex shader when it is first met, the
// second adds one to the pair's counter at each draw. The expected "1 distinct so far" also needs
// the set of known shaders to start empty, whatever ran before.
TEST_F(DrawDiag, TheVsCensusNamesEachShaderOnceAndTheShaderCensusCountsPairs) {
  drawdiag::Config c;
  c.vsCensus = true;
  c.shaderCensus = true;
  Arm(c);
  Rig rig;
  const uint64_t pairs = drawhost::Counter("pair vs=0000000000001111 ps=0000000000002222");
  testing::internal::CaptureStderr();
  rig.Run();
  rig.Run();
  const std::string err = testing::internal::GetCapturedStderr();
  char want[160];
  std::snprintf(want, sizeof want,
                "[vk] vs census: NEW vs=0000000000001111 first bound at frame %llu (1 distinct so "
                "far)\n",
                (unsigned long long)R->frameNo);
  EXPECT_EQ(CountOf(err, want), 1u) << err;
  EXPECT_EQ(CountOf(err, "vs census: NEW"), 1u) << err;
  EXPECT_EQ(drawhost::Counter("pair vs=0000000000001111 ps=0000000000002222"), pairs + 2);
}

TEST_F(DrawDiag, TheRangeCensusCountsIndicesPastAStreamAndNaNsInRange) {
  drawdiag::Config c;
  c.rangeCensus = true;
  Arm(c);
  Rig rig;
  rig.draw.indexed = true;
  rig.draw.indexAddr = 0xA0200000u;
  rig.draw.endian = 0;
  const uint16_t indices[3] = {0, 5, 20};  // 20 is past the 16-vertex stream
  std::memcpy(drawhost::Memory() + rig.draw.indexAddr, indices, sizeof indices);
  // Vertex 5 starts at byte 80 of the stream, and 4 more bytes reach its second float. Index 5 is
  // within the stream, so this counts as a NaN in range, apart from index 20, which lies past the
  // end.
  PutBe32(kStreamAt + 5 * 16 + 4, 0x7FC00000);  // a NaN in vertex 5
  const uint64_t walked = drawhost::Counter("rangecensus: indexed draw walked");
  const uint64_t past = drawhost::Counter("rangecensus: index values reach past a stream");
  const uint64_t nan = drawhost::Counter("rangecensus: NaN bytes IN RANGE in a float attribute");
  testing::internal::CaptureStderr();
  rig.Run();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(drawhost::Counter("rangecensus: indexed draw walked"), walked + 1);
  EXPECT_EQ(drawhost::Counter("rangecensus: index values reach past a stream"), past + 1);
  EXPECT_EQ(drawhost::Counter("rangecensus: NaN bytes IN RANGE in a float attribute"), nan + 1);
  EXPECT_EQ(CountOf(err, "[range] "), 2u) << err;
}

TEST_F(DrawDiag, EachProbePrintsItsTaggedLinesWithinItsLimit) {
  struct Row {
    const char* name;
    std::function<void(drawdiag::Config&)> arm;
    std::function<void(Rig&, int)> eachDraw;  // before draw k
    int draws;
    const char* tag;
    size_t lines;
  };
  // Each row runs more draws than the lines it expects, so a missing limit would show. In the last
  // row four draws fall below the vertex minimum and the fifth meets it, giving one line.
  const Row rows[] = {
      {"state probe: one line per distinct window pair", [](auto& c) { c.stateProbe = true; },
       [](Rig& r, int k) { r.regs[0x2307] = k < 3 ? 0 : 0x00100010; }, 6, "[vkstate] ", 2},
      {"fetch probe: the first 16 draws", [](auto& c) { c.fetchProbe = 16; }, [](Rig&, int) {}, 20,
       "[vkfetch] ", 16},
      {"rect trace: at most 40", [](auto& c) { c.rectTrace = true; },
       [](Rig& r, int) { r.draw.prim = 8; }, 45, "[vkrect] ", 40},
      {"rect trace: not a rectangle", [](auto& c) { c.rectTrace = true; }, [](Rig&, int) {}, 3,
       "[vkrect] ", 0},
      {"draw probe: three draws by default",
       [](auto& c) {
         c.drawProbeVs = {kVs};
         c.drawProbePc = {0};
         c.drawProbeVerts = 0;
       },
       [](Rig&, int) {}, 5, "[vkprobe] #", 3},
      {"draw probe: other shader", [](auto& c) { c.drawProbeVs = {0x9999}; }, [](Rig&, int) {}, 5,
       "[vkprobe]", 0},
      {"draw probe: below its vertex minimum",
       [](auto& c) {
         c.drawProbeVs = {kVs};
         c.drawProbeMinVerts = 4;
       },
       [](Rig& r, int k) { r.draw.indexCount = k == 4 ? 4 : 3; }, 5, "[vkprobe] #", 1},
  };
  for (const Row& row : rows) {
    drawdiag::Config c;
    row.arm(c);
    Arm(c);
    Rig rig;
    testing::internal::CaptureStderr();
    for (int k = 0; k < row.draws; ++k) {
      row.eachDraw(rig, k);
      rig.Run();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(CountOf(err, row.tag), row.lines) << row.name << "\n" << err;
    EXPECT_EQ(DrawCalls(), size_t(row.draws)) << row.name << ": a probe changes nothing drawn";
  }
}

TEST_F(DrawDiag, TheDrawProbeListsItsConstantsAndFirstVertices) {
  drawdiag::Config c;
  c.drawProbeVs = {kVs};
  c.drawProbeCount = 1;
  c.drawProbePc = {2};
  c.drawProbeVerts = 2;
  Arm(c);
  Rig rig;
  // Constant 2 starts 4 * 2 = 8 registers after 0x4000, so offset 11 is its fourth component and
  // the line reads (1.5, 0, 0, -2).
  rig.regs[0x4000 + 8] = Bits(1.5f);
  rig.regs[0x4000 + 11] = Bits(-2.0f);
  testing::internal::CaptureStderr();
  rig.Run();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Has(err, "[vkprobe]   c2 = (1.5, 0, 0, -2)\n")) << err;
  EXPECT_TRUE(Has(err, "[vkprobe]   v0 (index 0) = (0, 1, 2, 3)\n")) << err;
  EXPECT_TRUE(Has(err, "[vkprobe]   v1 (index 1) = (10, 11, 12, 13)\n")) << err;
  // The draw has three vertices but drawProbeVerts is 2, so the list ends at v1.
  EXPECT_FALSE(Has(err, "v2 ")) << err;
}

TEST_F(DrawDiag, TheDrawIdPaintMarksOnlyTheAskedCaptureFrame) {
  drawdiag::Config c;
  c.drawId = true;
  Arm(c);
  Rig rig;
  g_drawFrame.drawIdActive = false;
  const uint64_t painted = drawhost::Counter("draw: painted its INDEX (TG_VK_DRAW_ID)");
  g_censusArmed = true;  // a census frame without a draw-ID request
  // Bit 0 of the key's flags selects the painting pipeline. It needs both conditions at once, the
  // armed frame and the draw-ID request, so each is first tried without the other.
  EXPECT_EQ(BuildPipelineKey(rig.draw, rig.regs.data(), kVs, kPs, 1).flags & 1, 0u);
  g_drawIdAsked = true;
  g_censusArmed = false;  // asked, but not this frame
  EXPECT_EQ(BuildPipelineKey(rig.draw, rig.regs.data(), kVs, kPs, 1).flags & 1, 0u);
  EXPECT_FALSE(g_drawFrame.drawIdActive);
  g_censusArmed = true;
  testing::internal::CaptureStderr();
  EXPECT_EQ(BuildPipelineKey(rig.draw, rig.regs.data(), kVs, kPs, 1).flags & 1, 1u);
  // Building the key again counts a second painted draw, but the notice stays at one for the
  // frame.
  EXPECT_EQ(BuildPipelineKey(rig.draw, rig.regs.data(), kVs, kPs, 1).flags & 1, 1u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(g_drawFrame.drawIdActive) << "the frame end hands the painted frame to the capture";
  EXPECT_EQ(drawhost::Counter("draw: painted its INDEX (TG_VK_DRAW_ID)"), painted + 2);
  EXPECT_EQ(CountOf(err, "[vk] DRAW-ID: frame"), 1u) << err;
  // This flag is global and was raised by the calls above; left set, it would tell later code that
  // a painted frame is waiting.
  g_drawFrame.drawIdActive = false;
}

TEST_F(DrawDiag, ProfileScopesCountTheDrawAndEachExtraScopeIsOneMore) {
  Rig rig;
  const bool wasOn = g_profileOn;
  const uint32_t wasExtra = g_sw.profileExtraScopes;
  g_profileOn = true;
  g_sw.profileExtraScopes = 0;
  const uint64_t draws = g_prof.phase[frametiming::kDrawCount];
  uint64_t closed = g_prof.scopesClosed;
  rig.Run();
  // Used as the base for the next check: with five extra scopes the same draw must close 14
  // instead of 9.
  const uint64_t perDraw = g_prof.scopesClosed - closed;
  EXPECT_EQ(g_prof.phase[frametiming::kDrawCount], draws + 1);
  EXPECT_EQ(perDraw, 9u) << "the draw, its seven steps and its one stream upload";
  g_sw.profileExtraScopes = 5;
  closed = g_prof.scopesClosed;
  rig.Run();
  EXPECT_EQ(g_prof.scopesClosed - closed, perDraw + 5);
  g_sw.profileExtraScopes = 0;
  g_profileOn = false;
  closed = g_prof.scopesClosed;
  rig.Run();
  EXPECT_EQ(g_prof.scopesClosed, closed) << "profiling off: no scope";
  // Two draws ran with profiling on and the third with it off, so the draw count has moved by 2
  // and not 3.
  EXPECT_EQ(g_prof.phase[frametiming::kDrawCount], draws + 2);
  g_profileOn = wasOn;
  g_sw.profileExtraScopes = wasExtra;
}

// Two Rigs make two frames, with two draws in the first and one in the second, hence 2 and 3. The
// report totals are global, so the differences are compared.
TEST_F(DrawDiag, TheMutationCensusCountsFramesAndDraws) {
  drawdiag::Config c;
  c.pardrawCensus = true;
  Arm(c);
  const uint64_t frames = g_drawReport[kRepPdcFrames], draws = g_drawReport[kRepPdcDraws];
  Rig rig;
  rig.Run();
  rig.Run();
  Rig next;
  next.Run();
  EXPECT_EQ(g_drawReport[kRepPdcFrames] - frames, 2u);
  EXPECT_EQ(g_drawReport[kRepPdcDraws] - draws, 3u);
}

TEST_F(DrawDiag, TheTextureDumpNamesTheShaderAndTheFetchAndWritesItsBytesOnce) {
  TempDir dir;
  drawdiag::Config c;
  c.texDumpDir = dir.path().string();
  c.texDumpPs = {kPs};
  Arm(c);
  Rig rig;
  // A copy of the stock pixel shader's metadata with one texture fetch added. The two lists run in
  // parallel: entry 0 says that fetch constant 2 is read, and with which dimension code.
  ShaderMeta ps = drawhost::PixelShader();
  ps.tfetchConsts = {2};
  ps.tfetchDims = {1};
  // Fetch constant 2: a linear 32 x 16 RGBA8 texture at 0x00300000, byte order 2.
  uint32_t* fc = &rig.regs[0x4800 + 6 * 2];
  fc[0] = 2u;  // type 2: texture
  // The address occupies the high bits, the byte order starts at bit 6 and the format sits in the
  // low six bits: 0x00300000, 2 and 6 give 0x00300086. Both small fields return in the file name
  // as fmt6 and end2.
  fc[1] = 0x00300000u | (2u << 6) | 6u;
  // Width and height are stored less one, the height from bit 13 up: 31 and 15 stand for 32 x 16.
  fc[2] = (31u) | (15u << 13);
  // Guest address 0x00300000 is reached through the window at 0xA0000000, the form the file name
  // shows too. The factor 7 makes neighbouring bytes differ, so a shifted copy is noticed.
  for (uint32_t i = 0; i < 32 * 16 * 4; ++i) drawhost::Memory()[0xA0300000u + i] = uint8_t(i * 7);
  const uint64_t dumped = drawhost::Counter("texture: dumped for TG_VK_TEX_DUMP_PS");
  drawdiag::DumpPixelTextures(drawhost::Memory(), rig.regs.data(), ps, kPs);
  // A repeat of the same texture must not write it again, and the call below names an unlisted
  // shader. Three calls therefore leave one file and one step of the counter.
  drawdiag::DumpPixelTextures(drawhost::Memory(), rig.regs.data(), ps, kPs);
  drawdiag::DumpPixelTextures(drawhost::Memory(), rig.regs.data(), ps, 0x9999);  // not listed
  EXPECT_EQ(drawhost::Counter("texture: dumped for TG_VK_TEX_DUMP_PS"), dumped + 1);
  const std::vector<std::string> files = ListTree(dir.path());
  ASSERT_EQ(files.size(), 1u);
  // Compares just the start of the name, up to where the pitch value begins, so the test does not
  // fix that number. The size check below likewise accepts a dump longer than the 2048 visible
  // bytes.
  EXPECT_EQ(files[0].rfind("psdump_0000000000002222_A0300000_32x16_fmt6_tiled0_pitchblk", 0), 0u)
      << files[0];
  EXPECT_TRUE(Has(files[0], "_end2.bin")) << files[0];
  const std::string bytes = ReadAll((dir / files[0]).string());
  ASSERT_GE(bytes.size(), 32u * 16 * 4);
  EXPECT_EQ(bytes.substr(0, 64),
            std::string(reinterpret_cast<const char*>(drawhost::Memory() + 0xA0300000u), 64));
}
}  // namespace
