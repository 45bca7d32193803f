/*
 * Checks numeric settings in two layers. Table rows drive Env_ParseNumber, which reports success
 * and fills an output, then Env_Number reads a real environment variable and its stderr text is
 * compared. The second test changes the process environment, so it clears its variable before and
 * after.
 */
#include "runtime/cpu/core/env.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {
struct NumberCase {
  const char* text;
  int base;
  uint64_t min, max;
  bool ok;
  uint64_t value;
};

TEST(EnvNumber, ParsesOnlyWholeNumbersInTheRange) {
  // With base 0 the prefix picks the base: 0x1F is 16 + 15 = 31, 017 is 8 + 7 = 15, and 019 fails
  // because 9 is no octal digit. Base 16 takes the 0x prefix or leaves it out.
  const NumberCase cases[] = {
      {"0", 10, 0, 10, true, 0},
      {"10", 10, 0, 10, true, 10},
      {"11", 10, 0, 10, false, 0},
      {"-1", 10, 0, UINT64_MAX, false, 0},  // no wrap to 4,294,967,295
      {"+3", 10, 0, 10, false, 0},
      {"abc", 10, 0, 10, false, 0},
      {"", 10, 0, 10, false, 0},
      {"3x", 10, 0, 10, false, 0},
      {" 3", 10, 0, 10, false, 0},
      {"3 ", 10, 0, 10, false, 0},
      {"0", 10, 1, 8, false, 0},
      {"18446744073709551615", 10, 0, UINT64_MAX, true, UINT64_MAX},
      {"18446744073709551616", 10, 0, UINT64_MAX, false, 0},
      {"4294967296", 10, 0, UINT32_MAX, false, 0},
      {"0x1F", 0, 0, 100, true, 31},
      {"017", 0, 0, 100, true, 15},
      {"019", 0, 0, 100, false, 0},
      {"0x", 0, 0, 100, false, 0},
      {"0x10", 10, 0, 100, false, 0},
      {"82000000", 16, 0, UINT32_MAX, true, 0x82000000},
      {"0xfffffffc", 16, 0, UINT32_MAX, true, 0xFFFFFFFC},
      {"1g", 16, 0, UINT32_MAX, false, 0},
      {"A0001000", 16, 0, UINT32_MAX, true, 0xA0001000},  // a hex digit may lead
      {"-A", 16, 0, UINT32_MAX, false, 0},
      {"a", 10, 0, 100, false, 0},
  };
  for (const NumberCase& c : cases) {
    // No row expects 12345, so a refused parse that still wrote to the output would show.
    uint64_t out = 12345;
    EXPECT_EQ(Env_ParseNumber(c.text, c.min, c.max, &out, c.base), c.ok) << c.text;
    EXPECT_EQ(out, c.ok ? c.value : 12345u) << c.text;
  }
}

TEST(EnvNumber, BadValueWarnsOnceNamingTheVariableAndKeepsTheDefault) {
  const char* kName = "TG_ENV_TEST_NUMBER";
  unsetenv(kName);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Env_Number(kName, 7, 0, 100), 7u);
  // Set but empty counts like unset: the default comes back and nothing is printed.
  setenv(kName, "", 1);
  EXPECT_EQ(Env_Number(kName, 7, 0, 100), 7u);
  setenv(kName, "42", 1);
  EXPECT_EQ(Env_Number(kName, 7, 0, 100), 42u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // A sign, non-digits and one past the maximum. Each value has its own capture, so the equality
  // below also proves one line per call.
  for (const char* bad : {"-1", "abc", "101"}) {
    setenv(kName, bad, 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Env_Number(kName, 7, 0, 100), 7u) << bad;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, std::string("[env] TG_ENV_TEST_NUMBER=") + bad +
                       " is not a whole number in 0..100 — using 7\n");
  }
  unsetenv(kName);
}
}  // namespace
