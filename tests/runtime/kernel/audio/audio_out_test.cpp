// The output stage through SDL's file-writing and dummy drivers, one child per driver
// setting: the bytes that reach the file against this test's own left-to-right mix, the
// queue limit, and the switch that opens nothing.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <SDL.h>
#include <gtest/gtest.h>

#include "runtime/cpu/core/guest_code.h"
#include "runtime/kernel/audio/render_driver.h"
#include "tests/support/audio_mix_ref.h"
#include "tests/support/capture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"
#include "tests/support/wait.h"

namespace {

using Frame = std::vector<be<float>>;

// Builds a frame channel by channel, not interleaved: sample n of channel c lies at c *
// kRenderFrameSamples + n.
Frame Make(float (*sample)(uint32_t channel, uint32_t n)) {
  Frame f(kRenderFrameSamples * kRenderFrameChannels);
  for (uint32_t c = 0; c < kRenderFrameChannels; ++c)
    for (uint32_t n = 0; n < kRenderFrameSamples; ++n)
      f[c * kRenderFrameSamples + n] = sample(c, n);
  return f;
}

// Frames whose mixed pairs are never (0, 0), so the driver's silence can be told apart.
std::vector<Frame> TestFrames() {
  return {Make([](uint32_t, uint32_t) { return 1.0f; }),
          Make([](uint32_t c, uint32_t n) { return float((c + 1) * (n + 1)) / 4096.0f; }),
          Make([](uint32_t c, uint32_t n) {
            // Channel 0 reaches zero at n = 150 and channel 1 at n = 128, so both change sign but
            // are never zero at the same n.
            return c == 0 ? 0.5f - float(n) / 300.0f : c == 1 ? float(n) / 512.0f - 0.25f : 0.0f;
          }),
          Make([](uint32_t c, uint32_t) { return c == 0   ? 2.0f
                                                 : c == 1 ? -2.0f
                                                          : 0.0f; }),
          Make([](uint32_t, uint32_t) { return -2.0f; })};
}

// The stride of 256 must equal kRenderFrameSamples, since Make() places the channels by that
// constant.
std::vector<float> ReferenceMix(const Frame& f) {
  return ReferenceStereoMix([&f](uint32_t c, uint32_t n) { return f[c * 256 + n].get(); });
}

TEST(AudioOutMix, FullScaleClampsAndTheMixHasNoPairOfZeros) {
  const std::vector<Frame> frames = TestFrames();
  float out[2 * kRenderFrameSamples];
  Audio_Out_MixFrame(reinterpret_cast<const uint8_t*>(frames[0].data()), out);
  for (float x : out) EXPECT_EQ(x, 1.0f);  // the raw sum is 2.914
  for (const Frame& f : frames) {
    const std::vector<float> want = ReferenceMix(f);
    Audio_Out_MixFrame(reinterpret_cast<const uint8_t*>(f.data()), out);
    // Compares bits, not values, because == would accept 0 and -0 as equal. Both mixing functions
    // are held to the same reference, so they must also agree with each other to the last bit.
    EXPECT_EQ(std::memcmp(out, want.data(), sizeof out), 0);
    Audio_Out_MixFrameBaseline(reinterpret_cast<const uint8_t*>(f.data()), out);
    EXPECT_EQ(std::memcmp(out, want.data(), sizeof out), 0);
    for (uint32_t n = 0; n < kRenderFrameSamples; ++n)
      EXPECT_FALSE(want[2 * n] == 0.0f && want[2 * n + 1] == 0.0f);
  }
}

// The AudioOutChild tests do their work only in a process started by their AudioOut counterpart,
// which sets this variable along with the driver settings. In an ordinary run of the test binary
// they skip themselves.
bool InChild() { return std::getenv("TG_AUDIO_OUT_CHILD") != nullptr; }

TEST(AudioOutChild, DiskFile) {
  if (!InChild()) GTEST_SKIP() << "run by AudioOut.TheFileHoldsTheMixByteForByte";
  // The capture has to surround this first call, because it opens the device and prints the line
  // checked below.
  std::string err = CaptureStderr([] { ASSERT_TRUE(Audio_Out_Available()); });
  EXPECT_TRUE(Has(err,
                  "[audio] output open: 48000 Hz stereo (device freq=48000 ch=2 "
                  "samples=2048) driver='disk'\n"))
      << err;
  // Four rounds: more than the two periods that start the device.
  for (int round = 0; round < 4; ++round)
    for (const Frame& f : TestFrames())
      Audio_Out_SubmitFrame(reinterpret_cast<const uint8_t*>(f.data()));
  // A null frame has to be tolerated. The parent's expected mix contains nothing for it.
  Audio_Out_SubmitFrame(nullptr);
  // The queue must drain before the device is closed, since closing discards what is still queued
  // and the file would end early.
  EXPECT_TRUE(WaitFor([] { return Audio_Out_QueuedFrames() == 0; }))
      << "the driver never took the queued frames: " << Audio_Out_QueuedFrames() << " left";
  // Closing ends the driver's thread after the buffer it took, and closes the file.
  SDL_CloseAudioDevice(Audio_Out_DeviceId());
}

TEST(AudioOut, TheFileHoldsTheMixByteForByte) {
  TempDir dir;
  const std::string file = (dir / "out.raw").string();
  std::string output;
  // The disk driver writes to the named file what a sound card would have played. TG_NO_AUDIO_OUT
  // is kept out of the child's environment, because an inherited value would turn the output off.
  ASSERT_TRUE(RunSelfTestsWith(
      "AudioOutChild.DiskFile",
      {{"TG_AUDIO_OUT_CHILD", "1"}, {"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", file}},
      &output, {"TG_NO_AUDIO_OUT"}))
      << output;
  // Must repeat the child's sequence exactly: 4 rounds of 5 frames with 256 pairs each are 5120
  // pairs, or 40960 bytes.
  std::vector<float> want;
  for (int round = 0; round < 4; ++round)
    for (const Frame& f : TestFrames()) {
      const std::vector<float> m = ReferenceMix(f);
      want.insert(want.end(), m.begin(), m.end());
    }
  // The device, opened paused before the first frame, plays at most one period of silence
  // before its first two periods queued; after that, none.
  EXPECT_EQ(CompareWithSilenceInPlace(ReadWholeFile(file), want, 256, 2048), "");
}

// The comparison itself: silence kept in place, so a dropout fails it.
TEST(AudioOut, TheComparisonFailsOnAGapAndAllowsOnlyTheLeadInAndTheStall) {
  // The left value tells the frame and the right value tells the pair within it. Neither is ever
  // zero, so silence cannot be mistaken for sound.
  std::vector<float> want;
  for (int k = 0; k < 12; ++k)
    for (int n = 0; n < 256; ++n) {
      want.push_back(float(k + 1) / 16.0f);
      want.push_back(-float(n + 1) / 512.0f);
    }
  // Builds a file from leadIn silent pairs, the twelve frames with gapPairs of silence ahead of
  // frame gapBefore, and a silent tail of 4096 pairs. A gapBefore of 99 matches no frame and so
  // means no gap. A pair is two floats, 8 bytes.
  const auto file = [&](size_t leadIn, size_t gapBefore, size_t gapPairs) {
    std::string bytes(leadIn * 8, '\0');
    for (size_t k = 0; k < 12; ++k) {
      if (k == gapBefore) bytes.append(gapPairs * 8, '\0');
      bytes.append(reinterpret_cast<const char*>(want.data() + 512 * k), 512 * 4);
    }
    return bytes + std::string(4096 * 8, '\0');
  };
  // At 48000 pairs a second, 480 pairs last 10 ms.
  constexpr size_t kTenMs = 480;
  EXPECT_EQ(CompareWithSilenceInPlace(file(0, 99, 0), want, 256, 2048), "");
  EXPECT_EQ(CompareWithSilenceInPlace(file(2048, 99, 0), want, 256, 2048), "");
  EXPECT_EQ(CompareWithSilenceInPlace(file(2049, 99, 0), want, 256, 2048),
            "a lead-in of 2049 silent pairs (42 ms), more than 2048");
  EXPECT_EQ(CompareWithSilenceInPlace(file(0, 5, kTenMs), want, 256, 2048),
            "a gap of 480 silent pairs (10 ms) before frame 5 at pair 1280");
  EXPECT_EQ(CompareWithSilenceInPlace(file(0, 5, 1), want, 256, 2048),
            "a gap of 1 silent pairs (0 ms) before frame 5 at pair 1280");
  // The stall: allowed once, where and as long as the scene makes it.
  EXPECT_EQ(CompareWithSilenceInPlace(file(0, 5, kTenMs), want, 256, 2048, 4, 6, kTenMs), "");
  // One pair more than the permitted length fails. So does the right length ahead of frame 8 on
  // the next line, outside the range of 4 to 6.
  EXPECT_NE(CompareWithSilenceInPlace(file(0, 5, kTenMs + 1), want, 256, 2048, 4, 6, kTenMs), "");
  EXPECT_NE(CompareWithSilenceInPlace(file(0, 8, kTenMs), want, 256, 2048, 4, 6, kTenMs), "");
  std::string changed = file(0, 99, 0);
  // Flips one bit in pair 700. As 700 = 2 * 256 + 188, it lies in frame 2, and the message names
  // that frame's first pair, 512.
  changed[8 * 700] ^= 1;
  EXPECT_EQ(CompareWithSilenceInPlace(changed, want, 256, 2048), "frame 2 differs at pair 512");
  // Cut after 1000 pairs, which is inside frame 3 with its pairs 768 to 1023.
  EXPECT_EQ(CompareWithSilenceInPlace(file(0, 99, 0).substr(0, 8 * 1000), want, 256, 2048),
            "the file ends inside frame 3");
}

TEST(AudioOutChild, QueueLimit) {
  if (!InChild()) GTEST_SKIP() << "run by AudioOut.AFullQueueDropsWholeFrames";
  ASSERT_TRUE(Audio_Out_Available());
  const SDL_AudioDeviceID dev = Audio_Out_DeviceId();
  // Two periods start the device; paused again, the dummy driver takes nothing.
  for (int i = 0; i < 16; ++i)
    Audio_Out_SubmitFrame(reinterpret_cast<const uint8_t*>(TestFrames()[1].data()));
  // The sixteen frames above make 4096 pairs, two periods of 2048. Pausing comes before clearing
  // so that the driver cannot take anything afterwards, and the queue sizes below can be compared
  // exactly.
  SDL_PauseAudioDevice(dev, 1);
  SDL_ClearQueuedAudio(dev);
  const Frame f = TestFrames()[1];
  const auto* frame = reinterpret_cast<const uint8_t*>(f.data());
  std::vector<uint8_t> fill(80000, 0);
  SDL_QueueAudio(dev, fill.data(), 80000);
  Audio_Out_SubmitFrame(frame);
  // The 80000 bytes already exceed the limit, so the frame is dropped whole and the size does not
  // change.
  EXPECT_EQ(SDL_GetQueuedAudioSize(dev), 80000u);
  SDL_ClearQueuedAudio(dev);
  SDL_QueueAudio(dev, fill.data(), kAudioQueueLimitBytes);
  Audio_Out_SubmitFrame(frame);  // at the limit: still taken
  // A mixed frame is 256 pairs of 8 bytes, 2048 in all. The limit is compared with what is queued
  // before the frame is added, so the queue can end up one frame above it.
  EXPECT_EQ(SDL_GetQueuedAudioSize(dev), kAudioQueueLimitBytes + 2048);
  Audio_Out_SubmitFrame(frame);  // past it: dropped
  EXPECT_EQ(SDL_GetQueuedAudioSize(dev), kAudioQueueLimitBytes + 2048);
  // Counts stereo pairs of 8 bytes, not render frames of 256 samples.
  EXPECT_EQ(Audio_Out_QueuedFrames(), int(kAudioQueueLimitBytes + 2048) / 8);
}

TEST(AudioOut, AFullQueueDropsWholeFrames) {
  std::string output;
  EXPECT_TRUE(RunSelfTestsWith("AudioOutChild.QueueLimit",
                               {{"TG_AUDIO_OUT_CHILD", "1"}, {"SDL_AUDIODRIVER", "dummy"}}, &output,
                               {"TG_NO_AUDIO_OUT"}))
      << output;
}

TEST(AudioOutChild, Disabled) {
  if (!InChild()) GTEST_SKIP() << "run by AudioOut.TheSwitchOpensNothing";
  const std::string err = CaptureStderr([] {
    // Without an open device the result is -1, which keeps it distinct from 0 for an empty queue.
    EXPECT_EQ(Audio_Out_QueuedFrames(), -1);
    EXPECT_FALSE(Audio_Out_Available());
    const Frame f = TestFrames()[0];
    Audio_Out_SubmitFrame(reinterpret_cast<const uint8_t*>(f.data()));
  });
  // Three calls reach the output stage, yet the notice may appear only once.
  EXPECT_EQ(CountOf(err,
                    "[audio] output disabled (TG_NO_AUDIO_OUT) — frames are mixed and "
                    "dropped\n"),
            1u)
      << err;
  // The audio subsystem must not even have been initialised, which can only be checked in a
  // process where no other test has opened a device.
  EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u);
}

TEST(AudioOut, TheSwitchOpensNothing) {
  std::string output;
  // The dummy driver is named too, so a device could have been opened and the switch is the reason
  // that none was.
  EXPECT_TRUE(RunSelfTestsWith(
      "AudioOutChild.Disabled",
      {{"TG_AUDIO_OUT_CHILD", "1"}, {"TG_NO_AUDIO_OUT", "1"}, {"SDL_AUDIODRIVER", "dummy"}},
      &output))
      << output;
}

}  // namespace
