// The time, string, system and exit scenes, run two ways: in this process over a dispatch
// table the test fills itself, and end to end through the built program.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>

#include "generated/ppc_recomp_shared.h"
#include "runtime/cpu/core/memory.h"
#include "runtime/cpu/startup/startup.h"
#include "tests/support/capture.h"
#include "tests/support/guest_call.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace fs = std::filesystem;

namespace {
// Fills the dispatch slots of every mapped function, as guest memory set-up does.
uint8_t* GuestWithDispatchTable() {
  GuestCall g;
  for (const PPCFuncMapping* m = PPCFuncMappings; m->host != nullptr; ++m)
    if (m->guest >= PPC_CODE_BASE && m->guest < uint64_t(PPC_CODE_BASE) + PPC_CODE_SIZE)
      g_memory.InsertFunction(uint32_t(m->guest), m->host);
  return g.base;
}

uint32_t RunScene(PPCFunc* scene) {
  GuestWithDispatchTable();
  GuestCall g;
  g.ctx.lr = 0x829A0004;
  scene(g.ctx, g.base);
  EXPECT_EQ(g.ctx.r1.u64, GuestCall::kStackTop - 0x100) << "the scene left its frame";
  return g.ctx.r3.u32;
}

TEST(SystemScenes, NormalScenesPassInProcess) {
  struct Scene {
    const char* name;
    PPCFunc* function;
  } scenes[] = {{"format-sprintf", sub_829B4000}, {"format-snprintf", sub_829B4100},
                {"time-fields", sub_829B4200},    {"xconfig", sub_829B4300},
                {"sha1", sub_829B4400},           {"thread-naming", sub_829B4500}};
  for (const Scene& s : scenes) {
    std::string err;
    uint32_t rc = 0;
    err = CaptureStderr([&] { rc = RunScene(s.function); });
    EXPECT_EQ(rc, 0u) << s.name << " failed at check " << rc << "\n" << err;
  }
}

TEST(SystemScenes, ExitScenesEndTheProcessInProcess) {
  ProcessResult hal = RunInChild([] { RunScene(sub_829B4800); });
  EXPECT_EQ(hal.exitCode, 0);
  EXPECT_NE(hal.err.find("[kernel] HalReturnToFirmware(1) — title requested exit; quitting to "
                         "desktop\n"),
            std::string::npos)
      << hal.err;
  ProcessResult bug = RunInChild([] { RunScene(sub_829B4900); });
  EXPECT_EQ(bug.exitCode, 128 + SIGABRT);
  EXPECT_NE(bug.err.find("[kernel] KeBugCheck(0x1A4) lr=829B4904 r4=00000044 r5=00000055 — "
                         "guest fatal, aborting\n[kernel] guest backtrace: 829B4904"),
            std::string::npos)
      << bug.err;
}

TEST(SystemScenes, SigtermEndsTheSpinningSceneInProcess) {
  ProcessResult r = RunInChild([] {
    InstallExitSignalHandlers();
    // The signal only once the scene says it spins (this child's stderr is a file), or after
    // a minute, when the missing line fails the test.
    std::thread([] {
      for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
           std::chrono::steady_clock::now() < until;
           std::this_thread::sleep_for(std::chrono::milliseconds(5)))
        if (Has(ReadWholeFile("/proc/self/fd/2"), "[standin] spinning until a signal")) break;
      kill(getpid(), SIGTERM);
    }).detach();
    RunScene(sub_829B4A00);
  });
  EXPECT_EQ(r.exitCode, 143);
  EXPECT_NE(r.err.find("[DbgPrint] [standin] spinning until a signal ends the process\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\n[host] signal 15 — dumping renderer counters and exiting.\n"),
            std::string::npos)
      << r.err;
}

// End to end: only once the built program boots the stand-in title (guest memory, the
// loader and the dispatch table in place).
const ProcessResult& DefaultRun() {
  static const ProcessResult r = RunProcess({RuntimeExe()});
  return r;
}

bool TitleBoots() {
  const std::string& e = DefaultRun().err;
  return e.find("runtime: guest entry returned") != std::string::npos ||
         e.find("[standin]") != std::string::npos;
}

// A title that does not boot is a fault of the runtime, never a reason to skip.
#define REQUIRE_TITLE_BOOTS()                                                       \
  ASSERT_TRUE(TitleBoots()) << "build/tg_runtime does not reach the guest entry:\n" \
                            << DefaultRun().err

TEST(SystemScenesEndToEnd, NormalScenesPass) {
  REQUIRE_TITLE_BOOTS();
  const std::string& e = DefaultRun().err;
  for (const char* line :
       {"[standin] scene 401 format-sprintf: passed", "[standin] scene 402 format-snprintf: passed",
        "[standin] scene 403 time-fields: passed", "[standin] scene 404 xconfig: passed",
        "[standin] scene 405 sha1: passed", "[standin] scene 406 thread-naming: passed"})
    EXPECT_NE(e.find(line), std::string::npos) << line << "\n" << e;
  EXPECT_EQ(e.find("hal-return-to-firmware"), std::string::npos) << "request scenes stay out";
}

// Runs one request scene under a root of its own (the stand-in's assets linked in) so that
// the run's log is its own; `line` must be on the error stream and, once the log file runs,
// in "tg_runtime.log".
ProcessResult RunRequestScene(const char* scene, const std::string& line,
                              ProcessOptions opts = {}) {
  TempDir rootDir;
  const fs::path& root = rootDir.path();
  fs::create_directory_symlink(fs::path(TG_BUILD_DIR) / "assets", root / "assets");
  opts.env["TG_STANDIN_SCENES"] = scene;
  opts.env["TG_ROOT"] = root.string();
  ProcessResult r = RunProcess({RuntimeExe()}, opts);
  EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
  if (fs::exists(root / "tg_runtime.log")) {
    EXPECT_NE(ReadWholeFile(root / "tg_runtime.log").find(line), std::string::npos);
  }
  return r;
}

TEST(SystemScenesEndToEnd, HalReturnToFirmwareExitsWithZero) {
  REQUIRE_TITLE_BOOTS();
  ProcessResult r = RunRequestScene(
      "hal-return-to-firmware",
      "[kernel] HalReturnToFirmware(1) — title requested exit; quitting to desktop");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err.find("runtime: guest entry returned"), std::string::npos);
}

TEST(SystemScenesEndToEnd, KeBugCheckLeavesItsLineBeforeTheEnd) {
  REQUIRE_TITLE_BOOTS();
  ProcessResult r = RunRequestScene(
      "bug-check", "[kernel] KeBugCheck(0x1A4) lr=829B4904 r4=00000044 r5=00000055");
  EXPECT_EQ(r.exitCode, 128 + SIGABRT) << r.err;
}

TEST(SystemScenesEndToEnd, SigtermEndsASpinningTitleWith143) {
  REQUIRE_TITLE_BOOTS();
  ProcessOptions opts;
  opts.signalWhenErrContains = "spinning until a signal ends the process";
  opts.signal = SIGTERM;
  opts.timeoutSeconds = 60;
  ProcessResult r = RunRequestScene(
      "spin-forever", "[host] signal 15 — dumping renderer counters and exiting.", opts);
  EXPECT_EQ(r.exitCode, 143) << r.err;
}
}  // namespace
