/*
 * Tests the window arithmetic with plain numbers, without opening a window: placing a frame in an
 * output, shrinking a window to the usable area, choosing display modes and parsing size texts.
 * Most cases are tables of inputs and expected results.
 */
#include <gtest/gtest.h>

#include "runtime/host/window_geometry_internal.h"

using namespace WindowGeometry;

TEST(WindowGeometry, PlacementLetterboxesPillarboxesOrStretches) {
  // The smaller of the two scales wins and the rest is split evenly. For 1280x720 in 1920x1200 the
  // scales are 1.5 and 1.67, so the frame is 1920x1080 with (1200 - 1080) / 2 = 60 above it.
  // Stretching ignores the aspect and fills the output.
  const struct {
    uint32_t fw, fh;
    int outW, outH;
    bool stretch;
    Rect want;
  } rows[] = {
      {1280, 720, 1920, 1200, false, {0, 60, 1920, 1080}},
      {1280, 720, 1920, 1080, false, {0, 0, 1920, 1080}},
      {640, 480, 1920, 1080, false, {240, 0, 1440, 1080}},
      {320, 180, 640, 400, false, {0, 20, 640, 360}},
      {1280, 720, 1920, 1200, true, {0, 0, 1920, 1200}},
      {4096, 1, 100, 100, false, {0, 49, 100, 1}},  // never thinner than a pixel
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.fw << "x" << r.fh << " in " << r.outW << "x" << r.outH);
    Rect got = PlaceFrame(r.fw, r.fh, r.outW, r.outH, r.stretch);
    EXPECT_EQ(got.x, r.want.x);
    EXPECT_EQ(got.y, r.want.y);
    EXPECT_EQ(got.w, r.want.w);
    EXPECT_EQ(got.h, r.want.h);
  }
}

TEST(WindowGeometry, ClampKeepsTheAspectWithinTheUsableBounds) {
  // Size asked for, usable bounds, size wanted. For 1920x1080 the height budget is 1032, so the
  // width becomes 1920 * 1032 / 1080 = 1834.67, cut to 1834. On the tiny display 1280 * 64 / 720 =
  // 113.8 goes down to the even 112.
  const struct {
    int w, h, uw, uh, ww, wh;
  } rows[] = {
      {1280, 720, 1920, 1080, 1280, 720},    // fits
      {1920, 1080, 1920, 1080, 1834, 1032},  // the title-bar strip: 1080 - 48
      {3840, 2160, 1920, 1080, 1834, 1032}, {2560, 1600, 1280, 1024, 1280, 800},
      {1280, 720, 1280, 100, 112, 64},     // a tiny display: budget 64, sides at least 64
      {1280, 721, 1000, 1024, 1000, 562},  // 563.28 rounds down to even
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.w << "x" << r.h << " in " << r.uw << "x" << r.uh);
    Size s = ClampToUsable(r.w, r.h, r.uw, r.uh);
    EXPECT_EQ(s.w, r.ww);
    EXPECT_EQ(s.h, r.wh);
  }
}

TEST(WindowGeometry, ModeListIsFilteredDeduplicatedAndSorted) {
  // 1280x1024 is dropped although it fits the desktop and is no smaller than 1280x800, so shape
  // counts as well as size. The result is sorted by width and then by height.
  auto list = UsableDisplayModes({{3840, 2160},
                                  {2560, 1440},
                                  {2560, 1440},
                                  {1280, 720},
                                  {800, 600},
                                  {0, 0},
                                  {5120, 2880},
                                  {1920, 800},
                                  {1280, 800},
                                  {1280, 1024}},
                                 3840, 2160);
  const std::vector<std::pair<uint32_t, uint32_t>> want = {
      {1280, 720}, {1280, 800}, {1920, 800}, {2560, 1440}, {3840, 2160}};
  EXPECT_EQ(list, want);
  // Nothing larger than the desktop.
  EXPECT_EQ(UsableDisplayModes({{3840, 2160}, {1280, 720}}, 1920, 1080).size(), 1u);
}

TEST(WindowGeometry, WindowSizeText) {
  // Both sides must lie from 64 to 16384, limits included, and nothing may follow the second
  // number.
  const struct {
    const char* text;
    bool ok;
    int w, h;
  } rows[] = {
      {"640x480", true, 640, 480},  {"64x64", true, 64, 64},    {"16384x16384", true, 16384, 16384},
      {"63x600", false, 0, 0},      {"16385x600", false, 0, 0}, {"640", false, 0, 0},
      {"640x480junk", false, 0, 0}, {"wide", false, 0, 0},      {"", false, 0, 0}};
  for (const auto& r : rows) {
    int w = 0, h = 0;
    EXPECT_EQ(ParseWindowSize(r.text, w, h), r.ok) << r.text;
    // The outputs are checked only after success, so their values after a failed parse are left
    // open.
    if (r.ok) {
      EXPECT_EQ(w, r.w);
      EXPECT_EQ(h, r.h);
    }
  }
  int s, w, h;
  // The number before the colon comes out in s, and the size after it in w and h.
  EXPECT_TRUE(ParseResizeAt("5:1920x1080", s, w, h));
  EXPECT_EQ(s, 5);
  EXPECT_EQ(w, 1920);
  EXPECT_FALSE(ParseResizeAt("5s", s, w, h));
}
