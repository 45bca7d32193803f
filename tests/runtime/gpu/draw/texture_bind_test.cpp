/*
 * Checks the texture binder's sampler keys, sampler settings, slot tables and memo through hooks
 * in place of the real upload and sampler calls. The fixture tests write fetch constants into a
 * plain register array, bind or look up a sampler, then read back the table bytes, the captured
 * calls or the change in a named counter. The hooks reach their state through two globals, so
 * setup must point these at the fixture before anything binds. Counters and the texture generation
 * outlive a test, which is why counters are compared with a value taken beforehand.
 */
#include "runtime/gpu/draw/texture_bind.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gpu/draw/draw_internal.h"
#include "runtime/gpu/vulkan/texture_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"

namespace {
// Register index of fetch constant 0. A constant is six dwords, so constant 2 starts at 0x4800 +
// 12 = 0x480C.
constexpr uint32_t kFetchBase = 0x4800;

uint64_t CounterValue(const char* name) { return *CounterSlot(name); }

// The texture cache as the binder sees it: a bindless index per (fetch slot, dimension), and
// every uncached call counted.
struct FakeCache {
  // Keyed by {slot, dimension}. A pair that is absent resolves to 0, the same index the binder
  // reports as the dummy.
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> index;
  std::vector<std::pair<uint32_t, uint32_t>> calls;
};
// The hook has no context argument, so it finds the current fixture's fake here. The pointer is
// good only between SetUp and TearDown.
FakeCache* g_cache = nullptr;
uint32_t CountingUncached(uint8_t*, const uint32_t*, uint32_t slot, uint32_t dim) {
  // Recorded before the lookup, so a request that resolves to 0 counts as a call too.
  g_cache->calls.push_back({slot, dim});
  auto it = g_cache->index.find({slot, dim});
  return it == g_cache->index.end() ? 0 : it->second;
}

// vkCreateSampler and the set-3 write, captured.
struct SamplerCapture {
  std::vector<VkSamplerCreateInfo> created;
  std::vector<std::pair<uint32_t, VkSampler>> written;
  // How many of the next creations are refused; each refusal uses one up, after which creation
  // works again.
  int failNext = 0;
};
SamplerCapture* g_samplers = nullptr;
VkResult CaptureCreate(const VkSamplerCreateInfo& info, VkSampler* out) {
  if (g_samplers->failNext > 0) {
    --g_samplers->failNext;
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  }
  // Pushed first because the handle is built from the new size: the first sampler is 0x1001, the
  // second 0x1002, so handles differ and are never null. A refused creation returned earlier, so
  // this list holds successes only.
  g_samplers->created.push_back(info);
  *out = reinterpret_cast<VkSampler>(uintptr_t(0x1000 + g_samplers->created.size()));
  return VK_SUCCESS;
}
void CaptureWrite(uint32_t element, VkSampler sampler) {
  g_samplers->written.push_back({element, sampler});
}

class TexBind : public testing::Test {
 protected:
  void SetUp() override {
    g_cache = &cache;
    g_samplers = &samplers;
    g_uploadTextureUncached = CountingUncached;
    // Tests expect the first sampler they make at element 1, so they rely on this call to start
    // the heap and its keys afresh.
    Heap(64, 16);
    regs.assign(0x5000, 0);
    shared.assign(2192, 0);
    ++g_texGen;  // no memo entry of an earlier test stays valid
  }
  void TearDown() override {
    // The counting hook writes into a member of this fixture, so the real upload has to be back
    // before the fixture is destroyed.
    g_uploadTextureUncached = UploadTextureUncached;
    TextureBind_SetSamplerOps(nullptr);
  }
  // The capacity counts element 0, the default sampler, so 64 leaves 63 elements for samplers made
  // on demand. A test may call this again to replace the heap from SetUp.
  void Heap(uint32_t capacity, float deviceMax) {
    SamplerHeapOps ops;
    ops.create = CaptureCreate;
    ops.write = CaptureWrite;
    ops.capacity = capacity;
    ops.deviceMaxAniso = deviceMax;
    TextureBind_SetSamplerOps(&ops);
  }
  // Writes dwords 0, 2 and 3 only; the other three keep what they held. Dword 0 carries the clamps
  // and dword 3 the filter and anisotropy fields. Leaving out d2 stores 0 there.
  void Fetch(uint32_t slot, uint32_t d0, uint32_t d3, uint32_t d2 = 0) {
    uint32_t* fc = &regs[kFetchBase + 6 * slot];
    fc[0] = d0;
    fc[2] = d2;
    fc[3] = d3;
  }
  // The first argument is a byte offset into the shared block, not an index. The entry is copied
  // out with memcpy because the block is a byte array.
  uint32_t Table(uint32_t table, uint32_t slot) const {
    uint32_t v;
    std::memcpy(&v, shared.data() + table + 4 * slot, 4);
    return v;
  }
  // Builds a new binder for each call. A repeat that makes no cache call therefore shows that the
  // memo outlives the binder.
  void Bind(const std::vector<int32_t>& slots, const std::vector<int32_t>& dims) {
    TextureBinder bind(nullptr, regs.data(), 0x11, 0x22, shared.data());
    bind(slots, dims);
  }
  FakeCache cache;
  SamplerCapture samplers;
  std::vector<uint32_t> regs;
  std::vector<uint8_t> shared;
};

// The key has to work as a direct index into a table: in range, no two field combinations on one
// key, and no gaps. The loops cover 8 x 8 x 512 = 32768 combinations.
TEST_F(TexBind, TheSamplerKeyIsUniqueBelowTheTableSizeAndIgnoresTheTopOfDwordThree) {
  std::set<uint32_t> keys;
  for (uint32_t cx = 0; cx < 8; ++cx)
    for (uint32_t cy = 0; cy < 8; ++cy)
      for (uint32_t field = 0; field < 512; ++field) {
        // Clamp X is bits 10..12 and clamp Y bits 13..15 of dword 0. The nine bits from 19 to 27
        // of dword 3 hold mag, min, mip (two bits each) and anisotropy (three).
        const uint32_t d0 = (cx << 10) | (cy << 13), d3 = field << 19;
        const uint32_t key = SamplerKey(d0, d3, false);
        ASSERT_LT(key, kSamplerKeys);
        keys.insert(key);
        // Bits outside the fields change nothing, above all bits 28..31 of dword 3.
        ASSERT_EQ(SamplerKey(d0 | (0xFFFF03FFu & ~(0x3Fu << 10)), d3 | 0xF007FFFFu, false), key);
      }
  // With every key below the limit, a set of exactly this size means that each table entry is
  // reached by one combination.
  EXPECT_EQ(keys.size(), size_t(kSamplerKeys));
  // Two constants that differ only there share one sampler.
  Fetch(0, 2u << 10, (1u << 19) | (0x5u << 28));
  // 0x5 and 0xA are complements, so all four of the top bits differ from constant 0.
  Fetch(1, 2u << 10, (1u << 19) | (0xAu << 28));
  EXPECT_EQ(SamplerIndexForFetch(regs.data(), 0), 1u);
  EXPECT_EQ(SamplerIndexForFetch(regs.data(), 1), 1u);
  EXPECT_EQ(samplers.created.size(), 1u);
  ASSERT_EQ(samplers.written.size(), 1u);
  EXPECT_EQ(samplers.written[0].first, 1u);
}

TEST_F(TexBind, FetchFieldsBecomeTheSamplersCreateInfo) {
  struct Case {
    uint32_t clampX, clampY, mag, min, mip, aniso;
    float deviceMax;
    // A signed limit on the anisotropy ratio; zero and negative values both turn anisotropy off.
    long cap;
    VkSamplerAddressMode u, v;
    VkFilter magF, minF;
    VkSamplerMipmapMode mipF;
    bool anisoOn;
    // Compared only in rows where anisotropy is on, so the 0 in the other rows is a filler.
    float maxAniso;
  };
  const auto W = VK_SAMPLER_ADDRESS_MODE_REPEAT, M = VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT,
             E = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, B = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
  const auto N = VK_FILTER_NEAREST, L = VK_FILTER_LINEAR;
  const auto MN = VK_SAMPLER_MIPMAP_MODE_NEAREST, ML = VK_SAMPLER_MIPMAP_MODE_LINEAR;
  const Case cases[] = {
      {0, 1, 0, 0, 0, 0, 16, 16, W, M, N, N, MN, false, 0},
      {2, 3, 1, 1, 1, 0, 16, 16, E, E, L, L, ML, false, 0},
      {4, 5, 2, 3, 2, 0, 16, 16, B, B, L, L, ML, false, 0},  // fields above linear: linear
      {6, 7, 1, 0, 0, 0, 16, 16, B, B, L, N, MN, false, 0},
      {0, 0, 1, 1, 0, 5, 8, 16, W, W, L, L, MN, true, 8},    // 16:1 on a device limited to 8
      {0, 0, 1, 1, 0, 1, 16, 16, W, W, L, L, MN, false, 0},  // field 1: no anisotropy
      {0, 0, 1, 1, 0, 2, 16, 16, W, W, L, L, MN, true, 2},
      {0, 0, 1, 1, 0, 4, 16, 4, W, W, L, L, MN, true, 4},   // TG_VK_ANISO caps it
      {0, 0, 1, 1, 0, 4, 16, 0, W, W, L, L, MN, false, 0},  // TG_VK_ANISO=0: off
      {0, 0, 1, 1, 0, 4, 16, -3, W, W, L, L, MN, false, 0},
      {0, 0, 1, 1, 0, 5, 0, 16, W, W, L, L, MN, false, 0},   // no device anisotropy
      {0, 0, 1, 1, 0, 6, 16, 16, W, W, L, L, MN, false, 0},  // field above 16:1: disabled
  };
  for (const Case& c : cases) {
    const uint32_t d0 = (c.clampX << 10) | (c.clampY << 13);
    // Anisotropy field n stands for a ratio of 2^(n-1), lowered to the smaller of the cap and the
    // device limit. Field 5 is 16 and becomes 8 on a device limited to 8; field 4 is 8 and becomes
    // 4 under a cap of 4.
    const uint32_t d3 = (c.mag << 19) | (c.min << 21) | (c.mip << 23) | (c.aniso << 25);
    const VkSamplerCreateInfo ci = SamplerCreateInfoFor(d0, d3, c.cap, c.deviceMax, false);
    SCOPED_TRACE(testing::Message() << "clamp " << c.clampX << "/" << c.clampY << " aniso "
                                    << c.aniso << " device " << c.deviceMax << " cap " << c.cap);
    EXPECT_EQ(ci.addressModeU, c.u);
    EXPECT_EQ(ci.addressModeV, c.v);
    EXPECT_EQ(ci.addressModeW, W);
    EXPECT_EQ(ci.magFilter, c.magF);
    EXPECT_EQ(ci.minFilter, c.minF);
    EXPECT_EQ(ci.mipmapMode, c.mipF);
    EXPECT_EQ(bool(ci.anisotropyEnable), c.anisoOn);
    if (c.anisoOn) {
      EXPECT_EQ(ci.maxAnisotropy, c.maxAniso);
    }
    EXPECT_EQ(ci.minLod, 0.0f);
    // 1000 is the value of VK_LOD_CLAMP_NONE, so the sampler itself cuts off no mip levels.
    EXPECT_EQ(ci.maxLod, 1000.0f);
    EXPECT_FALSE(ci.compareEnable);
    EXPECT_EQ(ci.borderColor, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK);
    EXPECT_FALSE(ci.unnormalizedCoordinates);
  }
  // TG_VK_NO_FETCH_CLAMP takes both clamps as wrap.
  const VkSamplerCreateInfo forced = SamplerCreateInfoFor((6u << 10) | (3u << 13), 0, 16, 16, true);
  EXPECT_EQ(forced.addressModeU, W);
  EXPECT_EQ(forced.addressModeV, W);
  // The key must ignore the clamps as well, or fetches that differ only in clamp would each use up
  // a heap element for the same sampler.
  EXPECT_EQ(SamplerKey((6u << 10) | (3u << 13), 0, true), 0u);
}

TEST_F(TexBind, MirrorOnceInXIsClampToEdgeCountedOncePerSamplerMade) {
  const uint64_t before = CounterValue("sampler: mirror-once served as clamp-to-edge");
  Fetch(3, 3u << 10, 1u << 19);
  testing::internal::CaptureStderr();
  EXPECT_EQ(SamplerIndexForFetch(regs.data(), 3), 1u);
  // The second lookup finds the key already filled. It must add neither a sampler nor a count, so
  // the counter below moves by one for two lookups.
  EXPECT_EQ(SamplerIndexForFetch(regs.data(), 3), 1u);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(samplers.created.size(), 1u);
  EXPECT_EQ(samplers.created[0].addressModeU, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE);
  EXPECT_EQ(samplers.created[0].addressModeV, VK_SAMPLER_ADDRESS_MODE_REPEAT);
  EXPECT_EQ(CounterValue("sampler: mirror-once served as clamp-to-edge"), before + 1);
  // The log shows the clamp the fetch asked for, mirror1, although the sampler was created with
  // clamp-to-edge.
  EXPECT_NE(err.find("[vk] sampler #1: mag=1 min=0 mip=0 anisoField=0 -> maxAniso 0  clamp "
                     "x=mirror1 y=wrap\n"),
            std::string::npos)
      << err;
}

TEST_F(TexBind, AFullHeapOrAFailedCreationServesTheDefaultAndTriesAgainNextTime) {
  Heap(3, 16);  // elements 1 and 2; 0 is the default sampler
  // The escaped bytes are an em dash in UTF-8. A counter is found by its text, so the spelling has
  // to match the one used when counting.
  const char* full = "sampler: set-3 heap FULL \xe2\x80\x94 fetch served the default";
  const char* failed = "sampler: vkCreateSampler FAILED \xe2\x80\x94 fetch served the default";
  const uint64_t fullBefore = CounterValue(full), failedBefore = CounterValue(failed);
  testing::internal::CaptureStderr();
  samplers.failNext = 1;
  Fetch(0, 0, 1u << 19);
  EXPECT_EQ(SamplerIndexForFetch(regs.data(), 0), 0u);
  EXPECT_EQ(CounterValue(failed), failedBefore + 1);
  EXPECT_EQ(SamplerIndexForFetch(regs.data(), 0), 1u);  // the key was left open: retried
  Fetch(1, 0, 2u << 19);
  EXPECT_EQ(SamplerIndexForFetch(regs.data(), 1), 2u);
  Fetch(2, 0, 3u << 19);
  EXPECT_EQ(SamplerIndexForFetch(regs.data(), 2), 0u);
  // A full heap is not remembered for the key: each lookup is counted again, which gives the + 2
  // below.
  EXPECT_EQ(SamplerIndexForFetch(regs.data(), 2), 0u);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(CounterValue(full), fullBefore + 2);
  // The hook would have accepted further creations, so a size of 2 shows that the full heap is
  // noticed before a sampler is made.
  EXPECT_EQ(samplers.created.size(), 2u);
  EXPECT_EQ(samplers.written.size(), 2u);
}

TEST_F(TexBind, OnlySlotsUpToFifteenAreBound) {
  cache.index[{2, 1}] = 9;
  // Slot 20 gets a real index too, so its absence from the calls and tables comes from its number
  // and not from a missing texture.
  cache.index[{20, 1}] = 10;
  Fetch(2, 0, 1u << 19);
  Fetch(20, 0, 1u << 19);
  Bind({2, 20}, {1, 1});
  ASSERT_EQ(cache.calls.size(), 1u);
  EXPECT_EQ(cache.calls[0], std::make_pair(2u, 1u));
  for (uint32_t s = 0; s < kBindSlots; ++s) {
    EXPECT_EQ(Table(kBindTable2D, s), s == 2 ? 9u : 0u) << s;
    EXPECT_EQ(Table(kBindTableSampler, s), s == 2 ? 1u : 0u) << s;
  }
}

TEST_F(TexBind, EachDimensionFillsItsTableAndAShortDimensionListBindsTwoD) {
  cache.index = {{{0, 0}, 5}, {{1, 1}, 6}, {{2, 2}, 7}, {{3, 3}, 8}, {{4, 1}, 12}, {{5, 1}, 13}};
  const uint64_t unknown =
      CounterValue("texture: shader declared an unknown dimension \xe2\x80\x94 bound as 2D");
  Bind({0, 1, 2, 3, 5}, {0, 1, 2, 3, 9});
  EXPECT_EQ(Table(kBindTable1D, 0), 5u);
  EXPECT_EQ(Table(kBindTable2D, 1), 6u);
  EXPECT_EQ(Table(kBindTable3D, 2), 7u);
  EXPECT_EQ(Table(kBindTableCube, 3), 8u);
  // Slot 5 is registered as 13 for dimension 1, so this entry would read 13 if the cache had been
  // asked for a 2D texture.
  EXPECT_EQ(Table(kBindTable2D, 5), 0u);  // dimension 9 asks the cache as 9, writes 2D
  EXPECT_EQ(CounterValue("texture: shader declared an unknown dimension \xe2\x80\x94 bound as 2D"),
            unknown + 1);
  const uint64_t missing =
      CounterValue("texture: shader sidecar has no tfetchDims \xe2\x80\x94 slot bound as 2D");
  // Clears what the first bind wrote, so that the zero expected in the cube table means the second
  // bind left it alone.
  shared.assign(shared.size(), 0);
  cache.calls.clear();
  // The whole list is dropped, not just its missing tail: slot 4 has a dimension of 3 here and
  // still lands in the 2D table. All three slots are counted.
  Bind({4, 5, 3}, {3, 3});  // shorter than the slot list: all 2D
  EXPECT_EQ(Table(kBindTable2D, 4), 12u);
  EXPECT_EQ(Table(kBindTable2D, 5), 13u);
  EXPECT_EQ(Table(kBindTableCube, 3), 0u);
  for (const auto& call : cache.calls) EXPECT_EQ(call.second, 1u);
  EXPECT_EQ(CounterValue("texture: shader sidecar has no tfetchDims \xe2\x80\x94 slot bound as 2D"),
            missing + 3);
}

TEST_F(TexBind, ACubeThatResolvesToTheDummyWritesZeroAndCountsIt) {
  cache.index[{6, 3}] = 0;
  cache.index[{7, 3}] = 4;
  // A filler other than zero, so that the 0 read for slot 6 must have been written by the bind and
  // is not left over from setup.
  shared.assign(shared.size(), 0xEE);
  const uint64_t dummy = CounterValue("draw: cube fetch got the dummy");
  const uint64_t real = CounterValue("draw: bound a REAL cube map");
  const uint64_t asked = CounterValue("draw: shader asked for a CUBE map");
  Bind({6, 7}, {3, 3});
  EXPECT_EQ(Table(kBindTableCube, 6), 0u);
  EXPECT_EQ(Table(kBindTableCube, 7), 4u);
  EXPECT_EQ(CounterValue("draw: cube fetch got the dummy"), dummy + 1);
  EXPECT_EQ(CounterValue("draw: bound a REAL cube map"), real + 1);
  EXPECT_EQ(CounterValue("draw: shader asked for a CUBE map"), asked + 2);
}

TEST_F(TexBind, TheMemoServesAnUnchangedConstantUntilTheGenerationMoves) {
  cache.index[{1, 1}] = 3;
  Fetch(1, 0x10, 1u << 19, 0x1234);
  Bind({1}, {1});
  Bind({1}, {1});
  EXPECT_EQ(cache.calls.size(), 1u);  // the second draw compared 24 bytes
  EXPECT_EQ(Table(kBindTable2D, 1), 3u);
  // Dword 4 takes no part in the sampler key, yet the change must cause a new cache call, because
  // the memo compares all six dwords of the constant.
  regs[kFetchBase + 6 + 4] ^= 1;  // dword 4 of constant 1
  Bind({1}, {1});
  EXPECT_EQ(cache.calls.size(), 2u);
  Bind({1}, {1});
  EXPECT_EQ(cache.calls.size(), 2u);
  // Changing the fake's answer alone would go unnoticed, since the constant is the same; the
  // generation has to move before the new index is fetched.
  cache.index[{1, 1}] = 11;
  ++g_texGen;  // a resolve or an insertion: every memo entry is stale
  Bind({1}, {1});
  EXPECT_EQ(cache.calls.size(), 3u);
  EXPECT_EQ(Table(kBindTable2D, 1), 11u);
  Bind({1}, {3});  // the same constant seen as a cube is another texture
  EXPECT_EQ(cache.calls.size(), 4u);
}

TEST_F(TexBind, ThePerDrawTextNamesEachSlotAndStopsAtItsLimit) {
  cache.index[{2, 1}] = 0;
  Fetch(2, 0, 1u << 19);
  std::string text;
  bool overflow = false;
  TextureBindFirst first;
  TextureBinder bind(nullptr, regs.data(), 1, 2, shared.data(), &first, &text, &overflow);
  bind({2}, {1});
  EXPECT_NE(text.find(" s2="), std::string::npos) << text;
  EXPECT_NE(text.find("slot=0(DUMMY)"), std::string::npos) << text;
  EXPECT_TRUE(first.set);
  EXPECT_FALSE(overflow);
  // Fills the text exactly to its limit. The next slot must then add nothing, not even a part of
  // its entry, and raise the overflow flag instead.
  text.assign(8096, 'x');
  bind({2}, {1});
  EXPECT_EQ(text.size(), 8096u);
  EXPECT_TRUE(overflow);
}

TEST(TexBindFetchSlot, WithoutTheSwitchSlotsAreThemselves) {
  for (uint32_t n : {0u, 1u, 95u, 96u, 200u}) EXPECT_EQ(FetchSlot(n), n);
}

// The switch is read once per process: the child of a re-executing death test reads it fresh.
TEST(TexBindFetchSlot, TheSwitchInvertsOnlySlotsBelowNinetySix) {
  // A merely forked child would inherit the value that an earlier FetchSlot call had already read,
  // so the variable set below would have no effect.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Slots below 96 map to 95 - n, so 17 becomes 78, while 96 and above stay as they are. The child
  // reports through its exit code because the parent sees no expectation failing there.
  EXPECT_EXIT(
      {
        setenv("TG_VK_FETCH_SLOT_INVERT", "1", 1);
        const bool ok = FetchSlot(0) == 95 && FetchSlot(95) == 0 && FetchSlot(17) == 78 &&
                        FetchSlot(96) == 96 && FetchSlot(300) == 300;
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}
}  // namespace
