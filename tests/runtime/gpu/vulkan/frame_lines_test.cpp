// The frame-rate window's companion lines ("[guestwait]", the draw path's lines, "[split]"),
// the trace's texture and phase columns, and the profiler window's "[vkprof]" lines, all
// over fake sources.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gpu/vulkan/frame_timing_internal.h"
#include "runtime/gpu/vulkan/profiler_window_internal.h"
#include "tests/support/capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace {
using namespace frametiming;

using Capture = MemStream;

// Fake inputs for the Timer. They are static so that the lambdas in Make need no captures, which
// also means they outlive a test: each test calls Reset before it builds its Timer.
struct World {
  static inline int64_t now = 0;
  static inline bool mainWaits = false, drawWaits = false;
  // The first index is the thread, 0 for main and 1 for draw. The second is the kind of wait, in
  // the order the line prints them: single, multi, sleep, fence.
  static inline uint64_t waitNs[2][4] = {}, waitCalls[2][4] = {};
  static inline DrawPathFigures draw{};
  static inline bool splitOn = false;
  static inline uint64_t split[22] = {};
  // Slot i of unmetAddr and slot i of unmetCount describe the same word, so tests set them in
  // pairs.
  static inline uint32_t unmetAddr[4] = {};
  static inline uint64_t unmetCount[4] = {};
  static inline int censusCalls = 0;
  static inline uint64_t phases[kPhaseSlots] = {};
  static void Reset() {
    now = 1'000'000'000;
    mainWaits = drawWaits = splitOn = false;
    std::memset(waitNs, 0, sizeof waitNs);
    std::memset(waitCalls, 0, sizeof waitCalls);
    draw = {};
    std::memset(split, 0, sizeof split);
    std::memset(unmetAddr, 0, sizeof unmetAddr);
    std::memset(unmetCount, 0, sizeof unmetCount);
    censusCalls = 0;
    std::memset(phases, 0, sizeof phases);
  }
  // The lambdas read World when the Timer calls them, not when Make runs, so a test can change the
  // figures between windows. All figures are running totals, and the Timer has to form the
  // differences itself.
  static Sources Make() {
    Sources s;
    s.steadyNs = [] { return now; };
    s.guestWaits = [](const char* name, uint64_t ns[4], uint64_t calls[4]) {
      // Every name other than "Main Thread" is answered with the draw thread's figures.
      const int t = std::string(name) == "Main Thread" ? 0 : 1;
      // Returning false means that the thread keeps no statistics, and the output arrays are then
      // left unwritten.
      if (!(t == 0 ? mainWaits : drawWaits)) return false;
      std::memcpy(ns, waitNs[t], sizeof waitNs[t]);
      std::memcpy(calls, waitCalls[t], sizeof waitCalls[t]);
      return true;
    };
    s.drawPath = [] { return draw; };
    s.split = [](uint64_t c[22], uint32_t a[4], uint64_t n[4]) {
      // The same contract as guestWaits: false leaves all three arrays untouched, and no "[split]"
      // line is expected.
      if (!splitOn) return false;
      std::memcpy(c, split, sizeof split);
      std::memcpy(a, unmetAddr, sizeof unmetAddr);
      std::memcpy(n, unmetCount, sizeof unmetCount);
      return true;
    };
    s.regRunCensus = [] { ++censusCalls; };
    s.profPhases = [](uint64_t out[kPhaseSlots]) { std::memcpy(out, phases, sizeof phases); };
    return s;
  }
};

// Ten frames of 10 ms each; with a 0.1 s window that closes one window.
void Window(Timer& t, uint64_t& frame) {
  // The clock moves before each call, so ten calls add 100 ms, exactly the 0.1 s period. The
  // caller must have made one OnFrame call first, to give the window its starting point.
  for (int i = 0; i < 10; ++i) {
    World::now += 10'000'000;
    t.OnFrame({++frame, 5, 0});
  }
}

// Returns the nth match of tag, counted from 0, up to but not including the newline, or an empty
// string when there are fewer matches. Captured text keeps growing, so nth is how a test picks a
// later window's line.
std::string Line(const std::string& text, const std::string& tag, size_t nth = 0) {
  size_t at = 0;
  for (size_t i = 0;; ++i) {
    at = text.find(tag, at);
    if (at == std::string::npos) return "";
    // The loop stops before the position moves past the tag, so the returned line still begins
    // with it.
    if (i == nth) break;
    at += tag.size();
  }
  return text.substr(at, text.find('\n', at) - at);
}

TEST(FrameLines, GuestWaitsPerThreadFromTheSecondWindow) {
  World::Reset();
  Capture cap;
  Timer t({0.1, ""}, World::Make(), cap.f);
  uint64_t frame = 0;
  t.OnFrame({++frame, 5, 0});
  Window(t, frame);  // no thread keeps wait statistics: no line
  EXPECT_FALSE(Has(cap.Text(), "[guestwait]")) << cap.Text();
  World::mainWaits = true;
  Window(t, frame);  // main's first window: its name only
  // Per-frame figures need a previous sample to subtract. In the first window that sees a thread
  // there is none, so its name stands alone.
  EXPECT_EQ(Line(cap.Text(), "[guestwait]"), "[guestwait] ms/frame / calls/frame: main:");
  World::drawWaits = true;
  // Over 10 frames, 10 ms and 20 calls print as single 1.00/2.0, and 160 ms and 10 calls as sleep
  // 16.00/1.0. The draw thread appears for the first time here and prints its name only.
  World::waitNs[0][0] = 10'000'000;  // 10 ms of single waits over 10 frames
  World::waitCalls[0][0] = 20;
  World::waitNs[0][2] = 160'000'000;
  World::waitCalls[0][2] = 10;
  Window(t, frame);
  EXPECT_EQ(Line(cap.Text(), "[guestwait]", 1),
            "[guestwait] ms/frame / calls/frame: main: single 1.00/2.0 multi 0.00/0.0 sleep "
            "16.00/1.0 fence 0.00/0.0 | draw:");
  // Main stops reporting and vanishes from the line, while draw now has a previous sample: 5 ms
  // and 5 calls over 10 frames give fence 0.50/0.5.
  World::mainWaits = false;
  World::waitNs[1][3] = 5'000'000;
  World::waitCalls[1][3] = 5;
  Window(t, frame);
  EXPECT_EQ(Line(cap.Text(), "[guestwait]", 2),
            "[guestwait] ms/frame / calls/frame: draw: single 0.00/0.0 multi 0.00/0.0 sleep "
            "0.00/0.0 fence 0.50/0.5");
  // The census runs once for each of the four closed windows, including the first, which printed
  // no wait line.
  EXPECT_EQ(World::censusCalls, 4);
}

TEST(FrameLines, DrawPathLinesOnlyWhenTheDrawPathCounted) {
  World::Reset();
  Capture cap;
  Timer t({0.1, ""}, World::Make(), cap.f);
  uint64_t frame = 0;
  t.OnFrame({++frame, 5, 0});
  Window(t, frame);
  std::string text = cap.Text();
  ASSERT_TRUE(Has(text, "[fps]")) << text;
  // Each line has its own gate. With every counter at zero the window still prints "[fps]", but
  // none of these.
  for (const char* tag : {"[nododraw]", "[prezero]", "[sharedzero]", "[split]"})
    EXPECT_FALSE(Has(text, tag)) << tag;
  DrawPathFigures& d = World::draw;
  d.nodrawTotal = 1234;
  d.nodrawFrame = 7;
  // 30 hits and 10 inline fallbacks make 30 of 40 draws, the 75.0% expected below.
  d.prezeroHits = 30;
  d.prezeroInline = 10;
  d.prezeroBytesOff = 10 * 1048576;  // 1 MiB a frame
  d.prezeroBytesInline = 5 * 1048576;
  // Worker and drain time are nanoseconds per window: 20 ms over 10 frames is 2.000 ms a frame,
  // and 1 ms is 0.100.
  d.prezeroWorkerNs = 20'000'000;
  d.prezeroDrainNs = 1'000'000;
  d.prezeroPastWatermark = 3;
  d.prezeroOverflow = 2;
  // 100 draws that each left out 1096 bytes give 1096 bytes a draw, half of the 2192-byte block.
  d.sharedZeroDraws = 100;
  d.sharedZeroBytes = 100 * 1096;
  Window(t, frame);
  text = cap.Text();
  EXPECT_TRUE(Has(text,
                  "[nododraw] DESTRUCTIVE: 1234 draws skipped in total, 7 this frame — the walk "
                  "ran, the draws did not."))
      << text;
  EXPECT_EQ(Line(text, "[prezero]"),
            "[prezero] 75.0% of draws served pre-zeroed (30 hits, 10 inline fallbacks this "
            "window) | 1.00 MB/frame moved off the pump, 0.50 MB/frame still inline | worker "
            "2.000 ms/frame, pump drain 0.100 ms/frame | past watermark 3 | overflow 2");
  EXPECT_EQ(Line(text, "[sharedzero]"),
            "[sharedzero] 100 draws, 1096 bytes/draw not written (50.0% of the 2192-byte block)");
  // The next window shows window deltas; the run totals stay.
  d.prezeroHits = 40;
  // Hits rose from 30 to 40 and the inline count stayed at 10, so this window has 10 hits, no
  // fallbacks and 100.0%.
  Window(t, frame);
  text = cap.Text();
  EXPECT_TRUE(Has(Line(text, "[prezero]", 1),
                  "100.0% of draws served pre-zeroed (10 hits, 0 inline fallbacks this window) | "
                  "0.00 MB/frame"))
      << text;
  // These two are totals of the run, so they keep their values although neither grew in this
  // window.
  EXPECT_TRUE(Has(Line(text, "[prezero]", 1), "past watermark 3 | overflow 2"));
  EXPECT_EQ(Line(text, "[sharedzero]", 1), "") << "no new shared-zero draws this window";
  EXPECT_TRUE(Has(Line(text, "[nododraw]", 1), "1234 draws skipped in total")) << text;
}

TEST(FrameLines, SplitLinesShowWindowDeltasPerFrame) {
  World::Reset();
  World::splitOn = true;
  Capture cap;
  Timer t({0.1, ""}, World::Make(), cap.f);
  uint64_t frame = 0;
  t.OnFrame({++frame, 5, 0});
  // The first window takes up this common starting value of 1000. Every later "1000 + n" is
  // therefore a growth of n in the second window.
  for (int i = 0; i < 22; ++i) World::split[i] = 1000;
  World::unmetAddr[0] = 0x1234ABCD;
  World::unmetCount[0] = 50;
  Window(t, frame);
  // The window has 10 frames; every counter grew by 1000.
  World::split[0] = 1000 + 500;          // ops 50/frame
  World::split[1] = 1000 + 100;          // draws 10/frame
  // 20,000 ns over 4 interrupts is 5 us each. Spread over 10 frames it is 0.002 ms, which the line
  // rounds to 0.00 ms/frame.
  World::split[11] = 1000 + 20'000;      // irq wait 20 µs over ...
  World::split[12] = 1000 + 4;           // ... 4 interrupts: 5 µs each
  World::split[18] = 1000 + 30'000'000;  // 3 ms/frame idle after a draw
  // The count went from 50 to 60, so 10 over 10 frames prints as 1.0. The new word's 7 prints as
  // 0.7, and unused slots show address 0 with 0.0.
  World::unmetCount[0] = 60;             // same word: +10
  World::unmetAddr[1] = 0x0000BEEF;      // a new word: its whole count
  World::unmetCount[1] = 7;
  Window(t, frame);
  const std::string text = cap.Text();
  // The split source was on from the start, so the first window printed its own pair of lines.
  // Index 1 selects the second window's.
  const std::string first = Line(text, "[split] per frame", 1);
  EXPECT_TRUE(Has(first,
                  "[split] per frame: ops 50 draws 10 stores 0 irq 0.0 logdw 0 (0 runs + 0 "
                  "merged) | wspace 0 dempty 0 irqwait 0.00 ms/frame (5 us each)"))
      << text;
  const std::string second = Line(text, "[split]   D idle", 1);
  EXPECT_TRUE(Has(second, "D idle after: draw 3.00 store 0.00")) << text;
  EXPECT_TRUE(Has(second, "unmet by word: 1234ABCD 1.0  0000BEEF 0.7  00000000 0.0")) << text;
}

TEST(FrameLines, TraceColumnsAreDeltasAndAFallenPhaseReadsZero) {
  World::Reset();
  TempDir dir;
  Capture cap;
  // This Timer gets a trace path and a period of 0; the test looks at the per-frame rows, not at
  // window lines.
  Timer t({0, (dir / "t.txt").string()}, World::Make(), cap.f);
  uint64_t frame = 0;
  t.OnFrame({++frame, 5, 0});
  // Frame 2 should show these as 3 uploads, 4 KB, 2000 us of upload, 500 us of decode and 2
  // pipelines, followed by 7 us for the first phase column.
  World::draw.texUploads = 3;
  World::draw.texBytes = 4096;
  World::draw.texUploadNs = 2'000'000;
  World::draw.texDecodeNs = 500'000;
  World::draw.pipesCreated = 2;
  World::phases[kRecord] = 7'000;        // first column
  World::phases[kConstVsPatch] = 9'000;  // last column
  World::now += 10'000'000;
  t.OnFrame({++frame, 5, 0});
  // The total falls from 7,000 to 1,000 ns. A plain unsigned subtraction would wrap to a huge
  // number, so a fall must read as 0. The other phase stays at 9,000 and its difference is 0 as
  // well.
  World::phases[kRecord] = 1'000;  // the profiler window reset it
  World::now += 10'000'000;
  t.OnFrame({++frame, 5, 0});
  const std::string trace = ReadWholeFile(dir / "t.txt");
  // The leading newline in start ties the match to the beginning of a row, so "2 " can't match
  // inside another column. It is then dropped from both the text and the tag, because Line stops
  // at the first newline.
  const auto row = [&](const char* start) {
    const size_t at = trace.find(start);
    return at == std::string::npos ? std::string() : Line(trace.substr(at + 1), start + 1);
  };
  const std::string row2 = row("\n2 ");
  EXPECT_TRUE(Has(row2, " 3 4 2000 500 2 7 ")) << row2;
  EXPECT_EQ(row2.substr(row2.size() - 2), " 9") << row2;
  const std::string row3 = row("\n3 ");
  EXPECT_TRUE(Has(row3, " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0")) << row3;
  // The slowest-frames table carries the same deltas.
  bool seen = false;
  for (const SlowFrame& f : t.SlowCopy())
    if (f.frame == 2) {
      seen = true;
      EXPECT_EQ(f.texUploads, 3u);
      EXPECT_EQ(f.texKB, 4u);
      EXPECT_EQ(f.texUpUs, 2000u);
      EXPECT_EQ(f.pipes, 2u);
    }
  // Without this flag the loop would pass even if frame 2 had never reached the table.
  EXPECT_TRUE(seen);
}

// A profiler world: each snapshot is what the test set, one second later than the previous.
struct ProfWorld {
  static inline ProfSnapshot next{};
  static inline int resets = 0;
  static ProfilerSources Make() {
    ProfilerSources s;
    s.snapshot = [](ProfSnapshot* out) { *out = next; };
    // Only the phase totals start again after a window. Packets, opcodes, pump times and the other
    // counters keep running, so a test raises those from their old values but sets phases as if
    // from 0.
    s.resetPhases = [] {
      ++resets;
      std::memset(next.phases, 0, sizeof next.phases);
    };
    return s;
  }
};

TEST(ProfilerLines, WindowsPrintAtThePeriodAndStartTheTotalsAgain) {
  ProfWorld::next = {};
  ProfWorld::resets = 0;
  ProfWorld::next.nowNs = 1'000'000'000;
  ProfWorld::next.threadCpuNs = 0;
  Capture cap;
  Profiler p(1.0, ProfWorld::Make(), cap.f);
  // The argument is a frame number, not a count. Opening at 10 and closing at 60 makes the 50
  // frames on which the figures below rest.
  p.OnFrame(10);  // opens the window
  ProfWorld::next.nowNs += 500'000'000;
  p.OnFrame(40);
  EXPECT_EQ(cap.Text(), "") << "half a period prints nothing";
  // A reference to the shared snapshot: each assignment below is seen by the next OnFrame call.
  ProfSnapshot& s = ProfWorld::next;
  s.nowNs = 2'000'000'000;  // one second: 50 frames
  // 1000 draws over 50 frames print as 20 draws a frame, and 100 ms of record time over 1000 draws
  // as 100000 ns a draw.
  s.phases[kDrawCount] = 1000;
  s.phases[kRecState] = 100'000'000;  // 10% of the window
  s.phases[kConstPs] = 50'000'000;    // 5%
  // 200 ms is 20% of the second. With the 15% of draw time above, 65% is left as "outside".
  s.phases[kSubmitCall] = 200'000'000;
  // 4000 scopes over 1000 draws is 4.0 a draw, and at 20 ns per clock read that is the ~80 ns/draw
  // expected.
  s.phases[kScopes] = 4000;
  s.clockReadNs = 20;
  s.pump.ticks = 200;
  // Sleep takes 30% and the walk 50%, which leaves 20% unaccounted. The expected pm4 share of 15.0
  // equals the walk less draw 15 and submit 20.
  s.pump.sleepNs = 300'000'000;
  s.pump.walkNs = 500'000'000;
  s.threadCpuNs = 600'000'000;
  s.packets = 10'000;
  // 2,000 of 10,000 packets is 20.0%. The 8,000 of type 3 are 80.0%, or 160 a frame.
  s.types[0] = 2'000;
  s.types[3] = 8'000;
  s.opcodes[0x22] = 600;                                                      // DRAW_INDX
  s.opcodes[0x10] = 900;                                                      // NOP
  s.opcodes[0x7F] = 20;                                                       // no name
  // The counts are 168, 169, 170 and 172, all below NOP's 900 and DRAW_INDX's 600. In order of
  // frequency 0x44 comes sixth, so it opens the second line: 168 of 10,000 is 1.7%.
  for (uint32_t op : {0x44u, 0x45u, 0x46u, 0x48u}) s.opcodes[op] = 100 + op;  // named ones
  s.walkers = 1;
  p.OnFrame(60);
  std::string text = cap.Text();
  EXPECT_EQ(ProfWorld::resets, 1);
  EXPECT_EQ(Line(text, "[vkprof] "),
            "[vkprof] 50.0 fps (20.0 ms/frame, 20 draws/frame) | draw 15.0% [constants 5.0 (vs "
            "0.0 [copy 0.0 patch 0.0] ps 5.0 shared 0.0) streams 0.0 textures 0.0 record 10.0 "
            "other 0.0] submit 20.0% [call 20.0 gpu 0.0] readback 0.0% rt 0.0% outside 65.0%");
  EXPECT_TRUE(Has(text,
                  "[vkprof] record 10.0% = state 10.0 + vertex 0.0 + index 0.0 + GUARD 0.0 "
                  "+ residual 0.0  |  per draw: 100000 ns = 100000 + 0 + 0 + 0 + 0\n"))
      << text;
  EXPECT_TRUE(Has(text,
                  "[vkprof] instrument: 4.0 scopes/draw x 20.0 ns per clock read => ~80 "
                  "ns/draw"))
      << text;
  EXPECT_TRUE(Has(text,
                  "[vkprof] pump 200 ticks (4.00/frame) | sleep 30.0% walk 50.0% [pm4 "
                  "15.0] vblank-isr 0.0% | unaccounted 20.0%\n"))
      << text;
  EXPECT_TRUE(Has(text,
                  "[vkprof] pm4 types: t0(reg-run) 20.0% t1(reg-pair) 0.0% t2(filler) "
                  "0.0% t3(command) 80.0% | 160 t3/frame\n"))
      << text;
  // Seven opcodes: five on the first line, most frequent first, then two.
  EXPECT_TRUE(Has(text, "[vkprof] pm4 opcodes: NOP 18/f (9.0%)  DRAW_INDX 12/f (6.0%)  ")) << text;
  const std::string second = Line(text, "[vkprof] pm4          ");
  EXPECT_TRUE(Has(second, "COND_EXEC 3/f (1.7%)  UNKNOWN_7F 0/f (0.2%)  ")) << text;
  // The last unnamed opcode on the line is the 0x7F one, so nothing without a name follows it.
  EXPECT_EQ(second.find("UNKNOWN_7F"), second.rfind("UNKNOWN_")) << second;
  // The first window has no previous thread CPU time; gates that read false print nothing.
  for (const char* absent :
       {"pump thread:", "COVERAGE", "BULK REGISTER", "census verify", "pipelines ",
        "pipeline lookup", "shader memo", "pm4 filler", "FRAME_STATS itself"})
    EXPECT_FALSE(Has(text, absent)) << absent;

  // The second window: the phase totals started again from 0.
  s.nowNs = 3'000'000'000;
  // The phases were cleared when the first window closed, so 500 is this window's own count: 10
  // draws a frame. A difference from the earlier 1000 would be negative.
  s.phases[kDrawCount] = 500;
  s.phases[kRecState] = 100'000'000;
  // 40 ms over 50 frames is 0.80 ms a frame, and 4.0% of the one-second window.
  s.phases[kFrameStats] = 40'000'000;
  // CPU time grew by 500 ms, which leaves 500 ms off the CPU, or 10.00 ms a frame. Sleep explains
  // 300 ms (6.00), and the remaining 4.00 is reported as blocked.
  s.threadCpuNs = 1'100'000'000;  // 50% on CPU
  s.pump.sleepNs = 600'000'000;   // +300 ms sleep
  s.regMismatches = 3;
  s.swapchain = true;
  s.mailbox = true;
  s.swapWidth = 960;
  s.swapHeight = 600;
  // 48 presented and 2 dropped together account for the window's 50 frames.
  s.presented = 48;
  s.dropped = 2;
  s.rebuilds = 1;
  s.walkers = 2;
  s.verifyCounters = true;
  p.OnFrame(110);
  // Captured text is cumulative. The old text's length is the offset that cuts off the first
  // window, so the checks below can't match its lines.
  text = cap.Text().substr(text.size());
  EXPECT_TRUE(Has(text, "[vkprof] 50.0 fps (20.0 ms/frame, 10 draws/frame) | draw 10.0%")) << text;
  EXPECT_TRUE(Has(text,
                  "[vkprof]   TG_VK_FRAME_STATS itself: 0.80 ms/frame (4.0% of this "
                  "window)"))
      << text;
  EXPECT_TRUE(Has(text,
                  "[vkprof]   pump thread: 50.0% on CPU | off-CPU 10.00 ms/frame = sleep "
                  "6.00 + BLOCKED 4.00"))
      << text;
  EXPECT_TRUE(Has(text, "[vkprof]   COVERAGE: phases ")) << text;
  EXPECT_TRUE(Has(text, "[vkprof] pm4 BULK REGISTER MISMATCHES: 3 —")) << text;
  EXPECT_TRUE(Has(text,
                  "[vkprof] pm4 census verify: 0 of 135 counters DISAGREE (per-thread vs "
                  "atomic), 2 walking threads — the comparison is NOT exact above 1\n"))
      << text;
  EXPECT_FALSE(Has(text, "opcodes:")) << "no opcode count changed";
  EXPECT_TRUE(Has(text,
                  "[vkprof] swapchain 960x600 MAILBOX: 48 presented this window of 50 "
                  "frames, 2 DROPPED (acquire/present failed), 1 rebuilds, 0 suboptimal\n"))
      << text;
}
// The draw path's, the caches' and the stream store's lines: silent while their counters read 0,
// each printed under its own gate, in the window's order.
TEST(ProfilerLines, DrawPathAndStoreLinesFollowTheirGates) {
  // Static, so that the takeRewrites lambda can reach it without a capture, and therefore cleared
  // before use.
  static std::vector<StreamRewrite> pending;
  pending.clear();
  ProfWorld::next = {};
  ProfWorld::next.nowNs = 1'000'000'000;
  ProfilerSources src = ProfWorld::Make();
  // The swap hands the list over and leaves pending empty, so each rewrite is reported in one
  // window at most.
  src.takeRewrites = [] {
    std::vector<StreamRewrite> out;
    out.swap(pending);
    return out;
  };
  Capture cap;
  Profiler p(1.0, src, cap.f);
  p.OnFrame(0);
  ProfSnapshot& s = ProfWorld::next;
  s.nowNs += 1'000'000'000;
  // A full window with every counter at 0, to show that each of these lines is silent by default.
  p.OnFrame(50);
  std::string text = cap.Text();
  const char* const gated[] = {
      "resolve split",     "par record",       "guard prehash", "guard pool",  "const memo",
      "flat stream cache", "flat cache grows", "] store ",      "guard exact", "sampled-stream",
      "guard PROMOTED",    "guard promotion",  "store mirror",  "] streams "};
  for (const char* g : gated) EXPECT_FALSE(Has(text, g)) << g << " with every counter at 0";

  // Points into the shared snapshot. These counters are running totals, so after a window of zeros
  // each value set here is also the window's growth.
  uint64_t* c = s.prof;
  c[kResolveSplitOn] = 1;
  // All resolve figures are divided by the 100 sampled draws: 50,000 ns gives 500 ns and 200 calls
  // give 2.00 for vertices, 30,000 and 100 give 300 and 1.00 for indices. Three calls a draw at 20
  // ns make the ~60 ns clock bill.
  c[kResolveSampled] = 100;
  c[kResolveVertexNs] = 50'000;
  c[kResolveVertexCalls] = 200;
  c[kResolveIndexNs] = 30'000;
  c[kResolveIndexCalls] = 100;
  s.clockReadNs = 20;
  c[kParRecordOn] = 1;
  // Slot 3 prints as "w3". Its 100 chunks and the pump's 50 make 150 over 50 frames, or 3.0 a
  // frame.
  c[kParChunk0 + 3] = 100;
  c[kParChunkPump] = 50;
  c[kParBindOverflow] = 1;
  c[kGuardWorkers] = 2;
  c[kGuardLookups] = 1000;
  c[kGuardServed] = 900;
  // Occupancy is measured against all workers: 500 ms of work in a one-second window with 2
  // workers is 25.00%.
  c[kGuardBusyNs] = 500'000'000;
  // The memo is switched off, yet its counters are still reported, with a note that the copy runs
  // every draw. 150 of 200 halves is 75.0%, and the halves separately are 80 and 70 of 100 draws.
  c[kConstMemoOff] = 1;
  c[kConstMemoLookups] = 200;
  c[kConstMemoServed] = 150;
  c[kConstMemoDraws] = 100;
  c[kConstMemoVsServed] = 80;
  c[kConstMemoPsServed] = 70;
  c[kCensusLevel] = 1;
  // 5000 lookups over 50 frames is 100 a frame, 4000 hits is 80.0%, and 1000 misses is 20 a frame.
  // 256,000 copied bytes over those misses is 256 B each.
  c[kStreamLookups] = 5000;
  c[kStreamHits] = 4000;
  c[kStreamMisses] = 1000;
  c[kStreamCopiedBytes] = 1000 * 256;
  s.draw.flatGrows = 2;
  s.draw.flatGrowNs = 3'000'000;
  s.draw.flatGrowWorstNs = 2'000'000;
  s.nowNs += 1'000'000'000;
  p.OnFrame(100);
  text = cap.Text().substr(text.size());
  EXPECT_TRUE(Has(text,
                  "[vkprof] resolve split (1 draw in 16, 100 sampled): vertex UploadStream 500 "
                  "ns/draw (2.00 calls/draw) + index UploadStream 300 ns/draw (1.00 calls/draw) = "
                  "resolve 800 of the record ns above; clock bill inside those ~60 ns/draw"))
      << text;
  EXPECT_TRUE(Has(text,
                  "[vkprof] par record: 3.0 chunks/frame ( w3:100 pump:50 ), tail 0 draws/frame, "
                  "0 captured/frame, submit wait 0 us/frame (pump helped 0), overflow-inline 0  "
                  "*** BIND OVERFLOW — captures truncated, picture suspect ***\n"))
      << text;
  EXPECT_TRUE(Has(text, "[vkprof] guard prehash: 90.0% served (900 of 1000, 0.0 MB/frame")) << text;
  EXPECT_TRUE(Has(text,
                  "[vkprof] guard pool occupancy: 25.00% busy (500.0 ms of work across 2 "
                  "workers in a 1.0 s window;"))
      << text;
  EXPECT_TRUE(Has(text,
                  "[vkprof] const memo: 75.0% served (150 of 200 half-copies), 0.0 MB/frame NOT "
                  "copied [TG_VK_NO_CONST_MEMO: the copy runs every draw]\n"
                  "[vkprof] const memo by half: VS 80.0%, PS 70.0% (of 100 draws each)\n"))
      << text;
  EXPECT_TRUE(Has(text, "[vkprof] flat cache grows: 2, 3.00 ms total, worst 2.00 ms")) << text;
  EXPECT_TRUE(Has(text,
                  "[vkprof] streams 100 lookups/frame: 80.0% hit | copied 0.00 MB/frame (20 "
                  "misses/frame, 256 B each)"))
      << text;
  EXPECT_TRUE(Has(text, "MB/frame)  [level 2 for the content check]\n")) << text;
  EXPECT_TRUE(Has(text, "[vkprof] streams   index : 0 misses/frame")) << text;
  // Gates whose counters stayed at 0 must keep silent even now that their neighbours print.
  for (const char* g :
       {"VERIFY", "] store ", "store mirror", "CONTENT UNCHANGED", "GUARD MISSED", "REWRITTEN"})
    EXPECT_FALSE(Has(text, g)) << g;
  // Window order: the split and parallel lines between record and other; the cache lines after
  // the PM4 types; the stream lines last.
  const auto at = [&](const char* k) { return text.find(k); };
  EXPECT_LT(at("] record "), at("resolve split"));
  EXPECT_LT(at("par record"), at("] other "));
  EXPECT_LT(at("pm4 types"), at("guard prehash"));
  EXPECT_LT(at("flat cache grows"), at("] streams "));

  // A window where nothing grew: the lookup lines fall silent, the pool's occupancy and the
  // run-long grows stay; level 2 adds the content lines and the rewrite list, capped at 32.
  c[kCensusLevel] = 2;
  c[kCensusPoison] = 1;
  // The counts run from 34 down to 1 and sum to 595. The last key starts at 0x10002100 and is
  // 0x100 long, so the range ends at 100021FF. The fourth value cycles through 0, 1 and 2; the
  // first two print as vertex and index.
  for (uint32_t i = 0; i < 34; ++i)
    pending.push_back({0x10000000u + i * 0x100, 0x100, 2, i % 3, 34 - i, 5, 90});
  s.nowNs += 1'000'000'000;
  p.OnFrame(150);
  // The last window header marks where the newest window begins, so the lines of the two earlier
  // windows are left out.
  text = cap.Text().substr(cap.Text().rfind("[vkprof] 50.0 fps"));
  for (const char* g : {"resolve split", "guard prehash", "const memo"})
    EXPECT_FALSE(Has(text, g)) << g;
  // Busy time did not grow, so occupancy is 0.00%, but the line stays because there are still
  // workers to report on.
  EXPECT_TRUE(Has(text, "[vkprof] guard pool occupancy: 0.00% busy")) << text;
  EXPECT_TRUE(Has(text, "[vkprof] flat cache grows: 2,")) << text;
  EXPECT_TRUE(Has(text, "[vkprof] streams cross-frame CONTENT UNCHANGED: 0 of 0")) << text;
  EXPECT_TRUE(Has(text, "served STALE by the cross-frame store  [POISON ON")) << text;
  EXPECT_TRUE(Has(text,
                  "[vkprof] streams REWRITTEN IN PLACE: 34 distinct keys, 595 occurrences, guest "
                  "range 10000000..100021FF  [POISON ON"))
      << text;
  EXPECT_TRUE(Has(text,
                  "\n[vkprof] streams   va=10000000 size=256 endian=2 vertex  x34  frames 5..90\n"
                  "[vkprof] streams   va=10000100 size=256 endian=2 index   x33  frames 5..90\n"))
      << text;
  // The list stops at 32 of the 34 keys and the line after it accounts for the other 2, while the
  // summary above still counts them all.
  EXPECT_EQ(CountOf(text, "[vkprof] streams   va="), 32u) << text;
  EXPECT_TRUE(Has(text, "[vkprof] streams   ...and 2 more distinct keys not listed\n")) << text;
  EXPECT_TRUE(pending.empty()) << "the window took its list";
}
}  // namespace
