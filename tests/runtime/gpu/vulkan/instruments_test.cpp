// The renderer's instruments end to end on SwiftShader: the statistics report's cadence and the
// frame trace over the present-frames scene.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ppm.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"
#include "tests/support/vulkan_env.h"
#include "tests/support/xvfb.h"

namespace {
// One child run feeds both halves of the test: its stderr carries the statistics reports, and the
// file named by TG_VK_FRAME_TRACE carries the rows, so both are checked after the child has
// exited.
TEST(RendererInstruments, TheReportEveryFourFramesAndOneTraceRowPerFrame) {
  TempDir dir;
  const std::string trace = (dir / "trace.txt").string();
  // TG_VK_STATS is an interval in frames: with 4, a run of eight frames reports at frames 4 and 8.
  std::map<std::string, std::string> env{{"TG_STANDIN_SCENES", "782"},
                                         {"TG_VK_STATS", "4"},
                                         {"TG_VK_FRAME_TRACE", trace},
                                         {"TG_VK_SYNC_VALIDATION", "1"}};
  ProcessOptions o = VulkanChildOptions(env);
  o.timeoutSeconds = 180;
  const ProcessResult r = RunProcess({RuntimeExe()}, o);
  // Fatal, because after a failed run the checks on its output and its trace file would only add
  // noise to the real error.
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // An empty string means no validation error was found. Comparing the text instead of a flag
  // makes a failure print the message itself.
  EXPECT_EQ(FirstValidationError(r), "") << r.out;
  // Both reports are named with their frame numbers, which pins the interval. The section lines
  // stop before their figures, since sizes and times differ between machines.
  for (const char* line :
       {"[vk] --- renderer stats (frame 4) ---\n", "[vk] --- renderer stats (frame 8) ---\n",
        "[vk]   resolve: snapshot created", "[vk]   worst frames (open item 0w",
        "[vk]     texture uploads over the run: ", "[vk]     image memory: ", "[vk]   fence wait: ",
        "[standin] scene 782 present-frames: passed", "runtime: guest entry returned (r3=0x0)"})
    EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
  // Reports at 4 and 8 alone would also fit one report per frame; the absence of one at frame 3
  // rules that out.
  EXPECT_FALSE(Has(r.err, "renderer stats (frame 3)")) << r.err;
  const std::string rows = ReadWholeFile(trace);
  // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
  // test on the header.
  ASSERT_EQ(rows.rfind("frame draws wallUs", 0), 0u) << rows;
  // Frames 1..8, one row each after the header.
  size_t lines = 0;
  // The comparison yields 0 or 1, so the sum is the number of newlines.
  for (char c : rows) lines += c == '\n';
  // The header and eight rows make nine newlines. The lower bound tolerates further rows after
  // frame 8.
  EXPECT_GE(lines, 9u) << rows;
  // The newline ties the 8 to the first column, and the space keeps a row such as 80 from
  // matching.
  EXPECT_TRUE(Has(rows, "\n8 ")) << rows;
}
}  // namespace

namespace {
// Four seconds of presented frames in a window: one-second frame-rate windows print.
TEST(RendererInstruments, ThePresentLoopPrintsFrameRateWindows) {
  REQUIRE_TOOL("xvfb-run");
  // Only the environment map is taken from the options, so the 180 second timeout that the
  // headless tests set has no counterpart here.
  ProcessResult r = UnderXvfb({RuntimeExe()}, VulkanChildOptions({{"TG_STANDIN_SCENES", "784"},
                                                                  {"TG_WINDOW_SIZE", "960x600"},
                                                                  {"TG_VK_RES", "1280x720"},
                                                                  {"TG_FPS_LOG", "1"}})
                                                  .env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(FirstValidationError(r), "") << r.out;
  // Rates and waits depend on the machine, so only the fixed words around the figures are
  // compared.
  for (const char* line : {"[fps] ", " frames in ",
                           "[fencewait] per frame: ", "[standin] scene 784 present-loop: passed",
                           "runtime: guest entry returned (r3=0x0)"})
    EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
  // The first window knows no previous CPU figures.
  EXPECT_TRUE(Has(r.err, "pump cpu 0.00 ms/frame (0% of a core) | walk cpu -1.00")) << r.err;
}
}  // namespace

namespace {
// Headless: every frame dumped, its statistics line, and the report every four frames.
TEST(RendererInstruments, FrameDumpsAndTheirStatisticsLines) {
  TempDir dir;
  const std::string stats = (dir / "stats.txt").string();
  // The dump interval of 1 puts frame 3 among the dumped pictures, while the report still follows
  // its own interval of 4. Picture and statistics come from the same run, which lets the test
  // compare them for the same frame.
  std::map<std::string, std::string> env{{"TG_STANDIN_SCENES", "782"},
                                         {"TG_VK_FRAME_DUMP", (dir / "dump").string()},
                                         {"TG_VK_FRAME_DUMP_EVERY", "1"},
                                         {"TG_VK_FRAME_STATS", stats},
                                         {"TG_VK_STATS", "4"},
                                         {"TG_VK_RES", "1280x720"}};
  ProcessOptions o = VulkanChildOptions(env);
  o.timeoutSeconds = 180;
  const ProcessResult r = RunProcess({RuntimeExe()}, o);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(FirstValidationError(r), "") << r.out;
  EXPECT_TRUE(Has(r.err, "[vk] --- renderer stats (frame 4) ---")) << r.err;
  EXPECT_TRUE(Has(r.err, "[vk]   frame: has content")) << r.err;
  const Ppm p = ReadPpm((dir / "dump" / "frame_000003.ppm").string());
  ASSERT_EQ(p.width, 1280u) << r.err;
  ASSERT_EQ(p.height, 720u);
  // The four samples hit four different colours, written as hexadecimal red, green and blue bytes.
  // The same number returns below as the distinct-colour column of the statistics line.
  EXPECT_EQ(p.At(160, 160, " "), "30 C0 30");
  EXPECT_EQ(p.At(480, 160, " "), "C0 30 30");
  EXPECT_EQ(p.At(900, 500, " "), "20 40 60");
  EXPECT_EQ(p.At(5, 5, " "), "30 30 FF");
  // The statistics line of frame 3 against the dumped picture.
  uint64_t hash = 0xCBF29CE484222325ull;
  // This is 64-bit FNV-1a, except that each step mixes in a whole pixel packed as 0xRRGGBB instead
  // of a single byte: 30 C0 30 enters as 0x30C030. The product wraps modulo 2^64, and pixel order
  // matters, so the renderer has to walk the picture in the same order to reach this value.
  for (size_t i = 0; i < p.pixels.size(); i += 3) {
    // Plain char may be signed, and a byte such as C0 would then widen to a negative number and
    // disturb the packed pixel; unsigned char prevents that.
    const auto* q = reinterpret_cast<const unsigned char*>(p.pixels.data()) + i;
    hash = (hash ^ (uint32_t(q[0]) << 16 | uint32_t(q[1]) << 8 | q[2])) * 0x100000001B3ull;
  }
  const std::string text = ReadWholeFile(stats);
  ASSERT_EQ(text.rfind("# frame draws vertices drawFingerprint", 0), 0u) << text;
  // The leading newline finds 3 as a frame number at the start of a row, not as a value in a later
  // column.
  const size_t at = text.find("\n3 ");
  ASSERT_NE(at, std::string::npos) << text;
  // Starts after the newline and stops before the next one. If the row is the last and has no
  // newline, the count becomes huge and substr clamps it to the end of the text.
  const std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
  char want[64];
  // Width, height and coverage in percent are neighbouring columns, so one string with spaces at
  // both ends checks all three as whole values.
  std::snprintf(want, sizeof want, " 1280 720 100.0000 ");
  EXPECT_TRUE(Has(line, want)) << line;
  // The distinct-colour count, the hash recomputed above and the first two surface columns, which
  // read 0 0 because this run names no surface. The 16 padded digits matter: a hash with leading
  // zeros would otherwise not match.
  std::snprintf(want, sizeof want, " 4 %016llx 0 0 ", (unsigned long long)hash);
  EXPECT_TRUE(Has(line, want)) << line << "\n" << want;
}

// TG_VK_FRAME_STATS_SURFACE names the front buffer's snapshot: its columns measure that copy of
// the picture (the same size, coverage and colours), where an unnamed surface reads 0 0.
TEST(RendererInstruments, TheStatisticsSurfaceColumnsMeasureTheNamedSnapshot) {
  TempDir dir;
  const std::string stats = (dir / "stats.txt").string();
  // No frame dump is requested here: the surface columns are checked against the known size and
  // colour count of the scene, not against a picture file.
  std::map<std::string, std::string> env{{"TG_STANDIN_SCENES", "782"},
                                         {"TG_VK_FRAME_STATS", stats},
                                         {"TG_VK_FRAME_STATS_SURFACE", "1F400000"},
                                         {"TG_VK_RES", "1280x720"}};
  ProcessOptions o = VulkanChildOptions(env);
  o.timeoutSeconds = 180;
  const ProcessResult r = RunProcess({RuntimeExe()}, o);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(FirstValidationError(r), "") << r.out;
  const std::string text = ReadWholeFile(stats);
  const size_t at = text.find("\n3 ");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
  // frame draws vertices drawFp cameraFp | W H cov luma distinct hash | surface the same | ms
  std::vector<std::string> f;
  // Clamping a failed find to the line's length yields the last field, and the step past it ends
  // the loop. For "3 7" the cuts fall at 1 and 3, giving "3" and "7", and from becomes 4. Two
  // spaces in a row would give an empty field and shift every later index, which the size check
  // below would catch.
  for (size_t from = 0; from <= line.size();) {
    const size_t space = std::min(line.find(' ', from), line.size());
    f.push_back(line.substr(from, space - from));
    from = space + 1;
  }
  // Five leading columns, six for the picture, six for the surface and one for the time make 18.
  // The surface group therefore starts at index 11, and the indexing below relies on this count.
  ASSERT_EQ(f.size(), 18u) << line;
  EXPECT_EQ(f[11], "1280") << line;
  EXPECT_EQ(f[12], "720") << line;
  EXPECT_EQ(f[13], "100.0000") << line;
  EXPECT_EQ(f[15], "4") << line;
  // Only a non-zero hash is required; the size, coverage and colour count above carry the
  // comparison with the picture.
  EXPECT_NE(f[16], "0000000000000000") << line;
}
}  // namespace

namespace {
// F9 in the window with a capture directory: the next frame's picture and pose, and every
// resolve snapshot of that frame.
TEST(RendererInstruments, F9CapturesTheNextFramesPicturePoseAndSnapshots) {
  REQUIRE_TOOL("xvfb-run");
  REQUIRE_TOOL("xdotool");
  TempDir dir;
  // Inside the script $1 is the executable and $2 the file that signals the end. The order
  // matters: the key is sent only after a swapchain has been logged and the window has focus, and
  // the end file is created only after both the picture and the snapshots have been logged, so the
  // scene is not told to finish while the capture is still pending.
  const std::string script = std::string(kShFocusWindow) + R"(
exe="$1"
log=$(mktemp)
"$exe" 2>"$log" &
pid=$!
wait_until "a presented frame" in_log "^\[vk\] swapchain [0-9]"
focus_window
hold_key_until F9 "the capture armed" "\[vk\] F9: capturing frame"
wait_until "the picture captured" in_log "^\[vk\] capture: wrote "
wait_until "the snapshots dumped" in_log "^\[vk\] dumped [0-9]* resolve snapshots"
touch "$2"
end_script
)";
  const std::string cap = (dir / "cap").string();
  const std::string done = (dir / "done").string();
  // The argument after the script becomes $0, so the executable and the end file arrive as $1 and
  // $2. The same end file goes to the scene through TG_STANDIN_PRESENT_UNTIL, and the two must
  // stay the same path.
  ProcessResult r = UnderXvfb({"sh", "-c", script, "sh", RuntimeExe(), done},
                              VulkanChildOptions({{"TG_STANDIN_SCENES", "784"},
                                                  {"TG_STANDIN_PRESENT_UNTIL", done},
                                                  {"TG_WINDOW_SIZE", "960x600"},
                                                  {"TG_VK_RES", "1280x720"},
                                                  {"TG_VK_SYNC_VALIDATION", "1"},
                                                  {"TG_CAPTURE_KEY", cap}})
                                  .env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(FirstValidationError(r), "") << r.out;
  EXPECT_TRUE(Has(r.err, "[vk] TG_CAPTURE_KEY armed: press F9")) << r.err;
  const std::string armed = "[vk] F9: capturing frame ";
  const size_t at = r.err.find(armed);
  // Must be fatal: adding npos to the pointer below would read outside the text.
  ASSERT_NE(at, std::string::npos) << r.err;
  // The captured frame depends on when the key press lands, so its number is read from the log;
  // strtoull stops at the first character that is not a digit.
  const unsigned long long frame = std::strtoull(r.err.c_str() + at + armed.size(), nullptr, 10);
  char name[64];
  // The number is padded to six digits, so frame 42 gives capture_000042. The picture and the pose
  // share this stem.
  std::snprintf(name, sizeof name, "capture_%06llu", frame);
  const Ppm p = ReadPpm(std::filesystem::path(cap) / (std::string(name) + ".ppm"));
  // The window is 960x600, so a width of 1280 shows that the capture has the size set by TG_VK_RES
  // and not that of the window.
  ASSERT_EQ(p.width, 1280u) << r.err;
  EXPECT_EQ(p.height, 720u);
  EXPECT_EQ(p.At(900, 500, " "), "20 40 60");
  const std::string pose =
      ReadWholeFile(std::filesystem::path(cap) / (std::string(name) + ".pose"));
  EXPECT_TRUE(Has(pose, "# player_pos UNAVAILABLE — no level running, or the lookup failed\n"))
      << pose;
  // The newline closes the number, so frame 42 cannot be satisfied by a line about frame 420.
  EXPECT_TRUE(Has(
      r.err, "[vk] F9: dumping every resolve snapshot of frame " + std::to_string(frame) + "\n"))
      << r.err;
  char snapPrefix[32];
  std::snprintf(snapPrefix, sizeof snapPrefix, "f%06llu_snap_", frame);
  bool snap = false;
  for (const auto& e : std::filesystem::directory_iterator(cap)) {
    const std::string f = e.path().filename().string();
    // The suffix is 13 characters long. The size test comes before the subtraction, which would
    // wrap around for a shorter name and make compare throw. One snapshot of the full size is
    // enough, and once it is found no more files are read.
    if (f.rfind(snapPrefix, 0) == 0 && f.size() > 13 &&
        f.compare(f.size() - 13, 13, "_1280x720.ppm") == 0)
      snap = snap || ReadPpm(e.path()).width == 1280;
  }
  EXPECT_TRUE(snap) << r.err;
  EXPECT_TRUE(Has(r.err, "[standin] scene 784 present-loop: passed")) << r.err;
}
}  // namespace

namespace {
// F8 in the window with a burst directory: the burst arms the readback on the swapchain path
// and writes the presented frames with their manifest.
TEST(RendererInstruments, F8BurstWritesThePresentedFrames) {
  REQUIRE_TOOL("xvfb-run");
  REQUIRE_TOOL("xdotool");
  TempDir dir;
  // The end file is created only after the burst has logged DONE, so the scene keeps presenting
  // for the whole burst.
  const std::string script = std::string(kShFocusWindow) + R"(
exe="$1"
log=$(mktemp)
"$exe" 2>"$log" &
pid=$!
wait_until "a presented frame" in_log "^\[vk\] swapchain [0-9]"
focus_window
hold_key_until F8 "the burst armed" "\[vk\] burst #1 ARMED"
wait_until "the burst done" in_log "^\[vk\] burst #1 DONE"
touch "$2"
end_script
)";
  const std::string burst = (dir / "burst").string();
  const std::string done = (dir / "done").string();
  // The 300 ms differ from the default of 1000, so the ARMED line checked below also proves that
  // the switch was read.
  ProcessResult r = UnderXvfb({"sh", "-c", script, "sh", RuntimeExe(), done},
                              VulkanChildOptions({{"TG_STANDIN_SCENES", "784"},
                                                  {"TG_STANDIN_PRESENT_UNTIL", done},
                                                  {"TG_WINDOW_SIZE", "960x600"},
                                                  {"TG_VK_RES", "1280x720"},
                                                  {"TG_BURST_DUMP", burst},
                                                  {"TG_BURST_DUMP_MS", "300"}})
                                  .env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(FirstValidationError(r), "") << r.out;
  ASSERT_TRUE(
      Has(r.err, "[vk] burst #1 ARMED: every presented frame for 300 ms into " + burst + "\n"))
      << r.err;
  EXPECT_TRUE(Has(r.err, "[vk] burst #1 DONE: ")) << r.err;
  const std::string manifest = ReadWholeFile(std::filesystem::path(burst) / "burst01_manifest.txt");
  // The newline requires the name to start a row after the manifest's first line. Number 0000 is
  // the first picture of the burst.
  ASSERT_TRUE(Has(manifest, "\nburst01_0000_f")) << manifest;
  const size_t name = manifest.find("burst01_0000_f");
  // The rest of the file name is not known in advance, so the name is taken from the manifest, up
  // to the first space of its row.
  const Ppm p = ReadPpm(std::filesystem::path(burst) /
                        manifest.substr(name, manifest.find(' ', name) - name));
  ASSERT_EQ(p.width, 1280u) << manifest;
  EXPECT_EQ(p.At(160, 160, " "), "30 C0 30");
  EXPECT_TRUE(Has(r.err, "[standin] scene 784 present-loop: passed")) << r.err;
}
}  // namespace

namespace {
// Headless: the sky-asymmetry series against the dumped picture, its report section, and the
// exposure trace's rows.
TEST(RendererInstruments, SkySeriesAndExposureTrace) {
  TempDir dir;
  const std::string series = (dir / "sky.txt").string(), exposure = (dir / "exp.txt").string();
  // The series and the dumped pictures must come from one run, since the test recomputes frame 3
  // of the series from its dump.
  ProcessOptions o = VulkanChildOptions({{"TG_STANDIN_SCENES", "782"},
                                         {"TG_VK_FRAME_DUMP", (dir / "dump").string()},
                                         {"TG_VK_FRAME_DUMP_EVERY", "1"},
                                         {"TG_VK_SKY_ASYM", series},
                                         {"TG_VK_EXPOSURE_TRACE", exposure},
                                         {"TG_VK_STATS", "4"},
                                         {"TG_VK_RES", "1280x720"}});
  o.timeoutSeconds = 180;
  const ProcessResult r = RunProcess({RuntimeExe()}, o);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(FirstValidationError(r), "") << r.out;
  EXPECT_TRUE(Has(r.err, "[vk]   sky asymmetry (TG_VK_SKY_ASYM): ")) << r.err;
  // The model: left minus right mean luma over the top quarter of the dumped frame 3.
  const Ppm p = ReadPpm(dir / "dump" / "frame_000003.ppm");
  ASSERT_EQ(p.width, 1280u) << r.err;
  double left = 0, right = 0;
  // For 1280x720 this covers rows 0 to 179, with columns 0 to 639 counted as left and the rest as
  // right.
  for (uint32_t y = 0; y < p.height / 4; ++y)
    for (uint32_t x = 0; x < p.width; ++x) {
      const auto* q =
          reinterpret_cast<const unsigned char*>(p.pixels.data()) + (size_t(y) * p.width + x) * 3;
      // Rec. 709 luma weights applied directly to the stored bytes, with no conversion to linear
      // light. A pixel of 20 40 60 (32, 64, 96) gives 6.8032 + 45.7728 + 6.9312 = 59.5072.
      const double l = 0.2126 * q[0] + 0.7152 * q[1] + 0.0722 * q[2];
      (x < p.width / 2 ? left : right) += l;
    }
  // Pixels per side, 640 * 180 = 115200. One divisor serves both sides because the width is even.
  const double half = double(p.width / 2) * (p.height / 4);
  const std::string text = ReadWholeFile(series);
  ASSERT_EQ(text.rfind("frame draws asym\n", 0), 0u) << text;
  const size_t at = text.find("\n3 ");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string line = text.substr(at, text.find('\n', at + 1) - at + 1);
  unsigned draws = 0;
  char got[32] = {};
  // The 3 is literal text in the format, so two conversions mean a complete row. The limit of 31
  // leaves room for the terminator, and the value stays text so that its printed digits can be
  // compared.
  ASSERT_EQ(std::sscanf(line.c_str(), "\n3 %u %31s", &draws, got), 2) << line;
  char want[32];
  // Rounding the model to the same four decimals and comparing strings checks value, sign and
  // format together, with no tolerance to choose.
  std::snprintf(want, sizeof want, "%.4f", left / half - right / half);
  EXPECT_STREQ(got, want) << line;
  const std::string exp = ReadWholeFile(exposure);
  ASSERT_EQ(exp.rfind("# frame draws expMin expMax\n", 0), 0u) << exp;
  // The newlines at both ends make this the complete row of frame 4: no draws counted, and both
  // exposure bounds zero.
  EXPECT_TRUE(Has(exp, "\n4 0 0.000000 0.000000\n")) << exp;
}
}  // namespace
