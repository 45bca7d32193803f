// The audio scenes end to end through the built program: the context array published, the
// decode thread running, the stand-in's banks decoded into its rings, the declined context
// reported, and the control arm that decodes nothing.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"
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

}  // namespace
