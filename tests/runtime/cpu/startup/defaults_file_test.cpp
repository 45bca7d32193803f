/*
 * Checks how defaults reach the environment, first one line at a time and then as a whole file,
 * along with the pre-pass that takes --debug-menu out of the arguments. ParseDefaultsLine is
 * tested on its own, and ApplyDefaultsFile runs on a temporary file whose effect is read back with
 * getenv. The environment of the test process is the shared state: a test sets or unsets the
 * variables it depends on before the call, and they stay changed afterwards.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include <gtest/gtest.h>

#include "runtime/cpu/startup/startup.h"
#include "tests/support/temp_dir.h"

namespace {
struct LineCase {
  const char* line;
  bool usable;
  // Compared only when usable is true; in the refused rows name and value are filler.
  const char* name;
  const char* value;
};

TEST(DefaultsFile, LineTable) {
  const LineCase cases[] = {
      {"TG_A=1", true, "TG_A", "1"},
      {"TG_EMPTY=", true, "TG_EMPTY", ""},
      {"TG_SPACES = x \r", true, "TG_SPACES ", " x \r"},  // taken as it stands
      {"TG_EQ=a=b", true, "TG_EQ", "a=b"},
      {"=x", false, "", ""},
      {"#TG_A=1", false, "", ""},
      {"", false, "", ""},
      {"NOEQUALS", false, "", ""},
  };
  for (const LineCase& c : cases) {
    std::string name, value;
    EXPECT_EQ(ParseDefaultsLine(c.line, name, value), c.usable) << c.line;
    if (c.usable) {
      EXPECT_EQ(name, c.name) << c.line;
      EXPECT_EQ(value, c.value) << c.line;
    }
  }
}

TEST(DefaultsFile, LinesWithANulAreNotUsable) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the NUL and the bytes after it. As a plain C string the second line would
  // end at the NUL and read as TG_A=1, which is usable.
  for (std::string_view line : {"TG_A\0B=1"sv, "TG_A=1\0rest"sv, "\0=1"sv}) {
    std::string name, value;
    EXPECT_FALSE(ParseDefaultsLine(line, name, value)) << line.size();
  }
}

TEST(DefaultsFile, SetsOnlyUnsetVariablesAndKeepsEmptyOnes) {
  const TempDir dir;
  const std::filesystem::path file = dir / "tg_defaults.env";
  {
    std::ofstream out(file, std::ios::binary);
    out << "TGT_NEW=from-file\nTGT_KEEP=from-file\nTGT_EMPTY_SET=from-file\nTGT_BLANK=\n"
           "#TGT_COMMENT=1\n=TGT_NONAME\nTGT_NOEQ\n";
  }
  // A variable that already exists wins over the file even when its value is empty, so only
  // TGT_NEW may end up as "from-file".
  setenv("TGT_KEEP", "mine", 1);
  setenv("TGT_EMPTY_SET", "", 1);
  unsetenv("TGT_NEW");
  unsetenv("TGT_BLANK");
  unsetenv("TGT_COMMENT");
  ::testing::internal::CaptureStderr();
  const std::string err = ApplyDefaultsFile(file);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "printed only once the log runs";
  EXPECT_STREQ(std::getenv("TGT_NEW"), "from-file");
  EXPECT_STREQ(std::getenv("TGT_KEEP"), "mine");
  EXPECT_STREQ(std::getenv("TGT_EMPTY_SET"), "");
  // An empty value in the file still creates the variable, which getenv tells apart from an unset
  // one by returning non-null.
  ASSERT_NE(std::getenv("TGT_BLANK"), nullptr);
  EXPECT_STREQ(std::getenv("TGT_BLANK"), "");
  EXPECT_EQ(std::getenv("TGT_COMMENT"), nullptr);
  EXPECT_NE(err.find("[defaults] TGT_NEW=from-file (from tg_defaults.env; set TGT_NEW in the "
                     "environment to override)\n"),
            std::string::npos);
  EXPECT_EQ(err.find("TGT_KEEP"), std::string::npos);
}

TEST(DefaultsFile, MissingFileIsSilent) {
  EXPECT_EQ(ApplyDefaultsFile("/nonexistent/tg_defaults.env"), "");
}

TEST(ArgumentPrepass, DebugMenuRemovedAnywhereAndReported) {
  char a0[] = "tg_runtime", a1[] = "--debug-menu", a2[] = "--smoke", a3[] = "--debug-menu";
  char* argv[] = {a0, a1, a2, a3};
  unsetenv("TG_DEBUG_MENU");
  std::string report;
  // Both copies of the flag go, leaving the program name and --smoke out of four arguments. Each
  // copy adds its own line to the report, hence line + line below.
  auto kept = StripDebugMenuArgs(4, argv, report);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_STREQ(kept[1], "--smoke");
  EXPECT_STREQ(std::getenv("TG_DEBUG_MENU"), "1");
  const std::string line =
      "[option] --debug-menu -> TG_DEBUG_MENU=1 (the title's own debug menu: F4 opens it, F2 the "
      "DebugJump screen)\n";
  EXPECT_EQ(report, line + line);
}
}  // namespace
