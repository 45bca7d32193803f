// The key and picture-triggered instruments over synthetic frames: the black and dark
// detectors, the F8 burst, the F9 capture's arming, picture and pose, the sky asymmetry and
// depth snapshot pictures.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gpu/vulkan/picture_internal.h"
#include "tests/support/capture.h"
#include "tests/support/ppm.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace {
using namespace picture;

using Capture_ = MemStream;

// Fixes the sampling stride at 64 bytes, one pixel in sixteen, and shows that black samples still
// count in both averages. The expected lumas also pin the weights: full red gives 76 and full
// green 149, while the frame statistics' 54/183/19 weights would give 53 and 182, so the two
// formulas can't be merged.
TEST(PictureDetectors, SamplesEverySixteenthPixel) {
  std::vector<uint8_t> px(64 * 4, 0);  // four samples: pixels 0, 16, 32 and 48
  px[64] = 255;                        // pixel 16's R: lit, luma 76
  px[68] = 255;                        // pixel 17 is not sampled
  px[3 * 64 + 1] = 255;                // pixel 48's G: luma 149
  const Sample s = SamplePicture(px.data(), px.size());
  // Pixels 16 and 48 are lit among four samples: 2 / 4 = 50%. The mean divides by the same four,
  // so it is 225 / 4 = 56.25. Had pixel 17 been sampled, both figures would change.
  EXPECT_DOUBLE_EQ(s.litPct, 50.0);
  EXPECT_DOUBLE_EQ(s.meanLuma, (76.0 + 149.0) / 4.0);
  // Three bytes give zero samples, and the percentage must come back as 0 instead of the result of
  // 0 / 0.
  EXPECT_DOUBLE_EQ(SamplePicture(px.data(), 3).litPct, 0.0) << "fewer than 4 bytes: no sample";
}

// Drives one detector through a scripted run of lit percentages. A lit frame arms it, the next
// frame under the floor fires and disarms it, and each firing spends one of four episodes. The
// order of the steps is the test: moving one changes what the later ones expect.
TEST(PictureDetectors, BlackWaitsForALitFrameAndStopsAfterFourEpisodes) {
  DetectorConfig c;
  c.black = true;
  c.blackFloor = 1;
  Capture_ out;
  Detectors d(c);
  struct Step {
    double lit;
    bool trigger;
  } steps[] = {{0, false},                             // black before any lit frame
               {10, false},                            // not lit enough (20% makes a frame lit)
               {0, false},  {25, false}, {0.5, true},  // episode 1
               {0, false},                             // needs a lit frame again
               {30, false}, {0, true},                 // 2
               {30, false}, {0, true},                 // 3
               {30, false}, {0, true},                 // 4
               {30, false}, {0, false}};               // no episodes left
  uint64_t frame = 0;
  for (const Step& s : steps) {
    ++frame;
    // The time stays 0 throughout, so the outcome rests on the frames' order alone. Frames 5, 8,
    // 10 and 12 fire; frame 14 follows a lit frame too, but the episodes are spent by then.
    EXPECT_EQ(d.Check(frame, {s.lit, 0}, 0, out.f), s.trigger) << "frame " << frame;
  }
  const std::string text = out.Text();
  // Frame 5 is the 0.5% step. The count in the line is taken after the episode is spent: 4 - 1 =
  // 3.
  EXPECT_TRUE(Has(text,
                  "[vk] SNAP_ON_BLACK: frame 5 went black (0.500% lit, floor 1.00%) — "
                  "dumping the resolve chain (3 episode dumps left)\n"))
      << text;
  EXPECT_TRUE(Has(text, "(0 episode dumps left)")) << text;
}

// The dark detector goes by mean luma, the second value of a sample, and works in two stages: it
// observes for darkAfterMs, then dumps dark frames and one bright frame to compare with. Each
// check builds on what the earlier ones left in the detector.
TEST(PictureDetectors, DarkWatchesFirstThenDumpsWithABrightReference) {
  DetectorConfig c;
  c.dark = true;
  c.darkAfterMs = 1000;
  // With one episode allowed, frame 3 uses it up, which lets frame 6 show that a darker frame no
  // longer fires.
  c.darkMax = 1;
  Capture_ out;
  Detectors d(c);
  EXPECT_FALSE(d.Check(1, {50, 40}, 0, out.f));  // first check starts the watch
  // This frame must not spend the single episode either, or frame 3 could not fire.
  EXPECT_FALSE(d.Check(2, {1, 2}, 500, out.f)) << "dark inside the watch only watches";
  EXPECT_TRUE(d.Check(3, {1, 2}, 1500, out.f)) << "bright was seen during the watch";
  // Luma 10 is above the dark floor of 8 yet too low for a reference, so the debt from frame 3
  // stays open until frame 5 with luma 30.
  EXPECT_FALSE(d.Check(4, {5, 10}, 1600, out.f)) << "neither dark nor bright";
  EXPECT_TRUE(d.Check(5, {60, 30}, 1700, out.f)) << "the bright reference";
  EXPECT_FALSE(d.Check(6, {0, 1}, 1800, out.f)) << "no dark episodes left";
  EXPECT_FALSE(d.Check(7, {60, 30}, 1900, out.f)) << "no reference owed";
  const std::string text = out.Text();
  EXPECT_TRUE(Has(text,
                  "[vk] SNAP_ON_DARK: frame 3 went DARK (mean luma 2.00, floor 8.00, "
                  "1.00% lit) — dumping the resolve chain (0 left)\n"))
      << text;
  EXPECT_TRUE(Has(text,
                  "[vk] SNAP_ON_DARK: frame 5 is the BRIGHT REFERENCE for the episode "
                  "above (mean luma 30.00, 60.00% lit)\n"))
      << text;
}

// Follows a burst through key, frames, second key and the closing report. OnKey only changes state
// and the caller's readback request; OnFrame writes the pictures and ends the burst, so a stop
// takes effect with the next frame.
TEST(PictureBurst, ArmsTheReadbackAndASecondKeyStopsItEarly) {
  TempDir dir;
  Capture_ out;
  BurstConfig c;
  c.dir = (dir / "b").string();
  Burst b;
  // Both belong to the caller and carry over between presses: the last frame to read back, and how
  // often a readback was armed.
  uint64_t until = 0, arms = 0;
  b.OnKey(c, 500, 2, 0, until, arms, out.f);
  EXPECT_EQ(until, 504u) << "two frame slots: read back up to 504";
  EXPECT_EQ(arms, 1u);
  EXPECT_TRUE(b.Running());
  uint8_t px[2 * 1 * 4] = {1, 2, 3, 255, 4, 5, 6, 255};
  // A frame without pixels writes no file and takes no index: frame 500 is still picture 0000. It
  // is counted apart and comes back as the \"+1 frame(s) at the start\" of the DONE line.
  b.OnFrame(Frame{nullptr, 0, 0, 499}, 10, out.f);  // no pixels yet
  b.OnFrame(Frame{px, 2, 1, 500, 7, 21, 0xAB, 0xCD}, 20, out.f);
  EXPECT_TRUE(b.CensusThisFrame());
  // The stop is asked for after one written frame, hence \"1 frames\" in its line. Frame 501 is
  // still written before the burst closes, hence \"2 frames\" in the DONE line. The readback limit
  // stays at 504.
  b.OnKey(c, 501, 2, 30, until, arms, out.f);
  EXPECT_EQ(until, 504u);
  b.OnFrame(Frame{px, 2, 1, 501}, 40, out.f);
  EXPECT_FALSE(b.Running());
  const std::string text = out.Text();
  const size_t stopped = text.find("[vk] burst #1: stopped early by a second F8 (1 frames)\n");
  const size_t done = text.find("[vk] burst #1 DONE: 2 frames into " + c.dir +
                                " — read it with tools/burst_read (+1 frame(s) at the start");
  ASSERT_NE(stopped, std::string::npos) << text;
  ASSERT_NE(done, std::string::npos) << text;
  EXPECT_LT(stopped, done);
  EXPECT_TRUE(Has(text, "[vk] burst #1 census: 0 draw lines\n")) << text;
  EXPECT_TRUE(
      Has(text, "[vk] burst #1 ARMED: every presented frame for 1000 ms into " + c.dir + "\n"))
      << text;
  // A manifest row holds the file name, the frame number and then the frame's remaining fields in
  // order, with the two 64-bit values as 16 hex digits. The second row is matched up to its frame
  // number.
  const std::string manifest = ReadWholeFile(dir / "b" / "burst01_manifest.txt");
  EXPECT_TRUE(Has(manifest,
                  "burst01_0000_f000500.ppm 500 7 21 00000000000000ab "
                  "00000000000000cd\nburst01_0001_f000501.ppm 501 "))
      << manifest;
  EXPECT_EQ(ReadPpm(dir / "b" / "burst01_0000_f000500.ppm").At(1, 0), "040506");
  // The next press is burst 2.
  b.OnKey(c, 900, 2, 50, until, arms, out.f);
  EXPECT_EQ(until, 904u);
  EXPECT_TRUE(Has(out.Text(), "[vk] burst #2 ARMED")) << out.Text();
}

// The frame limit ends a burst without a second key. The times passed are 1 and 2 ms, far inside
// the default 1000 ms, so the limit of two is what closes it.
TEST(PictureBurst, EndsAtItsFrameLimit) {
  TempDir dir;
  Capture_ out;
  BurstConfig c;
  c.dir = dir.path().string();
  c.max = 2;
  c.census = false;
  Burst b;
  uint64_t until = 0, arms = 0;
  b.OnKey(c, 10, 1, 0, until, arms, out.f);
  uint8_t px[4] = {9, 9, 9, 255};
  b.OnFrame(Frame{px, 1, 1, 10}, 1, out.f);
  EXPECT_TRUE(b.Running());
  b.OnFrame(Frame{px, 1, 1, 11}, 2, out.f);
  EXPECT_FALSE(b.Running());
  // The newline directly after the tool's name proves that no \"+n frame(s)\" note was added,
  // since both frames had pixels.
  EXPECT_TRUE(Has(out.Text(), "DONE: 2 frames into " + c.dir +
                                  " — read it with "
                                  "tools/burst_read\n"))
      << out.Text();
  EXPECT_FALSE(std::filesystem::exists(dir / "burst01_census.txt"));
}

// Control runs once per swap and returns true when the snapshots are to be dumped at that swap. A
// key at swap N is about frame N + 1, so the dump falls due one call later. The calls form one
// sequence, and each expectation depends on the state left by the calls before it.
TEST(PictureCapture, F9AtSwapNArmsFrameNPlusOneOnce) {
  TempDir dir;
  Capture_ out;
  CaptureConfig c;
  // Picture, snapshots and census are separate outputs; all three get a destination so that the F9
  // line can name them together.
  c.captureDir = c.snapDir = dir.path().string();
  c.censusPath = c.captureDir + "/capture.census";
  Capture cap(c);
  uint64_t until = 0, arms = 0;
  EXPECT_FALSE(cap.Control(40, 9, false, 2, false, until, arms, out.f));
  EXPECT_TRUE(Has(out.Text(), "[vk] TG_CAPTURE_KEY armed: press F9")) << out.Text();
  // F9 seen at swap 41: frame 42 is captured, its snapshots dumped at swap 42.
  EXPECT_FALSE(cap.Control(41, 9, true, 2, false, until, arms, out.f));
  EXPECT_EQ(cap.PictureFrame(), 42u);
  EXPECT_EQ(cap.CensusFrame(), 42u);
  EXPECT_EQ(until, 45u);
  EXPECT_EQ(arms, 1u);
  EXPECT_TRUE(Has(out.Text(),
                  "[vk] F9: capturing frame 42 -> picture, 9-draw census and every "
                  "resolve snapshot\n"))
      << out.Text();
  // A second F9 while armed re-arms nothing but schedules one more snapshot dump.
  EXPECT_TRUE(cap.Control(42, 9, true, 2, false, until, arms, out.f))
      << "the first request's dump is not lost to the second";
  EXPECT_EQ(arms, 1u);
  EXPECT_EQ(cap.CensusFrame(), 42u);
  EXPECT_TRUE(cap.Control(43, 9, false, 2, false, until, arms, out.f)) << "the second's dump";
  EXPECT_EQ(cap.CensusFrame(), 0u) << "frame 42 ended";
  EXPECT_FALSE(cap.Control(44, 9, false, 2, false, until, arms, out.f));
  // The census frame is free again: the next F9 arms.
  cap.Control(45, 3, true, 2, false, until, arms, out.f);
  EXPECT_EQ(cap.CensusFrame(), 46u);
  EXPECT_EQ(arms, 2u);
}

// Checks the configured rules that arm a capture without the key, then a key press with no output
// set. Each Capture has its own state, while until and arms are the test's variables.
TEST(PictureCapture, RulesThatActLikeF9AndARequestWithNowhereToGo) {
  Capture_ out;
  CaptureConfig every;
  every.censusPath = "/tmp/unused.census";
  every.censusEvery = 10;
  Capture a(every);
  uint64_t until = 0, arms = 0;
  for (uint64_t f = 1; f <= 30; ++f) a.Control(f, 1, false, 1, false, until, arms, out.f);
  EXPECT_EQ(arms, 3u) << "frames 9, 19 and 29 (number + 1 a multiple of 10)";
  CaptureConfig once;
  once.censusPath = "/tmp/unused.census";
  once.censusFrame = 5;
  Capture b(once);
  // Reset so that the three armings of the periodic rule don't mix with the count for the single
  // frame.
  arms = 0;
  for (uint64_t f = 1; f <= 20; ++f) b.Control(f, 1, false, 1, false, until, arms, out.f);
  EXPECT_EQ(arms, 1u);
  Capture none(CaptureConfig{});
  none.Control(1, 1, true, 1, false, until, arms, out.f);
  none.Control(2, 1, true, 1, false, until, arms, out.f);
  const std::string text = out.Text();
  // The first and last match being the same place means the line appears at most once after two
  // presses. With no match both are npos and equal as well, so the next check is needed to prove
  // that it was printed.
  EXPECT_EQ(text.find("F9 pressed but neither"), text.rfind("F9 pressed but neither")) << text;
  EXPECT_NE(text.find("F9 pressed but neither TG_VK_SNAP_DUMP nor TG_VK_DRAW_CENSUS is set"),
            std::string::npos);
}

TEST(PictureCapture, WritesThePictureAndThePose) {
  TempDir dir;
  Capture_ out;
  uint8_t px[2 * 2 * 4] = {};
  // Pixel 3 of a 2 x 2 picture, at byte 12, is column 1 of row 1. Its red and blue are equal, so
  // this picture could not reveal swapped channels.
  px[4 * 3] = 0x30, px[4 * 3 + 1] = 0xC0, px[4 * 3 + 2] = 0x30;
  Pose pose;
  pose.frame = 42;
  pose.cameraHash = 0x1122;
  pose.biggestVerts = 36;
  // Row 2, component 1: it must come out as the second number of the bvc2 line, which checks the
  // row and column order together.
  pose.biggestVc[2][1] = 1.5f;
  WriteCapture(dir.path().string(), Frame{px, 2, 2, 42}, pose, false, out.f);
  EXPECT_EQ(ReadPpm(dir / "capture_000042.ppm").At(1, 1), "30C030");
  const std::string text = out.Text();
  EXPECT_TRUE(Has(text, "capture_000042.ppm (2x2)\n")) << text;
  EXPECT_TRUE(Has(text, "capture_000042.pose (camera + player object 00000000)\n")) << text;
  const std::string poseText = ReadWholeFile(dir / "capture_000042.pose");
  // rfind with position 0 matches at the start of the text alone, so this requires the header to
  // be the first line.
  EXPECT_EQ(poseText.rfind("# frame 42  cameraFingerprint 0000000000001122  drawFingerprint "
                           "0000000000000000\n",
                           0),
            0u)
      << poseText;
  EXPECT_TRUE(Has(poseText, "BIGGEST draw (36 verts)")) << poseText;
  // The leading newline matters: without it, \"vc0\" would also match inside a \"bvc0\" line.
  EXPECT_TRUE(Has(poseText, "\nvc0  0.000000 0.000000 0.000000 0.000000\n")) << poseText;
  EXPECT_TRUE(Has(poseText, "\nbvc2  0.000000 1.500000 0.000000 0.000000\n")) << poseText;
  EXPECT_TRUE(Has(poseText,
                  "# player_pos UNAVAILABLE — no level running, or the lookup "
                  "failed\n"))
      << poseText;
  // An unwritable directory loses both, each with its line.
  WriteCapture("/nonexistent-dir", Frame{px, 2, 2, 43}, pose, true, out.f);
  EXPECT_TRUE(Has(out.Text(),
                  "CANNOT WRITE /nonexistent-dir/capture_000043.ppm — the picture "
                  "is LOST"));
  EXPECT_TRUE(Has(out.Text(),
                  "CANNOT WRITE /nonexistent-dir/capture_000043.pose — the pose is "
                  "LOST"));
}

TEST(PictureDepth, GreyOverItsOwnRangeAndTheFloatRule) {
  // A 4 x 1 D24 snapshot: 0, 1/2, 1/4 and 1 of the range.
  const uint32_t words[4] = {0, 0x7FFFFF, 0x3FFFFF | 0x5A000000u, 0xFFFFFF};
  // Depth is the low 24 bits over 16777215. Columns 0 and 1 form the left half and 2 and 3 the
  // right, so the left maximum is about 1/2 and the right minimum about 1/4.
  DepthPicture d = DecodeDepth(reinterpret_cast<const uint8_t*>(words), 4, 1, false);
  EXPECT_FLOAT_EQ(d.max, 1.0f);
  EXPECT_FLOAT_EQ(d.leftMax, float(0x7FFFFF / 16777215.0));
  EXPECT_FLOAT_EQ(d.rightMin, float(0x3FFFFF / 16777215.0)) << "the stencil byte is ignored";
  EXPECT_EQ(d.grey[0], 0);
  EXPECT_EQ(d.grey[1], 127);
  EXPECT_EQ(d.grey[3], 255);
  // D32F, one value: the range is taken as 1.
  const float flat[2] = {0.25f, 0.25f};
  // Minimum and maximum are equal, so scaling by their difference would divide by zero. With a
  // range of 1, (0.25 - 0.25) / 1 gives grey 0.
  d = DecodeDepth(reinterpret_cast<const uint8_t*>(flat), 2, 1, true);
  EXPECT_FLOAT_EQ(d.min, 0.25f);
  EXPECT_EQ(d.grey[1], 0);
  // A texel that is no number stays a byte: it reads as the range's bottom.
  const float odd[3] = {NAN, 0.0f, 1.0f};
  // NaN must stay out of the range and must not reach the conversion to a byte, which C++ leaves
  // undefined for it. The numbers beside it keep their full scale: 1.0 is still 255.
  d = DecodeDepth(reinterpret_cast<const uint8_t*>(odd), 3, 1, true);
  EXPECT_FLOAT_EQ(d.max, 1.0f);
  EXPECT_EQ(d.grey[0], 0);
  EXPECT_EQ(d.grey[2], 255);
  struct Size {
    uint32_t w, h;
    bool floats;
  } sizes[] = {{2560, 1936, false}, {2560, 1934, true}, {1, 1, true}};
  for (const Size& s : sizes) EXPECT_EQ(WantsDepthFloats(s.w, s.h), s.floats) << s.w << "x" << s.h;
}

// A seam is reported when near texels touch the centre line from one side while the other half has
// none. MeasureHalves gathers the figures per half and SeamCut judges them, returning the empty
// half's name or null.
TEST(PictureDepth, TheHalvesSeamDetector) {
  // 100 x 60: near texels (0.5) fill given column ranges, the rest is far (1.0).
  const uint32_t w = 100, h = 60;
  // Fills columns from (included) to to (excluded) in all 60 rows. The halves meet at column 50,
  // so 10 to 50 ends on 49, the last left column, and 50 to 90 starts on the first right one.
  const auto picture = [&](long from, long to) {
    std::vector<float> d(size_t(w) * h, 1.0f);
    for (uint32_t y = 0; y < h; ++y)
      for (long x = from; x < to; ++x) d[size_t(y) * w + size_t(x)] = 0.5f;
    return d;
  };
  struct Case {
    const char* what;
    long from, to;
    const char* empty;
  } cases[] = {
      {"left half reaches the centre, right empty", 10, 50, "right"},
      {"right half reaches the centre, left empty", 50, 90, "left"},
      {"both reach the centre", 30, 70, nullptr},
      {"left half stops short of the centre", 0, 48, nullptr},
      {"too few texels (2,000 or fewer)", 17, 50, nullptr},  // 33 x 60 = 1,980
  };
  for (const Case& c : cases) {
    const std::vector<float> d = picture(c.from, c.to);
    const DepthHalves halves = MeasureHalves(d.data(), w, h);
    const char* empty = SeamCut(halves, w);
    EXPECT_STREQ(empty ? empty : "none", c.empty ? c.empty : "none") << c.what;
  }
  const std::vector<float> d = picture(10, 50);
  const DepthHalves halves = MeasureHalves(d.data(), w, h);
  // 40 columns by 60 rows are 2,400 near texels, above the 2,000 that the too-small case stays
  // under.
  EXPECT_EQ(halves.left.near, 40u * 60u);
  EXPECT_EQ(halves.left.minCol, 10);
  EXPECT_EQ(halves.left.maxCol, 49);
  EXPECT_EQ(halves.right.minCol, -1) << "no near texel: -1";
  EXPECT_FLOAT_EQ(halves.left.dmin, 0.5f);
  EXPECT_FLOAT_EQ(halves.right.dmin, 1.0f);
  // Captures: more than 200 frames apart, at most eight a run.
  SeamCaptures caps;
  // The distance is counted from frame 0 at first, and 200 is not more than 200.
  EXPECT_FALSE(caps.Want(200));
  EXPECT_TRUE(caps.Want(201));
  // 401 - 201 is exactly 200. The refusal must not move the mark: the loop's first frame, 402, is
  // one later and is accepted because it is measured from 201.
  EXPECT_FALSE(caps.Want(401));
  uint64_t frame = 201;
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(caps.Want(frame += 201));
  EXPECT_EQ(caps.Count(), 8u);
  // The distance is ample here, so the refusal comes from the limit of eight.
  EXPECT_FALSE(caps.Want(frame += 1000));
}

TEST(PictureSky, LeftMinusRightOfTheTopQuarterAndItsFlips) {
  // 4 x 4: the top row (a quarter) is white on the left, black on the right.
  std::vector<uint8_t> px(4 * 4 * 4, 0);
  for (int x = 0; x < 2; ++x) std::memset(&px[size_t(x) * 4], 255, 3);
  for (size_t i = 16; i < px.size(); i += 4) px[i + 2] = 255;  // rows below do not count
  // If the blue lower rows counted, the left mean would fall below 255 and the right would rise
  // above 0.
  EXPECT_NEAR(SkyAsymmetry(px.data(), 4, 4), 255.0, 1e-9);
  // The same bytes read as one column: half of width 1 is 0, so the left half has no pixels and
  // its mean must be set to 0 without dividing. The white top pixel goes to the right: 0 - 255.
  EXPECT_DOUBLE_EQ(SkyAsymmetry(px.data(), 1, 4), -255.0)
      << "one column is all right half; the empty left half's mean is 0";
  SkyCounters c;
  // The change from -0.2 to 0.3 alters the sign but is too small to be a flip, which keeps noise
  // around zero out of the count. The largest step is |-1 - 1| = 2, and the absolute values add up
  // to 2.6.
  for (double a : {1.0, -1.0, -0.2, 0.3, 0.1}) c.Add(a);
  EXPECT_EQ(c.frames, 5u);
  EXPECT_EQ(c.flips, 1u) << "only 1 -> -1 crosses both bands";
  EXPECT_DOUBLE_EQ(c.maxStep, 2.0);
  EXPECT_NEAR(c.absSum, 2.6, 1e-12);
}

}  // namespace
