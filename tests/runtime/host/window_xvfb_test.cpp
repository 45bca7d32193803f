// The game window on a real X server: each test runs the window driver (or the runtime) in a
// child process under xvfb-run, and skips when xvfb-run is not installed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace fs = std::filesystem;

namespace {

struct Pixel {
  // Four single bytes without padding, so a pixel can be copied straight out of the dump with
  // memcpy.
  uint8_t r, g, b, a;
  bool operator==(const Pixel&) const = default;
};
// gtest prints failed comparisons through this operator. The casts are needed because a uint8_t
// would be streamed as a character.
std::ostream& operator<<(std::ostream& os, const Pixel& p) {
  return os << "(" << int(p.r) << "," << int(p.g) << "," << int(p.b) << "," << int(p.a) << ")";
}

}  // namespace

TEST(WindowXvfb, ReadBackFrameIsLetterboxedWithExactPixels) {
  REQUIRE_TOOL("xvfb-run");
  TempDir dir;
  const fs::path out = dir / "frame.rgba";
  ProcessResult r = UnderXvfb({TG_WINDOW_DRIVER, "readback", out.string()},
                              {{"TG_VK_NO_SWAPCHAIN", "1"}, {"TG_WINDOW_SIZE", "640x400"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("[host] first present: front buffer 1F000000, guest says 1280x720\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[host] present texture 320x180\n"), std::string::npos) << r.err;

  const std::string data = ReadWholeFile(out);
  // The dump starts with width and height as two 32-bit words, so at least 8 bytes must exist
  // before they are copied out. The exact total, 8 + 640 * 400 * 4 = 1024008 bytes, must hold
  // before at() may index the pixels.
  ASSERT_GE(data.size(), 8u);
  uint32_t size[2];
  std::memcpy(size, data.data(), sizeof size);
  ASSERT_EQ(size[0], 640u);
  ASSERT_EQ(size[1], 400u);
  ASSERT_EQ(data.size(), 8u + 640u * 400u * 4u);
  // Rows follow each other without padding: at(319, 199) reads from byte 8 + (199 * 640 + 319) * 4
  // = 510724.
  auto at = [&](int x, int y) {
    Pixel p;
    std::memcpy(&p, data.data() + 8 + (size_t(y) * 640 + x) * 4, 4);
    return p;
  };
  // 320x180 in 640x400: 640x360 at (0, 20), black bars above and below.
  const Pixel black{0, 0, 0, 255}, red{200, 30, 30, 255}, green{30, 200, 30, 255},
      blue{30, 30, 200, 255}, white{220, 220, 220, 255};
  // Rows 19 and 380 are the innermost rows of the bars: the picture takes 360 of the 400 rows,
  // which leaves 20 on each side and puts it on rows 20 to 379.
  for (int x : {0, 320, 639})
    for (int y : {0, 19, 380, 399}) EXPECT_EQ(at(x, y), black) << x << "," << y;
  // The source is scaled by exactly two, so its corners must land on the picture's corners with
  // their colours unchanged.
  EXPECT_EQ(at(0, 20), red);
  EXPECT_EQ(at(639, 20), green);
  EXPECT_EQ(at(0, 379), blue);
  EXPECT_EQ(at(639, 379), white);
  EXPECT_EQ(at(319, 199), red);  // the centre, each side of the quadrant edges
  EXPECT_EQ(at(320, 199), green);
  EXPECT_EQ(at(319, 200), blue);
  EXPECT_EQ(at(320, 200), white);
}

// The driver's loop with a key press and a close request, the way a player does them.
TEST(WindowXvfb, F9IsOneSnapshotRequestAndClosingExitsZero) {
  REQUIRE_TOOL("xvfb-run");
  REQUIRE_TOOL("xdotool");
  // The shell helpers in kShFocusWindow have to come first, because the script calls them. The
  // driver runs in the background with stderr going to a log, which lets the script wait for a
  // message before it sends the close request.
  const std::string script = std::string(kShFocusWindow) + R"(
drv="$1"
log=$(mktemp)
"$drv" loop 30 2>"$log" &
pid=$!
focus_window
hold_key_until F9 "the snapshot request taken" "\[driver\] snapshot request taken"
"$drv" close "Pale Harbor" || echo "[script] close failed" >&2
end_script
)";
  // The argument after the script text becomes $0, so the driver's path arrives as $1.
  ProcessResult r = UnderXvfb({"sh", "-c", script, "sh", TG_WINDOW_DRIVER},
                              {{"TG_VK_NO_SWAPCHAIN", "1"}, {"TG_WINDOW_SIZE", "640x400"}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The key is held down until the log shows the request, so a key repeat taken as a new request
  // would bring this count above one.
  size_t taken = 0;
  for (size_t p = r.err.find("[driver] snapshot request taken"); p != std::string::npos;
       p = r.err.find("[driver] snapshot request taken", p + 1))
    ++taken;
  EXPECT_EQ(taken, 1u) << r.err;
  EXPECT_NE(r.err.find("[host] window closed — closing the window and exiting.\n"),
            std::string::npos)
      << r.err;
  // The printed map says what the composition does: the right button is the left trigger.
  EXPECT_NE(r.err.find("LMB=X  RMB=LT  MMB=Y"), std::string::npos) << r.err;
}

TEST(WindowXvfb, SyntheticFramesRunToTheirEndAndTheLoopQuits) {
  REQUIRE_TOOL("xvfb-run");
  // The last argument is the number of synthetic frames, and the driver must report the same 90
  // when they end.
  ProcessResult r = UnderXvfb({TG_WINDOW_DRIVER, "loop", "30", "90"},
                              {{"TG_VK_NO_SWAPCHAIN", "1"}, {"TG_WINDOW_SIZE", "320x200"}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("[driver] 90 frames presented\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[host] the synthetic frames ended — closing the window and exiting.\n"),
            std::string::npos)
      << r.err;
}

TEST(WindowXvfb, SwapchainPathCreatesAVulkanSurfaceOnSwiftShader) {
  REQUIRE_TOOL("xvfb-run");
  std::string icd;
  // Finds the driver manifest through the package listing. Where the packages are not installed
  // nothing matches, icd stays empty and the test is skipped. With several matches the last one is
  // kept.
  ProcessResult listing = RunProcess({"sh", "-c", "dpkg -L chromium chromium-common 2>/dev/null"});
  std::istringstream lines(listing.out);
  for (std::string line; std::getline(lines, line);)
    if (line.ends_with("/vk_swiftshader_icd.json")) icd = line;
  if (icd.empty() || !fs::exists(icd)) GTEST_SKIP() << "no SwiftShader Vulkan driver";
  // TG_VK_NO_SWAPCHAIN is not passed here, unlike in the read-back test, so the default
  // presentation path is taken. VK_ICD_FILENAMES points the Vulkan loader at the software driver,
  // so no graphics card is needed.
  ProcessResult r = UnderXvfb({TG_WINDOW_DRIVER, "vulkan"},
                              {{"VK_ICD_FILENAMES", icd}, {"TG_WINDOW_SIZE", "640x400"}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("[host] swapchain present (the default;"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[driver] surface created"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[host] window drawable 640x400 (swapchain present)"), std::string::npos)
      << r.err;
}

TEST(WindowXvfb, TheStandinTitleRunsInTheWindowAndTheQuitExitsZero) {
  REQUIRE_TOOL("xvfb-run");
  ProcessResult r = UnderXvfb({RuntimeExe()}, {{"TG_VK_NO_SWAPCHAIN", "1"}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("[host] window 1280x720 up on SDL video driver 'x11'.\n"), std::string::npos)
      << r.err;
  const size_t returned = r.err.find("runtime: guest entry returned (r3=0x0)\n");
  const size_t quit =
      r.err.find("[host] the guest entry point returned — closing the window and exiting.\n");
  // Both messages must be present before their positions are compared: npos is the largest size_t,
  // so a missing quit line would otherwise satisfy the order check.
  ASSERT_NE(returned, std::string::npos) << r.err;
  ASSERT_NE(quit, std::string::npos) << r.err;
  EXPECT_LT(returned, quit);
}

// Closing the window while the title still runs ends the process with 0 under the running
// Main Thread, through the same exit as every other end.
TEST(WindowXvfb, ClosingTheWindowWhileTheTitleRunsExitsZero) {
  REQUIRE_TOOL("xvfb-run");
  REQUIRE_TOOL("xdotool");
  const std::string script = std::string(kShFocusWindow) + R"(
exe="$1"; drv="$2"
log=$(mktemp)
"$exe" 2>"$log" &
pid=$!
wait_until "a visible window titled Pale Harbor" window_found
wait_until "the title spinning" in_log "\[standin\] spinning until a signal ends the process"
"$drv" close "Pale Harbor" || echo "[script] close failed" >&2
end_script
)";
  // The scene setting keeps the title spinning instead of returning, so the close request is what
  // ends the process. Here $1 is the runtime and $2 is the driver, which is used only to send the
  // request.
  ProcessResult r = UnderXvfb({"sh", "-c", script, "sh", RuntimeExe(), TG_WINDOW_DRIVER},
                              {{"TG_VK_NO_SWAPCHAIN", "1"}, {"TG_STANDIN_SCENES", "spin-forever"}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const size_t spinning = r.err.find("[standin] spinning until a signal ends the process\n");
  const size_t closed = r.err.find("[host] window closed — closing the window and exiting.\n");
  ASSERT_NE(spinning, std::string::npos) << r.err;
  ASSERT_NE(closed, std::string::npos) << r.err;
  EXPECT_LT(spinning, closed);
  // Proves that the window ended the run: had the guest entry returned by itself, an exit code of
  // 0 would say nothing about closing.
  EXPECT_EQ(r.err.find("runtime: guest entry returned"), std::string::npos) << r.err;
}

TEST(WindowXvfb, NoDisplayRunsHeadless) {
  ProcessOptions o;
  o.env = {{"TG_NO_LOG_FILE", "1"}};
  // Removed so that the result does not depend on the session running the tests: an inherited
  // display variable could give the child a real window.
  o.unset = {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER", "TG_NO_WINDOW"};
  ProcessResult r = RunProcess({TG_WINDOW_DRIVER, "loop", "5"}, o);
  EXPECT_EQ(r.exitCode, 2) << r.err;  // the driver's "no window"
  EXPECT_NE(r.err.find("[host] RUNNING HEADLESS."), std::string::npos) << r.err;
}

namespace {
// The 16 bytes of a "[driver] <label>: packet N bytes ..." line; false when it is missing.
bool DriverRecord(const std::string& err, const std::string& label, uint32_t& packet,
                  std::vector<unsigned>& bytes) {
  const std::string head = "[driver] " + label + ": packet ";
  size_t at = err.find(head);
  if (at == std::string::npos) return false;
  // Takes the text from behind the head up to the end of the line. If no newline follows, the
  // length computed from npos is still at least what remains, and substr stops at the end of the
  // text.
  std::istringstream line(err.substr(at + head.size(), err.find('\n', at) - at - head.size()));
  std::string word;
  // The packet number is read before std::hex is applied, so it is decimal while the bytes after
  // it are hexadecimal.
  line >> packet >> word;
  bytes.clear();
  unsigned b;
  while (line >> std::hex >> b) bytes.push_back(b);
  // Failed reads need no check of their own: a cut or malformed line leaves either a different
  // word or a byte count other than 16. The callers depend on that count when they slice bytes 4
  // to 15.
  return word == "bytes" && bytes.size() == 16;
}
}  // namespace

// A virtual controller under the real loop, read by a title thread through the import.
TEST(WindowXvfb, VirtualControllerReachesTheTitleAndTakesItsRumble) {
  REQUIRE_TOOL("xvfb-run");
  ProcessResult r = UnderXvfb({TG_WINDOW_DRIVER, "pad"}, {{"TG_VK_NO_SWAPCHAIN", "1"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  uint32_t resting = 0, pressed = 0, masked = 0;
  std::vector<unsigned> restBytes, pressBytes, maskBytes;
  ASSERT_TRUE(DriverRecord(r.err, "resting", resting, restBytes)) << r.err;
  ASSERT_TRUE(DriverRecord(r.err, "pressed", pressed, pressBytes)) << r.err;
  ASSERT_TRUE(DriverRecord(r.err, "panel open", masked, maskBytes)) << r.err;
  // The press must advance the packet number, because that is how a title notices that the state
  // has changed.
  EXPECT_GT(pressed, resting);
  // A is 0x1000 at bytes 4-5 and the left stick's 20000 is 0x4E20 at bytes 8-9, big-endian.
  EXPECT_EQ(std::vector<unsigned>(pressBytes.begin() + 4, pressBytes.begin() + 10),
            (std::vector<unsigned>{0x10, 0x00, 0x00, 0x00, 0x4E, 0x20}));
  // With the panel open the title reads zeros from byte 4 on, yet the packet number stays where
  // the press left it. The first four bytes are therefore left out of the zero comparison below.
  EXPECT_EQ(masked, pressed);
  EXPECT_EQ(std::vector<unsigned>(maskBytes.begin() + 4, maskBytes.end()),
            std::vector<unsigned>(12, 0));
  // The host's line must agree with the title's pressed reading in both packet number and button
  // mask, 0x1000.
  EXPECT_NE(r.err.find("[driver] host packet " + std::to_string(pressed) + " buttons 1000\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[driver] rumble received 16384/32768\n"), std::string::npos) << r.err;
}
