// The thread scenes and the crash scenes, end to end through the built program.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/text.h"

namespace {
// Takes one scene name or several joined by commas, all run in a single process. A scene that ends
// the process therefore needs a call of its own.
ProcessResult RunScenes(const char* scenes) {
  ProcessOptions opts;
  opts.env["TG_STANDIN_SCENES"] = scenes;
  opts.timeoutSeconds = 60;
  return RunProcess({RuntimeExe()}, opts);
}

TEST(ThreadScenesEndToEnd, ThreadScenesPass) {
  ProcessResult r = RunScenes(
      "thread-create-resume,thread-terminate-nested,thread-contention,thread-tls,thread-delay");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Each line is searched for on its own, so their order isn't checked. The two ENDED lines cover
  // both ways a thread can finish: by ExTerminateThread with 0x77, and by returning 0x1234 from
  // its entry.
  for (const char* line :
       {"[standin] scene 300 thread-create-resume: passed",
        "[standin] scene 301 thread-terminate-nested: passed",
        "[standin] scene 302 thread-contention: passed", "[standin] scene 303 thread-tls: passed",
        "[standin] scene 304 thread-delay: passed", "[kcall] ExCreateThread\n",
        "entry=829B3810 ENDED (ExTerminateThread, r3=00000077)",
        "entry=829B3800 ENDED (returned, r3=00001234)", "runtime: guest entry returned (r3=0x0)"})
    EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
}

TEST(ThreadScenesEndToEnd, CrashScenesEndWith139AndNameTheirCause) {
  const struct {
    const char* scene;
    const char* cause;
  } rows[] = {
      {"crash-null-read", "faulting GUEST address 00000010  (the NULL page)"},
      {"crash-null-call", "LIKELY null indirect call: ctr is ZERO"},
      {"crash-divide-by-zero", "integer DIVISION BY ZERO"},
      {"crash-wild-call-low", "indirect call to an untranslated address 12345678"},
      {"crash-wild-call-data", "indirect call to an untranslated address A0001000"},
      {"crash-dispatch-store", "(the indirect-dispatch table)\na STORE into the dispatch table"},
  };
  for (const auto& row : rows) {
    ProcessResult r = RunScenes(row.scene);
    // 139 is 128 + 11, an end by SIGSEGV. The division row expects it as well, where a plain
    // SIGFPE would give 136.
    EXPECT_EQ(r.exitCode, 139) << row.scene << "\n" << r.err;
    EXPECT_TRUE(Has(r.err, row.cause)) << row.scene << "\n" << r.err;
    // The closing line shows that the report was written to its end before the process died.
    EXPECT_TRUE(Has(r.err, "=== end guest fault ===")) << row.scene << "\n" << r.err;
    // Were this line present, the guest would have run on past the fault to a normal return.
    EXPECT_FALSE(Has(r.err, "runtime: guest entry returned")) << row.scene;
    EXPECT_FALSE(Has(r.err, "the planted host pointer RAN")) << row.scene;
  }
}
}  // namespace
