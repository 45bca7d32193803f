// The command line end to end: tool-mode usage errors, the --debug-menu pre-pass and
// start-up's refusal of executables it cannot read.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace {
struct CliCase {
  std::vector<std::string> args;
  int exitCode;
  std::string expectInErr;
  std::string expectInOut;
};

class CommandLine : public ::testing::TestWithParam<CliCase> {};

TEST_P(CommandLine, ExitCodeAndOutput) {
  const CliCase& c = GetParam();
  std::vector<std::string> argv{RuntimeExe()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  // The first-run gate would refuse a missing executable before start-up tries to load it.
  ProcessResult r = RunProcess(argv, {.env = {{"TG_NO_FIRST_RUN_CHECK", "1"}}});
  EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
  EXPECT_NE(r.err.find(c.expectInErr), std::string::npos) << r.err;
  EXPECT_NE(r.out.find(c.expectInOut), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CommandLine,
    ::testing::Values(
        CliCase{{"--extract-package", "a"},
                2,
                "usage: tg_runtime --extract-package <package> <out_dir>\n",
                ""},
        CliCase{{"--extract-package", "a", "b", "c"},
                2,
                "usage: tg_runtime --extract-package <package> <out_dir>\n",
                ""},
        CliCase{{"--translate-shaders", "a"},
                2,
                "usage: tg_runtime --translate-shaders <ucode_dir> <out_dir>\n",
                ""},
        CliCase{{"--translate-shaders", "a", "b", "c"},
                2,
                "usage: tg_runtime --translate-shaders <ucode_dir> <out_dir>\n",
                ""},
        CliCase{{"--debug-menu", "--smoke"},
                0,
                "",
                "OK: every generated symbol resolved and every mapping entry is sane."},
        CliCase{{"--smoke", "--debug-menu"}, 0, "", "phase 0.2 smoke harness"},
        CliCase{{"/nonexistent/title.xex"}, 1, "runtime: cannot open /nonexistent/title.xex\n", ""},
        // A directory opens as a stream but holds no bytes: refused, not loaded as garbage.
        CliCase{{"/"}, 1, "runtime: cannot open /\n", ""}));

TEST(CommandLineSmoke, PrintsBannerAndMappingSummary) {
  ProcessResult r = RunProcess({RuntimeExe(), "--smoke"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("  image  0x82000000..0x82B40000  (11.25 MB)\n"), std::string::npos);
  EXPECT_NE(r.out.find("  code   0x82150000 + 0x88C4B8\n"), std::string::npos);
  EXPECT_NE(r.out.find("  host TSC "), std::string::npos);
  EXPECT_NE(r.out.find("  mapped "), std::string::npos);
}
}  // namespace
