// The split records what one thread records: a generated stream of many frames walked in
// one-thread mode and with the split on gives byte-identical hand-off recordings, and each
// interrupt sees the guest words the stores before it wrote.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "runtime/gpu/pm4/command_processor.h"
#include "runtime/gpu/pm4/handoff.h"
#include "runtime/gpu/pm4/pm4_internal.h"
#include "runtime/gpu/pm4/split_internal.h"
#include "tests/support/capture.h"
#include "tests/support/pm4_fixture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

using pm4::Pm4Writer;

namespace {
// A child test walks a generated packet stream of 200 frames through the fixture's ring, and a
// parent test runs that child twice, with TG_PUMP_SPLIT at 0 and at 1. The child records its
// hand-offs to the path in TG_SPLIT_REC and prints its interrupt lines and two counters on stdout.
// The parent then compares the two recordings byte for byte and the two sets of interrupt lines as
// text. Without TG_SPLIT_REC the child skips, so a plain run of the suite passes over it.
constexpr uint32_t kWords = Pm4Fixture::kData;
constexpr uint32_t kShaders = Pm4Fixture::kData + 0x1000;

// The interrupt sink takes no arguments, so it finds guest memory here; the child sets it before
// installing the sink.
uint8_t* g_base = nullptr;
std::vector<std::string>* g_irqLines = new std::vector<std::string>;

// Runs on the pump thread in both modes; the words are those stores wrote before it.
void RecordInterrupt() {
  char line[96];
  // Guest words are big-endian in memory, so the swap gives back the value the packet carried.
  uint32_t a = __builtin_bswap32(*reinterpret_cast<uint32_t*>(g_base + kWords));
  uint32_t b = __builtin_bswap32(*reinterpret_cast<uint32_t*>(g_base + kWords + 4));
  // The number is the count of lines before this one, so a lost or extra interrupt changes the
  // later lines too.
  std::snprintf(line, sizeof line, "irq %zu words %08X %08X", g_irqLines->size(), a, b);
  g_irqLines->push_back(line);
}

void IgnoreDraw(uint8_t*, const Pm4Draw&) {}

TEST(SplitStream, GeneratedFramesChild) {
  const char* rec = std::getenv("TG_SPLIT_REC");
  if (rec == nullptr) GTEST_SKIP() << "child only";
  Pm4Fixture f;
  ShaderMemo_ResetForTesting();
  g_base = f.base;
  Pm4_SetInterruptSink(RecordInterrupt);
  Pm4_SetDrawSink(IgnoreDraw);
  CaptureStderr([&] { Handoff_RecordTo(rec); });
  bool on = Pm4_StartSplit(f.base);
  std::printf("split=%d\n", int(on));
  // The fixed seed gives both children the same packets; without that the recordings could not be
  // compared.
  std::mt19937 engine(2024);
  auto rng = [&engine] { return uint32_t(engine()); };
  std::vector<std::vector<uint32_t>> shaders;
  for (uint32_t i = 0; i < 5; ++i) shaders.push_back(pm4::Microcode(12 + 3 * i, 1, 2, 300 + i));
  for (uint32_t i = 0; i < shaders.size(); ++i) {
    Pm4Writer w;
    w.dwords = shaders[i];
    // Shaders lie 0x100 bytes apart, so one longer than 64 dwords would be overwritten by the
    // next.
    w.Store(f.base + kShaders + 0x100 * i);
  }
  std::vector<uint32_t> values(6000);
  uint32_t fence = 0;
  CaptureStderr([&] {
    for (uint32_t frame = 0; frame < 200; ++frame) {
      for (int step = 0; step < 12; ++step) {
        Pm4Writer ring;
        switch (rng() % 6) {
          case 0:  // a long constant run: the 2 MiB stream wraps every ~30 frames
            for (uint32_t& v : values) v = rng();
            ring.RegisterRun(0x4000 + rng() % 64, values);
            break;
          case 1:
            ring.Registers(0x2000 + rng() % 32, {rng(), rng()}).DrawIndx2(4, 3 + rng() % 30);
            break;
          case 2:
            // The low bits hold a 2 that is not part of the address; RecordInterrupt reads the
            // word at kWords itself. The interrupt follows the store in the same ring, so its line
            // must show the new fence.
            ring.MemWrite(kWords | 2, {++fence, rng()}).Interrupt();
            break;
          case 3: {
            uint32_t i = rng() % shaders.size();
            ring.ImLoad(rng() % 2, kShaders + 0x100 * i, uint32_t(shaders[i].size()));
            if (rng() % 4 == 0) ring.ImLoadImmediate(1, pm4::Microcode(9, 1, 1, rng() % 50));
            ring.DrawIndx2(5, 6);
            break;
          }
          case 4:
            ring.SetConstant(0, rng() % 256, {rng(), rng(), rng(), rng()})
                .Packet(pm4::kSetConstant, {0x10000 | (rng() % 64), rng(), rng()})
                .DrawIndx2(4, 3);
            break;
          default:
            // The wait compares with the last fence value queued, which is in memory already or in
            // a store ahead of it in the stream, so it can be met in both modes.
            ring.MemWrite((kWords + 4) | 2, {rng()})
                .WaitRegMem(pm4::kPollMemory | pm4::kEqual, kWords | 2, fence, ~0u);
            break;
        }
        f.Submit(ring);
      }
      Pm4Writer swap;
      // The front address differs per frame (frame 5 gives 0x5000), so swaps out of order change
      // the recording.
      swap.Swap(0x1000 * frame, 1280, 720);
      f.Submit(swap);
    }
  });
  // With the split on, the last interrupts may still be in the stream, so the list is read after
  // the drain.
  split::DrainForTesting();
  for (const std::string& line : *g_irqLines) std::printf("%s\n", line.c_str());
  split::StatsCopy s = split::GetStats();
  std::printf("producer-waits=%" PRIu64 " register-dwords=%" PRIu64 "\n", s.counter[9],
              s.counter[6]);
}

std::string Lines(const std::string& out, const char* tag) {
  std::string lines;
  for (size_t at = out.find(tag); at != std::string::npos; at = out.find(tag, at + 1))
    lines += out.substr(at, out.find('\n', at) - at + 1);
  return lines;
}

TEST(SplitStream, TheSplitRecordsWhatOneThreadRecords) {
  TempDir dir;
  std::string one = (dir / "one").string(), two = (dir / "two").string();
  std::string outOne, outTwo;
  ASSERT_TRUE(RunSelfTestsWith("SplitStream.GeneratedFramesChild",
                               {{"TG_SPLIT_REC", one}, {"TG_PUMP_SPLIT", "0"}}, &outOne))
      << outOne;
  ASSERT_TRUE(RunSelfTestsWith(
      "SplitStream.GeneratedFramesChild",
      {{"TG_SPLIT_REC", two}, {"TG_PUMP_SPLIT", "1"}, {"TG_PUMP_SPLIT_MB", "2"}}, &outTwo))
      << outTwo;
  // A child that skipped prints no split line, so this also proves that the generated stream ran.
  EXPECT_NE(outOne.find("split=0"), std::string::npos);
  ASSERT_NE(outTwo.find("split=1"), std::string::npos) << outTwo;
  std::string a = ReadWholeFile(one), b = ReadWholeFile(two);
  // Two empty recordings would compare equal, so the size and the three kinds of line are checked
  // first.
  EXPECT_GT(a.size(), 10000u);
  EXPECT_NE(a.find("shader vs "), std::string::npos);
  EXPECT_NE(a.find("shader ps "), std::string::npos);
  EXPECT_NE(a.find("swap front="), std::string::npos);
  EXPECT_TRUE(a == b) << "the recordings differ";
  std::string irqOne = Lines(outOne, "irq "), irqTwo = Lines(outTwo, "irq ");
  EXPECT_GT(irqOne.size(), 100u);
  EXPECT_EQ(irqOne, irqTwo);
  // The stream wrapped several times and made the producer wait.
  size_t at = outTwo.find("register-dwords=");
  ASSERT_NE(at, std::string::npos);
  // The tag is 16 characters long. 4 * 524,288 is 2,097,152 dwords, four fillings of a 2 MiB
  // stream.
  EXPECT_GT(std::strtoull(outTwo.c_str() + at + 16, nullptr, 10), 4u * 524288u);
  EXPECT_EQ(outTwo.find("producer-waits=0 "), std::string::npos) << outTwo.substr(at - 20, 80);
}
}  // namespace
