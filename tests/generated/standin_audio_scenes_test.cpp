// The audio scenes end to end through the built program: the context array published, the
// decode thread running, the stand-in's banks decoded into its rings, the declined context
// reported, and the control arm that decodes nothing.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/audio_mix_ref.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace {

TEST(AudioScenes, TheBanksDecodeIntoTheTitlesRings) {
  ProcessResult r = RunProcess(
      {RuntimeExe()},
      {.env = {{"TG_STANDIN_SCENES", "830,831,832,833,834"}, {"TG_XMA_DECODE_LOG", "1"}}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  for (const char* line :
       {"published to the decoder register at 7FEA1800\n",
        "[audio] XMA decoder running (poll 1 ms over 320 contexts); TG_NO_XMA_DECODE=1 is the "
        "control arm\n",
        "[threads]   xma          1 outside the budget",
        " DECLINED: the context layout does not hold here — in0=FFFFFC00 ",
        "[xma] ctx0 live: in0=", "[xma] validate: fed 16 pkts -> ", " fmt=fltp ",
        "[standin] scene 830 xma-contexts: passed", "[standin] scene 831 xma-ring-mono: passed",
        "[standin] scene 832 xma-stereo-loop-flip: passed",
        "[standin] scene 833 xma-declined: passed", "[standin] scene 834 xma-rate-change: passed",
        "runtime: guest entry returned (r3=0x0)"})
    EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
}

TEST(AudioScenes, TheArmsThatDoNotStartTheDecoderSayWhy) {
  struct Arm {
    const char* variable;
    const char* line;
  } arms[] = {{"TG_NO_XMA_DECODE",
               "[audio] XMA decode disabled (TG_NO_XMA_DECODE) — the control arm: contexts "
               "allocate, nothing decodes, the game is mute\n"},
              {"TG_XMA_NULL_DECODER",
               "[audio] TG_XMA_NULL_DECODER is set, so the REAL decoder is not starting. Unset it "
               "to hear anything.\n"}};
  for (const Arm& arm : arms) {
    ProcessResult r =
        RunProcess({RuntimeExe()}, {.env = {{"TG_STANDIN_SCENES", "830"}, {arm.variable, "1"}}});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r.err, arm.line)) << r.err;
    EXPECT_FALSE(Has(r.err, "[audio] XMA decoder running"));
    EXPECT_TRUE(Has(r.err, "[standin] scene 830 xma-contexts: passed")) << r.err;
  }
}

// --- the render driver ---

// Frame k of the stand-in's callback, channel c, sample n.
float StandinFrameSample(uint32_t k, uint32_t c, uint32_t n) {
  if (k % 50 == 49) return 1.0f;
  if (k % 50 == 24) return -1.0f;
  const float a = float(k % 64 + 1) / 128.0f, b = float(n) / 1024.0f;
  const float values[6] = {a + b, -a - b, 0.25f, k % 2 == 1 ? 0.125f : -0.125f, b, -b};
  return values[c];
}

std::vector<float> StandinFrame(uint32_t k) {
  return ReferenceStereoMix([k](uint32_t c, uint32_t n) { return StandinFrameSample(k, c, n); });
}

// The frame count of the last unregistration line.
uint64_t FramesAtLastUnregistration(const std::string& err) {
  const std::string tag = "[kernel] XAudioUnregisterRenderDriverClient(41550000) after ";
  const size_t at = err.rfind(tag);
  return at == std::string::npos ? 0 : std::strtoull(err.c_str() + at + tag.size(), nullptr, 10);
}

// SDL's disk driver sleeps whole milliseconds between buffers, 42 for a buffer of 42.67 ms, so
// it would drain faster than the 48 kHz the pump keeps and empty any queue now and then; at 43
// it drains a little slower, so a gap in its file is the runtime's own.
ProcessResult RunWithDiskOutput(const char* scenes, const std::string& file) {
  return RunProcess({RuntimeExe()}, {.env = {{"TG_STANDIN_SCENES", scenes},
                                             {"SDL_AUDIODRIVER", "disk"},
                                             {"SDL_DISKAUDIOFILE", file},
                                             {"SDL_DISKAUDIODELAY", "43"},
                                             {"TG_AUDIO_TRACE", "1"}},
                                     .unset = {"TG_NO_AUDIO_OUT", "TG_NO_AUDIO_PUMP"}});
}

// One period of the device: the most driver silence before the first sound.
constexpr size_t kPeriodPairs = 2048;

TEST(AudioScenes, TheStreamReachesTheOutputByteForByteAndOnTime) {
  TempDir dir;
  const std::string file = (dir / "out.raw").string();
  ProcessResult r = RunWithDiskOutput("841", file);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "[standin] scene 841 audio-stream: passed")) << r.err;
  EXPECT_TRUE(Has(r.err, "runtime: guest entry returned (r3=0x0)")) << r.err;
  EXPECT_TRUE(Has(r.err,
                  "[audio] output open: 48000 Hz stereo (device freq=48000 ch=2 "
                  "samples=2048) driver='disk'\n"))
      << r.err;
  EXPECT_TRUE(Has(r.err,
                  "[kernel] audio scan self-test: zero frame peak=0.0000 (expect 0.0000), "
                  "loud frame peak=0.5000 (expect 0.5000)\n"))
      << r.err;
  EXPECT_TRUE(Has(r.err, "[kernel] audio frame 512 handle=41550000 ")) << r.err;
  const size_t rate = r.err.find("[audio] pump rate ");
  ASSERT_NE(rate, std::string::npos) << r.err;
  const double perSecond = std::strtod(r.err.c_str() + rate + 18, nullptr);
  // A late pump goes on from the present time, so a loaded machine only lowers the rate;
  // the deadline arithmetic itself is the pacing tests' (an injected clock). Here the pump
  // must run and never outpace the 187.5 periods a second of 48 kHz.
  EXPECT_GT(perSecond, 0.0) << r.err;
  EXPECT_LE(perSecond, 190.0) << r.err;
  const uint64_t frames = FramesAtLastUnregistration(r.err);
  EXPECT_EQ(frames, 600u) << r.err;
  std::vector<float> want;
  for (uint32_t k = 0; k < frames; ++k) {
    const std::vector<float> f = StandinFrame(k);
    want.insert(want.end(), f.begin(), f.end());
  }
  // The scene holds its 100th callback 20 ms: the queue may run dry once in the period after
  // it, for those 20 ms rounded up to whole frames.
  EXPECT_EQ(CompareWithSilenceInPlace(ReadWholeFile(file), want, 256, kPeriodPairs, 100, 100 + 9,
                                      4 * 256),
            "");
}

TEST(AudioScenes, TheImportsSceneStartsOnePumpAndItsFramesAllArrive) {
  TempDir dir;
  const std::string file = (dir / "out.raw").string();
  ProcessResult r = RunWithDiskOutput("840", file);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "[standin] scene 840 audio-imports: passed")) << r.err;
  EXPECT_TRUE(Has(r.err, "runtime: guest entry returned (r3=0x0)")) << r.err;
  EXPECT_EQ(CountOf(r.err,
                    "[kernel] render driver pump started (5333 us/frame, 256 samples x 6 "
                    "channels)\n"),
            1u)
      << r.err;
  EXPECT_EQ(CountOf(r.err, "[kernel] XAudioRegisterRenderDriverClient callback=829BC700 "), 2u);
  // Two registrations, each counting its frames from 0: ten, then five.
  const uint64_t frames = FramesAtLastUnregistration(r.err);
  EXPECT_EQ(frames, 15u) << r.err;
  std::vector<float> want;
  for (uint32_t j = 0; j < frames; ++j) {
    const std::vector<float> f = StandinFrame(j < 10 ? j : j - 10);
    want.insert(want.end(), f.begin(), f.end());
  }
  const std::string bytes = ReadWholeFile(file);
  // The first registration starts the device with a period queued; the second comes to a
  // drained, running device, so its five frames may each wait for the next pull.
  EXPECT_EQ(CompareWithSilenceInPlace(bytes, want, 256, kPeriodPairs, 10, 14, bytes.size() / 8, 5),
            "");
}

TEST(AudioScenes, TheBuildsAudioModReplacesTheMonoBank) {
  ProcessResult r = RunProcess({RuntimeExe()}, {.env = {{"TG_STANDIN_SCENES", "842"}},
                                                .unset = {"TG_NO_AUDIO_MODS", "TG_NO_MODS"}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "[xma] audio mods: 1 sound stream(s), ")) << r.err;
  EXPECT_TRUE(Has(r.err,
                  "game_mods/ph2kit_audio/substitutions.txt (TG_NO_AUDIO_MODS=1 turns "
                  "them off)\n"))
      << r.err;
  EXPECT_TRUE(Has(r.err, "[xma] audio mods: ctx0 plays standin_ramp.wav from sample 0 (start #1)"))
      << r.err;
  EXPECT_TRUE(Has(r.err, "[standin] scene 842 audio-mods: passed")) << r.err;
  EXPECT_TRUE(Has(r.err, "runtime: guest entry returned (r3=0x0)")) << r.err;
  // Either switch leaves the bank its own sound, which the scene tells apart.
  for (const char* off : {"TG_NO_AUDIO_MODS", "TG_NO_MODS"}) {
    r = RunProcess({RuntimeExe()}, {.env = {{"TG_STANDIN_SCENES", "842"}, {off, "1"}}});
    EXPECT_TRUE(Has(r.err, "runtime: guest entry returned (r3=0x34A)")) << off << "\n" << r.err;
    EXPECT_FALSE(Has(r.err, "[xma] audio mods: ")) << off << "\n" << r.err;
    EXPECT_TRUE(Has(r.err, "[standin] scene 842 audio-mods: FAILED at check 2")) << r.err;
  }
}

}  // namespace
