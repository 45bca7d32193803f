/*
 * Tests the XMA decode pass by programming context fields as a title would and calling
 * Xma_DecodePoll directly, without a decode thread. A fake decoder turns packet ids into known
 * sample values and records what was opened and decoded; the tests compare those records, the
 * output ring and the context fields. Its state is static, so Install begins each test, and cases
 * within a test that need a clean record, while Restore ends it. Tests that depend on an
 * environment switch or a fresh process start themselves again in a child.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cpu/core/guest_code.h"
#include "runtime/kernel/audio/audio.h"
#include "runtime/kernel/audio/xma.h"
#include "tests/support/capture.h"
#include "tests/support/process.h"
#include "tests/support/text.h"
#include "tests/support/xma_fixture.h"

namespace {

class XmaDecode : public ::testing::Test {
 protected:
  void SetUp() override {
    XmaTestSetUp();
    FakeXmaDecoder::Install();
  }
  void TearDown() override { FakeXmaDecoder::Restore(); }

  // Buffer 0 = `ids`, an output ring of `blocks` blocks, output valid; addresses are given
  // in their physical form, as the title's library writes them.
  uint32_t Program(XmaTestContext& c, const std::vector<int>& ids, uint32_t blocks,
                   bool stereo = false, uint32_t rateIndex = 3,
                   const std::vector<int>& skips = {}) {
    const uint32_t input = XmaTestInput(ids, skips);
    const uint32_t ring = XmaTestPhysical(blocks * kXmaBlockBytes);
    c.SetWord(5, input & 0x1FFFFFFFu);
    c.SetWord(7, ring & 0x1FFFFFFFu);
    c.Set(kXmaIn0Packets, uint32_t(ids.size()));
    c.Set(kXmaIn0Valid, 1);
    // The ring size and offsets are counted in blocks of 128 samples (256 bytes), so a mono frame
    // of 512 samples takes 4 blocks and a stereo frame of 1024 takes 8.
    c.Set(kXmaRingBlocks, blocks);
    c.Set(kXmaStereo, stereo ? 1 : 0);
    c.Set(kXmaRateIndex, rateIndex);
    c.Set(kXmaOutValid, 1);
    // The unmasked address, which the tests need for reading the samples back.
    return ring;
  }

  // The samples a decoded packet should leave in the ring: the fake's float for each position, put
  // through the reference conversion. For stereo, samples counts both channels.
  static std::vector<int16_t> Frame(int id, uint32_t samples) {
    std::vector<int16_t> out;
    for (uint32_t n = 0; n < samples; ++n)
      out.push_back(XmaReferenceSample(FakeXmaDecoder::value(id, n)));
    return out;
  }
  // Polls until the context stops changing (at most `limit` polls).
  static void PollQuiet(const XmaTestContext& c, int limit = 64) {
    for (int i = 0; i < limit; ++i) {
      std::vector<uint32_t> before;
      // Takes all 16 words of the context, so a change in any field counts as progress.
      for (unsigned w = 0; w < 16; ++w) before.push_back(c.Word(w));
      Xma_DecodePoll();
      bool same = true;
      for (unsigned w = 0; w < 16; ++w) same = same && before[w] == c.Word(w);
      if (same) return;
    }
  }
};

TEST_F(XmaDecode, MonoFourBlockRingWithEqualOffsetsTakesOneFrameThenWaits) {
  XmaTestContext c;
  const uint32_t ring = Program(c, {10, 11, 12}, 4);
  Xma_DecodePoll();
  EXPECT_EQ(XmaRingSamples(ring, 4, 0, 512), Frame(10, 512));
  // The frame fills the ring, and the offset wraps from 4 to 0, equal to the read offset again.
  // Equal offsets mean empty as well as full, so the cleared output-valid bit is what marks the
  // ring as full.
  EXPECT_EQ(c.Get(kXmaWriteOffset), 0u);
  EXPECT_EQ(c.Get(kXmaOutValid), 0u);
  EXPECT_EQ(c.Get(kXmaPacketIndex), 1u);
  // A full ring must stop the next poll before it changes the context or feeds the decoder another
  // packet.
  const uint32_t word0 = c.Word(0), word2 = c.Word(2);
  Xma_DecodePoll();
  EXPECT_EQ(c.Word(0), word0);
  EXPECT_EQ(c.Word(2), word2);
  EXPECT_EQ(FakeXmaDecoder::decoded, std::vector<int>{10});
  // The title consumed the ring and hands it back.
  c.Set(kXmaOutValid, 1);
  Xma_DecodePoll();
  EXPECT_EQ(XmaRingSamples(ring, 4, 0, 512), Frame(11, 512));
  // Both frames come from one decoder; reopening it between polls would show as a second entry.
  EXPECT_EQ(FakeXmaDecoder::opened, (std::vector<std::pair<int, int>>{{1, 48000}}));
}

TEST_F(XmaDecode, StereoNeedsEightBlocks) {
  struct Case {
    uint32_t blocks;
    bool decodes;
  } cases[] = {{4, false}, {7, false}, {8, true}, {16, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.blocks);
    // Clears the list of opened decoders, which would otherwise still hold those of the previous
    // case.
    FakeXmaDecoder::Install();
    XmaTestContext c;
    const uint32_t ring = Program(c, {1, 2}, k.blocks, true);
    Xma_DecodePoll();
    // A ring that can never hold a stereo frame must not even open a decoder: 7 blocks are 896
    // samples of the 1024 needed.
    EXPECT_EQ(FakeXmaDecoder::opened.empty(), !k.decodes);
    if (k.decodes) {
      EXPECT_EQ(XmaRingSamples(ring, k.blocks, 0, 1024), Frame(1, 1024));
      EXPECT_EQ(c.Get(kXmaWriteOffset), 0u);  // one frame, or two filling 16 blocks
      EXPECT_EQ(c.Get(kXmaOutValid), 0u);
    } else {
      EXPECT_EQ(XmaRingSamples(ring, k.blocks, 0, k.blocks * 128),
                std::vector<int16_t>(k.blocks * 128, 0));
      EXPECT_EQ(c.Word(2), 0u);
    }
  }
}

TEST_F(XmaDecode, SkipCountPassesOverPackets) {
  XmaTestContext c;
  const uint32_t ring = Program(c, {20, 21, 22}, 16, false, 3, {1, 0, 0});
  Xma_DecodePoll();
  // The skip count of 1 on packet 20 passes over packet 21, which never reaches the decoder; the
  // frame of packet 22 follows without a gap at block 4.
  EXPECT_EQ(FakeXmaDecoder::decoded, (std::vector<int>{20, 22}));
  EXPECT_EQ(XmaRingSamples(ring, 16, 0, 512), Frame(20, 512));
  EXPECT_EQ(XmaRingSamples(ring, 16, 4, 512), Frame(22, 512));
  EXPECT_EQ(c.Get(kXmaWriteOffset), 8u);
  // Used up without a loop: the buffer is retired and the read offset goes back to 0.
  EXPECT_EQ(c.Get(kXmaIn0Valid), 0u);
  EXPECT_EQ(c.Get(kXmaReadBits), 0u);
  EXPECT_EQ(c.Get(kXmaOutValid), 1u);
}

// The buffer {30, 31} under a loop count; the ids decoded in order.
std::vector<int> PlayWithLoops(uint32_t loops, int polls, uint32_t* loopsLeft) {
  XmaTestContext c;
  const uint32_t input = XmaTestInput({30, 31});
  const uint32_t ring = XmaTestPhysical(16 * kXmaBlockBytes);
  c.SetWord(5, input);
  c.SetWord(7, ring);
  c.Set(kXmaIn0Packets, 2);
  c.Set(kXmaIn0Valid, 1);
  c.Set(kXmaLoopCount, loops);
  c.Set(kXmaRingBlocks, 16);
  c.Set(kXmaRateIndex, 3);
  c.Set(kXmaOutValid, 1);
  for (int i = 0; i < polls; ++i) {
    Xma_DecodePoll();
    // Making the offsets equal and output valid again tells the decoder that the ring is empty, so
    // lack of room never ends the playing.
    c.Set(kXmaOutReadOffset, c.Get(kXmaWriteOffset));  // the title keeps up
    c.Set(kXmaOutValid, 1);
  }
  *loopsLeft = c.Get(kXmaLoopCount);
  // A count of 255 loops without end and keeps the buffer valid; the other counts run out and the
  // buffer is retired.
  EXPECT_EQ(c.Get(kXmaIn0Valid), loops == 255 ? 1u : 0u);
  return FakeXmaDecoder::decoded;
}

TEST_F(XmaDecode, LoopCountReplaysTheBuffer) {
  struct Case {
    uint32_t loops;
    int plays;
    // The count goes down by one per replay, so 2 gives three plays and ends at 0, while 255 is
    // never reduced.
    uint32_t left;
  } cases[] = {{0, 1, 0}, {2, 3, 0}, {255, 10, 255}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.loops);
    FakeXmaDecoder::Install();
    uint32_t left = 0;
    std::vector<int> ids = PlayWithLoops(k.loops, 2 * 10 + 4, &left);
    std::vector<int> expected;
    for (int i = 0; i < k.plays; ++i) expected.insert(expected.end(), {30, 31});
    if (k.loops == 255) {
      ASSERT_GE(ids.size(), expected.size());
      // The endless case goes on for as long as it is polled, so only its first ten plays are
      // compared.
      ids.resize(expected.size());
    }
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(left, k.left);
  }
}

TEST_F(XmaDecode, NoLoopChild) {
  if (std::getenv("TG_XMA_NO_LOOP") == nullptr) GTEST_SKIP() << "run by NoLoopSwitchPlaysOnce";
  for (uint32_t loops : {2u, 255u}) {
    FakeXmaDecoder::Install();
    uint32_t left = 0;
    XmaTestContext c;
    c.SetWord(5, XmaTestInput({30, 31}));
    c.SetWord(7, XmaTestPhysical(16 * kXmaBlockBytes));
    c.Set(kXmaIn0Packets, 2);
    c.Set(kXmaIn0Valid, 1);
    c.Set(kXmaLoopCount, loops);
    c.Set(kXmaRingBlocks, 16);
    c.Set(kXmaOutValid, 1);
    // Two mono frames use 8 of the 16 blocks, so the pass can finish without the title reading
    // anything.
    PollQuiet(c);
    left = c.Get(kXmaLoopCount);
    EXPECT_EQ(FakeXmaDecoder::decoded, (std::vector<int>{30, 31}));
    // The switch makes the decoder ignore the loop count, not use it up: it is still there after
    // the buffer is retired.
    EXPECT_EQ(left, loops);
    EXPECT_EQ(c.Get(kXmaIn0Valid), 0u);
  }
}

TEST_F(XmaDecode, NoLoopSwitchPlaysOnce) {
  std::string output;
  EXPECT_TRUE(RunSelfTestsWith("XmaDecode.NoLoopChild", {{"TG_XMA_NO_LOOP", "1"}}, &output))
      << output;
}

// Five mono frames need 20 blocks, so the 24-block ring never fills and the change of buffer is
// the sole reason for the first poll to stop.
TEST_F(XmaDecode, UsedUpBufferFlipsToTheOther) {
  XmaTestContext c;
  const uint32_t ring = Program(c, {40, 41}, 24);
  c.SetWord(6, XmaTestInput({50, 51, 52}));
  c.Set(kXmaIn1Packets, 3);
  c.Set(kXmaIn1Valid, 1);
  Xma_DecodePoll();  // 40, 41, then buffer 0 is used up
  EXPECT_EQ(FakeXmaDecoder::decoded, (std::vector<int>{40, 41}));
  EXPECT_EQ(c.Get(kXmaCurrentBuffer), 1u);
  EXPECT_EQ(c.Get(kXmaIn0Valid), 0u);
  EXPECT_EQ(c.Get(kXmaIn1Valid), 1u);
  EXPECT_EQ(c.Get(kXmaReadBits), 0u);
  Xma_DecodePoll();
  EXPECT_EQ(FakeXmaDecoder::decoded, (std::vector<int>{40, 41, 50, 51, 52}));
  // The output runs on across the change: buffer 0 filled blocks 0 to 7, so packet 50 starts at
  // block 8.
  EXPECT_EQ(XmaRingSamples(ring, 24, 8, 512), Frame(50, 512));
  EXPECT_EQ(XmaRingSamples(ring, 24, 16, 512), Frame(52, 512));
  EXPECT_EQ(c.Get(kXmaWriteOffset), 20u);
}

TEST_F(XmaDecode, RateAndChannelChangeReopensAndDropsTheRest) {
  FakeXmaDecoder::extraFloats = 100;  // left over after each frame
  XmaTestContext c;
  const uint32_t ring = Program(c, {60, 61, 62, 63}, 24, false, 2);
  c.Set(kXmaOutReadOffset, 4);  // room for exactly one mono frame
  Xma_DecodePoll();
  EXPECT_EQ(c.Get(kXmaWriteOffset), 4u);
  // The 100 floats beyond the frame wait in the host state for this slot and would normally begin
  // the next frame.
  EXPECT_EQ(g_xmaHost[c.Slot()].pcm.size() - g_xmaHost[c.Slot()].consumed, 100u);
  c.Set(kXmaStereo, 1);
  c.Set(kXmaRateIndex, 3);
  c.Set(kXmaOutReadOffset, 20);  // 16 free blocks: two stereo frames
  c.Set(kXmaOutValid, 1);
  Xma_DecodePoll();
  EXPECT_EQ(FakeXmaDecoder::opened, (std::vector<std::pair<int, int>>{{1, 44100}, {2, 48000}}));
  // Starts with the first float of packet 61, which shows that the 100 mono floats left from
  // packet 60 were dropped with the old decoder.
  EXPECT_EQ(XmaRingSamples(ring, 24, 4, 1024), Frame(61, 1024));
  // The second stereo frame: packet 61's extra floats, then packet 62's.
  std::vector<int16_t> second;
  // Leftovers within one format are kept: positions 0 to 99 come from the end of packet 61, and
  // position 100 is float 0 of packet 62.
  for (uint32_t n = 0; n < 1024; ++n)
    second.push_back(XmaReferenceSample(n < 100 ? FakeXmaDecoder::Ramp(61, 1024 + n)
                                                : FakeXmaDecoder::Ramp(62, n - 100)));
  EXPECT_EQ(XmaRingSamples(ring, 24, 12, 1024), second);
  // Two stereo frames take 16 blocks, from 4 to 20, exactly up to the read offset.
  EXPECT_EQ(c.Get(kXmaWriteOffset), 20u);
}

// Values are limited to the range -1 to 1, multiplied by 32767 and cut toward zero: 0.5 gives
// 16383.5 and is stored as 16383, and -0.999 gives -32734.2 and is stored as -32734. The result
// -32768 does not occur.
TEST_F(XmaDecode, SamplesAreClampedScaledAndTruncated) {
  struct Case {
    float x;
    int16_t sample;
  } cases[] = {{1.5f, 32767}, {-1.5f, -32767}, {1.0f, 32767},    {-1.0f, -32767},
               {0.5f, 16383}, {-0.5f, -16383}, {0.0f, 0},        {1e-5f, 0},
               {-1e-5f, 0},   {0.25f, 8191},   {-0.999f, -32734}};
  // The decoder produces a whole frame, more than the table holds, so positions past its end are
  // silence.
  FakeXmaDecoder::value = [&](int, size_t n) { return n < std::size(cases) ? cases[n].x : 0.0f; };
  XmaTestContext c;
  const uint32_t ring = Program(c, {1}, 4);
  Xma_DecodePoll();
  const std::vector<int16_t> got = XmaRingSamples(ring, 4, 0, std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(got[i], cases[i].sample) << cases[i].x;
  const uint8_t* bytes = g_memory.base + ring;
  // The first sample is 32767, or 7FFF, with its high byte first.
  EXPECT_EQ(bytes[0], 0x7F);  // big-endian
  EXPECT_EQ(bytes[1], 0xFF);
}

TEST_F(XmaDecode, FramesWrapAroundTheRing) {
  XmaTestContext c;
  const uint32_t ring = Program(c, {70, 71}, 6);
  // Equal offsets away from 0 still mean an empty ring. The frame takes blocks 4, 5, 0 and 1,
  // which leaves the write offset at 2.
  c.Set(kXmaWriteOffset, 4);
  c.Set(kXmaOutReadOffset, 4);
  Xma_DecodePoll();
  EXPECT_EQ(XmaRingSamples(ring, 6, 4, 512), Frame(70, 512));
  EXPECT_EQ(c.Get(kXmaWriteOffset), 2u);
  EXPECT_EQ(c.Get(kXmaOutValid), 1u);  // 2 blocks left: not full, but no room for a frame
  EXPECT_EQ(FakeXmaDecoder::decoded, std::vector<int>{70});
}

TEST_F(XmaDecode, RefusedPacketsAreSkippedAndCounted) {
  FakeXmaDecoder::refuse = {81};
  XmaTestContext c;
  const uint32_t ring = Program(c, {80, 81, 82}, 16);
  Xma_DecodePoll();
  // The list includes the refused packet, because it is recorded when it is offered to the
  // decoder. It yields no samples, so the frame of packet 82 directly follows that of packet 80.
  EXPECT_EQ(FakeXmaDecoder::decoded, (std::vector<int>{80, 81, 82}));
  EXPECT_EQ(XmaRingSamples(ring, 16, 4, 512), Frame(82, 512));
  EXPECT_EQ(g_xmaHost[c.Slot()].packetsRefused, 1u);
}

TEST_F(XmaDecode, AtMostEightPacketsAPoll) {
  std::vector<int> ids(12);
  for (int i = 0; i < 12; ++i) ids[size_t(i)] = 100 + i;
  // With every packet refused no frame is ever completed, so the limit per poll is what ends the
  // pass.
  FakeXmaDecoder::refuse = {ids.begin(), ids.end()};
  XmaTestContext c;
  Program(c, ids, 16);
  Xma_DecodePoll();
  EXPECT_EQ(FakeXmaDecoder::decoded.size(), 8u);
  // The position is kept, and the remaining four packets are left to later polls.
  EXPECT_EQ(c.Get(kXmaPacketIndex), 8u);
  EXPECT_EQ(g_xmaHost[c.Slot()].starvedPolls, 1u);
  EXPECT_EQ(c.Get(kXmaWriteOffset), 0u);
}

// The pass may write back only the bits it owns. Storing whole words it read earlier would undo
// what the title wrote in between.
TEST_F(XmaDecode, TitleWritesDuringAPassAreKept) {
  XmaTestContext c;
  Program(c, {90, 91}, 4);
  c.SetWord(2, 0xA8000000u);  // bits the decoder does not own
  // While the pass runs, the title queues buffer 1 and rewrites its packet count.
  FakeXmaDecoder::during = [&] {
    c.Set(kXmaIn1Valid, 1);
    c.Set(kXmaIn1Packets, 7);
    // Keeps the low 26 bits and turns the top six from 101010 into 010101, so each of them would
    // betray an old value written back.
    c.SetWord(2, (c.Word(2) & 0x03FFFFFFu) | 0x54000000u);
  };
  Xma_DecodePoll();
  EXPECT_EQ(c.Get(kXmaIn1Valid), 1u);
  EXPECT_EQ(c.Get(kXmaIn1Packets), 7u);
  EXPECT_EQ(c.Word(2) >> 26, 0x54000000u >> 26);
  EXPECT_EQ(c.Get(kXmaPacketIndex), 1u);
  EXPECT_EQ(c.Get(kXmaOutValid), 0u);  // the ring filled
}

TEST_F(XmaDecode, DeclinedContextStaysDeclinedUntilReleased) {
  unsigned slot = 0;
  {
    XmaTestContext c;
    slot = c.Slot();
    const uint32_t ring = Program(c, {5}, 4);
    // An input address that the decoder rejects; the refusal then sticks to the slot until the
    // context is released.
    c.SetWord(5, 0xFFFFFC00u);
    const std::string err = CaptureStderr([] { Xma_DecodePoll(); });
    char line[128];
    std::snprintf(line, sizeof line,
                  "[xma] ctx%u DECLINED: the context layout does not hold here — in0=FFFFFC00",
                  slot);
    EXPECT_TRUE(Has(err, line)) << err;
    EXPECT_TRUE(Has(err, "Decoding was skipped rather than guessed. Raw:\n[xma]   ")) << err;
    // A good address later in the same life changes nothing.
    c.SetWord(5, XmaTestInput({5}));
    Xma_DecodePoll();
    EXPECT_TRUE(FakeXmaDecoder::opened.empty());
    EXPECT_EQ(XmaRingSamples(ring, 4, 0, 512), std::vector<int16_t>(512, 0));
  }
  XmaTestContext again;
  // The same slot has to come back, or the decode below would not show that the release cleared
  // the refusal.
  ASSERT_EQ(again.Slot(), slot);
  const uint32_t ring = Program(again, {6}, 4);
  Xma_DecodePoll();
  EXPECT_EQ(XmaRingSamples(ring, 4, 0, 512), Frame(6, 512));
}

TEST_F(XmaDecode, FailedOpenStarvesAndRetries) {
  FakeXmaDecoder::failCreate = true;
  XmaTestContext c;
  const uint32_t ring = Program(c, {7, 8}, 4);
  Xma_DecodePoll();
  Xma_DecodePoll();
  // A failed attempt is recorded too, so two polls give two entries: the open is tried again at
  // each poll.
  EXPECT_EQ(FakeXmaDecoder::opened.size(), 2u);
  // No packet is used up while there is no decoder, so playing later starts at packet 7 without a
  // loss.
  EXPECT_EQ(c.Get(kXmaPacketIndex), 0u);
  FakeXmaDecoder::failCreate = false;
  Xma_DecodePoll();
  EXPECT_EQ(XmaRingSamples(ring, 4, 0, 512), Frame(7, 512));
}

TEST_F(XmaDecode, NullDecoderCreditChild) {
  if (std::getenv("TG_XMA_TEST_CHILD") == nullptr)
    GTEST_SKIP() << "run by NullDecoderCarriesCredit";
  XmaTestContext c;
  c.Set(kXmaIn0Packets, 10);
  c.Set(kXmaIn0Valid, 1);
  c.Set(kXmaIn1Valid, 1);
  // 5,333 us at 40 ms a packet: the eighth call retires the first packet.
  std::vector<uint32_t> counts;
  for (int i = 0; i < 16; ++i) {
    NullDecoderConsume(5333);
    counts.push_back(c.Get(kXmaIn0Packets));
  }
  // Seven calls give 37,331 us, short of 40,000; the eighth makes 42,664 and carries 2,664 over.
  // Fifteen calls reach 79,995 us, so the second packet goes at the sixteenth. The counts hold
  // only if no credit is left from earlier calls, which the child process ensures.
  EXPECT_EQ(counts, (std::vector<uint32_t>{10, 10, 10, 10, 10, 10, 10, 9, 9, 9, 9, 9, 9, 9, 9, 8}));
  EXPECT_EQ(c.Get(kXmaIn0Valid), 1u);
  // More packets due than are left: both buffers are retired.
  NullDecoderConsume(400'000);
  EXPECT_EQ(c.Get(kXmaIn0Valid), 0u);
  EXPECT_EQ(c.Get(kXmaIn1Valid), 0u);
  // The credit covers ten packets and eight are left; retiring the buffers clears their valid bits
  // and leaves the count as it was.
  EXPECT_EQ(c.Get(kXmaIn0Packets), 8u);
}

TEST_F(XmaDecode, NullDecoderCarriesCredit) {
  std::string output;
  EXPECT_TRUE(
      RunSelfTestsWith("XmaDecode.NullDecoderCreditChild", {{"TG_XMA_TEST_CHILD", "1"}}, &output))
      << output;
}

TEST_F(XmaDecode, DecodeLogChild) {
  if (std::getenv("TG_XMA_DECODE_LOG") == nullptr) GTEST_SKIP() << "run by DecodeLogLines";
  XmaTestContext c;
  Program(c, {1, 2, 3}, 8);
  c.Set(kXmaLoopCount, 1);
  std::string err = CaptureStderr([&] {
    for (int i = 0; i < 5000; ++i) {
      Xma_DecodePoll();
      // Empties the ring after each poll, so the 8 blocks do not stop the three packets and their
      // replay.
      c.Set(kXmaOutReadOffset, c.Get(kXmaWriteOffset));
      c.Set(kXmaOutValid, 1);
    }
  });
  char live[64];
  std::snprintf(live, sizeof live, "[xma] ctx%u live: in0=", c.Slot());
  EXPECT_TRUE(Has(err, live)) << err;
  EXPECT_TRUE(Has(err, " first packet @")) << err;
  // The first packet is checked once for the context, although the loop count of 1 makes it play
  // twice.
  EXPECT_EQ(FakeXmaDecoder::validations, 1);
  EXPECT_TRUE(Has(err, " LOOP #1: in0=")) << err;
  EXPECT_TRUE(Has(err, "[xma] hardware loop sustained on ctx")) << err;
  EXPECT_TRUE(Has(err, " ctx allocated, active: ")) << err;
}

TEST_F(XmaDecode, DecodeLogLines) {
  std::string output;
  EXPECT_TRUE(RunSelfTestsWith("XmaDecode.DecodeLogChild", {{"TG_XMA_DECODE_LOG", "1"}}, &output))
      << output;
}

}  // namespace
