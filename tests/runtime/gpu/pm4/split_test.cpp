// The split's decisions and stream edges. The split starts once per process and never
// stops, so every case runs in a child of its own.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "runtime/cpu/thread_budget.h"
#include "runtime/gpu/pm4/command_processor.h"
#include "runtime/gpu/pm4/pm4_internal.h"
#include "runtime/gpu/pm4/split_internal.h"
#include "tests/support/capture.h"
#include "tests/support/cpu_topology.h"
#include "tests/support/pm4_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

using pm4::Pm4Writer;

namespace {
// These cases check when the two-core pump is chosen and how the stream from the pump to the draw
// thread behaves when it wraps, holds a pending store or carries a bad header. OnFourCores
// prepares a child with a fake topology and the two settings; Split builds on it and starts the
// split over a fixture before the body runs. Bodies report a failed check by a distinct exit code,
// and the parent reads that code and the child's stderr. The last case starts nothing and asks the
// accessors in the test process itself.
const std::vector<int> kFourCpus = {0, 1, 2, 3};

// Runs `body` in a child on a fake 4-core machine with `split` and `mb` set ("-" unset).
ProcessResult OnFourCores(const char* split, const char* mb, const std::function<void()>& body) {
  // The environment and the thread budget are changed inside the child, so the parent and the
  // other cases keep theirs. Both must be set before the body, which makes the start decision.
  return RunInChild([&] {
    TempDir root;
    FakeTopology(root.path(), 4, 0, kFourCpus);
    ThreadBudget_ResetForTesting(root.path().c_str(), kFourCpus);
    // An empty string still sets the variable, to an empty value; "-" is what removes it. The
    // table tries both.
    if (std::strcmp(split, "-") == 0)
      unsetenv("TG_PUMP_SPLIT");
    else
      setenv("TG_PUMP_SPLIT", split, 1);
    if (std::strcmp(mb, "-") == 0)
      unsetenv("TG_PUMP_SPLIT_MB");
    else
      setenv("TG_PUMP_SPLIT_MB", mb, 1);
    body();
  });
}

void NoDeliver() {}

TEST(Split, StartDecisionsTable) {
  struct Case {
    const char* split;
    const char* mb;
    bool on;
    // The stream size is in 4-byte dwords: 32 MB is 8,388,608 and 2 MB is 524,288. Ignored sizes
    // (3, 1 and 128) fall back to 32 MB, and 0 means that no stream exists.
    uint64_t dwords;
    // Matched as a substring of stderr, so a row may give just part of its line.
    const char* line;
  } cases[] = {
      {"", "-", false, 0,
       "[split] one-thread pump: 4 physical cores / 4 logical (the default needs 6 physical or 8 "
       "logical); TG_PUMP_SPLIT=1 forces the two-core pump\n"},
      {"-", "-", false, 0, "[split] one-thread pump: 4 physical cores / 4 logical"},
      {"0", "-", false, 0,
       "[split] one-thread pump: TG_PUMP_SPLIT=0 (the control arm; 4 physical cores would have "
       "taken the split)\n"},
      {"1", "-", true, 8388608,
       "[split] two-core pump by TG_PUMP_SPLIT=1 (4 physical cores) — the PM4 walk stays on "
       "tg-pump; draws, stores, swaps and interrupts execute in stream order on tg-draw (one 32 "
       "MB stream). TG_PUMP_SPLIT=0 is the one-thread control\n"},
      {"1", "3", true, 8388608, "[split] TG_PUMP_SPLIT_MB=3 ignored (a power of two, 2..64)\n"},
      {"1", "1", true, 8388608, "[split] TG_PUMP_SPLIT_MB=1 ignored (a power of two, 2..64)\n"},
      {"1", "128", true, 8388608, "[split] TG_PUMP_SPLIT_MB=128 ignored (a power of two, 2..64)\n"},
      {"1", "2", true, 524288, "(one 2 MB stream)"},
  };
  for (const Case& c : cases) {
    ProcessResult r = OnFourCores(c.split, c.mb, [&] {
      uint8_t dummy[4];
      bool on = split::Start(dummy, NoDeliver);
      // The child's results cannot return as values, so they go to stderr for the parent to match.
      std::fprintf(stderr, "started=%d dwords=%llu\n", int(on),
                   (unsigned long long)split::StreamDwordsForTesting());
    });
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << c.split << "/" << c.mb << "\n" << r.err;
    char want[64];
    std::snprintf(want, sizeof want, "started=%d dwords=%llu", int(c.on),
                  (unsigned long long)c.dwords);
    EXPECT_NE(r.err.find(want), std::string::npos) << c.split << "/" << c.mb << "\n" << r.err;
  }
}

// The body runs with the split on (a 2 MiB stream) over the fixture's ring.
ProcessResult Split(const std::function<void(Pm4Fixture&)>& body) {
  return OnFourCores("1", "2", [&] {
    Pm4Fixture f;
    // 90 lies outside the codes the bodies use (10 to 34), so a split that did not start is told
    // apart from a failed check.
    if (!Pm4_StartSplit(f.base)) _exit(90);
    body(f);
  });
}

TEST(Split, ContiguousRunsShareOneRecordThatStaysUnseenAlone) {
  ProcessResult r = Split([](Pm4Fixture& f) {
    Pm4Writer ring;
    std::vector<uint32_t> a(16, 7), b(16, 9);
    // The first run covers 0x2000 to 0x200F and the second starts at 0x2010, so they can join: one
    // record holding 16 + 16 = 32 register dwords.
    ring.RegisterRun(0x2000, a).RegisterRun(0x2010, b);
    f.Submit(ring);
    split::StatsCopy s = split::GetStats();
    if (s.counter[7] != 1 || s.counter[8] != 1 || s.counter[6] != 32) _exit(10);
    // Nothing signals that a record was not taken, so the test gives the draw thread time to take
    // it wrongly before looking.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (split::DrawRegistersForTesting()[0x201F] != 0) _exit(11);  // runs alone are not seen
    Pm4Writer irq;
    irq.Interrupt();
    f.Submit(irq);
    split::DrainForTesting();
    // 0x201F is the last register of the second run (0x2010 + 15). Its 9 arrives with the
    // interrupt, which makes the earlier records visible as well.
    if (split::DrawRegistersForTesting()[0x201F] != 9) _exit(12);
    // The draw thread counts the interrupt once the pump's delivery releases it.
    WaitFor([] { return split::GetStats().counter[4] != 0; });
    if (split::GetStats().counter[4] != 1 || split::GetStats().counter[12] != 1) _exit(13);
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST(Split, AWrappedStreamLeavesTheDrawThreadsRegistersEqualToThePumps) {
  ProcessResult r = Split([](Pm4Fixture& f) {
    std::vector<uint32_t> values(4000);
    // 140 runs of 4,001 dwords pass the end of the 524,288-dword stream once.
    for (uint32_t k = 0; k < 140; ++k) {
      // Values differ from run to run, so registers left over from an earlier run would show in
      // the comparison.
      for (uint32_t i = 0; i < values.size(); ++i) values[i] = k * 7919u + i;
      Pm4Writer ring;
      // No run starts where the one before it ended, so none are joined and 140 records are
      // expected. Counting these records alone, 131 of them take 524,131 dwords and leave 157, so
      // the next one meets the end of the stream.
      ring.RegisterRun(0x4000 + (k % 2), values);
      f.Submit(ring);
    }
    if (split::GetStats().counter[7] != 140) _exit(20);
    Pm4Writer irq;
    // Register runs alone stay unseen by the draw thread, so a store closes the sequence and
    // brings the last runs through.
    irq.MemWrite(Pm4Fixture::kData | 2, {5});
    f.Submit(irq);
    split::DrainForTesting();
    // This reads the draw thread's whole register file, so it has to follow the drain.
    if (std::memcmp(split::DrawRegistersForTesting(), Pm4_Registers(), 4 * kPm4RegisterCount) != 0)
      _exit(21);
    if (f.Word(Pm4Fixture::kData) != 5) _exit(22);
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST(Split, AWaitMetByAPendingStoreIsCounted) {
  ProcessResult r = Split([](Pm4Fixture& f) {
    split::DrainForTesting();
    // Holding the draw thread keeps the store in the stream, so the wait can be met just by the
    // pump looking at pending stores.
    split::HoldDrawThreadForTesting(true);
    uint32_t fence = Pm4Fixture::kData + 0x10;
    Pm4Writer ring;
    ring.MemWrite(fence | 2, {5}).WaitRegMem(pm4::kPollMemory | pm4::kEqual, fence | 2, 5, ~0u);
    f.Submit(ring);
    if (Pm4_Cursor() != f.wptr) _exit(30);  // the wait did not hold the ring
    if (f.Word(fence) != 0) _exit(31);      // the store is still in the stream
    split::StatsCopy s = split::GetStats();
    if (s.counter[16] != 1 || s.counter[14] != 0) _exit(32);
    split::HoldDrawThreadForTesting(false);
    split::DrainForTesting();
    if (f.Word(fence) != 5) _exit(33);
    // An unmet wait on an address with a pending store counts in both unmet counters.
    split::HoldDrawThreadForTesting(true);
    Pm4Writer unmet;
    // The pending store holds 6 and memory holds 5 from the first part, so neither meets a wait
    // for 7.
    unmet.MemWrite(fence | 2, {6}).WaitRegMem(pm4::kPollMemory | pm4::kEqual, fence | 2, 7, ~0u);
    CaptureStderr([&] { f.Submit(unmet); });
    s = split::GetStats();
    // The address is counted without the 2 in its low bits, so it equals the plain fence address.
    if (s.counter[14] != 1 || s.counter[15] != 1 || s.unmetAddress[0] != fence ||
        s.unmetCount[0] != 1)
      _exit(34);
    split::HoldDrawThreadForTesting(false);
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST(Split, ACorruptStreamEndsTheProcess) {
  ProcessResult r = Split([](Pm4Fixture&) {
    split::AppendRawForTesting(0xFFF01234u);
    // The draw thread ends the process; a child still here after this exits 0 and fails.
    std::this_thread::sleep_for(std::chrono::seconds(100));
  });
  EXPECT_EQ(r.exitCode, 134) << r.err;
  EXPECT_NE(r.err.find("[split] CORRUPT STREAM at 0: header FFF01234 — D stops"), std::string::npos)
      << r.err;
}

TEST(Split, ADrawPayloadPastThePublishedHeadIsCorrupt) {
  ProcessResult r = Split([](Pm4Fixture&) {
    // A draw header claiming 40 dwords with none after it.
    split::AppendRawForTesting(0xFFFD0028u);
    std::this_thread::sleep_for(std::chrono::seconds(100));
  });
  EXPECT_EQ(r.exitCode, 134) << r.err;
  EXPECT_NE(r.err.find("[split] CORRUPT STREAM at 0: header FFFD0028"), std::string::npos) << r.err;
}

TEST(Split, OneThreadAnswersTheAccessorsAsUnsplit) {
  uint32_t value = 0;
  EXPECT_FALSE(split::PendingStoreValue(Pm4Fixture::kData, &value));
  EXPECT_EQ(split::CurrentDraw(), nullptr);
  // A negative time cannot be a measurement, so -1.0 marks that there is no split walk to time.
  EXPECT_EQ(split::WalkCpuSeconds(), -1.0);
  EXPECT_EQ(ChainStats_Read().value[12], 0u);
  uint32_t lo = 1, hi = 1;
  D3dDraw_ScratchRange(&lo, &hi);
  // Both start at 1, so a call that wrote nothing would leave a sum of 2.
  EXPECT_EQ(lo + hi, 0u);
  EXPECT_FALSE(D3dDraw_Enabled());
}
}  // namespace
