// The title's log lines and desync checks on standard error, and the co-op session traces,
// over test guest memory: what each prints, and that wild object pointers read as zeros.
#include <string>

#include <gtest/gtest.h>

#include "runtime/cpu/hooks/hooks_internal.h"
#include "tests/runtime/cpu/hooks/hooks_sandbox.h"
#include "tests/support/capture.h"
#include "tests/support/text.h"

namespace {
// Each case sets a log threshold and a seat trace switch, places strings or objects in guest
// memory, calls one override and compares the captured text. Both switches belong to the process
// and not to the sandbox, so the destructor passes -1 for each and no case hands its values on.
// Run loads its arguments into consecutive registers from r3; a register not listed keeps what an
// earlier call on the same sandbox left in it.
struct GuestLogSandbox : HooksSandbox {
  explicit GuestLogSandbox(int threshold, int seat = 0) { GuestLog_SetForTest(threshold, seat); }
  ~GuestLogSandbox() { GuestLog_SetForTest(-1, -1); }
  std::string Run(PPCFunc* fn, std::initializer_list<uint64_t> args) {
    unsigned reg = 3;
    for (uint64_t a : args) g.ctx.gpr(reg++).u64 = a;
    return CaptureStderr([&] { fn(g.ctx, g.base); });
  }
};

TEST(GuestLog, ThresholdOfTheSwitch) {
  struct Case {
    const char* value;
    int threshold;
  };
  // The value is not read as a plain number: "07" gives 0, as unset and empty do, and "1" gives 3.
  // Text that starts with no digit, "-4" or "abc", also gives 3, while "5x" gives its leading 5.
  const Case cases[] = {{nullptr, 0}, {"", 0},  {"0", 0},  {"07", 0},  {"1", 3},
                        {"2", 2},     {"9", 9}, {"-4", 3}, {"abc", 3}, {"5x", 5}};
  for (const Case& c : cases)
    EXPECT_EQ(GuestLog_ParseThreshold(c.value), c.threshold) << (c.value ? c.value : "(unset)");
}

TEST(GuestLog, LevelsAgainstTheThreshold) {
  struct Case {
    int threshold;
    bool star;  // sub_8252A030 (level r4 + 1, tag "*") rather than sub_8252A098
    int r4;
    const char* line;  // null: nothing printed
  };
  // A line prints when its level is at most the threshold. With threshold 3 the starred function
  // prints r4 = 2 as level 3, and stays silent at r4 = 3, which is level 4. Threshold 0 still lets
  // level 0 through, and a negative level prints as it is.
  const Case cases[] = {
      {3, false, 3, "[title:3] speed=42\n"},   {3, false, 4, nullptr},
      {3, true, 2, "[title:3*] speed=42\n"},   {3, true, 3, nullptr},
      {0, false, 0, "[title:0] speed=42\n"},   {0, false, 1, nullptr},
      {7, false, -2, "[title:-2] speed=42\n"},
  };
  for (const Case& c : cases) {
    GuestLogSandbox s(c.threshold);
    const uint32_t format = s.g.Str("%s=%d\n");
    const uint32_t name = s.g.Str("speed");
    // r4 is the level, r5 the format, and the format's own arguments start at r6. The cast through
    // int64_t sign-extends, so -2 reaches the register as a negative number in 64 bits as well as
    // in 32.
    const std::string err =
        s.Run(c.star ? sub_8252A030 : sub_8252A098, {0, uint64_t(int64_t(c.r4)), format, name, 42});
    EXPECT_EQ(err, c.line ? c.line : "") << c.threshold << " " << c.r4;
  }
}

TEST(GuestLog, OneNewlinePerLine) {
  struct Case {
    const char* format;
    const char* line;
  };
  // A newline is added only where the format does not end in one; two at the end are both kept.
  const Case cases[] = {{"ends\n", "[title:3] ends\n"},
                        {"open", "[title:3] open\n"},
                        {"", "[title:3] \n"},
                        {"two\n\n", "[title:3] two\n\n"}};
  for (const Case& c : cases) {
    GuestLogSandbox s(3);
    EXPECT_EQ(s.Run(sub_8252A098, {0, 3, s.g.Str(c.format)}), c.line) << c.format;
  }
  // Without a readable format the whole line is dropped, prefix included, unlike the empty format
  // above, which still prints its prefix.
  GuestLogSandbox s(3);
  EXPECT_EQ(s.Run(sub_8252A098, {0, 3, 0}), "") << "no format string";
  EXPECT_EQ(s.Run(sub_8252A098, {0, 3, 0x40}), "") << "a format string in the null page";
}

TEST(GuestLog, FailedDesyncChecks) {
  struct Case {
    uint32_t r3;
    const char* path;  // null: r4 = 0
    int threshold;
    const char* line;
  };
  // r3 = 0x100 counts as a failed check although the word is not zero, while 1 passes. The path is
  // cut after its last slash, so "dir/" leaves an empty name, and a null path prints "?".
  // Threshold 1 is enough to report; 0 silences the check.
  const Case cases[] = {
      {0, "src/net/seat_sync.cpp", 3, "[title:desync] seat out of step  (seat_sync.cpp:120)\n"},
      {0x100, "seat.cpp", 1, "[title:desync] seat out of step  (seat.cpp:120)\n"},
      {0, nullptr, 3, "[title:desync] seat out of step  (?:120)\n"},
      {0, "dir/", 3, "[title:desync] seat out of step  (:120)\n"},
      {1, "src/net/seat_sync.cpp", 3, ""},
      {0, "src/net/seat_sync.cpp", 0, ""},
  };
  for (const Case& c : cases) {
    GuestLogSandbox s(c.threshold);
    const uint32_t path = c.path ? s.g.Str(c.path) : 0;
    EXPECT_EQ(s.Run(sub_82536B88, {c.r3, path, s.g.Str("seat out of step"), 120}), c.line)
        << (c.path ? c.path : "(none)");
  }
}

TEST(SeatTraces, DataUnitWireShowsAtMostFortyBytes) {
  GuestLogSandbox s(0, 1);
  uint8_t unit[100];
  // Neighbouring bytes differ, so the type printed below can be placed: 161 is 0xA1, the value of
  // unit[1].
  for (int i = 0; i < 100; ++i) unit[i] = uint8_t(0xA0 + i);
  const uint32_t at = s.g.Bytes(unit, sizeof unit);
  std::string wire;
  for (int i = 0; i < 40; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", unit[i]);
    wire += hex;
  }
  char head[96];
  std::snprintf(head, sizeof head, "[seat] cDataUnit::Create raw=%08X len=100 type=161 wire=", at);
  EXPECT_EQ(s.Run(sub_8254E5B0, {at, 100}),
            std::string(head) + wire + "\n[seat]   -> unit 829BE500\n");
  // With length 0 the type is still printed, and only the wire part is empty.
  std::snprintf(head, sizeof head, "[seat] cDataUnit::Create raw=%08X len=0 type=161 wire=\n", at);
  EXPECT_TRUE(Has(s.Run(sub_8254E5B0, {at, 0}), head));
}

TEST(SeatTraces, HandshakeSlotOnlyForTheFourSlots) {
  for (uint32_t idx : {2u, 3u, 4u, 5u}) {
    GuestLogSandbox s(0, 1);
    const uint32_t self = s.g.Alloc(0x100), owner = s.g.Alloc(0x100), table = s.g.Alloc(0x200),
                   req = s.g.Alloc(0x100);
    s.g.Put32(self + 0x7C, 0x51);
    // The slot table is two hops away: self+0x4C holds the owner, and owner+0xB4 holds the table.
    s.g.Put32(self + 0x4C, owner);
    s.g.Put32(owner + 0xB4, table);
    // Entries lie 12 bytes apart from 0x94, so slot 3 is at 0xB8. Eight are filled, so indexes 4
    // and 5 have nonzero words behind them: a printed slot of 0 shows that the index was refused,
    // not that an empty entry was read.
    for (uint32_t i = 0; i < 8; ++i) s.g.Put32(table + i * 12 + 0x94, 0xC0DE0000 + i);
    s.g.Put32(req + 0xC, idx);
    s.g.Put32(req + 0x54, 0x54);
    s.g.Put32(req + 0x58, 0x58);
    char want[256];
    std::snprintf(want, sizeof want,
                  "[seat] HandleHandshake this=%08X server(+7c)=00000051 req=%08X req+c(idx)=%u "
                  "req+54=00000054 req+58=00000058 slotTable=%08X slot=%08X\n[seat]   -> 4\n",
                  self, req, idx, table, idx <= 3 ? 0xC0DE0000 + idx : 0);
    EXPECT_EQ(s.Run(sub_8254B098, {self, req}), want) << idx;
  }
}

// Objects at 0, in the null page and at the top of the space read as zeros: the traces
// print and the process lives.
TEST(SeatTraces, WildObjectsReadAsZeros) {
  // Near the top, adding a field offset wraps in 32 bits: 0xFFFFFFF0 + 0x3C is 0x2C.
  for (uint64_t self : {0x0ull, 0x10ull, 0xFFFFFFF0ull}) {
    GuestLogSandbox s(0, 1);
    std::string err = s.Run(sub_825547E8, {self, 2, self});
    char want[256];
    std::snprintf(want, sizeof want,
                  "[seat] Traffic::UnPackDataFromRecv this=%08X state(+3c)=0 "
                  "eventSink(+88)=00000000 nfs(+90)=00000000 n=2 unit=%08X unit+10=00000000 "
                  "unit+14=00",
                  uint32_t(self), uint32_t(self));
    EXPECT_TRUE(Has(err, want)) << err;
    for (PPCFunc* fn : {sub_8254E5B0, sub_8253F0E8, sub_8254B2D8, sub_8254B098, sub_8254A7C0,
                        sub_82558650, sub_8253E8E0, sub_8252CEC0, sub_82517D68}) {
      err = s.Run(fn, {self, 40, self});
      EXPECT_TRUE(Has(err, "[seat] ")) << err;
    }
  }
}

TEST(SeatTraces, SignedTargetIdAndPeerSlots) {
  GuestLogSandbox s(0, 1);
  const uint32_t self = s.g.Alloc(0x200), peer = s.g.Alloc(0x40);
  s.g.Put32(self + 0x24, 0x7F000000);  // bits 30..24 all set: -1
  s.g.base[self + 0x28] = 0x2A;
  s.g.Put32(self + 0x2C, 0x2C2C2C2C);
  EXPECT_EQ(s.Run(sub_8252CEC0, {self}),
            "[seat] handshake decoded: word(+24)=7F000000 target id=-1 (bits 1..7) +28=2A "
            "+2c=2C2C2C2C\n");
  // Here the top bit of the seven is clear, so the id stays positive: 0x05000000 >> 24 is 5.
  s.g.Put32(self + 0x24, 0x05000000);
  EXPECT_TRUE(Has(s.Run(sub_8252CEC0, {self}), "target id=5 "));

  // Only this pointer is set. It prints as slot 1, and the unset slot 0 must give no line.
  s.g.Put32(self + 0xA0, peer);
  s.g.Put32(peer + 0x18, 0x0A000002);
  // The port is big-endian: 0x0C02 is 12 * 256 + 2 = 3074.
  s.g.base[peer + 0x1C] = 0x0C;
  s.g.base[peer + 0x1D] = 0x02;
  s.g.Put32(peer + 4, 3);
  char want[128];
  std::snprintf(want, sizeof want, "\n[seat]   peer slot 1: %08X addr=0A000002 port=3074 state=3\n",
                peer);
  const std::string err = s.Run(sub_8253F0E8, {self, 0, 0});
  EXPECT_TRUE(Has(err, want)) << err;
  EXPECT_FALSE(Has(err, "peer slot 0")) << err;
}

TEST(SeatTraces, SilentWithoutTheSwitch) {
  GuestLogSandbox s(0, 0);
  // The same two functions print for an object at 0 when the seat switch is 1, so the silence
  // comes from the switch and not from the null object.
  EXPECT_EQ(s.Run(sub_825547E8, {0, 0, 0}), "");
  EXPECT_EQ(s.Run(sub_8252CEC0, {0}), "");
}
}  // namespace
