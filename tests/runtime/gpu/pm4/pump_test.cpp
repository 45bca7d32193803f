/*
 * Tests the pump that delivers vblanks and walks the ring between rests. The PumpTick tests
 * replace its clock, naps, walk and vblank with SteppedClock functions, so timing is exact and
 * nothing sleeps. The Pump tests start the real thread through the imported graphics calls inside
 * a child process. There the guest callback records which CPU it ran as, and the parent compares
 * the printed text.
 */
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cpu/core/imports.h"
#include "runtime/cpu/threads.h"
#include "runtime/gpu/pm4/command_processor.h"
#include "runtime/gpu/pm4/pump_internal.h"
#include "tests/support/capture.h"
#include "tests/support/guest_call.h"
#include "tests/support/pm4_fixture.h"

namespace {
// A stepped clock: naps advance it by `napScale` times their length.
struct SteppedClock {
  static inline int64_t now = 0;
  static inline int64_t napScale = 1;
  static inline std::vector<int> naps;
  static inline int yields = 0;
  static inline std::vector<bool> walkAnswers;
  static inline size_t walkIndex = 0;
  static inline int vblanks = 0;
  // Counts from 0, so 0 makes the first vblank stall and -1 none.
  static inline int64_t stallAtVblank = -1;
  static inline int64_t stallNs = 0;

  static int64_t Now() { return now; }
  static void Nap(int us) {
    naps.push_back(us);
    now += napScale * int64_t(us) * 1000;
  }
  static void Yield() { ++yields; }
  // Answers come from the script in order. Once it is used up, every further walk counts as
  // unproductive.
  static bool Walk(uint8_t*) { return walkIndex < walkAnswers.size() && walkAnswers[walkIndex++]; }
  static void Vblank(uint8_t*) {
    if (vblanks++ == stallAtVblank) now += stallNs;
  }
  static void Reset() {
    now = 0;
    napScale = 1;
    naps.clear();
    yields = 0;
    walkAnswers.clear();
    walkIndex = 0;
    vblanks = 0;
    stallAtVblank = -1;
    stallNs = 0;
  }
};

// The reset also clears the script, so a test has to set walkAnswers, napScale and the stall after
// this returns and before the first Tick.
PumpTicker SteppedTicker(PumpConfig config) {
  SteppedClock::Reset();
  PumpTicker t;
  t.config = config;
  t.env = {SteppedClock::Now, SteppedClock::Nap, SteppedClock::Yield, SteppedClock::Walk,
           SteppedClock::Vblank};
  t.Begin();
  return t;
}

TEST(PumpTick, ALongStallCatchesUpAtMostFourVblanks) {
  ASSERT_EQ(VblankPeriodUs(), 1000);
  PumpTicker t = SteppedTicker({});
  SteppedClock::stallAtVblank = 0;
  // 50.5 ms is 50 periods of 1 ms. The 50 ticks below would have time to deliver the whole backlog
  // if it were not capped.
  SteppedClock::stallNs = 50'500'000;
  t.Tick();  // the first vblank, inside which the clock jumps 50.5 ms
  ASSERT_EQ(SteppedClock::vblanks, 1);
  // Freeze the clock: every vblank now delivered is owed to the stall.
  SteppedClock::napScale = 0;
  for (int i = 0; i < 50; ++i) t.Tick();
  // The one that was due when the stall began, four caught up, and the one due now.
  EXPECT_EQ(SteppedClock::vblanks - 1, 1 + 4 + 1);
}

// A tick rests first and walks afterwards, so the answer of one walk decides the rest of the next
// tick. With eager off, the rest after a productive walk is the shortest nap of 5 us instead of a
// yield.
TEST(PumpTick, AProductiveWalkMakesTheNextRestAYield) {
  PumpTicker t = SteppedTicker({});
  SteppedClock::walkAnswers = {true, false};
  t.Tick();
  t.Tick();
  EXPECT_EQ(SteppedClock::yields, 1);
  EXPECT_EQ(SteppedClock::naps, (std::vector<int>{100}));
  PumpConfig noEager;
  noEager.eager = false;
  t = SteppedTicker(noEager);
  SteppedClock::walkAnswers = {true, false};
  t.Tick();
  t.Tick();
  EXPECT_EQ(SteppedClock::yields, 0);
  EXPECT_EQ(SteppedClock::naps, (std::vector<int>{100, 5}));
}

TEST(PumpTick, UnproductiveNapsDoubleFromFiveMicrosecondsToTheTick) {
  PumpTicker t = SteppedTicker({});
  SteppedClock::walkAnswers = {true};
  for (int i = 0; i < 9; ++i) t.Tick();
  // Nine ticks give eight naps because the second tick yields. Doubling 80 would give 160, which
  // is cut to the 100 us tick.
  EXPECT_EQ(SteppedClock::naps, (std::vector<int>{100, 5, 10, 20, 40, 80, 100, 100}));
  PumpConfig flat;
  flat.fastHeld = false;
  t = SteppedTicker(flat);
  SteppedClock::walkAnswers = {true, false, false};
  flat.eager = false;
  // The ticker holds its own copy of the config, so the flag is cleared on it directly. With eager
  // left on, one of the three rests would be a yield and not appear among the naps.
  t.config.eager = false;
  for (int i = 0; i < 3; ++i) t.Tick();
  EXPECT_EQ(SteppedClock::naps, (std::vector<int>{100, 100, 100}));
}

// Ten ticks of 100 us make up the 1,000 us period, so every tenth tick answers true. By the clock
// each nap here lasts 3.7 ms, which would put a vblank at almost every tick.
TEST(PumpTick, TickCountModeIgnoresTheClock) {
  PumpConfig counted;
  counted.tickCountMode = true;
  counted.eager = false;
  PumpTicker t = SteppedTicker(counted);
  SteppedClock::napScale = 37;  // the wall clock runs at any pace
  std::vector<int> at;
  for (int i = 1; i <= 40; ++i)
    if (t.Tick()) at.push_back(i);
  EXPECT_EQ(at, (std::vector<int>{10, 20, 30, 40}));
}

// The cadence is 1,000 divided by the argument. For 1,500 integer division gives 0, so the result
// is raised to 1 to stay usable as a divisor.
TEST(PumpTick, TraceCadenceNeverDividesByZero) {
  EXPECT_EQ(PumpTraceCadence(1), 1000u);
  EXPECT_EQ(PumpTraceCadence(8), 125u);
  EXPECT_EQ(PumpTraceCadence(1000), 1u);
  EXPECT_EQ(PumpTraceCadence(1500), 1u);
}

// --- the real pump, in a child process ---
constexpr uint32_t kCallback = 0x829BFF00u;
constexpr uint32_t kDevice = 0xA0500000u;
constexpr uint32_t kMirror = 0xA0510000u;
std::atomic<int> g_cpCalls{0};
std::atomic<int> g_vblankCalls{0};
std::vector<int>* g_cpBytes = nullptr;
std::atomic<int> g_vblankByte{-1};

// An r3 of 1 marks a command-processor interrupt; other values are counted as vblanks. The
// processor number is read from the block r13 points to, which shows the CPU the pump is posing as
// for this call.
void Callback(PPCContext& ctx, uint8_t* base) {
  if (ctx.r3.u32 == 1) {
    g_cpBytes->push_back(base[ctx.r13.u32 + kPcrProcessorNumber]);
    g_cpCalls.fetch_add(1);
  } else {
    g_vblankByte = base[ctx.r13.u32 + kPcrProcessorNumber];
    g_vblankCalls.fetch_add(1);
  }
}

// Gives up after 400 polls of 5 ms, about 2 seconds, so a pump that does not run fails the test
// instead of hanging it.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void RunPump(uint32_t mask, std::string* lines) {
  ProcessResult r = RunInChild([mask] {
    Pm4Fixture f;
    g_cpBytes = new std::vector<int>;
    ASSERT_TRUE(g_memory.InsertFunction(kCallback, Callback));
    std::memset(f.base + kDevice, 0, 0x4214);
    // The device holds a pointer to the mirror, and the CPU mask is read through it, one bit per
    // CPU.
    f.PutWord(kDevice + 0x2A94, kMirror);
    f.PutWord(kMirror, mask);
    GuestCall g;
    g.Arg(1, 0x00400000);  // write-back at physical 0x00400000
    g.Arg(2, 6);
    g.Call(__imp__VdEnableRingBufferRPtrWriteBack);
    pm4::Pm4Writer ring;
    ring.Interrupt().Registers(0x2000, {1});
    f.Append(ring);
    // Announces the write pointer in the device structure before the callback is registered, so
    // the pump finds work as soon as it starts.
    f.PutWord(kDevice + 0x2ACC, f.wptr);
    g.Arg(1, kCallback);
    g.Arg(2, kDevice);
    g.Call(__imp__VdSetGraphicsInterruptCallback);
    // The second registration is deliberate: the caller checks that the start message appears only
    // once.
    g.Call(__imp__VdSetGraphicsInterruptCallback);
    // The write-back word reaching the write pointer shows that the whole ring was walked.
    ASSERT_TRUE(WaitFor([&] { return f.Word(0xA0400000u) == f.wptr && g_vblankCalls > 2; }));
    int before = g_vblankCalls;
    // Waits for one more vblank, so the recorded vblank byte dates from after the
    // command-processor calls.
    ASSERT_TRUE(WaitFor([&] { return g_vblankCalls > before; }));
    std::fprintf(stderr, "cp calls=%d bytes=", g_cpCalls.load());
    for (int b : *g_cpBytes) std::fprintf(stderr, "%d,", b);
    std::fprintf(stderr, " vbyte=%d\n", g_vblankByte.load());
    std::fflush(stderr);
    // Leaves without running destructors, because the pump thread is still using the fixture's
    // memory.
    _exit(0);
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  *lines = r.err;
}

TEST(Pump, DeliversOneCommandProcessorCallPerCpuOfTheMirror) {
  std::string err;
  // Bits 0 and 2 are set, so CPUs 0 and 2 each get one call. An empty mask still yields one call.
  RunPump(0b101, &err);
  EXPECT_NE(err.find("cp calls=2 bytes=0,2,"), std::string::npos) << err;
  EXPECT_NE(
      err.find("[kernel] graphics interrupt pump started (1 ms vblank cadence, 100 us ring tick)"),
      std::string::npos);
  size_t first = err.find("graphics interrupt pump started");
  EXPECT_EQ(err.find("graphics interrupt pump started", first + 1), std::string::npos)
      << "one pump";
  EXPECT_NE(err.find("[kernel] delivering first command-processor interrupt"), std::string::npos);
  RunPump(0, &err);
  EXPECT_NE(err.find("cp calls=1 bytes="), std::string::npos) << err;
  // The pump runs as CPU 2: after CPUs 0 and 1 took the interrupt its byte is 2 again.
  RunPump(0b011, &err);
  EXPECT_NE(err.find("cp calls=2 bytes=0,1, vbyte=2"), std::string::npos) << err;
}

TEST(Pump, AnUntranslatedCallbackIsReportedOnceAndNothingIsWalked) {
  ProcessResult r = RunInChild([] {
    Pm4Fixture f;
    pm4::Pm4Writer ring;
    ring.Registers(0x2000, {1});
    f.Append(ring);
    f.PutWord(kDevice + 0x2ACC, f.wptr);
    GuestCall g;
    g.Arg(1, 0x829BFF80u);
    g.Arg(2, kDevice);
    g.Call(__imp__VdSetGraphicsInterruptCallback);
    // 100 ms spans many pump ticks, enough for a repeated report or a walk to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::fprintf(stderr, "cursor=%u\n", Pm4_Cursor());
    std::fflush(stderr);
    _exit(0);
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string line =
      "[kernel] graphics interrupt callback 829BFF80 was not recompiled — no interrupts will be "
      "delivered";
  size_t at = r.err.find(line);
  EXPECT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(line, at + 1), std::string::npos);
  EXPECT_NE(r.err.find("cursor=0\n"), std::string::npos);
}
}  // namespace
