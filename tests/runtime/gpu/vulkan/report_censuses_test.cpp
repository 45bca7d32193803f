// The report's palette and reuse sections print what changed since their previous line; the
// report on the renderer's thread moves their bases, the exit paths' report leaves them.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "runtime/gpu/vulkan/frame_timing_internal.h"
#include "runtime/gpu/vulkan/report_censuses_internal.h"
#include "tests/support/capture.h"
#include "tests/support/text.h"

namespace {
using namespace frametiming;

using Capture = MemStream;

struct Censuses {
  std::atomic<uint64_t> palLast[palcensus::kCount] = {};
  std::atomic<uint64_t> reuseBase[reusecensus::kCount] = {};
  StatsFigures s;
  Censuses() {
    s.paletteOn = s.reuseOn = true;
    s.paletteLast = palLast;
    s.reuseBase = reuseBase;
    s.paletteHighWater = 95;
  }
  // One window's worth of census counts on top of the running totals.
  void Add(uint64_t k) {
    s.palette[palcensus::kCopies] += 10 * k;
    s.palette[palcensus::kCleanCover] += 5 * k;
    s.palette[palcensus::kReuse] += 2 * k;
    s.palette[palcensus::kFullBytes] += 4'000'000 * k;
    s.palette[palcensus::kBoundedBytes] += 1'000'000 * k;
    s.palette[palcensus::kHighWaterBytes] += 2'000'000 * k;
    s.palette[palcensus::kBoundRegs] += 240 * k;
    s.palette[palcensus::kHist0 + 2] += 10 * k;
    s.reuse[reusecensus::kFrames] += 10 * k;
    s.reuse[reusecensus::kDraws] += 1000 * k;
    s.reuse[reusecensus::kIdentical] += 500 * k;
    s.reuse[reusecensus::kRuns] += 50 * k;
  }
  std::string Report(bool periodic) {
    s.moveBases = periodic;
    Capture cap;
    PrintReport(cap.f, 1, SlowTable{}, s);
    return cap.Text();
  }
};

TEST(ReportCensuses, TwoPeriodicReportsShowPaletteAndReuseDeltasOnly) {
  Censuses c;
  c.Add(1);
  std::string first = c.Report(true);
  EXPECT_TRUE(Has(first,
                  "[palcensus] 10 dynamic VS copies since last line: clean-cover 50.0%, "
                  "dirty-fallback 0.0%, reuse 20.0%; never-bound 0, window-moved 0; bursts/copy "
                  "cover 0.00 partial 0.00\n"
                  "[palcensus]   bytes: full 4.0 MB -> bounded 1.0 MB (SAVES 75.0%; kill < 30%) | "
                  "high-water-only model 2.0 MB (saves 50.0%), high-water c95, mean bound 24.0 "
                  "regs\n"
                  "[palcensus]   bound histogram (regs): 16-23:10\n"))
      << first;
  EXPECT_TRUE(Has(first,
                  "[reuse] 10 frames (+10 since the last line — FINAL) — ALL FIGURES ARE PER-FRAME "
                  "RATES OVER THAT WINDOW\n[reuse]   draws 100   IDENTICAL to the same-ordinal "
                  "draw of the previous frame: 50.0 (50.00%)\n"))
      << first;
  EXPECT_TRUE(Has(first, "runs 5.0/frame (mean identical-run length 10.0)")) << first;

  // Three windows' worth since: the second report speaks for those alone.
  c.Add(3);
  const std::string second = c.Report(true);
  EXPECT_TRUE(Has(second, "[palcensus] 30 dynamic VS copies since last line:")) << second;
  EXPECT_TRUE(Has(second, "full 12.0 MB -> bounded 3.0 MB")) << second;
  EXPECT_TRUE(Has(second, "bound histogram (regs): 16-23:30\n")) << second;
  EXPECT_TRUE(Has(second, "[reuse] 40 frames (+30 since the last line")) << second;
  EXPECT_TRUE(Has(second, "draws 100   IDENTICAL")) << second;

  // Nothing new: neither section prints.
  const std::string third = c.Report(true);
  EXPECT_FALSE(Has(third, "[palcensus]")) << third;
  EXPECT_FALSE(Has(third, "[reuse]")) << third;
  EXPECT_TRUE(Has(third, "[vk] --- renderer stats (frame 1) ---")) << third;
}

TEST(ReportCensuses, TheExitPathsReportLeavesTheBases) {
  Censuses c;
  c.Add(1);
  // The exit paths' report prints the window but moves no base ...
  EXPECT_TRUE(Has(c.Report(false), "[palcensus] 10 dynamic VS copies")) << "final";
  EXPECT_EQ(c.palLast[palcensus::kCopies].load(), 0u);
  EXPECT_EQ(c.reuseBase[reusecensus::kFrames].load(), 0u);
  // ... so the next periodic report still holds the whole window.
  const std::string periodic = c.Report(true);
  EXPECT_TRUE(Has(periodic, "[palcensus] 10 dynamic VS copies")) << periodic;
  EXPECT_TRUE(Has(periodic, "[reuse] 10 frames (+10")) << periodic;
  EXPECT_EQ(c.palLast[palcensus::kCopies].load(), 10u);
}

TEST(ReportCensuses, ReuseNeedsFramesAndDrawsInItsWindow) {
  std::atomic<uint64_t> base[reusecensus::kCount] = {};
  struct Case {
    uint64_t frames, draws;
    bool prints;
  } const cases[] = {{0, 0, false}, {5, 0, false}, {0, 40, false}, {5, 40, true}};
  for (const Case& k : cases) {
    uint64_t now[reusecensus::kCount] = {};
    now[reusecensus::kFrames] = k.frames;
    now[reusecensus::kDraws] = k.draws;
    Capture cap;
    EXPECT_EQ(reusecensus::PrintWindow(cap.f, now, base, "", true), k.prints) << k.frames;
    EXPECT_EQ(!cap.Text().empty(), k.prints);
    EXPECT_EQ(base[reusecensus::kFrames].load(), k.prints ? k.frames : 0u)
        << "moved only when printed";
    for (auto& b : base) b.store(0);
  }
}
// The constant-race section: only while the detector is armed; CLEAN only with no affected draw.
TEST(ReportCensuses, ConstantRaceSectionWhileArmed) {
  StatsFigures s;
  const auto report = [&] {
    Capture cap;
    PrintReport(cap.f, 1, SlowTable{}, s);
    return cap.Text();
  };
  s.race[kRaceDraws] = 2000;
  EXPECT_FALSE(Has(report(), "const race")) << "disarmed";
  s.raceOn = true;
  s.race[kRaceFrames] = 40;
  s.race[kRaceVsChanged] = 5;
  s.race[kRacePsChanged] = 2;
  s.race[kRaceProjChanged] = 1;
  s.race[kRaceDirtyFrames] = 3;
  std::string text = report();
  EXPECT_TRUE(Has(text,
                  "[vk]   const race: 2000 draws checked over 40 frames — **5 had their VERTEX "
                  "window change between record and submit** (0.2500%), 2 their pixel window, 1 "
                  "of them in the PROJECTION (c0..c3), 0 on a slot shared across BOTH TILES; 3 "
                  "of 40 frames dirty\n"))
      << text;
  EXPECT_TRUE(Has(text, "[vk]     CLEAN — but a clean run means nothing")) << text;
  s.race[kRaceAffected] = 4;
  s.race[kRaceAffectedFrames] = 2;
  text = report();
  EXPECT_TRUE(Has(text,
                  "AFFECTED (the number that decides): 4 draws read a register THEIR OWN shader "
                  "uses that moved after they were recorded (0.2000%), 0 of those in the "
                  "projection, 2 of 40 frames."))
      << text;
  EXPECT_FALSE(Has(text, "CLEAN")) << text;
  // Its place: before the always-printed stencil line.
  EXPECT_LT(text.find("const race"), text.find("stencil test"));
}
// The pipeline-build worst frames: a new frame closes the tally; a closed tally replaces the
// fastest record (the first on a tie) only when slower; the report lists them largest first.
TEST(ReportCensuses, PipeFrameFlushKeepsTheSlowestBuildFrames) {
  PipeTop_Reset();
  for (uint64_t f = 1; f <= 12; ++f) PipeTally_Add(f, f <= 2 ? 5'000'000 : (f + 10) * 1'000'000);
  PipeTally_Add(12, 1'000'000);  // frame 12: two builds, 23 ms
  PipeFrameFlush();
  PipeFrameFlush();  // an empty tally changes nothing
  auto top = PipeTop_Copy();
  EXPECT_EQ(top[0].frame, 1u);
  EXPECT_EQ(top[0].ns, 5'000'000u);
  EXPECT_EQ(top[11].frame, 12u);
  EXPECT_EQ(top[11].count, 2u);
  EXPECT_EQ(top[11].ns, 23'000'000u);
  struct Case {
    uint64_t frame, ns;
    bool replaces;
  } const cases[] = {{20, 4'000'000, false}, {21, 5'000'000, false}, {22, 6'000'000, true}};
  for (const Case& k : cases) {
    PipeTally_Add(k.frame, k.ns);
    PipeFrameFlush();
    top = PipeTop_Copy();
    // Frames 1 and 2 tie at 5 ms: the first of them is the one replaced.
    EXPECT_EQ(top[0].frame, k.replaces ? k.frame : 1u) << k.frame;
    EXPECT_EQ(top[1].frame, 2u) << k.frame;
  }
  StatsFigures s;
  s.pipeTop = PipeTop_Copy();
  Capture cap;
  PrintReport(cap.f, 30, SlowTable{}, s);
  const std::string text = cap.Text();
  EXPECT_TRUE(Has(text,
                  "@frame 0\n"
                  "[vk]     frame       12:    23.0 ms building 2 pipeline(s)\n"
                  "[vk]     frame       11:    21.0 ms building 1 pipeline(s)\n"))
      << text;
  EXPECT_EQ(CountOf(text, " pipeline(s)\n"), 12u) << text;
  PipeTop_Reset();
}
TEST(ReportCensuses, DimensionNames) {
  const struct {
    int dim;
    const char* name;
  } cases[] = {{0, "1D"}, {1, "2D"}, {2, "3D"}, {3, "Cube"}, {4, "?"}, {-1, "?"}};
  for (const auto& k : cases) EXPECT_STREQ(DimName(k.dim), k.name) << k.dim;
}
}  // namespace
