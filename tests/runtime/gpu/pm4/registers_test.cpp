/*
 * Checks what GPU memory stores and register writes leave behind: bytes in guest memory, register
 * values, block versions, palette figures and gamma entries. Some cases call the store, load and
 * register functions directly with worked values, while others write packets into a ring and let
 * it be walked. Two comparisons set alternative paths against each other: one walks the same
 * packets twice on a fresh thread, the other runs a seeded child test in two processes and
 * compares the printed digests. Versions and counters are mostly judged by their growth, and
 * taking the palette writes also clears them, so a reading has to precede the work it measures.
 */
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gpu/pm4/pm4_internal.h"
#include "tests/support/capture.h"
#include "tests/support/pm4_fixture.h"
#include "tests/support/process.h"

namespace {
// The low two bits of this address must be zero, because the tests OR an endian mode from 0 to 3
// into them.
constexpr uint32_t kAt = Pm4Fixture::kData;

// Reads the bytes in memory order with no swap, so the result shows the stored layout and not a
// value that a matching load has turned back.
std::array<uint8_t, 4> BytesAt(const uint8_t* base, uint32_t address) {
  std::array<uint8_t, 4> b;
  std::memcpy(b.data(), base + address, 4);
  return b;
}

TEST(Registers, StoreGpuLaysBytesOutByEndianMode) {
  Pm4Fixture f;
  struct Case {
    uint32_t mode;
    std::array<uint8_t, 4> bytes;
  } cases[] = {{0, {0x44, 0x33, 0x22, 0x11}},
               {1, {0x33, 0x44, 0x11, 0x22}},
               {2, {0x11, 0x22, 0x33, 0x44}},
               {3, {0x22, 0x11, 0x44, 0x33}}};
  for (const Case& c : cases) {
    // The address is physical (top three bits stripped) with the mode in its low two bits, and the
    // last argument counts dwords, so index 1 lands at kAt + 4. Mode 2 keeps 0x11223344 as 11 22
    // 33 44, mode 0 reverses all four bytes, mode 3 swaps the bytes inside each half and mode 1
    // swaps the halves.
    StoreGpu(f.base, (kAt & 0x1FFFFFFF) | c.mode, 0x11223344, 1);
    EXPECT_EQ(BytesAt(f.base, kAt + 4), c.bytes) << "mode " << c.mode;
    EXPECT_EQ(LoadGpu(f.base, kAt + 4 + c.mode), 0x11223344u) << "mode " << c.mode;
  }
}

TEST(Registers, LoadAfterARawStoreIsTheSwapResidual) {
  Pm4Fixture f;
  std::mt19937 rng(7);
  // The fixed seed repeats the same 64 pairs of value and mode on each run, so a failure can be
  // reproduced.
  for (int i = 0; i < 64; ++i) {
    uint32_t value = rng();
    uint32_t mode = rng() & 3;
    StoreGpuRaw(f.base, kAt, value);
    EXPECT_EQ(LoadGpu(f.base, kAt | mode), GpuSwapResidual(value, kAt | mode));
  }
  EXPECT_EQ(LoadGpu(f.base, 0x1FFF0000), 0u) << "beyond the arena reads 0";
}

TEST(Registers, ScreenExtentWordsByMode) {
  Pm4Fixture f;
  struct Case {
    // Mode 2 shows the plain words, 0x1FFF0000 and 0x00010000; the other rows are the same bytes
    // permuted. Mode 0 reverses them to 0x0000FF1F and 0x00000100, mode 1 swaps the halves, and
    // mode 3 swaps the bytes in each half. The xy word is expected twice, followed by one z word.
    uint32_t mode, xy, z;
  } cases[] = {{0, 0x0000FF1F, 0x00000100},
               {1, 0x00001FFF, 0x00000001},
               {2, 0x1FFF0000, 0x00010000},
               {3, 0xFF1F0000, 0x01000000}};
  for (const Case& c : cases) {
    WriteScreenExtent(f.base, kAt | c.mode);
    EXPECT_EQ(f.Word(kAt), c.xy);
    EXPECT_EQ(f.Word(kAt + 4), c.xy);
    EXPECT_EQ(f.Word(kAt + 8), c.z);
  }
}

TEST(Registers, StoresOutsideTheArenaAreDropped) {
  Pm4Fixture f;
  // Zeroes the word at the address the store would translate to, so that a store which got through
  // would show as 0x1234.
  f.PutWord(0xBFFF0000u, 0);
  std::string text = CaptureStderr([&] { StoreGpuRaw(f.base, 0x1FFF0000, 0x1234); });
  EXPECT_EQ(f.Word(0xBFFF0000u), 0u);
  EXPECT_NE(text.find("[pm4] GPU store outside the physical arena DROPPED (phys=1FFF0000 -> "
                      "va=BFFF0000 value=00001234)"),
            std::string::npos);
}

TEST(Registers, GammaWritesHonourTheEnableMask) {
  Pm4Fixture f;
  uint32_t before[256], after[256];
  // Selects entry 5, enables all three colour fields and fills them with ones, which gives a known
  // starting entry for the masked write.
  WriteRegister(f.base, 0x1922, 5);
  WriteRegister(f.base, 0x1927, 7);
  WriteRegister(f.base, 0x1925, 0x3FFFFFFF);
  uint32_t v0 = Pm4_GammaRampSnapshot(before);
  // Only the middle ten-bit field is enabled now, so writing 0 turns 0x3FFFFFFF into 0x3FF003FF.
  // Entry 5 is not selected again: the data write must have left the index where it was. The
  // version grows by one for the data write, and the mask write adds nothing.
  WriteRegister(f.base, 0x1927, 0b010);
  WriteRegister(f.base, 0x1925, 0);
  uint32_t v1 = Pm4_GammaRampSnapshot(after);
  EXPECT_EQ(v1, v0 + 1);
  EXPECT_EQ(after[5], 0x3FFFFFFFu & ~(0x3FFu << 10));
  for (int i = 0; i < 256; ++i)
    if (i != 5) EXPECT_EQ(after[i], before[i]);
}

TEST(Registers, ScratchWritesBackOnlyWithItsMaskBit) {
  Pm4Fixture f;
  WriteRegister(f.base, 0x01DD, kAt & 0x1FFFFFFF);
  // Bit n of the mask lets register 0x0578 + n write back to the base address plus 4 * n. With
  // only bit 5 set, register 5 reaches kAt + 20 while register 4 leaves kAt + 16 at zero.
  WriteRegister(f.base, 0x01DC, 1u << 5);
  WriteRegister(f.base, 0x0578 + 5, 0xFEEDF00D);
  WriteRegister(f.base, 0x0578 + 4, 0x11111111);
  EXPECT_EQ(f.Word(kAt + 20), 0xFEEDF00Du);
  EXPECT_EQ(f.Word(kAt + 16), 0u);
  // Clears the mask again, so that scratch writes following this one no longer store to kAt.
  WriteRegister(f.base, 0x01DC, 0);
}

TEST(Registers, PaletteBursts) {
  Pm4Fixture f;
  struct Case {
    uint32_t first, count;
    Pm4PaletteWrites want;
  } cases[] = {{0x4010, 16, {0, 0, 0, 0}}, {0x4020, 64, {23, 0, 1, 0}}, {0x4100, 8, {0, 65, 0, 1}}};
  for (const Case& c : cases) {
    // Discards whatever was gathered earlier, so that the reading after the submit belongs to this
    // burst alone.
    Pm4_TakeVsPaletteWrites();
    std::vector<uint32_t> values(c.count, 1);
    pm4::Pm4Writer ring;
    ring.RegisterRun(c.first, values);
    f.Submit(ring);
    Pm4PaletteWrites got = Pm4_TakeVsPaletteWrites();
    EXPECT_EQ(got.coverExtent, c.want.coverExtent) << std::hex << c.first;
    EXPECT_EQ(got.partialExtent, c.want.partialExtent) << std::hex << c.first;
    EXPECT_EQ(got.coverBursts, c.want.coverBursts) << std::hex << c.first;
    EXPECT_EQ(got.partialBursts, c.want.partialBursts) << std::hex << c.first;
  }
  // The mark survives the taking of the palette writes just above, which resets only the burst
  // figures.
  EXPECT_GE(Pm4_VsPaletteHighWater(), 65u);
}

// Everything a ring walk of register packets changes.
struct WalkFigures {
  uint64_t packets, types[4], registerWrites, bulk, slow, alu[2], fetch, published, fillers;
  Pm4PaletteWrites palette;
  uint32_t highWater;
  uint64_t digest;
};

// Reading has a side effect: the palette writes are taken and so cleared. A call before a walk
// therefore makes the palette in the call after it cover that walk alone. The digest mixes in
// whole register words in index order, so a value that lands in the wrong register changes it too.
WalkFigures Figures() {
  WalkFigures w{};
  w.packets = Pm4_PacketCount();
  for (uint32_t t = 0; t < 4; ++t) w.types[t] = Pm4_TypeCount(t);
  w.registerWrites = Pm4_RegisterWriteCount();
  w.bulk = Pm4_RegRunBulkDwords();
  w.slow = Pm4_RegRunSlowDwords();
  w.alu[0] = Pm4_AluConstVersion(0);
  w.alu[1] = Pm4_AluConstVersion(1);
  w.fetch = Pm4_FetchConstVersion();
  w.published = Pm4_RptrMidwalkStores();
  w.fillers = Pm4_FillerRuns();
  w.palette = Pm4_TakeVsPaletteWrites();
  w.highWater = Pm4_VsPaletteHighWater();
  uint64_t h = 0xCBF29CE484222325ull;
  for (uint32_t r = 0; r < kPm4RegisterCount; ++r) h = (h ^ Pm4_Registers()[r]) * 0x100000001B3ull;
  w.digest = h;
  return w;
}

// The first walk on a thread without a census block takes every packet through the
// general path; the second walk of the same packets takes the runs through the run walker.
// Both must change every figure alike.
TEST(Registers, TheRunWalkerChangesWhatThePacketWalkChanges) {
  Pm4Fixture f;
  std::mt19937 rng(7);
  pm4::Pm4Writer ring;
  // The block edges: into the pixel half by one, onto the last fetch constant, the cover.
  ring.RegisterRun(0x43F0, std::vector<uint32_t>(17, 9));
  ring.RegisterRun(0x48B0, std::vector<uint32_t>(16, 9));
  ring.RegisterRun(0x4020, std::vector<uint32_t>(64, 9));
  for (int i = 0; i < 120; ++i) {
    // The highest register these runs can reach is 0x3F00 + 0xBFF + 69 = 0x4B44, which lies inside
    // the range cleared before each walk. Anyone widening them must widen that memset as well.
    uint32_t first = 0x3F00 + (rng() % 0xC00);
    std::vector<uint32_t> values(1 + rng() % 70);
    for (uint32_t& v : values) v = rng();
    ring.RegisterRun(first, values);
    if (i % 37 == 0) ring.Type1Pair(0x100, rng(), 0x101, rng());
    if (i % 41 == 0) ring.Filler(3);
    if (i % 43 == 0) ring.Registers(0x4010, {1, 2}, true);
    if (i % 47 == 0) ring.RegisterRun(0x0570, std::vector<uint32_t>(16, 0));
    // Of these 32 words only the first 16 have a register; the rest run past 0x7FFF and must be
    // clipped alike on both paths.
    if (i % 53 == 0) ring.RegisterRun(0x7FF0, std::vector<uint32_t>(32, 5));
  }
  // Start near the ring's end so that runs cross it.
  f.Submit(pm4::Pm4Writer().Filler(Pm4Fixture::kRingDwords - 700));
  const uint32_t start = f.wptr;
  // Append only writes the packets and moves the write pointer. They stay unwalked until the
  // thread below executes them.
  f.Append(ring);
  ASSERT_LT(f.wptr, start) << "the packets wrap the ring";
  Pm4_SetRptrPublishSlot(Pm4Fixture::kData);
  WalkFigures before[2], after[2];
  uint32_t cursor[2];
  // Both walks must share one new thread, since it is the first walk on it that takes the general
  // path.
  std::thread([&] {
    for (int walk = 0; walk < 2; ++walk) {
      uint32_t* regs = Pm4_MutableRegisters();
      // Clears what the first walk wrote, so that a run dropped by the second walk cannot hide
      // behind values already in place.
      std::memset(regs + 0x3F00, 0, 4 * 0xC80);
      std::memset(regs + 0x7FF0, 0, 4 * 0x10);
      // Puts the cursor back to the first packet, so the second walk reads the very same dwords.
      Pm4_SetCursorForTesting(start);
      before[walk] = Figures();
      cursor[walk] = Pm4_Execute(f.base, f.wptr);
      after[walk] = Figures();
    }
  }).join();
  Pm4_SetRptrPublishSlot(0);
  EXPECT_EQ(cursor[0], f.wptr);
  EXPECT_EQ(cursor[1], f.wptr);
  auto delta = [&](int k, auto field) { return field(after[k]) - field(before[k]); };
  auto same = [&](const char* what, auto field) {
    EXPECT_EQ(delta(0, field), delta(1, field)) << what;
  };
  same("packets", [](const WalkFigures& w) { return w.packets; });
  for (int t = 0; t < 4; ++t) same("type", [t](const WalkFigures& w) { return w.types[t]; });
  same("register writes", [](const WalkFigures& w) { return w.registerWrites; });
  same("bulk dwords", [](const WalkFigures& w) { return w.bulk; });
  same("slow dwords", [](const WalkFigures& w) { return w.slow; });
  same("vertex ALU version", [](const WalkFigures& w) { return w.alu[0]; });
  same("pixel ALU version", [](const WalkFigures& w) { return w.alu[1]; });
  same("fetch version", [](const WalkFigures& w) { return w.fetch; });
  same("publications", [](const WalkFigures& w) { return w.published; });
  same("filler runs", [](const WalkFigures& w) { return w.fillers; });
  // Guards against a hollow pass in which both walks counted no bulk dwords at all.
  EXPECT_GT(delta(0, [](const WalkFigures& w) { return w.bulk; }), 0u);
  EXPECT_EQ(after[0].digest, after[1].digest);
  // Compared as they are, not as differences, because each reading before a walk has already
  // emptied them.
  EXPECT_EQ(after[0].palette.coverExtent, after[1].palette.coverExtent);
  EXPECT_EQ(after[0].palette.partialExtent, after[1].palette.partialExtent);
  EXPECT_EQ(after[0].palette.coverBursts, after[1].palette.coverBursts);
  EXPECT_EQ(after[0].palette.partialBursts, after[1].palette.partialBursts);
  EXPECT_EQ(f.Word(Pm4Fixture::kData), f.wptr) << "the last publication is the end";
}

TEST(Registers, ARunIsClippedAtTheEndOfTheFile) {
  Pm4Fixture f;
  std::vector<uint32_t> words = {0x0A0B0C0D, 0x01020304, 0x05060708};
  pm4::Pm4Writer w;
  w.dwords = words;
  uint32_t at = f.Buffer(w);
  // Three words starting at 0x7FFE would end on 0x8000, one past the last register. The first two
  // must still arrive, so the run is shortened and not dropped whole.
  WriteRegisterRun(f.base, Source{f.base, at, 0}, 0, 0x7FFE, 3);
  EXPECT_EQ(Pm4_Registers()[0x7FFE], 0x0A0B0C0Du);
  EXPECT_EQ(Pm4_Registers()[0x7FFF], 0x01020304u);
}

TEST(Registers, VersionsGrowWithTheirBlocks) {
  Pm4Fixture f;
  uint64_t vs = Pm4_AluConstVersion(0), ps = Pm4_AluConstVersion(1),
           fetch = Pm4_FetchConstVersion();
  pm4::Pm4Writer ring;
  // The first packet writes two vertex constants yet raises the version by one: versions count
  // runs, not registers.
  ring.Registers(0x4000, {1, 2}).Registers(0x4400, {3}).Registers(0x4800, {4});
  f.Submit(ring);
  EXPECT_EQ(Pm4_AluConstVersion(0), vs + 1);
  EXPECT_EQ(Pm4_AluConstVersion(1), ps + 1);
  EXPECT_EQ(Pm4_FetchConstVersion(), fetch + 1);
}

// A run counts as one change of every constant block it touches, also when it crosses from
// one block into the next: a pixel constant written by a run that began among the vertex
// constants is no less new.
TEST(Registers, ARunAcrossABlockBoundaryBumpsBothBlocks) {
  struct Case {
    uint32_t first, count;
    // The rows pin down both edges of each block: vertex 0x4000 to 0x43FF, pixel 0x4400 to 0x47FF,
    // fetch 0x4800 to 0x48BF. For example, 0x43FC + 4 ends exactly on 0x43FF and leaves the pixel
    // version alone, while 0x43FF + 2 touches one register on each side and bumps both.
    uint64_t vs, ps, fetch;
  } cases[] = {{0x43FE, 4, 1, 1, 0}, {0x47FE, 4, 0, 1, 1}, {0x3FFE, 4, 1, 0, 0},
               {0x43FC, 4, 1, 0, 0}, {0x4400, 4, 0, 1, 0}, {0x48BE, 4, 0, 0, 1},
               {0x43FF, 2, 1, 1, 0}};
  for (const Case& c : cases) {
    Pm4Fixture f;
    const uint64_t vs = Pm4_AluConstVersion(0), ps = Pm4_AluConstVersion(1),
                   fetch = Pm4_FetchConstVersion();
    pm4::Pm4Writer ring;
    ring.RegisterRun(c.first, std::vector<uint32_t>(c.count, 0x3F800000u));
    f.Submit(ring);
    EXPECT_EQ(Pm4_AluConstVersion(0) - vs, c.vs) << std::hex << "run at " << c.first;
    EXPECT_EQ(Pm4_AluConstVersion(1) - ps, c.ps) << std::hex << "run at " << c.first;
    EXPECT_EQ(Pm4_FetchConstVersion() - fetch, c.fetch) << std::hex << "run at " << c.first;
  }
}

// Random runs into random places; printed as a digest so that two processes (bulk and
// per-register) can be compared.
std::string RandomRunsDigest() {
  Pm4Fixture f;
  std::mt19937 rng(42);
  pm4::Pm4Writer ring;
  for (int i = 0; i < 200; ++i) {
    uint32_t first = 0x3F00 + (rng() % 0xB00);
    std::vector<uint32_t> values(1 + rng() % 40);
    for (uint32_t& v : values) v = rng();
    ring.RegisterRun(first, values);
  }
  f.Submit(ring);
  uint64_t h = 0xCBF29CE484222325ull;
  const uint32_t* regs = Pm4_Registers();
  for (uint32_t r = 0; r < kPm4RegisterCount; ++r) h = (h ^ regs[r]) * 0x100000001B3ull;
  Pm4PaletteWrites p = Pm4_TakeVsPaletteWrites();
  char out[256];
  std::snprintf(out, sizeof out, "digest %016llx ver %llu %llu %llu pal %u %u %u %u %u",
                (unsigned long long)h, (unsigned long long)Pm4_AluConstVersion(0),
                (unsigned long long)Pm4_AluConstVersion(1),
                (unsigned long long)Pm4_FetchConstVersion(), p.coverExtent, p.partialExtent,
                p.coverBursts, p.partialBursts, Pm4_VsPaletteHighWater());
  return out;
}

TEST(Registers, RandomRunsDigestChild) {
  // In an ordinary run this test skips itself; only a parent that sets the variable gets the
  // digest on stdout.
  if (std::getenv("TG_REGISTERS_DIGEST_CHILD") == nullptr) GTEST_SKIP() << "child only";
  std::fprintf(stdout, "%s\n", RandomRunsDigest().c_str());
}

TEST(Registers, BulkRunsMatchThePerRegisterPath) {
  std::string bulk, slow;
  ASSERT_TRUE(RunSelfTestsWith("Registers.RandomRunsDigestChild",
                               {{"TG_REGISTERS_DIGEST_CHILD", "1"}}, &bulk));
  ASSERT_TRUE(RunSelfTestsWith("Registers.RandomRunsDigestChild",
                               {{"TG_REGISTERS_DIGEST_CHILD", "1"}, {"TG_PM4_NO_BULK_REGS", "1"}},
                               &slow));
  // Cuts out the digest line, because the rest of the child's output, such as test timings, may
  // differ between runs.
  auto digest = [](const std::string& out) {
    size_t at = out.find("digest ");
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
  };
  // A child that printed no digest would yield an empty string, and two empty strings would
  // compare equal.
  ASSERT_FALSE(digest(bulk).empty()) << bulk;
  EXPECT_EQ(digest(bulk), digest(slow));
}
}  // namespace
