// The stand-in's function table: sane, sorted, and every import thunk bound.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "generated/ppc_recomp_shared.h"
#include "runtime/cpu/startup/startup.h"

namespace {
// Checks the function table from two sides: the real one is matched against the export list and
// passed to SmokeCheckMappings, then hand-made tables pin down what that check prints and counts.
// Entries copies the real table up to its terminator, where host and guest are both zero, so an
// entry with only a null host stays in the copy for the tests to catch.
std::vector<PPCFuncMapping> Entries() {
  std::vector<PPCFuncMapping> v;
  for (const PPCFuncMapping* e = PPCFuncMappings; e->host != nullptr || e->guest != 0; ++e)
    v.push_back(*e);
  return v;
}

TEST(Mappings, EveryImportThunkHasAHostFunction) {
  auto entries = Entries();
  std::vector<std::pair<uint32_t, PPCFunc*>> thunks;
  uint32_t index = 0;
// Only F rows advance the index; V rows expand to nothing. The thunk addresses therefore follow
// the order of the function rows in the list, the first at kStandinThunkBase itself.
#define TG_EXPORT(module, ordinal, name, kind, family) MAPPING_TEST_##kind(name)
#define MAPPING_TEST_F(name) \
  thunks.push_back({kStandinThunkBase + kStandinThunkStride * index++, __imp__##name});
#define MAPPING_TEST_V(name)
#include "runtime/loader/export_table.inc"
#undef TG_EXPORT
#undef MAPPING_TEST_F
#undef MAPPING_TEST_V
  ASSERT_FALSE(thunks.empty());
  for (auto [guest, host] : thunks) {
    bool found = false;
    // No break on a match, so a guest address listed twice has both hosts checked.
    for (const auto& e : entries)
      if (e.guest == guest) {
        found = true;
        EXPECT_EQ(e.host, host) << std::hex << guest;
        EXPECT_NE(e.host, nullptr) << std::hex << guest;
      }
    EXPECT_TRUE(found) << std::hex << guest;
  }
}

TEST(Mappings, SortedInsideTheImageAndPassesSmoke) {
  auto entries = Entries();
  for (size_t i = 1; i < entries.size(); ++i) EXPECT_LT(entries[i - 1].guest, entries[i].guest);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int rc = SmokeCheckMappings(PPCFuncMappings);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, 0) << err;
  EXPECT_NE(out.find("OK: every generated symbol resolved and every mapping entry is sane."),
            std::string::npos);
}

// Only its address is used, as a host that is not null.
PPC_FUNC(FakeHost) {}

TEST(Smoke, BrokenTablePrintsAtMostTwentyFailures) {
  std::vector<PPCFuncMapping> table = {
      {0x82150000, nullptr},   // null host
      {0x80000000, FakeHost},  // outside the image
      {0x82150002, FakeHost},  // misaligned
      {0x82150002, FakeHost},  // misaligned and not increasing
  };
  // Aligned and rising by 4, so only the first of these, coming after 0x82150002, also breaks the
  // order.
  for (uint32_t i = 0; i < 25; ++i) table.push_back({0x70000000 + 4 * i, FakeHost});
  table.push_back({0, nullptr});
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int rc = SmokeCheckMappings(table.data());
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, 1);
  EXPECT_NE(err.find("  FAIL [0] 0x82150000: null host function pointer\n"), std::string::npos);
  EXPECT_NE(err.find("  FAIL [1] 0x80000000: guest address outside the image\n"),
            std::string::npos);
  EXPECT_NE(err.find("  FAIL [2] 0x82150002: guest address not word-aligned\n"), std::string::npos);
  EXPECT_NE(err.find("  FAIL [3] 0x82150002: guest address not strictly increasing (duplicate or "
                     "unsorted)\n"),
            std::string::npos);
  size_t lines = 0;
  // The bracket in the tag keeps the closing "FAIL: 32" line out of the count.
  for (size_t p = err.find("  FAIL ["); p != std::string::npos; p = err.find("  FAIL [", p + 1))
    ++lines;
  EXPECT_EQ(lines, 20u);
  // 1 + 2 + 1 + 2 + 26: entries 1 and 4 also go backwards; the low ones are outside the image.
  EXPECT_NE(err.find("  ... and 12 more\n"), std::string::npos) << err;
  EXPECT_NE(err.find("FAIL: 32 bad mapping entries.\n"), std::string::npos) << err;
  // 4 + 25 entries, terminator left out. The range is lowest to highest, not first to last: the
  // table ends at 0x70000060.
  EXPECT_NE(out.find("  mapped 29 entries, 0x70000000..0x82150002\n"), std::string::npos) << out;
}

TEST(Smoke, EmptyTable) {
  // A terminator alone must fail rather than pass for having no bad entry.
  PPCFuncMapping table[] = {{0, nullptr}};
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(SmokeCheckMappings(table), 1);
  ::testing::internal::GetCapturedStdout();
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("FAIL: the mapping table is empty.\n"),
            std::string::npos);
}
}  // namespace
