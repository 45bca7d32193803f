// The renderer-failure text when no box can open: drawn in the game window with the host's
// bitmap font, read back from the X server's pixels and decoded glyph by glyph.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/host/ui/bitmap_font_internal.h"
#include "runtime/host/ui/screens_internal.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace fs = std::filesystem;

namespace {

struct Image {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  bool Is(int x, int y, PanelRgb c) const {
    if (x < 0 || y < 0 || x >= w || y >= h) return false;
    const uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
    return p[0] == c.r && p[1] == c.g && p[2] == c.b;
  }
};

constexpr PanelRgb kBody{220, 220, 225};

// What the font can show of a text: upper case, characters without a glyph as spaces, every
// run of white space as one space.
std::string Showable(const std::string& text) {
  std::string out;
  for (char ch : text) {
    const char shown = Glyph(ch) ? char(std::toupper(static_cast<unsigned char>(ch))) : ' ';
    if (shown == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += shown;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Reads back every body line of scale-2 text in the image: lines 20 pixels apart from the first
// row that holds the body colour, characters 12 pixels apart from the leftmost such pixel.
std::string DecodeBody(const Image& img) {
  int top = -1, left = img.w, bottom = -1;
  for (int y = 0; y < img.h; ++y)
    for (int x = 0; x < img.w; ++x)
      if (img.Is(x, y, kBody)) {
        if (top < 0) top = y;
        bottom = y;
        left = std::min(left, x);
      }
  if (top < 0) return "";
  std::string text;
  for (int y = top; y <= bottom; y += 20) {
    std::string line;
    for (int x = left; x + 10 <= img.w; x += 12) {
      std::string cells;
      for (int i = 0; i < 35; ++i)
        cells += img.Is(x + (i % 5) * 2, y + (i / 5) * 2, kBody) ? '1' : '0';
      char found = cells == std::string(35, '0') ? ' ' : '#';
      for (int ch = '\''; ch <= '_' && found == '#'; ++ch)
        if (Glyph(char(ch)) && cells == Glyph(char(ch))) found = char(ch);
      line += found;
    }
    text += line + ' ';
  }
  return Showable(text);
}

Image FromEmit(int w, int h, const std::string& text) {
  Image img{w, h, std::vector<uint8_t>(size_t(w) * h * 3)};
  Host_EmitFailureScreen(w, h, text, [&](int x, int y, int fw, int fh, PanelRgb c) {
    for (int yy = std::max(y, 0); yy < std::min(y + fh, h); ++yy)
      for (int xx = std::max(x, 0); xx < std::min(x + fw, w); ++xx) {
        uint8_t* p = &img.rgb[(size_t(yy) * w + xx) * 3];
        p[0] = c.r, p[1] = c.g, p[2] = c.b;
      }
  });
  return img;
}

bool ReadImage(const std::string& data, size_t& at, Image& img) {
  uint32_t size[2];
  if (data.size() < at + sizeof size) return false;
  std::memcpy(size, data.data() + at, sizeof size);
  at += sizeof size;
  img.w = int(size[0]);
  img.h = int(size[1]);
  const size_t bytes = size_t(img.w) * img.h * 3;
  if (data.size() < at + bytes) return false;
  img.rgb.assign(data.begin() + long(at), data.begin() + long(at + bytes));
  at += bytes;
  return true;
}

TEST(RendererFailureScreen, WrapsAtWordsKeepsParagraphsAndBreaksLongWords) {
  EXPECT_EQ(Host_WrapFailureText("one two three\n\nfour", 8),
            (std::vector<std::string>{"one two", "three", "", "four"}));
  EXPECT_EQ(Host_WrapFailureText("Log: /a/very/long/path", 8),
            (std::vector<std::string>{"Log:", "/a/very/", "long/pat", "h"}));
}

TEST(RendererFailureScreen, EveryWordOfTheTextIsDrawnAtEachWindowSize) {
  const std::string text = Host_RendererFailureText("no Vulkan 1.3 device");
  for (const auto& [w, h] : {std::pair{1280, 720}, std::pair{640, 480}, std::pair{1920, 1080}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    EXPECT_EQ(DecodeBody(FromEmit(w, h, text)), Showable(text));
  }
}

// The window driver's failure run under Xvfb, no Vulkan driver loadable, on the swapchain
// path or the read-back one; its pictures go to `dir`/pixels, `extra` follows their path.
ProcessResult RunFailureWindow(const TempDir& dir, bool readback,
                               const std::vector<std::string>& extra) {
  std::map<std::string, std::string> env = {{"TG_WINDOW_SIZE", "960x600"},
                                            {"VK_ICD_FILENAMES", (dir / "none.json").string()}};
  if (readback) env["TG_VK_NO_SWAPCHAIN"] = "1";
  std::vector<std::string> argv = {TG_WINDOW_DRIVER, "failure", (dir / "pixels").string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return UnderXvfb(argv, env);
}

// Both present paths: the swapchain's window (no SDL renderer) and the read-back one.
TEST(RendererFailureScreen, TheGameWindowShowsTheTextWhenNoBoxCanOpen) {
  REQUIRE_TOOL("xvfb-run");
  for (const bool readback : {false, true}) {
    SCOPED_TRACE(readback ? "read-back path" : "swapchain path");
    TempDir dir;
    const fs::path out = dir / "pixels";
    ProcessResult r = RunFailureWindow(dir, readback, {});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string why = "no Vulkan driver could be loaded";
    for (const std::string line :
         {"[host] renderer failure: opening the failure box: " + why + "\n",
          "[host] renderer failure dialog could not open (no message box on this display) — the "
          "text is drawn in the game window instead: " +
              why + "\n",
          std::string("[host] renderer failure text drawn in the game window; it stays until the "
                      "player closes it\n"),
          std::string("[host] renderer failure text closed by the player\n")})
      EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
    EXPECT_EQ(r.err.find("[host] renderer failure dialog shown"), std::string::npos) << r.err;

    const std::string data = ReadWholeFile(out);
    size_t at = 0;
    Image shown, closed;
    ASSERT_TRUE(ReadImage(data, at, shown)) << data.size();
    ASSERT_TRUE(ReadImage(data, at, closed)) << data.size();
    EXPECT_EQ(shown.w, 960);
    EXPECT_EQ(shown.h, 600);
    EXPECT_EQ(DecodeBody(shown), Showable(Host_RendererFailureText(why.c_str())));
    EXPECT_EQ(DecodeBody(closed), "") << "the Escape leaves the window blank";
  }
}

// The renderer reporting itself active again takes the text out of the window at once, on
// both present paths, and the log says why it went.
TEST(RendererFailureScreen, TheTextLeavesTheWindowWhenTheRendererComesBack) {
  REQUIRE_TOOL("xvfb-run");
  for (const bool readback : {false, true}) {
    SCOPED_TRACE(readback ? "read-back path" : "swapchain path");
    TempDir dir;
    const fs::path out = dir / "pixels";
    ProcessResult r = RunFailureWindow(dir, readback, {"back"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("[host] renderer failure text drawn in the game window"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[host] renderer back — the failure text leaves the game window\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("closed by the player"), std::string::npos) << r.err;

    const std::string data = ReadWholeFile(out);
    size_t at = 0;
    Image shown, back;
    ASSERT_TRUE(ReadImage(data, at, shown)) << data.size();
    ASSERT_TRUE(ReadImage(data, at, back)) << data.size();
    const std::string why = "no Vulkan driver could be loaded";
    EXPECT_EQ(DecodeBody(shown), Showable(Host_RendererFailureText(why.c_str())));
    EXPECT_EQ(DecodeBody(back), "") << "the renderer's return leaves no text behind";
  }
}

}  // namespace
