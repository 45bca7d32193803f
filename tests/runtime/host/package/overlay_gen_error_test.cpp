/*
 * Checks the file helpers of the overlay generator: bytes survive a write and a read, refusals
 * name the path, and a writer killed at any of several moments leaves a whole file behind. The
 * tests work in scratch folders named after the process id, so test processes running side by side
 * stay apart.
 */
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/host/package/overlay_gen_error_internal.h"
#include "tests/support/refusal.h"

using namespace OverlayGen;
namespace fs = std::filesystem;

namespace {
fs::path Scratch(const char* name) {
  fs::path dir =
      fs::temp_directory_path() / ("tg_overlay_files_" + std::to_string(getpid())) / name;
  // Clears leftovers but does not create the folder, so the caller or WriteFileBytes has to.
  fs::remove_all(dir);
  return dir;
}
}  // namespace

TEST(OverlayGenFiles, WriteCreatesParentsAndReadGivesTheBytesBack) {
  const fs::path file = Scratch("rw") / "data" / "frontend" / "ingame.big";
  const std::vector<uint8_t> bytes = {0, 1, 2, 0xFF, 0};
  WriteFileBytes(file, bytes);
  EXPECT_EQ(ReadFileBytes(file), bytes);
  WriteFileBytes(file, {});  // an empty file replaces it
  EXPECT_TRUE(ReadFileBytes(file).empty());
  fs::remove_all(file.parent_path().parent_path().parent_path());
}

TEST(OverlayGenFiles, RefusalsNameThePath) {
  const fs::path dir = Scratch("refuse");
  fs::create_directories(dir);
  const fs::path missing = dir / "missing.tex";
  EXPECT_EQ(RefusalOf([&] { ReadFileBytes(missing); }), "cannot read " + missing.string());
  EXPECT_EQ(RefusalOf([&] { ReadFileBytes(dir); }), "cannot read " + dir.string());
  // A regular file where a parent directory should be (permission bits do not stop root).
  std::ofstream(dir / "blocker") << "x";
  const fs::path blocked = dir / "blocker" / "out.bin";
  EXPECT_EQ(RefusalOf([&] { WriteFileBytes(blocked, {1}); }), "cannot write " + blocked.string());
  // /dev/full can be opened but fails each write for lack of space, so this reaches the failure
  // after the open.
  EXPECT_EQ(RefusalOf([&] { WriteFileBytes("/dev/full", {1, 2, 3}); }), "short write on /dev/full");
  fs::remove_all(dir);
}

TEST(OverlayGenFiles, AKilledWriterLeavesTheOldOrTheNewFileNeverAMix) {
  const fs::path dir = Scratch("killed");
  const fs::path file = dir / "fecmn.tex";
  // 24 MB take long enough to write that a kill can land in the middle, and the two contents
  // differ in each byte, so a mix would show.
  const std::vector<uint8_t> before(24u << 20, 0xAA), after(24u << 20, 0x55);
  WriteFileBytes(file, before);
  for (int delayMs : {0, 5, 20, 60}) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child never leaves this loop, so it cannot go on into the rest of the test run.
      for (;;) {
        WriteFileBytes(file, after);
        WriteFileBytes(file, before);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    kill(child, SIGKILL);
    int status = 0;
    // Waiting for the child to be gone ensures that nothing writes while the file is read.
    waitpid(child, &status, 0);
    const std::vector<uint8_t> now = ReadFileBytes(file);
    EXPECT_TRUE(now == before || now == after) << "after " << delayMs << " ms: " << now.size();
  }
  fs::remove_all(dir);
}
