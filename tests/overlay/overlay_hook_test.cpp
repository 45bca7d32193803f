#include <gtest/gtest.h>

#include "tests/support/process.h"

TEST(OverlayHook, TextsModePrintsSixCompleteLanguages) {
  ProcessResult result = RunProcess({TG_OVERLAY_HOOK_EXE, "texts"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out,
            "lang en rows 351 empty 0 conversions-differ 0\n"
            "lang fr rows 351 empty 0 conversions-differ 0\n"
            "lang es rows 351 empty 0 conversions-differ 0\n"
            "lang it rows 351 empty 0 conversions-differ 0\n"
            "lang ja rows 351 empty 0 conversions-differ 0\n"
            "lang ko rows 351 empty 0 conversions-differ 0\n");
  EXPECT_EQ(RunProcess({TG_OVERLAY_HOOK_EXE}).exitCode, 2);
}
