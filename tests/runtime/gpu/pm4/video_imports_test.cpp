/*
 * The video imports are called through a GuestCall, which places the arguments and gives access to
 * guest memory and r3, and their records are compared word by word. Results that depend on the
 * environment come from child tests that skip unless a parent test runs them with chosen
 * variables. The ring tests change state shared by the whole process, so they reset it where an
 * earlier ring would spoil a check.
 */
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cpu/core/imports.h"
#include "runtime/gpu/pm4/command_processor.h"
#include "runtime/gpu/pm4/pump_internal.h"
#include "runtime/host/host.h"
#include "runtime/host/settings_internal.h"
#include "tests/support/capture.h"
#include "tests/support/guest_call.h"
#include "tests/support/process.h"

namespace {
// Reads n words, 4 bytes apart, so a whole record is compared at once and a mismatch prints all of
// it.
std::vector<uint32_t> Words(const GuestCall& g, uint32_t at, int n) {
  std::vector<uint32_t> w;
  for (int i = 0; i < n; ++i) w.push_back(g.U32(at + 4u * uint32_t(i)));
  return w;
}

// With TG_FPS_CAP=60 (8,000 us) the refresh rate is 125.0.
TEST(VideoImports, VideoModeRecordChild) {
  if (std::getenv("TG_VIDEO_MODE_CHILD") == nullptr) GTEST_SKIP() << "child only";
  GuestCall g;
  for (auto import : {__imp__VdQueryVideoMode, __imp__XGetVideoMode}) {
    uint32_t rec = g.Alloc(48);
    // The 0xEE fill shows fields the import failed to write, including those that must become 0.
    std::memset(g.base + rec, 0xEE, 48);
    g.Arg(1, rec);
    g.ctx.r3.u64 = rec;
    g.Call(import);
    // A period of 8,000 us gives 1,000,000 / 8,000 = 125 refreshes a second. The field is compared
    // as raw float bits, since the record is read as 32-bit words.
    float refresh = 125.0f;
    uint32_t refreshBits;
    std::memcpy(&refreshBits, &refresh, 4);
    EXPECT_EQ(Words(g, rec, 12),
              (std::vector<uint32_t>{1280, 720, 0, 1, 1, refreshBits, 1, 0x4A, 1, 0, 0, 0}));
    EXPECT_EQ(g.ctx.r3.u32, rec) << "r3 is left as it was";
  }
}

TEST(VideoImports, VideoModeRecordByteForByte) {
  std::string out;
  EXPECT_TRUE(RunSelfTestsWith("VideoImports.VideoModeRecordChild",
                               {{"TG_VIDEO_MODE_CHILD", "1"}, {"TG_FPS_CAP", "60"}}, &out))
      << out;
}

TEST(VideoImports, DisplayInformationAndGamma) {
  GuestCall g;
  uint32_t rec = g.Alloc(88);
  std::memset(g.base + rec, 0xEE, 88);
  g.Arg(1, rec);
  g.Call(__imp__VdGetCurrentDisplayInformation);
  float sixty = 60.0f;
  uint32_t sixtyBits;
  std::memcpy(&sixtyBits, &sixty, 4);
  // The 22 words cover all 88 bytes. Sizes packed in one word have the width in the high half:
  // 1280 and 720 give 0x050002D0.
  EXPECT_EQ(Words(g, rec, 22), (std::vector<uint32_t>{(1280u << 16) | 720,
                                                      0,
                                                      0,
                                                      0,
                                                      1280,
                                                      720,
                                                      1280,
                                                      720,
                                                      1,
                                                      0,
                                                      0,
                                                      0,
                                                      1,
                                                      0,
                                                      0,
                                                      0,
                                                      (320u << 16) | 180,
                                                      (320u << 16) | 180,
                                                      (1280u << 16) | 720,
                                                      sixtyBits,
                                                      0,
                                                      1280}));
  uint32_t type = g.Alloc(4), power = g.Alloc(4);
  g.Arg(1, type);
  g.Arg(2, power);
  g.Call(__imp__VdGetCurrentDisplayGamma);
  EXPECT_EQ(g.U32(type), 2u);
  EXPECT_EQ(g.U32(power), 0x400E38E4u);
  g.Call(__imp__VdQueryVideoFlags);
  EXPECT_EQ(g.ctx.r3.u32, 3u);
  g.Call(__imp__VdIsHSIOTrainingSucceeded);
  EXPECT_EQ(g.ctx.r3.u32, 1u);
}

TEST(VideoImports, SwapPacket) {
  GuestCall g;
  uint32_t packet = g.Alloc(256);
  std::memset(g.base + packet, 0xEE, 256);
  uint32_t fetch = g.Alloc(24);
  // Six different values make a dropped or swapped fetch dword visible in the packet.
  for (uint32_t i = 0; i < 6; ++i) g.Put32(fetch + 4 * i, 0x100 + i);
  uint32_t front = g.Alloc(4);
  g.Put32(front, 0x1F000000);
  uint32_t width = g.Alloc(4), height = g.Alloc(4);
  g.Put32(width, 640);
  g.Put32(height, 360);
  g.Arg(1, packet);
  g.Arg(2, fetch);
  g.Arg(6, front);
  // Arguments 9 and 10 lie beyond the eight that PowerPC passes in registers, so this covers
  // arguments on the guest stack too.
  g.Arg(9, width);
  g.Arg(10, height);
  g.Call(__imp__VdSwap);
  EXPECT_EQ(g.ctx.r3.u32, 64u);
  // Two PM4 packets. The count field of a header is one less than its payload: 0x00054800 has 5
  // and writes six registers, the fetch dwords; 0xC0036400 has 3 and carries four dwords, the last
  // three being the front address, width and height.
  std::vector<uint32_t> want = {0x00054800, 0x100,      0x101,      0x102,      0x103, 0x104,
                                0x105,      0xC0036400, 0x53574150, 0x1F000000, 640,   360};
  // The other 52 of the 64 dwords must be type-2 filler, which a ring walker steps over; leftover
  // 0xEE bytes there would be read as packets.
  want.resize(64, 0x80000000u);
  EXPECT_EQ(Words(g, packet, 64), want);

  // No fetch record, no size pointers: zero fetch dwords and 1280x720.
  g.Arg(2, 0);
  g.Arg(9, 0);
  g.Arg(10, 0);
  // The return value of the last call is in r3, which is also the register of argument 1, so the
  // packet address is set again.
  g.Arg(1, packet);
  g.Call(__imp__VdSwap);
  std::vector<uint32_t> got = Words(g, packet, 12);
  EXPECT_EQ(got, (std::vector<uint32_t>{0x00054800, 0, 0, 0, 0, 0, 0, 0xC0036400, 0x53574150,
                                        0x1F000000, 1280, 720}));
  // A null packet address writes nothing to count, so the size returned is 0.
  g.Arg(1, 0);
  g.Call(__imp__VdSwap);
  EXPECT_EQ(g.ctx.r3.u32, 0u);

  // A packet that would pass the end of the address space is not written.
  g.Arg(1, 0xFFFFFF80u);
  // At 0xFFFFFF80 just 128 bytes remain below 4 GiB and the packet needs 256. There is no
  // expectation after the call: the check is that it returns.
  g.Call(__imp__VdSwap);
}

TEST(VideoImports, SystemCommandBufferAndPersistDisplay) {
  GuestCall g;
  uint32_t buffer = g.Alloc(160), id = g.Alloc(4);
  std::memset(g.base + buffer, 0xEE, 160);
  g.Arg(1, buffer);
  g.Arg(2, id);
  g.Call(__imp__VdGetSystemCommandBuffer);
  EXPECT_EQ(g.U32(buffer), 0xBEEF0000u);
  for (uint32_t i = 4; i < 148; i += 4) ASSERT_EQ(g.U32(buffer + i), 0u);
  // The word at 148 keeps its fill, so the import clears 148 bytes and does not run on into what
  // follows.
  EXPECT_EQ(g.U32(buffer + 148), 0xEEEEEEEEu);
  EXPECT_EQ(g.U32(id), 0xBEEF0001u);

  uint32_t out = g.Alloc(4);
  g.Arg(2, out);
  std::string text = CaptureStderr([&] { g.Call(__imp__VdPersistDisplay); });
  EXPECT_EQ(g.ctx.r3.u32, 1u);
  EXPECT_NE(g.U32(out), 0u);
  // The address handed out must be a multiple of 32 as well as not null.
  EXPECT_EQ(g.U32(out) % 32, 0u);
  EXPECT_NE(text.find("[kernel] VdPersistDisplay("), std::string::npos);
}

TEST(VideoImports, RingRegistration) {
  GuestCall g;
  g.Arg(1, 0x00100000);
  // The exponent counts 8-byte units: 2^(12 + 3) is 32,768 bytes.
  g.Arg(2, 12);
  std::string text = CaptureStderr([&] { g.Call(__imp__VdInitializeRingBuffer); });
  EXPECT_NE(text.find("[kernel] VdInitializeRingBuffer phys=00100000 (virtual A0100000) "
                      "sizeLog2=12 -> 32768 bytes"),
            std::string::npos);
  EXPECT_EQ(Vd_GetState().ringBufferBase, 0xA0100000u);
  EXPECT_EQ(Vd_GetState().ringBufferSize, 32768u);
  EXPECT_TRUE(Pm4_RingInitialized());

  // The first ring must be gone, or the last check would find it and not the outcome of the two
  // refusals.
  Pm4_ResetForTesting();
  g.Arg(1, 0x10000000);
  // 2^(26 + 3) is 536,870,912 bytes, so a ring from 0x10000000 would end at 0x30000000.
  g.Arg(2, 26);
  text = CaptureStderr([&] { g.Call(__imp__VdInitializeRingBuffer); });
  EXPECT_NE(text.find("[kernel] VdInitializeRingBuffer refused: 536870912 bytes from physical "
                      "10000000 pass"),
            std::string::npos)
      << text;
  // Here the size is ordinary and the start is too high: 0x1FFFF000 + 0x8000 ends at 0x20007000.
  g.Arg(1, 0x1FFFF000);
  g.Arg(2, 12);
  text = CaptureStderr([&] { g.Call(__imp__VdInitializeRingBuffer); });
  EXPECT_NE(text.find("refused: 32768 bytes from physical 1FFFF000 pass the end of physical "
                      "memory — no ring"),
            std::string::npos);
  EXPECT_FALSE(Pm4_RingInitialized());
}

// Sizes 1 and 2 (the size exponent wraps) hold no dword: refused, the working ring kept.
TEST(VideoImports, ARingTooSmallForADwordIsRefusedAndTheWorkingRingKept) {
  Pm4_ResetForTesting();
  GuestCall g;
  g.Arg(1, 0x00100000);
  g.Arg(2, 12);
  CaptureStderr([&] { g.Call(__imp__VdInitializeRingBuffer); });
  ASSERT_TRUE(Pm4_RingInitialized());
  // The 3 added to the exponent wraps it at 32: 29 + 3 becomes 0, a ring of 1 byte, and 30 + 3
  // becomes 1, a ring of 2 bytes.
  for (const auto& [log2, line] :
       {std::pair{29u,
                  "[kernel] VdInitializeRingBuffer refused: a ring of 1 byte holds no "
                  "packet dword — the ring in use is kept\n"},
        std::pair{30u,
                  "[kernel] VdInitializeRingBuffer refused: a ring of 2 bytes holds no "
                  "packet dword — the ring in use is kept\n"}}) {
    // This base differs from the working ring's, so a refused call that still changed the state
    // would show in the base check.
    g.Arg(1, 0x00200000);
    g.Arg(2, log2);
    const std::string text = CaptureStderr([&] { g.Call(__imp__VdInitializeRingBuffer); });
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(Vd_GetState().ringBufferBase, 0xA0100000u);
    EXPECT_EQ(Vd_GetState().ringBufferSize, 32768u);
    EXPECT_TRUE(Pm4_RingInitialized());
  }
  // The ring is process-wide, so it is cleared for tests that run after this one in the same
  // process.
  Pm4_ResetForTesting();
}

// Prints the period, the lock and the ring tick of this process's environment.
TEST(VideoImports, PeriodChild) {
  if (std::getenv("TG_PERIOD_CHILD") == nullptr) GTEST_SKIP() << "child only";
  if (const char* cap = std::getenv("TG_PERIOD_SETTINGS_CAP")) {
    // This cap goes through the settings and not TG_FPS_CAP, which leaves the period unlocked and
    // open to live changes.
    Settings_ResetForTest();
    Settings_SetFpsCap(std::atoi(cap));
  }
  // The period is read before the live change below, because an unlocked period has changed by the
  // time the line is printed.
  int period = VblankPeriodUs();
  // The cadence is in whole milliseconds and at least 1: 8,333 us gives 8.
  int cadence = period / 1000 < 1 ? 1 : period / 1000;
  // A locked period refuses the change and keeps its value. An unlocked one takes it, and a cap of
  // 30 gives 16,666 us, two periods to a frame.
  std::string refused = CaptureStderr([] { Vd_SetFpsCapLive(30); });
  std::printf("period=%d locked=%d tick=%d refused=%d live=%d\n", period, Vd_PeriodLocked() ? 1 : 0,
              PumpTickUs(cadence), refused.find("REFUSED") != std::string::npos ? 1 : 0,
              VblankPeriodUs());
}

// A cap of 60 from the settings gives 1,000,000 / 120 = 8,333 us, while the same cap from
// TG_FPS_CAP is cut to whole milliseconds, 8,000. In these rows an accepted TG_FPS_CAP or a
// TG_VBLANK_MS locks the period; an out-of-range cap leaves it unlocked at 1,000 us.
TEST(VideoImports, PeriodAndTickTables) {
  struct Case {
    std::map<std::string, std::string> env;
    // The tick is 100 us unless set. It is held between 10 us and the cadence: 5 becomes 10, and
    // 50,000 with a period of 8,000 becomes 8,000.
    const char* want;
  } cases[] = {
      {{{"TG_VBLANK_MS", "0"}}, "period=1000 locked=1 tick=100 refused=1 live=1000"},
      {{{"TG_VBLANK_MS", "1"}}, "period=1000 locked=1 tick=100 refused=1 live=1000"},
      {{{"TG_VBLANK_MS", "17"}}, "period=17000 locked=1 tick=100 refused=1 live=17000"},
      {{{"TG_FPS_CAP", "20"}}, "period=25000 locked=1 tick=100 refused=1 live=25000"},
      {{{"TG_FPS_CAP", "60"}}, "period=8000 locked=1 tick=100 refused=1 live=8000"},
      {{{"TG_FPS_CAP", "500"}}, "period=1000 locked=1 tick=100 refused=1 live=1000"},
      {{{"TG_FPS_CAP", "10"}}, "period=1000 locked=0 tick=100 refused=0 live=16666"},
      {{{"TG_FPS_CAP", "abc"}}, "period=1000 locked=0 tick=100 refused=0 live=16666"},
      {{{"TG_PERIOD_SETTINGS_CAP", "60"}}, "period=8333 locked=0 tick=100 refused=0 live=16666"},
      {{{"TG_PERIOD_SETTINGS_CAP", "0"}}, "period=1000 locked=0 tick=100 refused=0 live=16666"},
      {{{"TG_PM4_TICK_US", "5"}}, "period=1000 locked=0 tick=10 refused=0 live=16666"},
      {{{"TG_PM4_TICK_US", "50000"}, {"TG_FPS_CAP", "60"}},
       "period=8000 locked=1 tick=8000 refused=1 live=8000"},
      {{{"TG_PM4_TICK_MS", "3"}, {"TG_FPS_CAP", "60"}},
       "period=8000 locked=1 tick=3000 refused=1 live=8000"},
      // Values that are no number: warned about; microseconds keep the default tick (and
      // still win over milliseconds), milliseconds and a vblank period count them as 0.
      {{{"TG_PM4_TICK_US", "fast"}}, "period=1000 locked=0 tick=100 refused=0 live=16666"},
      {{{"TG_PM4_TICK_US", "5x"}, {"TG_PM4_TICK_MS", "3"}, {"TG_FPS_CAP", "60"}},
       "period=8000 locked=1 tick=100 refused=1 live=8000"},
      {{{"TG_PM4_TICK_MS", "-3"}}, "period=1000 locked=0 tick=1000 refused=0 live=16666"},
      {{{"TG_VBLANK_MS", "17ms"}}, "period=1000 locked=1 tick=100 refused=1 live=1000"},
  };
  for (const Case& c : cases) {
    // The child's switch goes into a copy, so the warning loop below sees just the variables of
    // the case.
    std::map<std::string, std::string> env = c.env;
    env["TG_PERIOD_CHILD"] = "1";
    std::string out;
    EXPECT_TRUE(RunSelfTestsWith("VideoImports.PeriodChild", env, &out)) << out;
    EXPECT_NE(out.find(c.want), std::string::npos) << c.want << "\n" << out;
    for (const auto& [name, value] : c.env) {
      // Digits alone count as a number, so "-3", "5x" and "17ms" must each bring the warning.
      const bool number = !value.empty() && value.find_first_not_of("0123456789") == value.npos;
      const std::string warning = "[env] " + name + "=" + value + " is not a whole number";
      // Compared both ways: a bad value must warn and a good one must not. TG_FPS_CAP is left out
      // because its refusal has a wording of its own, checked below.
      if (name != "TG_FPS_CAP")
        EXPECT_EQ(out.find(warning) != std::string::npos, !number) << warning << "\n" << out;
    }
    if (c.env.count("TG_FPS_CAP") && std::string(c.want).find("locked=0") != std::string::npos)
      EXPECT_NE(out.find("is out of range (20..500) — IGNORED, using the 500 fps default."),
                std::string::npos);
  }
}
}  // namespace
