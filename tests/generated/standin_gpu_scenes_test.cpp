// The video and command-processor scenes, end to end through the built program, with the
// renderer hand-offs recorded.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace {
// Launches the built program on a fixed list of scenes and judges each run by its exit code, its
// stderr and, where one is asked for, the hand-off log it leaves. RunGpuScenes starts the runs and
// the tests vary only the environment they give it. Recorded builds on it, pointing the log into
// the test's temporary folder and returning the text, so that runs in different modes can be
// compared byte for byte. The position of a line in that text is the order of the hand-offs, and
// the tests rely on it.
ProcessResult RunGpuScenes(std::map<std::string, std::string> env) {
  ProcessOptions opts;
  opts.env = std::move(env);
  // Assigned after the caller's map is moved in, so this list wins over one given there. Scene 904
  // has to stay last: a later test finds its draws by counting back from the end of the log.
  opts.env["TG_STANDIN_SCENES"] =
      "video-queries,gpu-frame,gpu-wait-hold,gpu-malformed-ring,gpu-shaders";
  opts.timeoutSeconds = 60;
  return RunProcess({RuntimeExe()}, opts);
}

TEST(GpuScenesEndToEnd, TheFrameIsHandedToTheRendererBeforeItsSwap) {
  TempDir dir;
  std::string log = (dir / "handoff.log").string();
  ProcessResult r = RunGpuScenes({{"TG_GPU_HANDOFF_LOG", log}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const char* line : {
           "[standin] scene 900 video-queries: passed",
           "[standin] scene 901 gpu-frame: passed",
           "[standin] scene 902 gpu-wait-hold: passed",
           "[standin] scene 903 gpu-malformed-ring: passed",
           "[standin] scene 904 gpu-shaders: passed",
           "[kernel] graphics interrupt pump started (1 ms vblank cadence, 100 us ring tick)",
           "[kernel] delivering first vblank to 829B9000(0, ",
           "[kernel] delivering first command-processor interrupt to 829B9000(1, ",
           "[kernel] VdSwap: first swap packet written to ",
           "[pm4] recording renderer hand-offs to ",
           "[pm4] indirect buffer SKIPPED (addr=",
           "[pm4] UNKNOWN type-3 opcode 0x7F",
           "[pm4] GPU store outside the physical arena DROPPED (phys=1FFF0000",
           "[pm4] walk budget of 16777216 packets spent inside indirect buffers",
           "[pm4] IM_LOAD past the end of physical memory",
           "[pm4] LOAD_ALU_CONSTANT past the end of physical memory",
           "runtime: guest entry returned (r3=0x0)",
       })
    EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
  // First and last occurrence at one position means a single occurrence. Two failed searches would
  // also compare equal, so this leans on the loop above having found the line.
  EXPECT_EQ(r.err.find("graphics interrupt pump started"),
            r.err.rfind("graphics interrupt pump started"))
      << "one pump";

  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 4u);
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test. The prefix of the indexed draw stops at "index=", leaving the address after it unpinned.
  EXPECT_EQ(lines[0].rfind("draw prim=4 count=3 indexed=0 ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("draw prim=4 count=6 indexed=1 index=", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find(" index32=0 endian=1 size=40000006 "), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2].rfind("resolve prim=8 count=3 ", 0), 0u) << lines[2];
  // The whole line is compared. As the fourth entry, behind two draws and the resolve, it shows
  // that the swap is handed over last.
  EXPECT_EQ(lines[3], "swap front=1F400000 1280x720");
  EXPECT_NE(lines[0].find(" pal=0,0,0,0,0"), std::string::npos)
      << "no renderer: the recorder takes the palette";
}

// One cap that is taken and one that is refused. For 60 the period of 8 ms times an interval of 2
// gives the 16 ms logged. 10 lies below 20..500, so the run falls back to 500 fps and the 1 ms
// cadence.
TEST(GpuScenesEndToEnd, TheFrameCapSetsTheCadence) {
  ProcessResult r = RunGpuScenes({{"TG_FPS_CAP", "60"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "(8 ms vblank cadence")) << r.err;
  EXPECT_TRUE(Has(r.err,
                  "[kernel] fps cap: 60 fps requested — vblank period 8 ms, present "
                  "interval 2, so the cap is 16 ms and the ladder steps 8 ms"))
      << r.err;
  EXPECT_TRUE(Has(r.err, "[standin] scene 901 gpu-frame: passed")) << r.err;

  r = RunGpuScenes({{"TG_FPS_CAP", "10"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.err,
                  "[vd] TG_FPS_CAP=10 is out of range (20..500) — IGNORED, using the 500 "
                  "fps default."));
  EXPECT_TRUE(Has(r.err, "(1 ms vblank cadence")) << r.err;
  EXPECT_TRUE(Has(r.err, "[kernel] fps cap: 500 fps requested")) << r.err;
}

// getline drops the newline, and a newline at the very end adds no empty entry. Empty text gives
// an empty vector.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The hand-off recording of the scenes in one mode: the file's text, with the run's stderr.
std::string Recorded(TempDir& dir, const char* name, std::map<std::string, std::string> env,
                     std::string* err) {
  // Runs that share a folder need different names, so that each text read back is that of one run.
  std::string log = (dir / name).string();
  env["TG_GPU_HANDOFF_LOG"] = log;
  ProcessResult r = RunGpuScenes(env);
  // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
  // void.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  for (const char* scene : {"900 video-queries", "901 gpu-frame", "902 gpu-wait-hold",
                            "903 gpu-malformed-ring", "904 gpu-shaders"})
    EXPECT_TRUE(Has(r.err, (std::string("[standin] scene ") + scene + ": passed").c_str()))
        << name << " " << scene << "\n"
        << r.err;
  if (err != nullptr) *err = r.err;
  return ReadWholeFile(log);
}

TEST(GpuScenesEndToEnd, BothPumpModesHandTheRendererTheSameThings) {
  TempDir dir;
  std::string errA, errB;
  std::string a = Recorded(dir, "a", {{"TG_PUMP_SPLIT", "0"}}, &errA);
  std::string b = Recorded(dir, "b", {{"TG_PUMP_SPLIT", "1"}, {"TG_PUMP_SPLIT_MB", "2"}}, &errB);
  EXPECT_TRUE(Has(errA, "[split] one-thread pump: TG_PUMP_SPLIT=0 (the control arm;")) << errA;
  EXPECT_TRUE(Has(errB, "[split] two-core pump by TG_PUMP_SPLIT=1")) << errB;
  // Byte equality, so a recorded line must not hold anything that differs between runs, such as a
  // time. The counts below are taken from one recording and hold for the other through this check.
  EXPECT_TRUE(a == b) << "one thread:\n" << a << "two threads:\n" << b;
  EXPECT_EQ(CountOf(a, "shader vs "), 3u) << a;
  EXPECT_EQ(CountOf(a, "shader ps "), 1u) << a;
  EXPECT_EQ(CountOf(errA, "[pm4] IM_LOAD target is not microcode, keeping the previous VS"), 1u);

  // 904's draws: the first two with the first shaders, then the rewrite's, the kept one and
  // both tile calls with the shaders of the first tile call.
  std::vector<std::string> lines = LinesOf(a);
  std::vector<std::string> vs;
  // Keeps 21 characters from " vs=" on: the four of the tag and 17 of what identifies the shader.
  // A draw line without the tag would make substr throw and fail the test.
  for (const std::string& line : lines)
    if (line.rfind("draw ", 0) == 0) vs.push_back(line.substr(line.find(" vs="), 21));
  ASSERT_GE(vs.size(), 6u);
  // Earlier scenes draw too, so 904's six draws are indexed from the end, n - 6 being its first.
  size_t n = vs.size();
  EXPECT_EQ(vs[n - 6], vs[n - 5]) << "the memo's hit binds the same shader";
  EXPECT_NE(vs[n - 4], vs[n - 5]) << "a rewrite in place is a new shader";
  EXPECT_EQ(vs[n - 3], vs[n - 4]) << "a load that is not microcode keeps the binding";
  EXPECT_NE(vs[n - 2], vs[n - 3]);
  EXPECT_EQ(vs[n - 1], vs[n - 2]) << "the second tile call starts with the first's shaders";

  // Run "a" used the one-thread pump as well, so the shader memo is the only difference, and
  // turning it off must not change what is recorded.
  EXPECT_TRUE(
      Recorded(dir, "c", {{"TG_PM4_NO_SHADER_MEMO", "1"}, {"TG_PUMP_SPLIT", "0"}}, nullptr) == a);
}

// Two dumps written under one name would leave fewer files than log lines. The 4 agrees with the
// three vertex and one pixel shader lines counted in the recordings. The test does not create the
// nested folder, so the run has to.
TEST(GpuScenesEndToEnd, EachDumpedLineLeavesOneFile) {
  TempDir dir;
  std::string err;
  Recorded(dir, "a", {{"TG_SHADER_DUMP", (dir / "dump/ucode").string()}}, &err);
  std::vector<std::string> files = ListTree(dir / "dump/ucode");
  EXPECT_EQ(CountOf(err, "[imload] dumped "), files.size()) << err;
  EXPECT_EQ(files.size(), 4u) << err;
  for (const std::string& f : files)
    EXPECT_TRUE(f.rfind("vs_", 0) == 0 || f.rfind("ps_", 0) == 0) << f;
}
}  // namespace
