/*
 * Drives the packet walk with hand-built command streams and checks what it leaves behind: the
 * cursor, the registers, memory, the counters and the draws handed over. Pm4Writer collects
 * dwords, Buffer places them as an indirect buffer and returns the address, and Submit appends
 * them to the fixture's ring, walks it and returns the cursor. Because ring contents and write
 * pointer carry over between submits, the order of calls inside a test matters. The stall watchdog
 * needs a switch and real time, so it runs in a child process.
 */
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/gpu/pm4/command_processor.h"
#include "runtime/gpu/pm4/pm4_internal.h"
#include "tests/support/capture.h"
#include "tests/support/pm4_fixture.h"
#include "tests/support/process.h"

using pm4::Pm4Writer;

namespace {
TEST(Pm4Walk, NothingToDoLeavesTheCursor) {
  Pm4Fixture f;
  EXPECT_EQ(f.Walk(), 0u);
  // The reset drops the ring the fixture registered. With no ring to walk, the given write pointer
  // comes back unchanged.
  Pm4_ResetForTesting();
  EXPECT_EQ(Pm4_Execute(f.base, 77), 77u) << "an unregistered ring returns the write pointer";
}

// The packet is a header and 4 body dwords. The walk must leave the cursor on the header while
// only 3 dwords are there, then take all 5 at once. Kind 4 with index 5 addresses register 0x2005,
// so the three values land in 0x2005 to 0x2007.
TEST(Pm4Walk, AnIncompletePacketWaitsForItsRest) {
  Pm4Fixture f;
  Pm4Writer w;
  w.Packet(pm4::kSetConstant, {0x40000 | 5, 11, 22, 33});
  // Only the header and two body dwords are written so far.
  Pm4Writer first;
  first.dwords.assign(w.dwords.begin(), w.dwords.begin() + 3);
  EXPECT_EQ(f.Submit(first), 0u);
  Pm4Writer rest;
  rest.dwords.assign(w.dwords.begin() + 3, w.dwords.end());
  EXPECT_EQ(f.Submit(rest), 5u);
  EXPECT_EQ(Pm4_Registers()[0x2005], 11u);
  EXPECT_EQ(Pm4_Registers()[0x2007], 33u);
}

// In a buffer a zero dword is a type-0 header for one value at register 0, so 0xCAFE goes there.
// On the ring the same dword means nothing has been written yet, and the walk waits without
// counting a packet.
TEST(Pm4Walk, AZeroDwordStopsTheRingButIsARegisterWriteInABuffer) {
  Pm4Fixture f;
  f.wptr = 4;  // four zero dwords "written"
  EXPECT_EQ(f.Walk(), 0u);
  EXPECT_EQ(Pm4_PacketCount(), 0u);
  // The cursor is still at 0, so the write pointer goes back too and the next submit starts where
  // the walk will look.
  f.wptr = 0;

  Pm4Writer ib;
  ib.Raw(0).Raw(0xCAFE).Registers(0x2100, {1});
  Pm4Writer ring;
  ring.IndirectBuffer(f.Buffer(ib), uint32_t(ib.size()));
  f.Submit(ring);
  EXPECT_EQ(Pm4_Registers()[0], 0xCAFEu);
  EXPECT_EQ(Pm4_Registers()[0x2100], 1u);
  EXPECT_EQ(Pm4_IbTruncatedCount(), 0u);
}

TEST(Pm4Walk, SkippedAndTooDeepBuffersHaveNoEffect) {
  Pm4Fixture f;
  Pm4Writer ring;
  // The first call has size 0. The second starts 16 bytes before the end of physical memory but
  // asks for 16 dwords, 64 bytes.
  ring.IndirectBuffer(f.kBuffers, 0).IndirectBuffer(0xBFFFFFF0u, 16);
  std::string text = CaptureStderr([&] { f.Submit(ring); });
  EXPECT_NE(text.find("[pm4] indirect buffer SKIPPED (addr=A0200000 size=0"), std::string::npos);
  EXPECT_NE(text.find("[pm4] indirect buffer SKIPPED (addr=BFFFFFF0 size=16"), std::string::npos);

  // Nine levels: the innermost buffer writes a register that must stay untouched.
  Pm4Writer leaf;
  leaf.Registers(0x2200, {9});
  uint32_t inner = f.Buffer(leaf);
  uint32_t innerSize = uint32_t(leaf.size());
  // Built from the inside out, because each buffer needs the address and size of the one it calls.
  // The buffer made at level 2 is called first and writes 1 to 0x2201, the one made at level 9
  // runs eighth and writes 8 to 0x2208, and the leaf would be the ninth.
  for (int level = 9; level >= 2; --level) {
    Pm4Writer w;
    w.Registers(0x2200 + uint32_t(level) - 1, {uint32_t(level) - 1})
        .IndirectBuffer(inner, innerSize);
    inner = f.Buffer(w);
    innerSize = uint32_t(w.size());
  }
  Pm4Writer top;
  top.IndirectBuffer(inner, innerSize);
  f.Submit(top);
  EXPECT_EQ(Pm4_Registers()[0x2201], 1u);
  EXPECT_EQ(Pm4_Registers()[0x2208], 8u) << "the eighth level runs";
  EXPECT_NE(Pm4_Registers()[0x2200], 9u) << "the ninth level is ignored";
}

// A hold inside nested buffers has to keep the position at every level. Restarting the outer
// buffer would draw primitives 1 and 4 again, and skipping it would lose 5 and 2.
TEST(Pm4Walk, AWaitTwoBuffersDeepHoldsAndResumesWithoutRepeating) {
  Pm4Fixture f;
  constexpr uint32_t kWord = Pm4Fixture::kData;
  Pm4Writer inner;
  inner.DrawIndx2(4, 3)
      .WaitRegMem(pm4::kPollMemory | pm4::kEqual, kWord | 2, 1, ~0u)
      .DrawIndx2(5, 6);
  uint32_t innerVa = f.Buffer(inner);
  Pm4Writer outer;
  outer.DrawIndx2(1, 1).IndirectBuffer(innerVa, uint32_t(inner.size())).DrawIndx2(2, 2);
  uint32_t outerVa = f.Buffer(outer);
  Pm4Writer ring;
  // This write sits behind the buffer call on the ring, so it may only happen once both buffers
  // have finished. The added 2 is the endian mode, not part of the address.
  ring.IndirectBuffer(outerVa, uint32_t(outer.size())).MemWrite(Pm4Fixture::kData + 8 + 2, {7});

  EXPECT_EQ(f.Submit(ring), 0u) << "the ring cursor stays on the outer buffer packet";
  EXPECT_EQ(f.Walk(), 0u);
  EXPECT_EQ(f.Walk(), 0u);
  // Submit walks as well, so with the two further walks there are three held attempts.
  EXPECT_EQ(Pm4_HoldStreak(), 3u);
  EXPECT_EQ(Pm4_RingHeldCount(), 3u);
  ASSERT_EQ(f.Draws().size(), 2u);

  // The wait compares for equality with 1 under a full mask, so storing 1 releases it.
  f.PutWord(kWord, 1);
  EXPECT_EQ(f.Walk(), f.wptr);
  EXPECT_EQ(Pm4_HoldStreak(), 0u);
  std::vector<uint32_t> prims;
  for (const Pm4Draw& d : f.Draws()) prims.push_back(d.prim);
  EXPECT_EQ(prims, (std::vector<uint32_t>{1, 4, 5, 2})) << "each draw handed over once";
  EXPECT_EQ(f.Word(Pm4Fixture::kData + 8), 7u);
}

// A predicated draw is kept when mask AND select is not zero. With the mask cleared the first draw
// is dropped but still counted. Setting mask bit 0 lets the second one through, so 2 are counted
// and 1 is handed over.
TEST(Pm4Walk, PredicationSkipsDrawsUnlessTheMaskAndSelectMeet) {
  Pm4Fixture f;
  Pm4Writer ring;
  ring.Packet(pm4::kSetBinMaskLo, {0}).Packet(pm4::kSetBinMaskHi, {0});
  ring.Packet(pm4::kDrawIndx2, {(3u << 16) | 0x80 | 4}, true);
  ring.Packet(pm4::kSetBinMaskLo, {1});
  ring.Packet(pm4::kDrawIndx2, {(3u << 16) | 0x80 | 5}, true);
  f.Submit(ring);
  EXPECT_EQ(Pm4_DrawCount(), 2u);
  EXPECT_EQ(Pm4_DrawsPredicatedOut(), 1u);
  ASSERT_EQ(f.Draws().size(), 1u);
  EXPECT_EQ(f.Draws()[0].prim, 5u);
}

TEST(Pm4Walk, ShortSwapsAndDrawsCountWithoutActing) {
  Pm4Fixture f;
  Pm4Writer ring;
  // One body dword short of a full swap. The next swap has the right length but a wrong signature,
  // and the draw has a single body dword. Frames and draws are counted all the same, so the frame
  // count reaches 2.
  ring.Packet(pm4::kXeSwap, {pm4::kSwapSignature, 0x1000, 1280});
  ring.Packet(pm4::kXeSwap, {0x12345678, 0x1000, 1280, 720});
  ring.Packet(pm4::kDrawIndx, {0});
  f.Submit(ring);
  EXPECT_EQ(Pm4_FrameCount(), 2u);
  EXPECT_EQ(Pm4_DrawCount(), 1u);
  EXPECT_TRUE(f.Draws().empty());
}

// Each kind adds the index to its own base: 0x4000, 0x4800, 0x4900, 0x4908 and 0x2000 for kinds 0
// to 4. For example, kind 3 with index 4 gives 0x490C. Kind 5 has no block, and reg 0 in the table
// marks that nothing may be written.
TEST(Pm4Walk, SetConstantKindsAddressTheirBlocks) {
  struct Case {
    uint32_t kind, index, reg;
  } cases[] = {{0, 3, 0x4003}, {1, 2, 0x4802},    {2, 1, 0x4901},
               {3, 4, 0x490C}, {4, 0x80, 0x2080}, {5, 1, 0}};
  for (const Case& c : cases) {
    Pm4Fixture f;
    // The kind is part of the marker, so a value from another case cannot satisfy the check.
    uint32_t marker = 0x5A000000u | c.kind;
    Pm4Writer ring;
    ring.SetConstant(c.kind, c.index, {marker});
    f.Submit(ring);
    if (c.reg != 0) {
      EXPECT_EQ(Pm4_Registers()[c.reg], marker) << "kind " << c.kind;
    } else {
      for (uint32_t r = 0; r < kPm4RegisterCount; ++r)
        ASSERT_NE(Pm4_Registers()[r], marker) << "kind 5 wrote register " << r;
    }
    Pm4Writer reset;
    if (c.reg != 0) reset.SetConstant(c.kind, c.index, {0});
    if (c.reg != 0) f.Submit(reset);
  }
}

// After the filler the cursor stands at 8,190 of 8,192. The run is a header and 4 values, so 2
// dwords lie before the end and 3 at the start, which leaves the cursor at 3.
TEST(Pm4Walk, APacketAcrossTheRingEndIsWholeAndTheCursorWraps) {
  Pm4Fixture f;
  // Bring the cursor two dwords short of the ring end first.
  Pm4Writer filler;
  filler.Filler(Pm4Fixture::kRingDwords - 2);
  f.wptr = 0;
  f.Submit(filler);
  Pm4Writer run;
  run.Registers(0x2300, {1, 2, 3, 4});
  EXPECT_EQ(f.Submit(run), 3u);
  EXPECT_EQ(Pm4_Registers()[0x2300], 1u);
  EXPECT_EQ(Pm4_Registers()[0x2303], 4u);
}

// A packet whose last dword is the ring's last leaves the cursor at the ring's start, and
// that is the read pointer the title sees.
TEST(Pm4Walk, APacketEndingAtTheRingEndLeavesTheCursorAtTheStart) {
  Pm4Fixture f;
  Pm4_SetRptrPublishSlot(Pm4Fixture::kData + 0x40);
  Pm4Writer filler;
  // Leaves exactly the 2 dwords that the next packet fills. The cursor must then be 0 and not
  // 8,192, and the following packet has to be found at the start.
  filler.Filler(Pm4Fixture::kRingDwords - 2);
  f.Submit(filler);
  Pm4Writer last;
  last.Registers(0x2300, {7});
  EXPECT_EQ(f.Submit(last), 0u);
  EXPECT_EQ(f.Word(Pm4Fixture::kData + 0x40), 0u);
  EXPECT_EQ(Pm4_Registers()[0x2300], 7u);
  Pm4Writer next;
  next.Registers(0x2301, {8});
  EXPECT_EQ(f.Submit(next), 2u);
  EXPECT_EQ(Pm4_Registers()[0x2301], 8u);
}

// Every case runs once with memory as source and target and once with registers, chosen by the two
// flags in the first body dword. The polled value is 5 in both forms, so greater than 4 writes
// while less than 5 does not.
TEST(Pm4Walk, CondWriteWritesOnlyWhenTheConditionHolds) {
  struct Case {
    uint32_t function, reference;
    bool writes;
  } cases[] = {{pm4::kEqual, 5, true},
               {pm4::kEqual, 6, false},
               {pm4::kGreater, 4, true},
               {pm4::kLess, 5, false}};
  for (const Case& c : cases) {
    Pm4Fixture f;
    f.PutWord(Pm4Fixture::kData, 5);
    Pm4Writer ring;
    ring.Packet(pm4::kCondWrite,
                {pm4::kPollMemory | pm4::kWriteMemory | c.function, Pm4Fixture::kData | 2,
                 c.reference, ~0u, (Pm4Fixture::kData + 4) | 2, 0xABCD});
    ring.Packet(pm4::kCondWrite, {c.function, 0x2400, c.reference, ~0u, 0x2401, 0x1234});
    // Both targets start at zero, so a zero after the walk means the write was held back.
    f.PutWord(Pm4Fixture::kData + 4, 0);
    WriteRegister(f.base, 0x2400, 5);
    WriteRegister(f.base, 0x2401, 0);
    f.Submit(ring);
    EXPECT_EQ(f.Word(Pm4Fixture::kData + 4), c.writes ? 0xABCDu : 0u);
    EXPECT_EQ(Pm4_Registers()[0x2401], c.writes ? 0x1234u : 0u);
  }
}

// A draw gets the remembered offset only when the register itself reads zero. The first draw still
// has 0x00100010 in the register and carries 0, the second comes after the register was cleared
// and carries the offset, and the swap drops it before the third.
TEST(Pm4Walk, TheWindowOffsetIsRememberedForOneFrame) {
  Pm4Fixture f;
  Pm4Writer ring;
  ring.Registers(0x2080, {0x00100010}).DrawIndx2(4, 3);
  ring.Registers(0x2080, {0}).DrawIndx2(4, 3);
  ring.Packet(pm4::kXeSwap, {pm4::kSwapSignature, 0, 1280, 720});
  ring.DrawIndx2(4, 3);
  f.Submit(ring);
  ASSERT_EQ(f.Draws().size(), 3u);
  EXPECT_EQ(f.Draws()[0].tileOffset, 0u) << "the renderer reads a live register itself";
  EXPECT_EQ(f.Draws()[1].tileOffset, 0x00100010u);
  EXPECT_EQ(f.Draws()[2].tileOffset, 0u) << "a new frame forgets the offset";
  EXPECT_EQ(Pm4_TileOffsetDraws(), 1u);
}

// The index address is physical and comes back in the 0xA0000000 window. The size dword holds the
// endian mode in its top two bits and the count below, so mode 2 with 6 indices is 0x80000006.
TEST(Pm4Walk, IndexedDrawsCarryTheirIndexBuffer) {
  Pm4Fixture f;
  Pm4Writer ring;
  ring.DrawIndexed(4, 6, 0x00400000, true, 2);
  f.Submit(ring);
  ASSERT_EQ(f.Draws().size(), 1u);
  const Pm4Draw& d = f.Draws()[0];
  EXPECT_TRUE(d.indexed);
  EXPECT_TRUE(d.index32);
  EXPECT_EQ(d.indexAddr, 0xA0400000u);
  EXPECT_EQ(d.endian, 2u);
  EXPECT_EQ(d.indexCount, 6u);
  EXPECT_EQ(d.sizeDword, (2u << 30) | 6u);
}

// A run is one step for the walk, yet each of its dwords still counts as a type-2 packet: 52 + 1
// fillers and one register write make 54. The expected histogram slots are the rounded-down base-2
// logarithms of the run lengths, 5 for 52 and 0 for 1.
TEST(Pm4Walk, FillerRunsAreOneStepWithTheirHistogram) {
  Pm4Fixture f;
  Pm4Writer ring;
  ring.Filler(52).Registers(0x2500, {1}).Filler(1);
  f.Submit(ring);
  EXPECT_EQ(Pm4_FillerRuns(), 2u);
  EXPECT_EQ(Pm4_FillerRingDwords(), 53u);
  EXPECT_EQ(Pm4_FillerHist(5), 1u);
  EXPECT_EQ(Pm4_FillerHist(0), 1u);
  EXPECT_EQ(Pm4_TypeCount(2), 53u);
  EXPECT_EQ(Pm4_PacketCount(), 54u);
}

// The body of an unknown packet must be skipped by its length, otherwise the register write behind
// it would not be reached. The search from first + 1 shows that the second occurrence stays
// silent.
TEST(Pm4Walk, UnknownOpcodesAreReportedOnceAndConsumed) {
  Pm4Fixture f;
  Pm4Writer ring;
  ring.Packet(0x7F, {1, 2}).Packet(0x7F, {3}).Registers(0x2501, {5});
  uint32_t cursor = 0;
  std::string text = CaptureStderr([&] { cursor = f.Submit(ring); });
  EXPECT_EQ(cursor, f.wptr);
  EXPECT_EQ(Pm4_Registers()[0x2501], 5u);
  size_t first = text.find("[pm4] UNKNOWN type-3 opcode 0x7F");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("[pm4] UNKNOWN type-3 opcode 0x7F", first + 1), std::string::npos);
}

// Physical memory ends at 0xC0000000 in this window. The first ring would reach 0xC0001000, while
// the last ends exactly at the limit and is accepted. The 0x80000000 case overflows 32 bits, so a
// sum truncated to 32 bits would look small enough.
TEST(Pm4Walk, ARingPassingTheEndOfPhysicalMemoryIsRefused) {
  Pm4Fixture f;
  EXPECT_FALSE(Pm4_SetRingBuffer(0xA0000000u + 0x1FFFF000u, 0x2000));
  EXPECT_FALSE(Pm4_RingInitialized());
  EXPECT_FALSE(Pm4_SetRingBuffer(0xA0000000u, 0x80000000u));
  EXPECT_TRUE(Pm4_SetRingBuffer(0xA0000000u + 0x1FFFE000u, 0x2000));
}

TEST(Pm4Walk, LoadsPastTheEndOfPhysicalMemoryAreIgnored) {
  Pm4Fixture f;
  // Seeds the first register the load would fill, so a partial load would be noticed.
  WriteRegister(f.base, 0x4010, 0x77);
  Pm4Writer ring;
  // 8 dwords are 32 bytes, but only 16 remain before the end. The load of count 0 further down has
  // a valid address and must leave the register alone too.
  ring.Packet(pm4::kLoadAluConstant, {0x1FFFFFF0, 0x10, 8});
  ring.Packet(pm4::kImLoad, {0x1FFFFFF0, 16});
  ring.Packet(pm4::kLoadAluConstant, {0x1000, 0x10, 0});
  std::string text = CaptureStderr([&] { f.Submit(ring); });
  EXPECT_EQ(Pm4_Registers()[0x4010], 0x77u);
  EXPECT_NE(text.find("[pm4] LOAD_ALU_CONSTANT past the end of physical memory (va=BFFFFFF0 "
                      "count=8) — ignored"),
            std::string::npos);
  EXPECT_NE(
      text.find("[pm4] IM_LOAD past the end of physical memory (va=BFFFFFF0 count=16) — ignored"),
      std::string::npos);
}

// The nesting limit alone would allow 16^8 steps, so a packet budget has to end the walk. It is
// 16,777,216, which is 16^6. Only the buffer call is given up, and the ring continues behind it.
TEST(Pm4Walk, BuffersCallingThemselvesSpendTheWalkBudget) {
  Pm4Fixture f;
  // A buffer that calls itself sixteen times: 16^8 steps if nothing stopped it.
  uint32_t self = f.nextBuffer;
  Pm4Writer body;
  for (int i = 0; i < 16; ++i) body.IndirectBuffer(self, 48);
  f.Buffer(body);
  Pm4Writer ring;
  ring.IndirectBuffer(self, 48).Registers(0x2502, {6});
  uint32_t cursor = 0;
  std::string text = CaptureStderr([&] { cursor = f.Submit(ring); });
  EXPECT_EQ(cursor, f.wptr) << "the ring packet is consumed and the walk goes on";
  EXPECT_EQ(Pm4_Registers()[0x2502], 6u);
  EXPECT_NE(text.find("[pm4] walk budget of 16777216 packets spent inside indirect buffers"),
            std::string::npos);
}

TEST(Pm4Walk, InterruptsReachTheSinkAndEventsWriteMemory) {
  Pm4Fixture f;
  Pm4Writer ring;
  ring.Interrupt().EventWrite(pm4::kEventWriteShd, 0x14, Pm4Fixture::kData | 2, 0x11223344);
  // This packet carries only an event and an address, so the words expected at 0x10 and 0x18 are
  // supplied by the walk itself. Its event number 0x15 also replaces the earlier 0x14 in register
  // 0x21F9.
  ring.Packet(pm4::kEventWriteExt, {0x15, (Pm4Fixture::kData + 0x10) | 2});
  f.Submit(ring);
  EXPECT_EQ(f.Interrupts(), 1);
  EXPECT_EQ(Pm4_InterruptCount(), 1u);
  EXPECT_EQ(Pm4_Registers()[0x21F9], 0x15u);
  EXPECT_EQ(f.Word(Pm4Fixture::kData), 0x11223344u);
  EXPECT_EQ(f.Word(Pm4Fixture::kData + 0x10), 0x1FFF0000u);
  EXPECT_EQ(f.Word(Pm4Fixture::kData + 0x18), 0x00010000u);
}

// Two packets of 2 dwords give a final read pointer of 4, and the store counter shows one
// publication for each packet instead of a single one at the end.
TEST(Pm4Walk, TheReadPointerIsPublishedAfterEveryRingPacket) {
  Pm4Fixture f;
  Pm4_SetRptrPublishSlot(Pm4Fixture::kData + 0x40);
  Pm4Writer ring;
  ring.Registers(0x2503, {1}).Registers(0x2504, {2});
  f.Submit(ring);
  EXPECT_EQ(f.Word(Pm4Fixture::kData + 0x40), 4u);
  EXPECT_EQ(Pm4_RptrMidwalkStores(), 2u);
}
}  // namespace

namespace {
// A header claiming more dwords than will ever come stalls the ring; after a second the
// watchdog reports it and, with TG_PM4_RESYNC, skips to the next plausible packet.
TEST(Pm4Walk, StallWatchdogChild) {
  if (std::getenv("TG_STALL_CHILD") == nullptr) GTEST_SKIP() << "child only";
  Pm4Fixture f;
  Pm4Writer ring;
  // The NOP claims 256 body dwords while only the 3 of the SET_CONSTANT follow. Kind 4 with index
  // 0x600 addresses register 0x2600, which stays 0 unless the stall is skipped.
  ring.Raw(pm4::Type3(pm4::kNop, 256)).SetConstant(4, 0x600, {7});
  f.Append(ring);
  f.Walk();
  f.Walk();
  // The walks before the sleep find the ring stuck, and the sleep is 50 ms longer than the second
  // the watchdog waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  f.Walk();
  f.Walk();
  std::printf("reg=%u cursor=%u\n", Pm4_Registers()[0x2600], Pm4_Cursor());
}

// With the resync switch only the NOP header is skipped: the SET_CONSTANT at dword 1 runs, writes
// 7 and takes the cursor to 4. Without it the stall is still reported, but cursor and register
// stay at 0.
TEST(Pm4Walk, AStalledRingIsReportedAndResyncedOnRequest) {
  std::string out;
  ASSERT_TRUE(RunSelfTestsWith("Pm4Walk.StallWatchdogChild",
                               {{"TG_STALL_CHILD", "1"}, {"TG_PM4_RESYNC", "1"}}, &out));
  EXPECT_NE(out.find("[pm4] STALLED at dword 0 of 8192 (wptr 4); ring:\n[pm4]   C0FF1000 C0012D00 "
                     "00040600 00000007 00000000"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[pm4] resynced +1 dwords past the stall"), std::string::npos) << out;
  EXPECT_NE(out.find("reg=7 cursor=4"), std::string::npos) << out;
  ASSERT_TRUE(RunSelfTestsWith("Pm4Walk.StallWatchdogChild", {{"TG_STALL_CHILD", "1"}}, &out));
  EXPECT_NE(out.find("[pm4] STALLED at dword 0"), std::string::npos) << out;
  EXPECT_NE(out.find("reg=0 cursor=0"), std::string::npos) << out;
}
}  // namespace

namespace {
// Draws are grouped by the mask and select in force when they are offered. The first one counts
// although it is not predicated, under all ones for both. The two predicated draws with a zero
// mask form a second group in which both are skipped.
TEST(Pm4Walk, ThePredicationCensusCountsDrawsPerMaskAndSelect) {
  Pm4Fixture f;
  Pm4_BinCensusEnable();
  Pm4Writer ring;
  ring.DrawIndx2(4, 3).Packet(pm4::kSetBinMaskHi, {0}).Packet(pm4::kSetBinMaskLo, {0});
  ring.Packet(pm4::kDrawIndx2, {(3u << 16) | 0x80 | 4}, true)
      .Packet(pm4::kDrawIndx2, {(3u << 16) | 0x80 | 4}, true);
  f.Submit(ring);
  std::string text = CaptureStderr(Pm4_BinCensusReport);
  EXPECT_NE(text.find("[kernel] ring:   FFFFFFFFFFFFFFFF FFFFFFFFFFFFFFFF  offered          1  "
                      "skipped          0  kept 100.0%"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[kernel] ring:   0000000000000000 FFFFFFFFFFFFFFFF  offered          2  "
                      "skipped          2  kept   0.0%"),
            std::string::npos)
      << text;
}
}  // namespace
