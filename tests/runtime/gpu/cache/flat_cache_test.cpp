// The open-addressing map: sizing, the load limit, tombstones, generations, the poison
// switch, the hitch lines and a differential run against std::unordered_map.
#include "runtime/gpu/cache/flat_cache.h"

#include <random>
#include <unordered_map>

#include <gtest/gtest.h>

#include "tests/support/capture.h"
#include "tests/support/text.h"

namespace {
// The counters are globals shared by all tables, so they are zeroed before each test to let the
// tests check absolute numbers. The poison switch is also cleared afterwards, since leaving it on
// would make lookups in later tests miss.
struct FlatCacheTest : ::testing::Test {
  void SetUp() override {
    g_flatGrows = g_flatGrowNs = g_flatGrowWorstNs = 0;
    g_flatGrowLoud = 0;
    g_flatCacheLookups = g_flatCacheProbes = 0;
    g_flatCacheVerifyPoison = 0;
  }
  void TearDown() override { g_flatCacheVerifyPoison = 0; }
};

// Keys whose home slot in a table of `capacity` slots is `slot`.
std::vector<uint64_t> KeysAtHome(uint32_t capacity, uint32_t slot, size_t n) {
  // Candidates are tried upwards from 1, so the result is repeatable and a longer list starts with
  // the shorter one: element 4 of a five-key list is new to a chain built from four. The mask
  // needs a power-of-two capacity.
  std::vector<uint64_t> keys;
  for (uint64_t k = 1; keys.size() < n; ++k)
    if ((static_cast<uint32_t>(FlatCache_Hash(k)) & (capacity - 1)) == slot) keys.push_back(k);
  return keys;
}

uint64_t g_fakeNs = 0;
uint64_t g_fakeStep = 0;
// Each reading advances the time by one step, so two readings around a growth differ by exactly
// g_fakeStep.
uint64_t FakeClock() { return g_fakeNs += g_fakeStep; }
}  // namespace

TEST_F(FlatCacheTest, NeverSizedThenFirstInsertSizesTo1024) {
  FlatCache<int> t;
  EXPECT_EQ(t.Find(5), nullptr);
  // A table without slots answers before it counts, so this miss is not a lookup.
  EXPECT_EQ(g_flatCacheLookups, 0u);
  EXPECT_EQ(*t.Insert(5, 9), 9);
  EXPECT_EQ(t.capacity(), 1024u);
  // Sizing on the first insert counts as a growth, while an explicit Reserve on a new table does
  // not, as the next test shows.
  EXPECT_EQ(g_flatGrows, 1u);
  ASSERT_NE(t.Find(5), nullptr);
  EXPECT_EQ(g_flatCacheLookups, 1u);
  EXPECT_GE(g_flatCacheProbes, 1u);
}

TEST_F(FlatCacheTest, SevenHundredSixteenFitAndTheNextDoubles) {
  FlatCache<int> t;
  t.Reserve(1024);
  // The load limit is 70% of the slots, rounded down: 1024 * 0.7 = 716.8, so 716 entries fit and
  // the 717th forces the doubling.
  for (int k = 0; k < 716; ++k) t.Insert(static_cast<uint64_t>(k) + 100, k);
  EXPECT_EQ(t.capacity(), 1024u);
  EXPECT_EQ(g_flatGrows, 0u);
  t.Insert(99, -1);
  EXPECT_EQ(t.capacity(), 2048u);
  EXPECT_EQ(g_flatGrows, 1u);
  EXPECT_EQ(t.live(), 717u);
  // Rehashing into 2048 slots must carry each old entry over with its value.
  for (int k = 0; k < 716; ++k) ASSERT_EQ(*t.Find(static_cast<uint64_t>(k) + 100), k);
}

TEST_F(FlatCacheTest, TombstonesKeepChainsAndAreReused) {
  FlatCache<int> t;
  t.Reserve(1024);
  // Four keys with one home slot have to sit along a single probe chain, so erasing the second
  // puts a gap in front of the last two.
  const std::vector<uint64_t> chain = KeysAtHome(1024, 7, 4);
  for (size_t i = 0; i < chain.size(); ++i) t.Insert(chain[i], static_cast<int>(i));
  t.Erase(chain[1]);
  EXPECT_EQ(t.live(), 3u);
  EXPECT_EQ(t.tombstones(), 1u);
  EXPECT_EQ(t.Find(chain[1]), nullptr);
  // The probe must walk past the tombstone; stopping there as at an empty slot would lose the two
  // later keys.
  EXPECT_EQ(*t.Find(chain[2]), 2);
  EXPECT_EQ(*t.Find(chain[3]), 3);
  // A new key of the same chain takes the first tombstone.
  const uint64_t fresh = KeysAtHome(1024, 7, 5)[4];
  t.Insert(fresh, 40);
  EXPECT_EQ(t.tombstones(), 0u);
  EXPECT_EQ(t.live(), 4u);
  int slots = 0, at = -1;
  t.ForEach([&](uint64_t k, int v) {
    if (k == fresh) at = slots;
    (void)v;
    ++slots;
  });
  EXPECT_EQ(at, 1);  // the erased entry's slot, in slot order
  // Overwriting a live key changes the value only.
  t.Insert(chain[0], 77);
  EXPECT_EQ(*t.Find(chain[0]), 77);
  EXPECT_EQ(t.live(), 4u);
}

TEST_F(FlatCacheTest, TombstonesAloneRebuildAtTheSameCapacity) {
  FlatCache<int> t;
  t.Reserve(1024);
  for (uint64_t k = 0; k < 716; ++k) t.Insert(k + 1, 1);
  for (uint64_t k = 0; k < 100; ++k) t.Erase(k + 1);
  EXPECT_EQ(t.live(), 616u);
  EXPECT_EQ(t.tombstones(), 100u);
  t.Insert(5000, 2);  // 616 + 100 + 1 > 716, but 617 fits
  EXPECT_EQ(t.capacity(), 1024u);
  EXPECT_EQ(t.tombstones(), 0u);
  EXPECT_EQ(t.live(), 617u);
  // A rebuild at the same capacity still counts as a growth, because it rehashes the live entries.
  EXPECT_EQ(g_flatGrows, 1u);
  EXPECT_EQ(t.Find(50), nullptr);
  EXPECT_EQ(*t.Find(700), 1);
}

TEST_F(FlatCacheTest, ClearIsANewGenerationAndWrapsAtTheTop) {
  FlatCache<int> t;
  t.Insert(1, 1);
  t.Clear();
  EXPECT_EQ(t.generation(), 2u);
  EXPECT_EQ(t.Find(1), nullptr);
  EXPECT_EQ(t.live(), 0u);
  t.Insert(2, 2);
  // Jumps to the last generation, so a single Clear reaches the wrap back to 1.
  t.SetGenerationForTest(0x7FFFFFFF);
  t.Insert(3, 3);
  t.Clear();
  EXPECT_EQ(t.generation(), 1u);
  EXPECT_EQ(t.Find(3), nullptr);
  EXPECT_EQ(t.Find(2), nullptr);  // an old generation-1 tag was zeroed, not revived
  t.Insert(4, 4);
  EXPECT_EQ(*t.Find(4), 4);
}

TEST_F(FlatCacheTest, PoisonLooksForTheNeighbouringKey) {
  FlatCache<int> t;
  t.Insert(10, 1);
  g_flatCacheVerifyPoison = 1;
  EXPECT_EQ(t.Find(10), nullptr);
  // Insert is not affected by the switch: it stores 11 under 11, which is where the poisoned
  // lookup of 10 then lands.
  t.Insert(11, 2);
  ASSERT_NE(t.Find(10), nullptr);
  EXPECT_EQ(*t.Find(10), 2);
}

TEST_F(FlatCacheTest, SlowGrowthsPrintAtMostTwelveHitchLines) {
  uint64_t (*saved)() = g_flatCacheClock;
  g_flatCacheClock = FakeClock;
  g_fakeStep = 2500000;  // every growth takes 2.5 ms
  const std::string err = CaptureStderr([] {
    // A new table on each pass makes each insert a first sizing, hence 14 growths. The limit on
    // printed lines is shared between tables, so only 12 of them are reported.
    for (int n = 0; n < 14; ++n) {
      FlatCache<int> t;
      t.Insert(1, 1);
    }
  });
  g_flatCacheClock = saved;
  EXPECT_EQ(g_flatGrows, 14u);
  EXPECT_EQ(CountOf(err, "[vk] flat cache grow #"), 12u) << err;
  EXPECT_TRUE(Has(err,
                  "[vk] flat cache grow #1 took 2.50 ms (0 live entries into 1024 slots) "
                  "\xe2\x80\x94 this is a per-frame HITCH if it lands mid-frame\n"))
      << err;
  EXPECT_EQ(g_flatGrowWorstNs, 2500000u);
  // The totals include the two growths that printed nothing: 14 * 2.5 ms = 35 ms.
  EXPECT_EQ(g_flatGrowNs, 14u * 2500000u);
}

TEST_F(FlatCacheTest, AgreesWithUnorderedMapUnderRandomOperations) {
  // The fixed seed replays the same sequence on each run, so a failing step number can be
  // reproduced.
  std::mt19937_64 rng(31);
  FlatCache<uint64_t> t;
  std::unordered_map<uint64_t, uint64_t> ref;
  for (int step = 0; step < 60000; ++step) {
    const uint64_t key = rng() % 3000;  // collisions and reuse
    switch (rng() % 16) {
      case 0:
        // Both conditions together clear about once in 16 * 200 = 3200 steps, some 19 times in the
        // run, which leaves the table time to fill in between.
        if (rng() % 200 == 0) {
          t.Clear();
          ref.clear();
        }
        break;
      case 1:
        // Asks for 1024 to 8192 slots, which may be less than the table already has; the contents
        // must survive either way.
        if (rng() % 500 == 0) t.Reserve(1u << (10 + rng() % 4));
        break;
      case 2:
      case 3:
      case 4:
        t.Erase(key);
        ref.erase(key);
        break;
      case 5: {
        uint64_t* v = t.FindOrInsert(key);
        uint64_t& r = ref[key];
        // The map's operator[] creates a missing value as 0, so FindOrInsert must do the same,
        // even in a slot that held an erased entry.
        ASSERT_EQ(*v, r);
        *v = r = step;
        break;
      }
      default: {
        const uint64_t v = rng();
        t.Insert(key, v);
        ref[key] = v;
        break;
      }
    }
    ASSERT_EQ(t.live(), ref.size()) << step;
    const uint64_t probe = rng() % 3000;
    const uint64_t* got = t.Find(probe);
    const auto it = ref.find(probe);
    ASSERT_EQ(got != nullptr, it != ref.end()) << step;
    if (got) ASSERT_EQ(*got, it->second);
  }
  size_t n = 0;
  t.ForEach([&](uint64_t k, uint64_t v) {
    // at() throws for a key the reference lacks, so a stale entry cannot pass unnoticed. The
    // assertion leaves only the lambda, not the test.
    ASSERT_EQ(ref.at(k), v);
    ++n;
  });
  EXPECT_EQ(n, ref.size());
}
