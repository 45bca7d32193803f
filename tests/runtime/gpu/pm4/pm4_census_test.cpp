/*
 * Checks the packet census, meaning the counters the walk keeps and the optional verification of
 * them. Verification is switched by environment variables, so MismatchesWith reruns MismatchChild
 * in a child process and parses the number it prints. The counting test stays in this process and
 * reads the totals after two threads have walked.
 */
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/gpu/pm4/command_processor.h"
#include "tests/support/pm4_fixture.h"
#include "tests/support/process.h"

namespace {
// Walks 30,000 packets and prints the census check's answer.
TEST(Pm4Census, MismatchChild) {
  if (std::getenv("TG_CENSUS_CHILD") == nullptr) GTEST_SKIP() << "child only";
  Pm4Fixture f;
  for (int round = 0; round < 10; ++round) {
    pm4::Pm4Writer ring;
    for (int i = 0; i < 1000; ++i)
      ring.Registers(0x2000 + uint32_t(i % 64), {uint32_t(i)}).DrawIndx2(4, 3).Filler(1);
    f.Submit(ring);
  }
  uint64_t blocks = 0;
  std::printf("mismatches=%llu blocks=%llu\n", (unsigned long long)Pm4_CensusMismatches(&blocks),
              (unsigned long long)blocks);
}

uint64_t MismatchesWith(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> all = env;
  all["TG_CENSUS_CHILD"] = "1";
  std::string out;
  EXPECT_TRUE(RunSelfTestsWith("Pm4Census.MismatchChild", all, &out)) << out;
  size_t at = out.find("mismatches=");
  // A child that printed no report must not pass for one with zero mismatches.
  if (at == std::string::npos) return ~0ull;
  return std::strtoull(out.c_str() + at + 11, nullptr, 10);
}

TEST(Pm4Census, VerifiedCountersAgreeUnlessPoisoned) {
  EXPECT_EQ(MismatchesWith({{"TG_PM4_VERIFY_COUNTERS", "1"}}), 0u);
  EXPECT_GT(
      MismatchesWith({{"TG_PM4_VERIFY_COUNTERS", "1"}, {"TG_PM4_VERIFY_COUNTERS_POISON", "1"}}),
      0u);
  EXPECT_EQ(MismatchesWith({}), 0u) << "without verification the check answers 0";
}

// This thread walks one packet and the other walks two, giving 3 packets and 3 + 1 register
// writes. Type 4 and opcode 128 lie one past what a header's 2-bit type and 7-bit opcode can
// express, so both lookups expect 0.
TEST(Pm4Census, BlocksOfEveryWalkingThreadAreSummed) {
  Pm4Fixture f;
  pm4::Pm4Writer ring;
  ring.Registers(0x2000, {1, 2, 3});
  f.Submit(ring);
  std::thread([&] {
    pm4::Pm4Writer more;
    more.Registers(0x2010, {1}).DrawIndx2(4, 3);
    f.Submit(more);
  }).join();
  EXPECT_EQ(Pm4_PacketCount(), 3u);
  EXPECT_EQ(Pm4_TypeCount(0), 2u);
  EXPECT_EQ(Pm4_OpcodeCount(0x36), 1u);
  EXPECT_EQ(Pm4_RegisterWriteCount(), 4u);
  EXPECT_EQ(Pm4_TypeCount(4), 0u);
  EXPECT_EQ(Pm4_OpcodeCount(128), 0u);
}
}  // namespace
