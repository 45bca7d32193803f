/*
 * Tests what the player or the log sees around start-up: the progress window, the renderer failure
 * text, the video diagnosis and the bitmap font behind the on-screen text. A fake clock drives the
 * redraw limit, and single pixels read back from the renderer show the bar and the glyphs. The
 * tests change environment variables and SDL's video state for the whole process, so each one sets
 * up the video environment it depends on.
 */
#include <cstdlib>
#include <string>

#include <SDL.h>
#include <gtest/gtest.h>

#include "runtime/host/host.h"
#include "runtime/host/ui/bitmap_font_internal.h"
#include "runtime/host/ui/screens_internal.h"

namespace {
struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  return os << "(" << c.r << "," << c.g << "," << c.b << ")";
}

// Uses EXPECT because the ASSERT macros return without a value and so can't be used in a function
// that returns one.
Rgb PixelAt(SDL_Renderer* renderer, int x, int y) {
  Uint32 px = 0;
  const SDL_Rect rect{x, y, 1, 1};
  EXPECT_EQ(SDL_RenderReadPixels(renderer, &rect, SDL_PIXELFORMAT_RGBA32, &px, 4), 0)
      << SDL_GetError();
  const auto* b = reinterpret_cast<const uint8_t*>(&px);
  return {b[0], b[1], b[2]};
}

const Rgb kFill{200, 170, 60}, kTrough{70, 70, 80}, kTitle{245, 235, 200}, kDetail{160, 160, 170};

// Time stands still unless a test adds to it, which makes the 33 ms limit exact to test.
uint32_t g_ticks = 1000;
uint32_t FakeTicks() { return g_ticks; }

// Must run before SDL video starts, since the driver is chosen then. TG_NO_WINDOW is removed
// because it would keep the progress window from opening.
void UseOffscreenVideo() {
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  setenv("SDL_RENDER_DRIVER", "software", 1);
  unsetenv("TG_NO_WINDOW");
}

TEST(Progress, BarFillsByFractionAndRedrawsAtMostEvery33Ms) {
  UseOffscreenVideo();
  Host_ProgressSetTicks(FakeTicks);
  ASSERT_TRUE(Host_ProgressBegin("A TITLE"));
  SDL_Renderer* renderer = Host_ProgressRenderer();
  ASSERT_NE(renderer, nullptr);
  const unsigned first = Host_ProgressDrawCount();
  EXPECT_TRUE(Host_ProgressBegin("ANOTHER"));  // already open: no second window
  EXPECT_EQ(Host_ProgressRenderer(), renderer);
  EXPECT_EQ(Host_ProgressDrawCount(), first);

  g_ticks += 32;
  Host_ProgressUpdate("SOON", 0.3f);  // within 33 ms of the first frame: not drawn
  EXPECT_EQ(Host_ProgressDrawCount(), first);
  Host_ProgressUpdate("DONE", 1.0f);  // the final state always draws
  EXPECT_EQ(Host_ProgressDrawCount(), first + 1);

  // The clock goes from 1032, when DONE was drawn, to 1065. A gap of exactly 33 is enough for a
  // redraw.
  g_ticks += 33;
  Host_ProgressUpdate("HALF", 0.5f);
  EXPECT_EQ(Host_ProgressDrawCount(), first + 2);
  // The fill starts at x 26, so it covers 26 to 319 and the trough shows again from 320. The pixel
  // at 25 belongs to the trough's border.
  EXPECT_EQ(PixelAt(renderer, 26 + 293, 130), kFill);  // 588 * 0.5 = 294 wide
  EXPECT_EQ(PixelAt(renderer, 26 + 294, 130), kTrough);
  EXPECT_EQ(PixelAt(renderer, 25, 130), kTrough);
  EXPECT_EQ(PixelAt(renderer, 24 + 1 * 3, 24), kTitle);  // "A": top row, second cell
  EXPECT_EQ(PixelAt(renderer, 24, 70), kDetail);         // "H": top row, first cell
  EXPECT_EQ(PixelAt(renderer, 24 + 2 * 2, 70), Rgb({20, 22, 26}));

  // Fractions above 1 are cut to a full bar of 588 pixels. No time has passed, but this counts as
  // a final state and is drawn.
  Host_ProgressUpdate("FULL", 1.5f);
  EXPECT_EQ(PixelAt(renderer, 26 + 587, 130), kFill);
  EXPECT_EQ(PixelAt(renderer, 26 + 588, 130), kTrough);
  // Moves past the limit, because a fraction below 0 is drawn as an empty bar but not as a final
  // state.
  g_ticks += 40;
  Host_ProgressUpdate("NONE", -0.2f);
  EXPECT_EQ(PixelAt(renderer, 26, 130), kTrough);

  Host_ProgressEnd();
  // The local renderer pointer must not be used from here on.
  EXPECT_EQ(Host_ProgressRenderer(), nullptr);
  Host_ProgressEnd();  // safe when closed
  Host_ProgressUpdate("CLOSED", 1.0f);
  // DONE, HALF, FULL and NONE make four draws; the update after closing adds none.
  EXPECT_EQ(Host_ProgressDrawCount(), first + 4);
  Host_ProgressSetTicks(nullptr);
}

TEST(Progress, HeadlessStartUpGoesOnWithoutTheWindow) {
  setenv("TG_NO_WINDOW", "", 1);
  EXPECT_FALSE(Host_ProgressBegin("X"));
  unsetenv("TG_NO_WINDOW");

  // Video may still be running from an earlier test. It has to stop so that the next call starts
  // it again, this time with no driver chosen and no display to find.
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  unsetenv("SDL_VIDEODRIVER");
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(Host_ProgressBegin("X"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[host] progress window: SDL video init failed (no DISPLAY or WAYLAND_DISPLAY) — "
            "console lines only.\n");
  EXPECT_EQ(Host_ProgressRenderer(), nullptr);
}

TEST(RendererFailure, TextNamesTheReasonOrTheLog) {
  const std::string with = Host_RendererFailureText("no Vulkan 1.3 device");
  EXPECT_EQ(with,
            "The game is running, but its renderer could not start, so the window will stay "
            "blank.\n\nWhat failed: no Vulkan 1.3 device\n\nThe usual fix is the newest graphics "
            "driver from AMD, Intel or NVIDIA's own website (not Windows Update). On a laptop "
            "with two GPUs, update both.\n\nPlease attach that log to a bug report.");
  // Without a reason the text points to the log instead of leaving the place blank.
  EXPECT_NE(
      Host_RendererFailureText(nullptr).find("What failed: see the [vk] lines in the log.\n\n"),
      std::string::npos);
}

TEST(RendererFailure, NoBoxAndNoLineWithoutAGameWindow) {
  ::testing::internal::CaptureStderr();
  Host_ShowRendererFailure(nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(DiagVideo, ReportsTheVersionsAndTheDriverThatTook) {
  UseOffscreenVideo();
  SDL_version linked;
  SDL_GetVersion(&linked);
  ::testing::internal::CaptureStderr();
  Host_DiagVideo();
  const std::string err = ::testing::internal::GetCapturedStderr();
  char versions[96];
  // The macros hold the version compiled against and SDL_GetVersion the one loaded at run time.
  // They can differ, so the expected line is built from both.
  std::snprintf(versions, sizeof(versions),
                "[diag] sdl: compiled against %d.%d.%d, running %u.%u.%u", SDL_MAJOR_VERSION,
                SDL_MINOR_VERSION, SDL_PATCHLEVEL, linked.major, linked.minor, linked.patch);
  EXPECT_NE(err.find(versions), std::string::npos) << err;
  EXPECT_NE(err.find("[diag] sdl: video drivers built in:"), std::string::npos);
  EXPECT_NE(err.find(" offscreen"), std::string::npos);
  EXPECT_NE(err.find("[diag] sdl: video-driver hint: offscreen\n"), std::string::npos);
  EXPECT_NE(err.find("[diag] sdl: video driver that took: offscreen\n"), std::string::npos);
  EXPECT_NE(err.find("[diag] sdl: 1 display\n"), std::string::npos) << err;
  // Holds only on a machine with no joystick attached.
  EXPECT_NE(err.find("[diag] sdl: game controllers: 0 joysticks seen at init\n"),
            std::string::npos);
}

TEST(BitmapFont, GlyphsAndSpacing) {
  // A glyph is 5 columns by 7 rows written row by row, so the cell in row r and column c is at r *
  // 5 + c.
  EXPECT_STREQ(Glyph('A'), "01110100011000111111100011000110001");
  // Compares pointers, so both cases must share one entry and not merely equal text.
  EXPECT_EQ(Glyph('a'), Glyph('A'));
  int glyphs = 0;
  // Small letters are left out because they would count the capitals' glyphs twice.
  for (int c = 0; c < 128; ++c) glyphs += Glyph(char(c)) != nullptr && !(c >= 'a' && c <= 'z');
  EXPECT_EQ(glyphs, 49);
  for (char c : {';', '=', '?', '@', '[', '\\', ']', '^', ' ', '"', '%'})
    EXPECT_EQ(Glyph(c), nullptr);

  // Three characters at scale 2 advance 3 * 12 = 36 pixels and are 7 * 2 = 14 high, so they fit in
  // 40 by 14.
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, 40, 14, 32, SDL_PIXELFORMAT_RGBA32);
  SDL_Renderer* renderer = SDL_CreateSoftwareRenderer(surface);
  ASSERT_NE(renderer, nullptr);
  SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
  SDL_RenderClear(renderer);
  LauncherText(renderer, 0, 0, "-@_", 2, 9, 8, 7);  // the at sign draws nothing but advances
  SDL_RenderPresent(renderer);
  const Rgb ink{9, 8, 7}, paper{0, 0, 0};
  EXPECT_EQ(PixelAt(renderer, 0, 3 * 2), ink);  // "-": its fourth row
  EXPECT_EQ(PixelAt(renderer, 9, 3 * 2 + 1), ink);
  EXPECT_EQ(PixelAt(renderer, 10, 3 * 2), paper);  // the blank sixth column
  for (int x = 12; x < 24; ++x) EXPECT_EQ(PixelAt(renderer, x, 6), paper) << x;
  // The underscore fills the last of the seven rows, y 12 and 13, so y 11 is still blank.
  EXPECT_EQ(PixelAt(renderer, 24, 13), ink);  // "_" starts at 2 * 6 * 2
  EXPECT_EQ(PixelAt(renderer, 24, 11), paper);
  SDL_DestroyRenderer(renderer);
  SDL_FreeSurface(surface);
}
}  // namespace
