/*
 * Feeds the capture code fixed time, random bits, log text and machine facts, so that folder
 * names, file contents and stderr lines can be compared with exact text. A fixture test runs
 * BugReport_Init, BugReport_Request and, where it needs pictures, BugReport_OfferPixels in that
 * order; moving the fake clock past the wait or calling BugReport_Shutdown gets the folder
 * written, and files and captured stderr are read after that. The clock and the requested log
 * window are globals shared between the sources and the tests. The cases for pruning, JSON
 * escaping and names call those helpers directly, without the fixture.
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include "runtime/host/bug_report_internal.h"
#include "runtime/host/host.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
// A steady clock the test moves by hand; wall time and random bits are fixed.
std::atomic<int64_t> g_clockNs{0};
// Far above the clock's epoch, so that the press time minus 60 s is an ordinary positive time and
// cannot equal a g_logFrom that was never set.
const auto kBase = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
// The test stores the offset while the writer may be reading it, which is why it is atomic.
std::chrono::steady_clock::time_point FakeNow() {
  return kBase + std::chrono::nanoseconds(g_clockNs.load());
}
// The window last passed to the log source. SetUp does not reset it, so it means something just
// after a capture of the same test has been written.
std::chrono::steady_clock::time_point g_logFrom, g_logTo;

// These values come back as words in the expected text: displayMode 0 as "windowed", vsync true as
// "on", signedIn false as "no".
BugReportMachine FixedMachine() {
  BugReportMachine m;
  m.os = "Debian GNU/Linux 12 (bookworm) (6.1.0)";
  m.cpu = "Test CPU \xff 3000";  // not UTF-8
  m.threads = 8;
  m.ramMb = 16000;
  m.resW = 1920;
  m.resH = 1080;
  m.displayMode = 0;
  m.msaa = 4;
  m.vsync = true;
  m.fpsCap = 60;
  m.shadowTier = 1;
  m.fov = 5;
  m.signedIn = false;
  return m;
}

class BugReportTest : public ::testing::Test {
 protected:
  // Runs before the test body calls BugReport_Init, so the folder, the switches and the sources
  // are in place by then. The two unset variables keep the developer's own environment from
  // turning captures off or changing the cap.
  void SetUp() override {
    root = scratch.path();
    dir = root / "captures";
    setenv("TG_BUG_REPORT_DIR", dir.c_str(), 1);
    unsetenv("TG_BUG_REPORTS");
    unsetenv("TG_BUG_REPORT_MAX_MB");
    g_clockNs = 0;
    BugReportSources s;
    s.steadyNow = FakeNow;
    s.wallNow = [] { return std::chrono::system_clock::time_point(1715000000s); };
    s.random16 = [] { return uint16_t(0xbeef); };
    // Returns a copy of log as it stands at the call, so a test can replace the text up to the
    // moment a capture is written. The lambda holds this, so it must not run after the fixture is
    // gone.
    s.recentLog = [this](auto from, auto to) {
      g_logFrom = from;
      g_logTo = to;
      return log;
    };
    s.machine = FixedMachine;
    BugReport_SetSources(s);
  }
  // Stops the capture code while the log string and the scratch directory still exist, since
  // members are destroyed after TearDown. Tests that already shut down come here too, so a second
  // BugReport_Shutdown has to be harmless.
  void TearDown() override { BugReport_Shutdown(); }
  // A set, because directory iteration has no fixed order. A missing folder throws and so fails
  // the test.
  std::set<std::string> Files(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
  }
  // Binary, so that bytes compare exactly; a file that cannot be opened reads as an empty string.
  static std::string Read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Decoded RGB pixels of a PNG file.
  static std::vector<uint8_t> Decode(const fs::path& p, int& w, int& h) {
    int n = 0;
    // The 3 asks for RGB whatever the file holds, while n receives the file's own channel count. A
    // failed load leaves the vector empty, which the callers' comparisons or size checks then
    // catch.
    stbi_uc* px = stbi_load(p.c_str(), &w, &h, &n, 3);
    std::vector<uint8_t> v;
    if (px) v.assign(px, px + size_t(w) * h * 3);
    stbi_image_free(px);
    return v;
  }

  TempDir scratch;
  fs::path root, dir;
  std::string log = "line one\nline two\n";
  const std::string name = "20240506-125320-beef";  // 1715000000 s is 2024-05-06 12:53:20 UTC
};

TEST_F(BugReportTest, FixedInputsWriteTheExactFolder) {
  BugReport_Init();
  // The last argument is packed the way Vulkan packs versions: major from bit 22, minor from bit
  // 12, patch below, so 1, 3 and 250 read back as "1.3.250". The null driver must come out as
  // "unknown", and the quotes and backslash in the name must be escaped in the JSON but not in
  // system.txt.
  BugReport_SetGpu("Test \"GPU\"\\1", nullptr, (1u << 22) | (3u << 12) | 250u);
  BugReport_SetRenderer("up");
  ::testing::internal::CaptureStderr();
  BugReport_Request("F9", 1);
  EXPECT_TRUE(BugReport_WantsPixels());
  // Two rows of three pixels, with alpha running from 1 to 6. The decoded picture must hold the
  // same colours in the same row order with the alpha bytes gone.
  const std::vector<uint8_t> rgba = {10, 20, 30, 1, 40, 50, 60, 2, 70, 80, 90, 3,
                                     11, 21, 31, 4, 41, 51, 61, 5, 71, 81, 91, 6};
  g_clockNs = int64_t(1e9);
  BugReport_OfferPixels(rgba.data(), 3, 2, 7);
  EXPECT_FALSE(BugReport_WantsPixels());
  g_clockNs = int64_t(16e9);  // past the 15 s wait: the writer goes by itself
  const fs::path folder = dir / name;
  // The clock is fake but the writer runs in real time, so this polls in real time for the folder
  // under its final name.
  WaitFor([&] { return fs::exists(folder); }, std::chrono::seconds(60), 25ms);
  BugReport_Shutdown();
  // Taken after the shutdown, so the writer's closing line is already in the captured text.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[bugreport] F9 pressed: capturing 1 frame, the log 60 s before and 15 s "
                     "after, and the machine — written in 15 s\n"),
            std::string::npos);
  // The count is 3 although the folder holds four files: capture.json is left out of it, and its
  // own "files" list leaves it out too.
  EXPECT_NE(err.find("[bugreport] F9: wrote " + folder.string() + " (3 files,"), std::string::npos)
      << err;

  ASSERT_TRUE(fs::is_directory(folder));
  EXPECT_FALSE(fs::exists(dir / (name + ".partial")));
  EXPECT_EQ(Files(folder),
            (std::set<std::string>{"screenshot.png", "log.txt", "system.txt", "capture.json"}));
  EXPECT_EQ(Read(folder / "capture.json"),
            "{\n"
            "  \"version\": 1,\n"
            "  \"title_id\": \"4d5307a2\",\n"
            "  \"game\": \"Pale Harbor 2: Tollgate\",\n"
            "  \"game_version\": \"v1.1.2\",\n"
            "  \"captured_at\": \"2024-05-06T12:53:20Z\",\n"
            "  \"trigger\": \"F9\",\n"
            "  \"files\": [\n"
            "    { \"name\": \"screenshot.png\", \"type\": \"image/png\", \"what\": \"the frame "
            "when F9 was pressed\" },\n"
            "    { \"name\": \"log.txt\", \"type\": \"text/plain\", \"what\": \"the log: 60 s "
            "before the key and 15 s after\" },\n"
            "    { \"name\": \"system.txt\", \"type\": \"text/plain\", \"what\": \"OS, CPU, GPU, "
            "driver, RAM, settings\" }\n"
            "  ],\n"
            "  \"system\": { \"os\": \"Debian GNU/Linux 12 (bookworm) (6.1.0)\", \"cpu\": \"Test "
            "CPU \\ufffd 3000\", \"gpu\": \"Test \\\"GPU\\\"\\\\1\", \"driver\": \"unknown\", "
            "\"ram_mb\": 16000, \"vulkan\": \"1.3.250\", \"resolution\": \"1920x1080\", "
            "\"display_mode\": \"windowed\", \"game_version\": \"v1.1.2\" }\n"
            "}\n");
  EXPECT_EQ(Read(folder / "system.txt"),
            "game: Pale Harbor 2: Tollgate (recomp) v1.1.2\n"
            "os: Debian GNU/Linux 12 (bookworm) (6.1.0)\n"
            "cpu: Test CPU \xff 3000 (8 threads)\n"
            "gpu: Test \"GPU\"\\1\n"
            "driver: unknown\n"
            "vulkan: 1.3.250\n"
            "renderer: up\n"
            "ram_mb: 16000\n"
            "resolution: 1920x1080 (windowed), msaa 4, vsync on, fps cap 60, shadows 1, fov 5\n"
            "signed_in: no\n"
            "trigger: F9 at 2024-05-06T12:53:20Z\n");
  // The 18 bytes are the two log lines of 9 bytes each, line feeds included; the header line is
  // not counted.
  EXPECT_EQ(Read(folder / "log.txt"),
            "[bugreport] F9 pressed; this is the log from 60 s before to 15 s after (18 bytes)\n"
            "line one\nline two\n");
  // The key was pressed at offset 0, so the start is exact. The end has just a lower bound, as the
  // clock already stood at 16 s when the log was due.
  EXPECT_EQ(g_logFrom, kBase - 60s);
  EXPECT_GE(g_logTo, kBase + 15s);
  int w = 0, h = 0;
  EXPECT_EQ(Decode(folder / "screenshot.png", w, h),
            (std::vector<uint8_t>{10, 20, 30, 40, 50, 60, 70, 80, 90, 11, 21, 31, 41, 51, 61, 71,
                                  81, 91}));
}

TEST_F(BugReportTest, LargeFrameIsHalvedWithRoundedMeans) {
  BugReport_Init();
  BugReport_Request("F9", 1);
  // 3841x2161: one halving to 1920x1080 drops the odd last column and row.
  const uint32_t W = 3841, H = 2161;
  std::vector<uint8_t> rgba(size_t(W) * H * 4);
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x) {
      uint8_t* p = &rgba[(size_t(y) * W + x) * 4];
      // Each channel is chosen so that rounding shows. At x = 34 and 35 red is 2 and 3, so a 2x2
      // block sums to 10 and its mean of 2.5 must become 3. Blue is a checkerboard of 200 and 1:
      // the sum 402 gives 101 when rounded, 100 when truncated.
      p[0] = uint8_t(x / 16 + (x & 1));
      p[1] = uint8_t(y / 9 + (y & 1) * 3);
      p[2] = uint8_t((x + y) & 1 ? 200 : 1);
      p[3] = 255;
    }
  BugReport_OfferPixels(rgba.data(), W, H, 0);
  BugReport_Shutdown();  // written at once, without the 15 s wait
  int w = 0, h = 0;
  const std::vector<uint8_t> got = Decode(dir / name / "screenshot.png", w, h);
  // Asserted before the loop, which indexes got by these sizes and would run past the end of a
  // smaller or empty picture.
  ASSERT_EQ(w, 1920);
  ASSERT_EQ(h, 1080);
  // Steps of 7 and 5 visit odd and even rows and columns with about 179,000 checks instead of 6.2
  // million.
  for (uint32_t y = 0; y < 1080; y += 7)
    for (uint32_t x = 0; x < 1920; x += 5)
      for (int c = 0; c < 3; ++c) {
        const auto at = [&](uint32_t sx, uint32_t sy) {
          return int(rgba[(size_t(sy) * W + sx) * 4 + c]);
        };
        // Adding 2 before dividing by 4 rounds halves up.
        const int mean = (at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) +
                          at(2 * x + 1, 2 * y + 1) + 2) /
                         4;
        ASSERT_EQ(int(got[(size_t(y) * 1920 + x) * 3 + c]), mean) << x << "," << y << "," << c;
      }
}

TEST_F(BugReportTest, NoiseFramesStayWithinThePictureBudget) {
  BugReport_Init();
  ::testing::internal::CaptureStderr();
  BugReport_Request("F8", 20);
  BugReport_Request("F9", 1);  // folded into the F8 capture
  std::mt19937 rng(9);
  std::vector<uint8_t> rgba(1280 * 720 * 4);
  // The repeated 6 and the backward 3 must be dropped, which leaves presented frames 5, 6, 7 and
  // 8, the four that the burst line reports.
  for (uint64_t seq : {5, 6, 6, 3, 7, 8}) {
    // Random bytes hardly compress, so each PNG is about as large as its raw RGB pixels; the fixed
    // seed keeps the sizes repeatable.
    for (auto& b : rgba) b = uint8_t(rng());
    BugReport_OfferPixels(rgba.data(), 1280, 720, seq);
  }
  g_clockNs = int64_t(5e9);  // past the 4 s frame window: no more frames
  BugReport_OfferPixels(rgba.data(), 1280, 720, 10);
  EXPECT_FALSE(BugReport_WantsPixels());
  BugReport_Shutdown();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[bugreport] F9 pressed while a capture is in flight — folded into it (its "
                     "window ends 15 s from now)"),
            std::string::npos);
  EXPECT_NE(err.find("[bugreport] burst: 4 of 4 consecutive frames (1280x720, presented frames "
                     "5..8) written full-size to " +
                     (root / "bursts" / name).string()),
            std::string::npos)
      << err;

  // The raw sizes explain the file list: the full frame is 1280*720*3 = 2,764,800 bytes and a
  // halved one 640*360*3 = 691,200. With two halved frames the total is 4,147,200, but a third
  // would make 4,838,400 and pass the 4,739,072 limit, so there is no burst_4.png.
  const fs::path folder = dir / name;
  // 1280x720 noise is ~2.7 MB; later frames are halved to 640 wide until the budget is spent.
  EXPECT_EQ(Files(folder), (std::set<std::string>{"screenshot.png", "burst_2.png", "burst_3.png",
                                                  "log.txt", "system.txt", "capture.json"}));
  uint64_t pictures = 0;
  for (const char* f : {"screenshot.png", "burst_2.png", "burst_3.png"})
    pictures += fs::file_size(folder / f);
  EXPECT_LE(pictures, 4'739'072u);
  int w = 0, h = 0;
  Decode(folder / "burst_2.png", w, h);
  EXPECT_EQ(w, 640);
  // Counted from the screenshot: burst_2 is frame 6, one after frame 5, and burst_3 is frame 7,
  // two after. The singular and plural wordings are both checked.
  EXPECT_NE(Read(folder / "capture.json").find("\"what\": \"1 presented frame after the key\""),
            std::string::npos);
  EXPECT_NE(Read(folder / "capture.json").find("\"what\": \"2 presented frames after the key\""),
            std::string::npos);
  // The budget does not apply here: this folder beside the captures keeps all four frames.
  EXPECT_EQ(Files(root / "bursts" / name).size(), 4u);
}

TEST_F(BugReportTest, LongLogIsCutAfterALineFeed) {
  log.clear();
  for (int i = 0; i < 40000; ++i) {
    char line[101];
    // Padding to 99 characters plus the line feed makes each line exactly 100 bytes, so line i
    // starts at byte i * 100.
    std::snprintf(line, sizeof(line), "%-99d\n", i);
    log += line;
  }
  ASSERT_EQ(log.size(), 4'000'000u);
  BugReport_Init();
  ::testing::internal::CaptureStderr();
  BugReport_Request("F9", 1);
  BugReport_Shutdown();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[bugreport] no frame reached the capture"), std::string::npos);
  const fs::path folder = dir / name;
  // No pixels were offered, so there is no screenshot, yet the log and the machine facts are still
  // written.
  EXPECT_EQ(Files(folder), (std::set<std::string>{"log.txt", "system.txt", "capture.json"}));
  const std::string text = Read(folder / "log.txt");
  const std::string head =
      "[bugreport] F9 pressed; this is the log from 60 s before to 15 s after (4000000 bytes)\n"
      "[bugreport] (cut: the first 416000 bytes of the window are not in this file)\n";
  // Must hold before the next line, which takes everything after the header as log text.
  ASSERT_EQ(text.substr(0, head.size()), head);
  EXPECT_EQ(text.substr(head.size()), log.substr(416'100));  // line 4160 began at the cut
}

TEST_F(BugReportTest, OffWhenTheSwitchBeginsWithZero) {
  // The first character decides, so "0ff" switches captures off just as "0" does. Comparing the
  // whole of stderr also shows that the key press adds no line of its own.
  setenv("TG_BUG_REPORTS", "0ff", 1);
  ::testing::internal::CaptureStderr();
  BugReport_Init();
  BugReport_Request("F9", 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[bugreport] off (TG_BUG_REPORTS=0): F8/F9 write no capture for the launcher\n");
  EXPECT_FALSE(BugReport_WantsPixels());
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(BugReportTest, UncreatableFolderTurnsCapturesOff) {
  fs::create_directories(root);
  // A plain file at this path makes creating the folder fail even for root, which a permission bit
  // would not.
  std::ofstream(root / "captures") << "a file where the folder goes";
  ::testing::internal::CaptureStderr();
  BugReport_Init();
  BugReport_Request("F9", 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[bugreport] cannot create " + dir.string()), std::string::npos) << err;
  EXPECT_FALSE(BugReport_WantsPixels());
}

TEST_F(BugReportTest, ZeroOrUnparsableCapKeepsTheDefault) {
  // "12x" catches a parser that stops at the first bad character, and "-5" one that lets a
  // negative wrap to a huge unsigned value.
  for (const char* value : {"0", "lots", "12x", "-5"}) {
    setenv("TG_BUG_REPORT_MAX_MB", value, 1);
    fs::create_directories(dir / "20240101-000000-0001");
    std::ofstream(dir / "20240101-000000-0001" / "log.txt") << "kept";
    ::testing::internal::CaptureStderr();
    BugReport_Init();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("[bugreport] TG_BUG_REPORT_MAX_MB=") + value +
                       " is not a positive whole number of MB — keeping the default cap of 256 MB"),
              std::string::npos)
        << err;
    // Had "0" been taken as a cap, this capture would be over it and could have been pruned.
    EXPECT_TRUE(fs::exists(dir / "20240101-000000-0001")) << value;
    BugReport_Shutdown();
  }
}

// The data sits one level down, so the size cap works only if sizes are summed recursively, and
// deletion has to be recursive as well.
void MakeCapture(const fs::path& folder, size_t bytes) {
  fs::create_directories(folder / "inner");
  std::ofstream(folder / "inner" / "data.bin", std::ios::binary) << std::string(bytes, 'x');
}

TEST(BugReportPrune, KeepsFortyAndOnlyTouchesCaptureFolders) {
  const TempDir scratch;
  const fs::path dir = scratch / "bugreport_prune";
  // 41 captures, one over the limit of 40. The counter is in the seconds field, so name order is
  // age order and 20240101-000000-00a0 is the oldest.
  for (int i = 0; i < 41; ++i) {
    char name[32];
    std::snprintf(name, sizeof(name), "20240101-0000%02d-%04x", i, 0xa0 + i);
    MakeCapture(dir / name, 10);
  }
  MakeCapture(dir / "20230101-000000-dead.partial", 10);  // stale
  // Has to follow MakeCapture, because adding an entry to the folder would refresh its time.
  fs::last_write_time(dir / "20230101-000000-dead.partial",
                      fs::file_time_type::clock::now() - std::chrono::seconds(700));
  MakeCapture(dir / "20230101-000001-beef.partial", 10);  // young: kept, not counted
  MakeCapture(dir / "00000000-my-own-stuff", 10);         // the player's, sorts first
  // Far older than the stale one, but the part before .partial is not a capture name, so it must
  // stay.
  MakeCapture(dir / "old.partial", 10);
  fs::last_write_time(dir / "old.partial",
                      fs::file_time_type::clock::now() - std::chrono::seconds(7000));

  ::testing::internal::CaptureStderr();
  BugReport::Prune(dir, BugReport::kDefaultCapBytes);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[bugreport] removed a stale 20230101-000000-dead.partial\n"),
            std::string::npos);
  EXPECT_NE(err.find("[bugreport] the captures folder is over its cap (256 MB, 40 captures): "
                     "deleted the oldest, 20240101-000000-00a0\n"),
            std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(dir / "20240101-000000-00a0"));
  EXPECT_TRUE(fs::exists(dir / "20240101-000001-00a1"));
  EXPECT_FALSE(fs::exists(dir / "20230101-000000-dead.partial"));
  EXPECT_TRUE(fs::exists(dir / "20230101-000001-beef.partial"));
  EXPECT_TRUE(fs::exists(dir / "00000000-my-own-stuff"));
  EXPECT_TRUE(fs::exists(dir / "old.partial"));
  size_t left = 0;
  for (const auto& e : fs::directory_iterator(dir)) left += e.is_directory();
  // The 40 captures plus the young partial, the player's folder and old.partial.
  EXPECT_EQ(left, 40u + 3u);

  // The size cap: three captures of 1 MiB each under a 2 MiB cap keep the newest two.
  fs::remove_all(dir);
  for (const char* n : {"20240101-000001-0001", "20240101-000002-0002", "20240101-000003-0003"})
    MakeCapture(dir / n, 1 << 20);
  // The three hold 3 MiB. Deleting the oldest leaves exactly 2 MiB, and a total equal to the cap
  // is allowed.
  BugReport::Prune(dir, 2u << 20);
  EXPECT_FALSE(fs::exists(dir / "20240101-000001-0001"));
  EXPECT_TRUE(fs::exists(dir / "20240101-000002-0002"));
  EXPECT_TRUE(fs::exists(dir / "20240101-000003-0003"));
  fs::remove_all(dir);
}

TEST(BugReportJson, EscapesAndRepairs) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"tab\tnl\n\x01", "tab\\u0009nl\\u000a\\u0001"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82"},
      {"bad \xff end", "bad \\ufffd end"},
      {"cut \xe2\x82", "cut \\ufffd\\ufffd"},
      {"overlong \xc0\x80", "overlong \\ufffd\\ufffd"},
      {"surrogate \xed\xa0\x80", "surrogate \\ufffd\\ufffd\\ufffd"},
      {"lone \x80 cont", "lone \\ufffd cont"},
  };
  for (const Case& c : cases) EXPECT_EQ(BugReport::JsonEscape(c.in), c.out) << c.in;
}

TEST(BugReportNames, CapturePattern) {
  EXPECT_TRUE(BugReport::IsCaptureName("20240506-125320-beef"));
  // Upper-case hex, a short or long tail, and a wrong separator are all refused.
  // "2024050-1253201-beef" has the right length but its first dash is one place early. Pruning
  // deletes by name, so a looser match could take folders that are not captures.
  for (const char* bad : {"20240506-125320-BEEF", "20240506-125320-bee", "2024050-1253201-beef",
                          "20240506_125320-beef", "my-folder", "20240506-125320-beefx"})
    EXPECT_FALSE(BugReport::IsCaptureName(bad)) << bad;
  EXPECT_EQ(BugReport::Rfc3339(std::chrono::system_clock::time_point(1715000000s)),
            "2024-05-06T12:53:20Z");
}
}  // namespace
