// The renderer's counters: exact under contention, created by their first pass, sorted by
// bytes, shared by name.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gpu/renderer.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"

namespace {
// Returns all ones for a name that is not registered, so a missing counter cannot be taken for one
// that exists and stands at 0.
uint64_t ValueOf(const std::string& name) {
  for (auto& [n, v] : CounterSnapshot())
    if (n == name) return v;
  return ~0ull;
}

void HotSite() { TG_COUNT("test: hot site"); }
void OtherSiteSameName() { TG_COUNT("test: hot site"); }
void FamilySite(unsigned i) { TG_COUNT_FAMILY(4, "test family %u", i); }

// Odd and even threads go through different call sites of one name, so the sum of 800,000 holds
// only if both reach the same counter and no increment is lost. The named counter gets 1,000 from
// each thread, 8,000 in all.
TEST(RendererCounters, ExactFromEightThreads) {
  constexpr int kThreads = 8, kEach = 100'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        if (t % 2)
          HotSite();
        else
          OtherSiteSameName();
        if (i % 100 == 0) TG_COUNT_NAMED("test: rare named");
      }
    });
  // The threads must be joined before the counters are read, or the totals would still be moving.
  for (auto& th : threads) th.join();
  EXPECT_EQ(ValueOf("test: hot site"), uint64_t(kThreads) * kEach);
  EXPECT_EQ(ValueOf("test: rare named"), uint64_t(kThreads) * kEach / 100);
}

TEST(RendererCounters, FirstPassCreatesWithOneAndFamiliesTogether) {
  TG_COUNT("test: first pass");
  EXPECT_EQ(ValueOf("test: first pass"), 1u);
  // Asking for the slot registers the name without counting.
  EXPECT_EQ(*CounterSlot("test: slot only"), 0u);
  EXPECT_EQ(ValueOf("test: slot only"), 0u);
  // One pass through member 2 registers all four members, so 0 and 3 read 0 and not the missing
  // value.
  FamilySite(2);
  FamilySite(2);
  EXPECT_EQ(ValueOf("test family 0"), 0u);
  EXPECT_EQ(ValueOf("test family 2"), 2u);
  EXPECT_EQ(ValueOf("test family 3"), 0u);
  // A formatted name may live in a temporary buffer.
  char buf[32];
  // The buffer is overwritten after the call, so the counter must have kept its own copy of the
  // name.
  std::snprintf(buf, sizeof buf, "test: formatted %d", 7);
  uint64_t* slot = Count(buf);
  std::snprintf(buf, sizeof buf, "overwritten");
  EXPECT_EQ(*slot, 1u);
  EXPECT_EQ(ValueOf("test: formatted 7"), 1u);
}

TEST(RendererCounters, NamesSortByBytes) {
  // Upper case sorts first, as Z is 0x5A and a is 0x61. The snapshot also holds other counters,
  // hence the filter below.
  Count("mip: b");
  Count("draw: a");
  Count("draw: Z");
  std::vector<std::string> order;
  for (auto& [n, v] : CounterSnapshot())
    if (n == "mip: b" || n == "draw: a" || n == "draw: Z") order.push_back(n);
  EXPECT_EQ(order, (std::vector<std::string>{"draw: Z", "draw: a", "mip: b"}));
}

TEST(RendererCounters, LastFrameDrawsIsZeroWithoutARenderer) {
  EXPECT_EQ(VkRenderer_LastFrameDraws(), 0u);
}
}  // namespace
