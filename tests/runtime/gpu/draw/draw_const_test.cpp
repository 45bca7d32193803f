// The draw's constant blocks over a sentinel arena: which rows each copy rule writes, when the
// memo serves, what the arena does at its end, and that every poison arm makes its verifier
// report.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gpu/cache/shader_meta.h"
#include "runtime/gpu/draw/draw_consts.h"
#include "runtime/gpu/draw_stats.h"
#include "runtime/gpu/pm4/command_processor.h"
#include "runtime/gpu/pm4/pm4_internal.h"
#include "runtime/gpu/vulkan/resolution_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "tests/support/guest_memory.h"
#include "tests/support/text.h"

namespace {
// The arena's 0xCD fill byte seen as a 32-bit word. No source word equals it, because RowWord
// stays between 0x10000000 and 0x100007FF, so a row that reads back as this was not written.
constexpr uint32_t kSentinel = 0xCDCDCDCDu;
constexpr uint32_t kFill = 0x461C4000u;

VsPalRecord g_pal;
// Stands in for the real palette source with read-and-clear behaviour: the extents and burst
// counts go back to zero once taken, while the fifth field survives. A test must therefore set
// g_pal again before each draw that should see a burst.
VsPalRecord FakePalette() {
  VsPalRecord r = g_pal;
  g_pal.coverExtent = g_pal.partialExtent = g_pal.coverBursts = g_pal.partialBursts = 0;
  return r;
}

// Gives every word of the 512 rows its own value, so a row copied from the wrong place cannot pass
// for the right one. Row 5, word 0 is 0x10000014.
uint32_t RowWord(uint32_t row, uint32_t k) { return 0x10000000u + row * 4 + k; }

// Points the global renderer at a host-memory arena, so blocks can be read back by offset without
// a device. The renderer pointer, arms and register file are global state, which is why SetUp puts
// each into a known condition and TearDown hands back what it saved.
class DrawConstTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedR_ = R;
    R = &r_;
    arena_.assign(1 << 20, 0xCD);
    r_.arena.mapped = arena_.data();
    r_.arena.size = arena_.size();
    r_.arena.address = 0x7700000000ull;
    r_.arenaBegin = 0;
    r_.arenaEnd = arena_.size();
    r_.arenaCursor = 0;
    r_.frameNo = 1;
    savedArms_ = DrawConstArms_Get();
    savedProj_ = ProjArms_Get();
    DrawConstArms_Set(DrawConstArms{});
    ProjArms_Set(ProjArms{});
    SetInternalRes(1920, 1080);
    DrawConst_SetPaletteSource(&FakePalette);
    DrawConst_ResetStickyBound();
    DrawConst_SetPsConstScale({});
    DrawConst_FrameBegin();
    g_pal = VsPalRecord{};
    // The first zeroing announces itself; that line belongs to no test.
    testing::internal::CaptureStderr();
    // 2192 bytes is the size of one shared block, the same size the arena tests request.
    std::vector<uint8_t> scratch(2192);
    SharedBlock_Zero(scratch.data(), ShaderMeta{});
    testing::internal::GetCapturedStderr();
    regs_ = Pm4_MutableRegisters();
    // These stores go straight into the register file and move no version stamp, so the memo
    // cannot notice them. They are fine here because nothing has been drawn yet; a change between
    // two draws has to go through Bump.
    for (uint32_t row = 0; row < 512; ++row)
      for (uint32_t k = 0; k < 4; ++k) regs_[0x4000 + 4 * row + k] = RowWord(row, k);
    // 0x2307 holds the first row of the vertex window and 0x2308 that of the pixel window. With 0
    // and 256 each stage reads its own half of the 512 rows.
    regs_[0x2307] = 0;
    regs_[0x2308] = 256;
    vs_.aluDynamic = false;
    vs_.hasAluConsts = true;
    vs_.aluConsts = {5, 9};
    ps_.aluDynamic = false;
    ps_.hasAluConsts = true;
    ps_.aluConsts = {2};
  }
  void TearDown() override {
    DrawConstArms_Set(savedArms_);
    ProjArms_Set(savedProj_);
    DrawConst_SetPaletteSource(nullptr);
    DrawConst_SetPsConstScale({});
    // Drops memo entries made during the test, since their offsets refer to an arena that is
    // destroyed with the fixture.
    DrawConst_FrameBegin();
    R = savedR_;
  }
  const uint32_t* Block(uint64_t offset) const {
    return reinterpret_cast<const uint32_t*>(arena_.data() + offset);
  }
  // The rows of a block that hold the source's words (vertex window at `base`).
  std::set<uint32_t> Copied(uint64_t offset, uint32_t base) const {
    std::set<uint32_t> rows;
    const uint32_t* b = Block(offset);
    for (uint32_t row = 0; row < 256; ++row)
      if (std::memcmp(b + 4 * row, regs_ + 0x4000 + 4 * (base + row), 16) == 0) rows.insert(row);
    return rows;
  }
  // Both ends of a span are included: {8, 57} yields 50 rows.
  static std::set<uint32_t> Rows(std::initializer_list<std::pair<uint32_t, uint32_t>> spans) {
    std::set<uint32_t> s;
    for (auto [a, b] : spans)
      for (uint32_t r = a; r <= b; ++r) s.insert(r);
    return s;
  }
  // Writes through WriteRegister so that the version of the half holding the row moves as it would
  // for a guest write. Flipping the lowest bit makes sure the stored value really differs.
  void Bump(uint32_t row) {
    WriteRegister(EnsureTestGuestMemory(), 0x4000 + 4 * row, regs_[0x4000 + 4 * row] ^ 1);
  }

  Renderer r_;
  Renderer* savedR_ = nullptr;
  std::vector<uint8_t> arena_;
  DrawConstArms savedArms_;
  ProjArms savedProj_;
  uint32_t* regs_ = nullptr;
  ShaderMeta vs_, ps_;
};

// Each case pairs a shader's constant list and palette state with the exact rows expected. Rows 0
// to 3 are copied whatever the list says, list entries outside 0 to 255 are ignored, and a bounded
// palette adds rows 8 up to its bound. For the burst to 57, list entry 20 already lies in 8 to 57,
// while 4, 6, 60 and 200 are added singly.
TEST_F(DrawConstTest, RowsCopiedByListDynamicPaletteAndBase) {
  const struct Case {
    const char* name;
    std::vector<int32_t> list;
    bool dynamic, palette;
    VsPalRecord record;
    uint32_t vb;
    DrawConstArms arms;
    std::set<uint32_t> rows;
  } cases[] = {
      {"gather", {5, 9, 300, -1}, false, false, {}, 0, {}, Rows({{0, 3}, {5, 5}, {9, 9}})},
      {"gather off",
       {5},
       false,
       false,
       {},
       0,
       [] {
         DrawConstArms a;
         a.gatherOff = true;
         return a;
       }(),
       Rows({{0, 255}})},
      {"dynamic, no palette expression",
       {5},
       true,
       false,
       {8, 0, 1, 0, 57},
       0,
       {},
       Rows({{0, 255}})},
      {"bone palette after a burst to 57",
       {4, 6, 20, 60, 200},
       true,
       true,
       {57, 0, 1, 0, 57},
       0,
       {},
       Rows({{0, 4}, {6, 6}, {8, 57}, {60, 60}, {200, 200}})},
      {"partial burst past the cover: the high water",
       {},
       true,
       true,
       {20, 90, 1, 1, 120},
       0,
       {},
       Rows({{0, 3}, {8, 120}})},
      {"bound above 255",
       {5},
       true,
       true,
       {400, 0, 1, 0, 400},
       0,
       {},
       Rows({{0, 3}, {5, 5}, {8, 255}})},
      {"window at 4 takes the full copy",
       {5},
       true,
       true,
       {57, 0, 1, 0, 57},
       4,
       {},
       Rows({{0, 255}})},
      {"no bounded dynamic",
       {5},
       true,
       true,
       {57, 0, 1, 0, 57},
       0,
       [] {
         DrawConstArms a;
         a.noBoundedDynamic = true;
         return a;
       }(),
       Rows({{0, 255}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DrawConstArms_Set(c.arms);
    // The cases reuse the same ShaderMeta objects and register versions, so the memo has to be
    // dropped here. Otherwise a block could be served from an offset that the next lines overwrite
    // with the sentinel.
    DrawConst_FrameBegin();
    std::fill(arena_.begin(), arena_.end(), 0xCD);
    r_.arenaCursor = 0;
    vs_.aluConsts = c.list;
    vs_.aluDynamic = c.dynamic;
    vs_.a0Palette = c.palette;
    g_pal = c.record;
    regs_[0x2307] = c.vb;
    DrawConstBlocks b;
    ASSERT_TRUE(DrawConstants(regs_, vs_, ps_, b));
    EXPECT_EQ(Copied(b.vsOffset, c.vb), c.rows);
    // What the copy skipped keeps the arena's words.
    for (uint32_t row = 0; row < 256; ++row)
      if (!c.rows.count(row)) EXPECT_EQ(Block(b.vsOffset)[4 * row], kSentinel) << row;
    // The pixel list holds only row 2, which falls within the rows that are always copied, so the
    // gathered result is just 0 to 3.
    EXPECT_EQ(Copied(b.psOffset, 256), c.arms.gatherOff ? Rows({{0, 255}}) : Rows({{0, 3}}));
    EXPECT_EQ(b.vsAddress, r_.arena.address + b.vsOffset);
  }
  regs_[0x2307] = 0;
}

// With gatherFill on, skipped rows receive a marker instead of keeping stale arena words. For the
// list {5, 9}, row 4 is a gap before a listed row and row 255 checks that the fill reaches the
// last word of the block.
TEST_F(DrawConstTest, GatherFillMarksWhatTheCopySkips) {
  DrawConstArms a;
  a.gatherFill = true;
  DrawConstArms_Set(a);
  DrawConstBlocks b;
  ASSERT_TRUE(DrawConstants(regs_, vs_, ps_, b));
  EXPECT_EQ(Block(b.vsOffset)[4 * 4], kFill);
  EXPECT_EQ(Block(b.vsOffset)[4 * 255 + 3], kFill);
  EXPECT_EQ(Block(b.vsOffset)[4 * 5], RowWord(5, 0));
}

// The steps run in order and share the sticky bound, so they cannot be shuffled. Kind 0 takes the
// cover extent, kind 1 the high water because a partial burst reached further, and kind 2 repeats
// the last bound because nothing was written. The third step's 40 is the second step's cover
// extent carried over.
TEST_F(DrawConstTest, PaletteBoundKindsAndTheStickyBound) {
  const struct {
    VsPalRecord record;
    uint8_t kind;
    uint32_t bound;
  } steps[] = {
      {{0, 0, 0, 0, 0}, 2, 0},      // nothing ever written: the sticky bound, 0
      {{40, 0, 2, 0, 40}, 0, 40},   // a cover burst
      {{0, 0, 0, 0, 40}, 2, 40},    // unchanged: sticky
      {{40, 30, 1, 1, 60}, 0, 40},  // the partial lies inside the cover
      {{20, 60, 1, 1, 70}, 1, 70},  // a partial reaching past the cover: the high water
      {{0, 12, 0, 1, 80}, 1, 80},   // partial only
      {{0, 0, 0, 0, 80}, 2, 80},
  };
  for (const auto& s : steps) {
    g_pal = s.record;
    const VsPalTake t = TakeVsPaletteBound();
    EXPECT_EQ(t.kind, s.kind);
    EXPECT_EQ(t.bound, s.bound);
    // Both extents travel in one word, partial in the upper half and cover in the lower. The cast
    // must come before the shift, as shifting a 32-bit value by 32 is undefined.
    EXPECT_EQ(t.extents, uint64_t(s.record.partialExtent) << 32 | s.record.coverExtent);
  }
}

// Walks through the reasons for a miss one at a time, each starting from the state the previous
// draw left in the memo. Reordering the draws changes what is cached and so what the later
// expectations prove.
TEST_F(DrawConstTest, MemoServesOnlyWhatNoWriteAndNoFrameChanged) {
  DrawConstBlocks first, b;
  ASSERT_TRUE(DrawConstants(regs_, vs_, ps_, first));
  EXPECT_FALSE(first.vsServed || first.psServed);
  ASSERT_TRUE(DrawConstants(regs_, vs_, ps_, b));
  EXPECT_TRUE(b.vsServed && b.psServed);
  EXPECT_EQ(b.vsAddress, first.vsAddress);
  EXPECT_EQ(b.psAddress, first.psAddress);
  EXPECT_NE(b.sharedAddress, first.sharedAddress);  // the shared block is never reused

  Bump(200);  // a row this shader does not read still moves the vertex version
  ASSERT_TRUE(DrawConstants(regs_, vs_, ps_, b));
  EXPECT_FALSE(b.vsServed);
  EXPECT_TRUE(b.psServed);
  // Row 300 lies in the upper half, so only the pixel version moves and the vertex block is still
  // served.
  Bump(300);
  ASSERT_TRUE(DrawConstants(regs_, vs_, ps_, b));
  EXPECT_TRUE(b.vsServed);
  EXPECT_FALSE(b.psServed);

  // A copy with the same contents still misses, so a gathered block is tied to the ShaderMeta
  // object and not to an equal list.
  ShaderMeta other = vs_;
  ASSERT_TRUE(DrawConstants(regs_, other, ps_, b));
  EXPECT_FALSE(b.vsServed);  // another shader's list
  DrawConstArms a;
  a.gatherOff = true;
  DrawConstArms_Set(a);
  ASSERT_TRUE(DrawConstants(regs_, vs_, ps_, b));
  EXPECT_TRUE(b.vsServed);  // full copies do not depend on the shader
  DrawConstArms_Set(DrawConstArms{});

  // Moving the frame number alone is enough to miss, without DrawConst_FrameBegin. A block from an
  // earlier frame must not be handed out, because the arena space is reused.
  r_.frameNo = 2;
  ASSERT_TRUE(DrawConstants(regs_, vs_, ps_, b));
  EXPECT_FALSE(b.vsServed || b.psServed);

  a = DrawConstArms{};
  // The preceding draw left fresh entries for this very frame and these shaders, so only the arm
  // can explain the miss.
  a.noConstMemo = true;
  DrawConstArms_Set(a);
  ASSERT_TRUE(DrawConstants(regs_, vs_, ps_, b));
  EXPECT_FALSE(b.vsServed || b.psServed);
}

// The version stamps split the rows at 256, so they describe a window only when it sits at its
// usual base. A vertex window at 4 spans rows 4 to 259 and crosses into the pixel half; constant
// 254 is then row 258.
TEST_F(DrawConstTest, AMovedWindowIsNeverServedStale) {
  regs_[0x2307] = 4;
  vs_.aluConsts = {254};
  DrawConstBlocks b;
  ASSERT_TRUE(DrawConstants(regs_, vs_, ps_, b));
  // Row 258 belongs to the pixel half's version; the vertex window at 4 reads it as c254.
  Bump(258);
  ASSERT_TRUE(DrawConstants(regs_, vs_, ps_, b));
  EXPECT_FALSE(b.vsServed);
  EXPECT_EQ(Block(b.vsOffset)[4 * 254], regs_[0x4000 + 4 * 258]);
  regs_[0x2307] = 0;
  regs_[0x2308] = 260;
  // Two draws are needed: the first stores the vertex block for the window now back at 0, and the
  // second is served from it. The pixel window at 260 misses even on the second, though no
  // register changed.
  ASSERT_TRUE(DrawConstants(regs_, vs_, ps_, b));
  ASSERT_TRUE(DrawConstants(regs_, vs_, ps_, b));
  EXPECT_TRUE(b.vsServed);
  EXPECT_FALSE(b.psServed);
  regs_[0x2308] = 256;
}

// Only the first entry is well formed. The others fail on syntax, a row above 255, an unknown
// component, a blank, or a factor that is not a finite decimal; 1e999 is included because it
// overflows to infinity. Each is reported and left out without affecting the good entry.
TEST_F(DrawConstTest, PixelScaleHalvesItsComponentAndEndsTheMemo) {
  testing::internal::CaptureStderr();
  // A factor is a plain finite decimal: no blank, infinity or hexadecimal.
  const std::vector<PsConstScale> list =
      ParsePsConstScale("2.y=0.5,bad,300.x=2,7.q=1,3.x= 2,3.y=inf,3.z=0x2,3.w=1e999", stderr);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(Has(err, "[vk] TG_VK_PS_CONST_SCALE: pc(2).y *= 0.5\n")) << err;
  EXPECT_TRUE(Has(err, "cannot parse 'bad'")) << err;
  EXPECT_TRUE(Has(err, "cannot parse '300.x=2'")) << err;
  EXPECT_TRUE(Has(err, "cannot parse '7.q=1'")) << err;
  for (const char* entry : {"3.x= 2", "3.y=inf", "3.z=0x2", "3.w=1e999"})
    EXPECT_TRUE(Has(err, std::string("cannot parse '") + entry + "'")) << entry << "\n" << err;
  DrawConst_SetPsConstScale(list);
  DrawConstBlocks b;
  // The second pass would be served from the memo if no scale were set, so it shows that an active
  // scale forces a rebuild each time.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(DrawConstants(regs_, vs_, ps_, b));
    EXPECT_FALSE(b.psServed);
    float got, want;
    std::memcpy(&got, Block(b.psOffset) + 4 * 2 + 1, 4);
    std::memcpy(&want, regs_ + 0x4000 + 4 * 258 + 1, 4);
    // Exact comparison holds because halving a normal float only lowers its exponent. Word 1 of
    // row 2 is the y component, read from register row 258.
    EXPECT_EQ(got, want * 0.5f);
  }
}

TEST_F(DrawConstTest, ArenaEndRefusesWhatDoesNotFit) {
  // Leaves 3000 bytes free: 4096 cannot fit, while a 2192-byte shared block can.
  r_.arenaEnd = 256 + 3000;
  r_.arenaCursor = 256;
  r_.arenaWanted = 0;
  const uint64_t before = *CounterSlot("arena: exhausted, draw skipped");
  testing::internal::CaptureStderr();
  EXPECT_EQ(ArenaAlloc(4096, 256), kArenaFail);
  // The repeated failure is counted again, but it neither prints a second message in the same
  // frame nor doubles the wanted size a second time.
  EXPECT_EQ(ArenaAlloc(4096, 256), kArenaFail);
  const std::string err = testing::internal::GetCapturedStderr();
  // A refused request leaves the cursor alone, so a smaller one can still succeed: 256 + 2192 =
  // 2448, below the end at 3256.
  EXPECT_EQ(r_.arenaCursor, 256u);
  EXPECT_EQ(r_.arenaWanted, 2 * r_.arena.size);
  EXPECT_EQ(*CounterSlot("arena: exhausted, draw skipped") - before, 2u);
  EXPECT_EQ(err,
            "[vk] arena EXHAUSTED on frame 1 (0 MB used of 0 MB) — every remaining draw of this "
            "frame is skipped\n");
  EXPECT_EQ(ArenaAlloc(2192, 256), 256u);
  EXPECT_EQ(r_.arenaCursor, 256u + 2192);
  // A draw that needs fresh blocks is skipped; one served by both memos needs only the
  // shared block.
  r_.arenaCursor = 0;
  // Room for one fresh draw: two register blocks of 4096 bytes and a shared block of 2192 make
  // 10384 of the 12288 bytes.
  r_.arenaEnd = 3 * 4096;
  DrawConstBlocks b;
  ASSERT_TRUE(DrawConstants(regs_, vs_, ps_, b));
  // 2500 bytes cover a shared block plus up to 255 bytes of alignment, 2447 at worst, but not a
  // 4096-byte register block.
  r_.arenaEnd = r_.arenaCursor + 2500;
  ASSERT_TRUE(DrawConstants(regs_, vs_, ps_, b));
  EXPECT_TRUE(b.vsServed && b.psServed);
  // Ages the vertex block only, which is enough to make the whole draw fail.
  Bump(1);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(DrawConstants(regs_, vs_, ps_, b));
  testing::internal::GetCapturedStderr();
  DrawConstArms a;
  a.noArenaGrowth = true;
  DrawConstArms_Set(a);
  r_.arenaWanted = 0;
  // The request fails as before, but with growth disabled it must not record a larger size.
  EXPECT_EQ(ArenaAlloc(1 << 20, 16), kArenaFail);
  EXPECT_EQ(r_.arenaWanted, 0u);
}

// Runs each self-check twice, clean and with its fault injected. The clean run must print nothing
// and the poisoned run must print its report, so a verifier that silently stopped comparing would
// fail here.
TEST_F(DrawConstTest, EveryVerifierIsCleanAndEveryPoisonReports) {
  vs_.aluDynamic = false;
  vs_.aluConsts = {5, 9};
  ShaderMeta bone = vs_;
  bone.aluDynamic = true;
  bone.a0Palette = true;
  // With an empty list, everything past rows 0 to 3 comes from the palette bound, so the report
  // can only concern the bounded copy.
  bone.aluConsts = {};
  const struct Case {
    const char* name;
    void (*arm)(DrawConstArms&, bool poison);
    const ShaderMeta* meta;
    bool twice;  // the memo has to serve for its verifier to run
    const char* report;
  } cases[] = {
      {"gather",
       [](DrawConstArms& a, bool p) {
         a.verifyGather = true;
         a.gatherPoison = p;
       },
       &vs_, false,
       "[vk] ** const gather: register 5 differs from the full copy (2 registers in this "
       "shader's list)\n"},
      {"bounded",
       [](DrawConstArms& a, bool p) {
         a.verifyGather = true;
         a.gatherPoison = p;
       },
       &bone, false,
       "[vk] ** bounded dynamic copy differs from the full copy inside its own claim (bound "
       "c57)\n"},
      {"patch source",
       [](DrawConstArms& a, bool p) {
         a.verifyPatchSrc = true;
         a.verifyPatchSrcPoison = p;
       },
       &vs_, false, "[vk] ** PATCH SRC MISMATCH #1 — patching the cached register copy"},
      {"memo",
       [](DrawConstArms& a, bool p) {
         a.verifyConstMemo = true;
         a.verifyConstMemoPoison = p;
       },
       &vs_, true, "[vk] CONST MEMO STALE #1 — a register write escaped the ALU version stamp"},
  };
  for (const Case& c : cases) {
    for (bool poison : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (poison ? " poisoned" : " clean"));
      DrawConstArms a;
      c.arm(a, poison);
      DrawConstArms_Set(a);
      DrawConst_FrameBegin();
      // Together with DrawConst_FrameBegin this keeps one run's blocks from being served in the
      // next, after the arena has been refilled.
      ++r_.frameNo;
      std::fill(arena_.begin(), arena_.end(), 0xCD);
      r_.arenaCursor = 0;
      // Must be set again for every run, as FakePalette clears the record when it is taken.
      g_pal = {57, 0, 1, 0, 57};
      const DrawConstFigures before = DrawConst_Figures();
      testing::internal::CaptureStderr();
      DrawConstBlocks b;
      ASSERT_TRUE(DrawConstants(regs_, *c.meta, ps_, b));
      if (c.twice) ASSERT_TRUE(DrawConstants(regs_, *c.meta, ps_, b));
      const std::string err = testing::internal::GetCapturedStderr();
      const DrawConstFigures after = DrawConst_Figures();
      if (!poison) {
        EXPECT_EQ(err, "");
        EXPECT_EQ(after.gatherBad, before.gatherBad);
        EXPECT_EQ(after.memoStale, before.memoStale);
        EXPECT_EQ(after.patchSrcBad, before.patchSrcBad);
        // Guards against an empty pass: silence counts only if some verifier actually compared
        // something. The sum is used because each case drives a different counter.
        EXPECT_GT(after.gatherChecked + after.memoVerified + after.patchSrcChecked,
                  before.gatherChecked + before.memoVerified + before.patchSrcChecked);
      } else {
        EXPECT_TRUE(Has(err, c.report)) << err;
      }
    }
  }
}

// The recorded reference copies the projection rows and the pixel block by value, so they can
// later be compared with what the arena then holds.
TEST_F(DrawConstTest, ConstRefKeepsBothBlocksAsRecorded) {
  DrawConstArms a;
  a.constRace = true;
  DrawConstArms_Set(a);
  g_constRefs.clear();
  regs_[0x2080] = 0x00500000;
  DrawConstBlocks b;
  ASSERT_TRUE(DrawConstants(regs_, vs_, ps_, b));
  DrawConst_RecordRace(regs_, b, vs_, ps_, 7);
  ASSERT_EQ(g_constRefs.size(), 1u);
  const ConstRef& ref = g_constRefs[0];
  EXPECT_EQ(ref.drawIndex, 7u);
  EXPECT_EQ(ref.windowOffset, 0x00500000u);
  EXPECT_EQ(ref.vsOffset, b.vsOffset);
  EXPECT_EQ(ref.vs, &vs_);
  // 64 bytes are the first four vertex rows, the ones every copy rule includes.
  EXPECT_EQ(0, std::memcmp(ref.projection, regs_ + 0x4000, 64));
  EXPECT_EQ(0, std::memcmp(ref.psWords.data(), Block(b.psOffset), 4096));
  // The list is global and its entry points at this fixture's vs_, so it must not outlive the
  // test.
  g_constRefs.clear();
}

// Follows shared slots through two frame slots, each with its own region. Chunks of 128 slots are
// posted at frame start for zeroing ahead of use, and a slot counts as prezeroed only if its chunk
// was finished before the draw took it.
TEST_F(DrawConstTest, SharedSlotsComeFromThePrezeroedSubArena) {
  // A slot is the 2192-byte block rounded up to a multiple of 256, giving 2304.
  constexpr uint64_t kRegion = 1024 * 2304;  // 1,024 slots per frame slot
  std::vector<uint8_t> sub(2 * kRegion, 0x55);
  r_.sharedSubArena.mapped = sub.data();
  r_.sharedSubArena.size = sub.size();
  r_.sharedSubArena.address = 0x9900000000ull;
  DrawConstArms a;
  a.prezero = true;
  DrawConstArms_Set(a);
  DrawConst_SubArenaFrame(0, 2);
  DrawConst_SubArenaFrame(1, 2);  // the last frame used nothing: one chunk posted
  SubArenaFrame& s = DrawConst_SubArena();
  EXPECT_EQ(s.slotCount, 1024u);
  EXPECT_EQ(s.watermark, 128u);
  EXPECT_TRUE(DrawConst_PrezeroChunk(0));
  // A chunk can be claimed once; a second zeroing could wipe slots already handed to draws.
  EXPECT_FALSE(DrawConst_PrezeroChunk(0));
  EXPECT_FALSE(DrawConst_PrezeroChunk(1));  // not posted
  bool pre = false;
  const uint64_t first = ArenaAllocShared(pre);
  EXPECT_TRUE(pre);
  // Frame slot 1 owns the second region, so its first slot starts one region in.
  EXPECT_EQ(first, kRegion);
  EXPECT_EQ(sub[first + 2191], 0);
  // Uses up the rest of the 128 prezeroed slots. The allocation after the loop is the 129th: it
  // still gets a slot, but the caller has to zero it.
  for (int i = 1; i < 128; ++i) ArenaAllocShared(pre);
  ArenaAllocShared(pre);
  EXPECT_FALSE(pre);  // past the watermark
  // The next frame posts from this one's use: (129 * 1.25 + 255) / 128 = 3 chunks.
  DrawConst_SubArenaFrame(0, 2);
  EXPECT_EQ(s.chunks, 3u);
  ArenaAllocShared(pre);
  EXPECT_FALSE(pre);                        // untouched: the draw thread claims it
  EXPECT_FALSE(DrawConst_PrezeroChunk(0));  // and no worker zeroes it afterwards
  a.prezeroPoison = true;
  DrawConstArms_Set(a);
  EXPECT_TRUE(DrawConst_PrezeroChunk(1));
  // Chunk 1 begins at slot 128, and frame slot 0's region starts at offset 0. The poison byte
  // replaces the zeros so that a draw relying on them shows wrong data.
  EXPECT_EQ(sub[128 * 2304], 0xAA);
  // A full sub-arena asks to grow and the block falls back to the per-frame arena.
  s.used = s.slotCount;
  r_.subArenaWanted = 0;
  EXPECT_EQ(ArenaAllocShared(pre), kArenaFail);
  EXPECT_EQ(r_.subArenaWanted, 2 * sub.size());
  DrawConstBlocks b;
  ASSERT_TRUE(DrawConstants(regs_, vs_, ps_, b));
  EXPECT_FALSE(b.sharedInSubArena);
  EXPECT_EQ(b.sharedAddress, r_.arena.address + b.sharedOffset);
  // The sub-arena state is global while `sub` is local, so the buffer is detached and the frame
  // state rebuilt before the memory goes away.
  r_.sharedSubArena = Buffer{};
  DrawConst_SubArenaFrame(0, 2);
}
}  // namespace

namespace {
// The bias alters the block after the copy, so a verifier that rebuilt from raw registers alone
// would see 2.0 against a stored 1.0 and report a stale memo.
TEST_F(DrawConstTest, MemoVerifierRebuildsTheShadowBiasToo) {
  ProjArms p;
  p.shadowBias = 0.5f;
  ProjArms_Set(p);
  DrawConstArms a;
  a.verifyConstMemo = true;
  DrawConstArms_Set(a);
  ps_.shadowSampling = true;
  ps_.aluConsts = {48};
  // Loads pixel constant 48 with 2, 3, 4 and 5 before the first draw, so no memo entry can predate
  // these direct stores.
  for (uint32_t k = 0; k < 4; ++k) {
    const float v = 2.0f + float(k);
    std::memcpy(regs_ + 0x4000 + 4 * (256 + 48) + k, &v, 4);
  }
  testing::internal::CaptureStderr();
  DrawConstBlocks b;
  ASSERT_TRUE(DrawConstants(regs_, vs_, ps_, b));
  ASSERT_TRUE(DrawConstants(regs_, vs_, ps_, b));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(b.psServed);
  EXPECT_FALSE(Has(err, "CONST MEMO STALE")) << err;
  float got[4];
  std::memcpy(got, Block(b.psOffset) + 4 * 48, 16);
  // Words 0 and 2 are halved, 2 to 1 and 4 to 2, while word 3 keeps its 5.
  EXPECT_EQ(got[0], 1.0f);
  EXPECT_EQ(got[2], 2.0f);
  EXPECT_EQ(got[3], 5.0f);
}
}  // namespace
