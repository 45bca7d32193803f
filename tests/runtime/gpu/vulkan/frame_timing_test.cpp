// Frame timing: the slowest-frames rule, the frame-rate window's order statistics and lines,
// the trace file, the report's cadence and its text from seeded statistics.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "runtime/gpu/vulkan/frame_timing_internal.h"
#include "tests/support/capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace {
using namespace frametiming;

// A fake world the timer reads: a steady clock that the test moves, a thread CPU clock, the
// pump's counters, guest CPU seconds, the F7 key and the fence-wait record.
struct Fake {
  static inline int64_t now = 0, cpu = 0;
  static inline uint64_t sleep = 0, walk = 0, walkStart = 0;
  static inline double guest = -1, walkCpu = -1;
  static inline bool mark = false, parks = true;
  static inline uint64_t fence[12] = {};
  static Sources Make() {
    Sources s;
    s.steadyNs = [] { return now; };
    s.threadCpuNs = [] { return cpu; };
    s.pump = [](uint64_t* a, uint64_t* b, uint64_t* c) {
      *a = sleep;
      *b = walk;
      *c = walkStart;
    };
    s.guestCpuSeconds = [](const char* name) {
      return guest < 0 ? guest : std::string(name) == "Main Thread" ? guest : 2 * guest;
    };
    s.walkCpuSeconds = [] { return walkCpu; };
    s.markPressed = [] {
      const bool m = mark;
      mark = false;
      return m;
    };
    s.fenceWait = [](uint64_t out[12]) {
      for (int i = 0; i < 12; ++i) out[i] = fence[i];
    };
    s.fenceParks = [] { return parks; };
    return s;
  }
  static void Reset() {
    now = 1'000'000'000;
    cpu = 0;
    sleep = walk = walkStart = 0;
    guest = walkCpu = -1;
    mark = false;
    parks = true;
    for (auto& f : fence) f = 0;
  }
};

// Lines written to an in-memory stream.
using Capture = MemStream;

// Feeds frames with the given wall times (µs); the first frame of the run opens the window.
void Feed(Timer& t, const std::vector<uint32_t>& us, uint64_t& frame) {
  for (uint32_t u : us) {
    Fake::now += int64_t(u) * 1000;
    t.OnFrame({++frame, 10, 0});
  }
}

TEST(FrameTiming, IndexRules) {
  struct Case {
    size_t n, median, p99;
  } cases[] = {{2, 1, 1}, {101, 51, 99}, {300, 150, 297}};
  for (const Case& c : cases) {
    EXPECT_EQ(MedianIndex(c.n), c.median) << c.n;
    EXPECT_EQ(P99Index(c.n), c.p99) << c.n;
  }
}

TEST(FrameTiming, WindowOrderStatistics) {
  struct Case {
    std::vector<uint32_t> us;
    double median, p99, worst, over2x;
  } cases[] = {
      // All 16,667 µs.
      {std::vector<uint32_t>(300, 16667), 16.667, 16.667, 16.667, 0.0},
      // The first frame is left out: its 500 ms gap shows nowhere.
      {{500000, 10000, 10000, 10000}, 10.0, 10.0, 10.0, 0.0},
      // One frame in four above twice the median.
      {{1, 10000, 10000, 10000, 30000}, 10.0, 30.0, 30.0, 25.0},
  };
  for (Case& c : cases) {
    std::vector<uint32_t> draws(c.us.size(), 7);
    const WindowFigures w = ComputeWindow(c.us, draws, c.us.size(), 1000.0);
    EXPECT_DOUBLE_EQ(w.medianMs, c.median);
    EXPECT_DOUBLE_EQ(w.p99Ms, c.p99);
    EXPECT_DOUBLE_EQ(w.worstMs, c.worst);
    EXPECT_DOUBLE_EQ(w.over2xPct, c.over2x);
    EXPECT_EQ(w.drawMed, 7u);
  }
}

TEST(FrameTiming, FpsLineEveryWindowWithFirstWindowUnknowns) {
  Fake::Reset();
  Capture cap;
  Timer t({1.0, ""}, Fake::Make(), cap.f);
  uint64_t frame = 0;
  Feed(t, {0}, frame);  // opens the window
  // A window of one more frame stays open until a second frame arrives after the period.
  Fake::cpu = 100'000'000;
  Fake::guest = 1.0;
  Fake::walkCpu = 5.0;
  Feed(t, std::vector<uint32_t>(60, 16667), frame);
  std::string text = cap.Text();
  ASSERT_TRUE(Has(text, "[fps] ")) << text;
  EXPECT_TRUE(Has(text, "p99 16.67 ms | worst 16.67 ms | >2x med 0.0% | 61 frames in")) << text;
  EXPECT_TRUE(Has(text,
                  "pump cpu 0.00 ms/frame (0% of a core) | walk cpu -1.00 | guest main "
                  "-1.00 draw -1.00 ms/frame"))
      << text;
  EXPECT_TRUE(Has(text, "[fencewait] per frame: body 0.0")) << text;
  EXPECT_FALSE(Has(text, "spinning")) << text;
  // The second window knows the previous values.
  Fake::cpu += 60 * 8'000'000;
  Fake::fence[0] = 120;
  Fake::parks = false;
  Fake::guest = 1.6;    // main +0.6 s, draw +1.2 s over 60 frames
  Fake::walkCpu = 5.3;  // +0.3 s
  Feed(t, std::vector<uint32_t>(60, 16667), frame);
  text = cap.Text();
  EXPECT_TRUE(Has(text,
                  "pump cpu 8.00 ms/frame (48% of a core) | walk cpu 5.00 | guest main "
                  "10.00 draw 20.00 ms/frame"))
      << text;
  EXPECT_TRUE(Has(text, "[fencewait] per frame: body 2.0 |")) << text;
  EXPECT_TRUE(Has(text, " [TG_FENCE_PARK=0: spinning]\n")) << text;
}

TEST(FrameTiming, TheThirteenthFrameReplacesTheFastestOnlyWhenSlower) {
  SlowTable table{};
  for (uint32_t i = 0; i < kSlowTop; ++i) OfferSlow(table, {i + 1, 100 + i * 10});
  // Equal to the fastest kept (100 µs): the older entry stays.
  OfferSlow(table, {50, 100});
  EXPECT_EQ(table[0].frame, 1u);
  // Faster: nothing.
  OfferSlow(table, {51, 99});
  for (const SlowFrame& f : table) EXPECT_NE(f.frame, 51u);
  // Slower than the fastest: it replaces that one.
  OfferSlow(table, {52, 101});
  EXPECT_EQ(table[0].frame, 52u);
  // Ties among the kept: the first such entry goes.
  SlowTable ties{};
  for (uint32_t i = 0; i < kSlowTop; ++i) ties[i] = {i + 1, 500};
  OfferSlow(ties, {99, 501});
  EXPECT_EQ(ties[0].frame, 99u);
  EXPECT_EQ(ties[1].frame, 2u);
}

TEST(FrameTiming, ProfileWindowsAndReportCadence) {
  struct P {
    const char* text;
    double seconds;
  } periods[] = {{"0.5", 1}, {"", 1}, {"10", 10}, {"fast", 1}, {nullptr, 1}};
  for (const P& p : periods)
    EXPECT_EQ(ProfilePeriodSeconds(p.text), p.seconds) << (p.text ? p.text : "(unset)");
  struct S {
    const char* text;
    long every;
    bool at4, at5;
  } stats[] = {{"1", 1, true, true},
               {"0", 1, true, true},
               {"yes", 1, true, true},
               {"5", 5, false, true},
               {nullptr, 0, false, false}};
  for (const S& s : stats) {
    EXPECT_EQ(StatsEvery(s.text), s.every);
    EXPECT_EQ(StatsDue(4, StatsEvery(s.text)), s.at4);
    EXPECT_EQ(StatsDue(5, StatsEvery(s.text)), s.at5);
  }
}

TEST(FrameTiming, TraceRowsAndTheStutterMark) {
  Fake::Reset();
  TempDir dir;
  Capture cap;
  const std::string path = (dir / "trace.txt").string();
  Timer t({0, path}, Fake::Make(), cap.f);
  uint64_t frame = 0;
  Feed(t, {0}, frame);
  Fake::sleep = 4'000'000;
  Fake::walk = 10'000'000;
  Fake::mark = true;
  Feed(t, {20000}, frame);
  const std::string lines = cap.Text();
  EXPECT_TRUE(
      Has(lines, "[vk] TG_VK_FRAME_TRACE: " + path + " -> open, one row per presented frame"));
  EXPECT_TRUE(Has(lines,
                  "[vk] ** MARK 1 — operator flagged a stutter at frame 2 (20.0 ms: CPUrec "
                  "10.0, fence 0.0, sleep 4.0, GPU 0.0; 10 draws, 0 tex)"))
      << lines;
  const std::string trace = ReadWholeFile(dir / "trace.txt");
  EXPECT_EQ(trace.rfind("frame draws wallUs walkUs recordUs", 0), 0u) << trace;
  // Frame 2: 20 ms wall, 10 ms walk, 4 ms sleep, residual 6 ms; 21 phase columns.
  EXPECT_TRUE(Has(
      trace, "# MARK 1 frame 2\n2 10 20000 10000 10000 0 4000 6000 0 0 0 0 0 0" +
                 [] {
                   std::string z;
                   for (int i = 0; i < 21; ++i) z += " 0";
                   return z + "\n";
                 }()))
      << trace;
  EXPECT_EQ(t.SlowCopy()[0].wallUs + t.SlowCopy()[1].wallUs, 20000u);
}

TEST(FrameTiming, ATraceThatCannotOpenIsReportedOnce) {
  Fake::Reset();
  Capture cap;
  Timer t({0, "/nonexistent-dir/trace.txt"}, Fake::Make(), cap.f);
  uint64_t frame = 0;
  Feed(t, {0, 10, 10}, frame);
  const std::string text = cap.Text();
  EXPECT_TRUE(Has(text,
                  "-> FAILED TO OPEN\n[vk] TG_VK_FRAME_TRACE: CANNOT WRITE "
                  "/nonexistent-dir/trace.txt\n"))
      << text;
  EXPECT_EQ(text.find("FAILED TO OPEN"), text.rfind("FAILED TO OPEN"));
}

TEST(FrameTiming, ReportFromSeededStatistics) {
  // No statistics at all: the header and the counters in byte order.
  {
    Capture cap;
    StatsFigures s;
    s.counters = {{"a: first", 1}, {"b: second", 22}};
    PrintReport(cap.f, 4, SlowTable{}, s);
    char row[128];
    std::snprintf(row, sizeof row, "[vk]   %-52s %llu\n", "b: second", 22ull);
    EXPECT_EQ(
        cap.Text(),
        std::string("[vk] --- renderer stats (frame 4) ---\n"
                    "[vk]   stencil test: 0 draws enabled it\n"
                    "[vk]   polygon offset: 0 draws asked for one\n"
                    "[vk]   pipeline creation: 0 pipelines, 0.0 ms total, worst single 0.0 "
                    "ms @frame 0\n"
                    "[vk]   hook fold: 0 of 0 draws folded (0.0%), 0 of 0 atlas-fetch decodes "
                    "folded (0.0%)\n"
                    "[vk]   flat cache grows: 0, 0.00 ms total, worst 0.00 ms\n"
                    "[vk]   pipelines=0 shaders=0 textures=0 arenaHighWater=0 KB\n"
                    "[vk]   a: first") +
            std::string(52 - 8, ' ') + " 1\n" + row);
  }
  // The always-printed lines with seeded draw-path figures and their switch notes.
  {
    Capture cap;
    StatsFigures s;
    s.draw.pipesCreated = 3;
    s.draw.pipeNs = 4'500'000;
    s.draw.pipeWorstNs = 2'000'000;
    s.draw.pipeWorstFrame = 77;
    s.draw.hookFoldFolded = 3;
    s.draw.hookFoldLive = 1;
    s.draw.arenaHighWater = 8192;
    s.noStencil = true;
    s.pipelineCache = false;
    PrintReport(cap.f, 4, SlowTable{}, s);
    const std::string text = cap.Text();
    EXPECT_TRUE(Has(text,
                    "stencil test: 0 draws enabled it  [TG_VK_NO_STENCIL: none were "
                    "honoured]\n"))
        << text;
    EXPECT_TRUE(Has(text,
                    "[vk]   pipeline creation: 3 pipelines, 4.5 ms total, worst single 2.0 "
                    "ms @frame 77  [no pipeline cache]\n"))
        << text;
    EXPECT_TRUE(Has(text, "hook fold: 3 of 4 draws folded (75.0%)")) << text;
    EXPECT_TRUE(Has(text, "arenaHighWater=8 KB\n")) << text;
  }
  // Three worst frames, largest first; pass sizes with cumulative shares reaching 100%.
  {
    Capture cap;
    SlowTable slow{};
    slow[0] = {7, 20000};
    slow[5] = {9, 40000};
    slow[11] = {3, 30000};
    StatsFigures s;
    s.passCount = 4;
    s.passDraws = 103;
    s.passMax = 100;
    s.passHist[0] = 1;                            // empty
    s.passHist[2] = 2, s.passHistDraws[2] = 3;    // 2-3 draws
    s.passHist[7] = 1, s.passHistDraws[7] = 100;  // 64-127
    PrintReport(cap.f, 10, slow, s);
    const std::string text = cap.Text();
    const size_t a = text.find("frame        9:"), b = text.find("frame        3:"),
                 c = text.find("frame        7:");
    ASSERT_NE(a, std::string::npos) << text;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_EQ(text.find("frame        0:"), std::string::npos);
    EXPECT_TRUE(Has(text, "[vk]   pass sizes: 4 passes, 103 draws, mean 26, max 100\n"));
    EXPECT_TRUE(Has(text,
                    "[vk]       64-127 draws:        1 passes ( 25.0%),        100 draws "
                    "( 97.1%)   cumulative from the top:  25.0% of passes hold  97.1%"))
        << text;
    EXPECT_TRUE(Has(text,
                    "[vk]        empty draws:        1 passes ( 25.0%),          0 draws "
                    "(  0.0%)   cumulative from the top: 100.0% of passes hold 100.0%"))
        << text;
  }
}
}  // namespace
