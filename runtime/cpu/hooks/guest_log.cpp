// The title's own log and desync-assertion calls, silent in the retail build, printed on
// request; and traces of the co-op session machinery (data units, traffic, event sinks, the
// session manager's handshake and links, topology messages). Every override runs the
// replaced body unchanged and only adds lines.
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/core/guest_code.h"
#include "runtime/cpu/hooks/hooks_internal.h"

// Prints two independent groups of lines on stderr, each behind its own environment setting.
// TG_GUEST_LOG sets a threshold for the title's formatted log calls and its assertion; TG_SEAT_LOG
// switches on the [seat] traces. Both settings are read on first use and cached in atomics. Most
// overrides print their arguments and the object's fields before running the body, which may
// change them, and many then print the result left in r3. The two decoders print afterwards, since
// the fields they show are filled in by the body.
PPC_EXTERN_FUNC(sub_8252A098);
PPC_EXTERN_FUNC(sub_8252A030);
PPC_EXTERN_FUNC(sub_82536B88);
PPC_EXTERN_FUNC(sub_8254E5B0);
PPC_EXTERN_FUNC(sub_825547E8);
PPC_EXTERN_FUNC(sub_8253F0E8);
PPC_EXTERN_FUNC(sub_8254B2D8);
PPC_EXTERN_FUNC(sub_8254B098);
PPC_EXTERN_FUNC(sub_8254A7C0);
PPC_EXTERN_FUNC(sub_82558650);
PPC_EXTERN_FUNC(sub_8253E8E0);
PPC_EXTERN_FUNC(sub_8252CEC0);
PPC_EXTERN_FUNC(sub_82517D68);

namespace {
// Marks a setting as not yet read. It cannot clash with a real value, because parsed thresholds
// are 0 or more and the seat switch is 0 or 1.
constexpr int kUnread = INT_MIN;
std::atomic<int> g_threshold{kUnread};
std::atomic<int> g_seat{kUnread};

// Two threads may both find the value unread and parse it, but they store the same result, so
// relaxed order and no lock suffice.
int Threshold() {
  int t = g_threshold.load(std::memory_order_relaxed);
  if (t == kUnread) {
    t = GuestLog_ParseThreshold(std::getenv("TG_GUEST_LOG"));
    g_threshold.store(t, std::memory_order_relaxed);
  }
  return t;
}

bool SeatLog() {
  int s = g_seat.load(std::memory_order_relaxed);
  if (s == kUnread) {
    s = Env_FirstCharOn("TG_SEAT_LOG") ? 1 : 0;
    g_seat.store(s, std::memory_order_relaxed);
  }
  return s != 0;
}

// Lower-case hex of `n` bytes at `address`, stopping early when `cap` characters (the
// buffer's end included) would be passed.
std::string Hex(uint8_t* base, uint64_t address, uint32_t n, size_t cap) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Two characters are added per byte and one place is kept for a terminator. With cap 64 the last
  // byte is added at size 60, which gives 31 bytes or 62 digits.
  for (uint32_t i = 0; i < n && out.size() + 2 < cap; ++i) {
    const uint8_t b = HookU8(base, address + i);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The address is 64 bits wide so that a caller can add a field offset to a guest pointer without
// the sum wrapping to low memory.
uint32_t W(uint8_t* base, uint64_t address) { return HookU32(base, address); }
uint32_t B(uint8_t* base, uint64_t address) { return HookU8(base, address); }

// Call this only after the body has run, because r3 holds the first argument before it and the
// return value after it.
void After(const PPCContext& ctx) { std::fprintf(stderr, "[seat]   -> %u\n", ctx.r3.u32); }
}  // namespace

// Unset, empty or starting with '0' means off, so "05" is off too. Otherwise a number of 2 or more
// is the threshold itself, while "1", a negative number or plain text such as "yes" gives 3.
int GuestLog_ParseThreshold(const char* value) {
  if (value == nullptr || value[0] == '\0' || value[0] == '0') return 0;
  const long long v = std::strtoll(value, nullptr, 10);
  if (v < 2) return 3;
  // strtoll saturates on overflow, so a huge number also ends up clamped to INT_MAX here.
  return v > INT_MAX ? INT_MAX : int(v);
}

// A negative argument puts that setting back to unread, so the next use reads the environment
// again.
void GuestLog_SetForTest(int threshold, int seat) {
  g_threshold.store(threshold < 0 ? kUnread : threshold, std::memory_order_relaxed);
  g_seat.store(seat < 0 ? kUnread : seat, std::memory_order_relaxed);
}

// Prints when the threshold is at least the level: threshold 3 lets level 3 through and drops
// level 4. It takes the format pointer from r5, so it has to run before the replaced body can
// overwrite the registers.
void GuestLogLine(PPCContext& ctx, uint8_t* base, int level, const char* tag) {
  if (Threshold() < level || ctx.r5.u32 == 0) return;
  // A format pointer into the no-access page would fault inside the formatter.
  const uint8_t* format = HookField(base, ctx.r5.u32, 1);
  if (format == nullptr) return;
  char text[1024];
  GuestFormat(text, sizeof text, reinterpret_cast<const char*>(format), ctx, base, 3);
  // The length check keeps an empty text from reading before the buffer. A newline is added only
  // where the title's text did not end with one.
  const size_t n = std::strlen(text);
  std::fprintf(stderr, "[title:%d%s] %s%s", level, tag, text,
               n > 0 && text[n - 1] == '\n' ? "" : "\n");
}

PPC_FUNC(sub_8252A098) {
  GuestLogLine(ctx, base, ctx.r4.s32, "");
  __imp__sub_8252A098(ctx, base);
}

// The level is raised by one, so a call with r4 = 2 needs a threshold of 3. The "*" tells these
// lines from those of the other log function.
PPC_FUNC(sub_8252A030) {
  GuestLogLine(ctx, base, ctx.r4.s32 + 1, "*");
  __imp__sub_8252A030(ctx, base);
}

// The desync assertion: r3 = condition, r4 = source path, r5 = message, r6 = line.
PPC_FUNC(sub_82536B88) {
  // Only the low byte of r3 decides whether the condition failed. Any positive threshold turns
  // these lines on, whatever its size.
  if (Threshold() > 0 && ctx.r3.u8 == 0 && ctx.r5.u32 != 0) {
    const std::string message = HookText(base, ctx.r5.u32, 1024, 1, 255);
    std::string file = "?";
    if (ctx.r4.u32 != 0) {
      file = HookText(base, ctx.r4.u32, 1024, 1, 255);
      // Keeps only the name after the last slash, so "a/b/c.cpp" becomes "c.cpp"; a path without a
      // slash is kept whole.
      const size_t slash = file.rfind('/');
      if (slash != std::string::npos) file.erase(0, slash + 1);
    }
    std::fprintf(stderr, "[title:desync] %s  (%s:%u)\n", message.c_str(), file.c_str(), ctx.r6.u32);
  }
  __imp__sub_82536B88(ctx, base);
}

PPC_FUNC(sub_8254E5B0) {
  if (!SeatLog()) return __imp__sub_8254E5B0(ctx, base);
  const uint32_t raw = ctx.r3.u32, len = ctx.r4.u32;
  // At most 40 bytes are dumped. Their 80 digits fit within the cap of 128, so the length given in
  // r4 or the limit of 40 decides where the dump ends.
  std::fprintf(stderr, "[seat] cDataUnit::Create raw=%08X len=%u type=%u wire=%s\n", raw, len,
               B(base, uint64_t(raw) + 1), Hex(base, raw, len < 40 ? len : 40, 128).c_str());
  __imp__sub_8254E5B0(ctx, base);
  std::fprintf(stderr, "[seat]   -> unit %08X\n", ctx.r3.u32);
}

PPC_FUNC(sub_825547E8) {
  if (!SeatLog()) return __imp__sub_825547E8(ctx, base);
  const uint64_t self = ctx.r3.u32, unit = ctx.r5.u32;
  std::fprintf(stderr,
               "[seat] Traffic::UnPackDataFromRecv this=%08X state(+3c)=%u eventSink(+88)=%08X "
               "nfs(+90)=%08X n=%u unit=%08X unit+10=%08X unit+14=%02X\n",
               uint32_t(self), W(base, self + 0x3C), W(base, self + 0x88), W(base, self + 0x90),
               ctx.r4.u32, uint32_t(unit), W(base, unit + 0x10), B(base, unit + 0x14));
  __imp__sub_825547E8(ctx, base);
  After(ctx);
}

PPC_FUNC(sub_8253F0E8) {
  if (!SeatLog()) return __imp__sub_8253F0E8(ctx, base);
  const uint64_t self = ctx.r3.u32;
  // Follows the object to its target, then to the target's vtable, and prints the word at +8, the
  // third entry, which shows which guest function that entry leads to.
  const uint32_t target = W(base, self + 0x20);
  const uint32_t vtable = W(base, target);
  std::fprintf(stderr,
               "[seat] EventSink this=%08X target(+20)=%08X (vtable %08X, +8 -> %08X) "
               "hdr=%s body=%s\n",
               uint32_t(self), target, vtable, W(base, uint64_t(vtable) + 8),
               Hex(base, ctx.r4.u32, 20, 64).c_str(), Hex(base, ctx.r5.u32, 31, 64).c_str());
  // The slots lie 12 bytes apart, the same layout that sub_8254B098 indexes as 0x94 + idx * 12.
  constexpr uint32_t kSlots[] = {0x94, 0xA0, 0xAC, 0xB8};
  for (uint32_t slot = 0; slot < 4; ++slot) {
    const uint64_t peer = W(base, self + kSlots[slot]);
    if (peer == 0) continue;
    std::fprintf(stderr, "[seat]   peer slot %u: %08X addr=%08X port=%u state=%u\n", slot,
                 uint32_t(peer), W(base, peer + 0x18), unsigned(HookU16(base, peer + 0x1C)),
                 W(base, peer + 4));
  }
  __imp__sub_8253F0E8(ctx, base);
}

PPC_FUNC(sub_8254B2D8) {
  if (!SeatLog()) return __imp__sub_8254B2D8(ctx, base);
  const uint64_t self = ctx.r3.u32, msg = ctx.r4.u32;
  std::fprintf(stderr,
               "[seat] Manager::HandleMessage this=%08X server(+7c)=%08X msg=%08X msg+10=%08X "
               "msg+14=%02X (3 = Handshake)\n",
               uint32_t(self), W(base, self + 0x7C), uint32_t(msg), W(base, msg + 0x10),
               B(base, msg + 0x14));
  __imp__sub_8254B2D8(ctx, base);
  After(ctx);
}

PPC_FUNC(sub_8254B098) {
  if (!SeatLog()) return __imp__sub_8254B098(ctx, base);
  const uint64_t self = ctx.r3.u32, req = ctx.r4.u32;
  const uint32_t idx = W(base, req + 0xC);
  const uint32_t owner = W(base, self + 0x4C);
  // A null owner gives table 0, so the lookup stops here instead of reading on from a null
  // pointer.
  const uint32_t table = owner != 0 ? W(base, uint64_t(owner) + 0xB4) : 0;
  // The index comes from the request, so it is limited to the four slots before use. Index 2 reads
  // table + 0xAC; an index above 3 or a null table prints slot 0, just as an empty slot does.
  const uint32_t slot = idx <= 3 && table != 0 ? W(base, uint64_t(table) + idx * 12 + 0x94) : 0;
  std::fprintf(stderr,
               "[seat] HandleHandshake this=%08X server(+7c)=%08X req=%08X req+c(idx)=%u "
               "req+54=%08X req+58=%08X slotTable=%08X slot=%08X\n",
               uint32_t(self), W(base, self + 0x7C), uint32_t(req), idx, W(base, req + 0x54),
               W(base, req + 0x58), table, slot);
  __imp__sub_8254B098(ctx, base);
  After(ctx);
}

PPC_FUNC(sub_8254A7C0) {
  if (!SeatLog()) return __imp__sub_8254A7C0(ctx, base);
  const uint64_t self = ctx.r3.u32;
  std::fprintf(stderr, "[seat] cLocalServer::Accept this=%08X state(+c)=%u conn=%08X req=%08X\n",
               uint32_t(self), W(base, self + 0xC), ctx.r4.u32, ctx.r5.u32);
  __imp__sub_8254A7C0(ctx, base);
  After(ctx);
}

PPC_FUNC(sub_82558650) {
  if (!SeatLog()) return __imp__sub_82558650(ctx, base);
  const uint64_t self = ctx.r3.u32;
  // The connection is two steps away: the link at +B0, then its word at +70. The second step is
  // skipped when there is no link.
  const uint32_t link = W(base, self + 0xB0);
  const uint64_t conn = link != 0 ? W(base, uint64_t(link) + 0x70) : 0;
  std::fprintf(stderr,
               "[seat] LinkAccepted this=%08X conn=%08X peer addr=%08X port=%u xuid=%016llX "
               "registrar(+b4)=%08X\n",
               uint32_t(self), uint32_t(conn), W(base, conn + 0x80),
               unsigned(HookU16(base, conn + 0x86)),
               static_cast<unsigned long long>(HookU64(base, conn + 0x78)), W(base, self + 0xB4));
  __imp__sub_82558650(ctx, base);
  After(ctx);
}

PPC_FUNC(sub_8253E8E0) {
  if (!SeatLog()) return __imp__sub_8253E8E0(ctx, base);
  const uint64_t self = ctx.r3.u32, msg = ctx.r4.u32;
  std::fprintf(stderr, "[seat] TopoMan::HandleMessage this=%08X msg=%08X msg+10=%02X msg+14=%02X\n",
               uint32_t(self), uint32_t(msg), B(base, msg + 0x10), B(base, msg + 0x14));
  // Here the four pointers are adjacent words, from +94 to +A0, unlike the 12-byte slots of
  // sub_8253F0E8. Empty ones are skipped, and the id is printed signed.
  for (uint32_t i = 0; i < 4; ++i) {
    const uint64_t node = W(base, self + 0x94 + 4 * i);
    if (node == 0) continue;
    std::fprintf(stderr, "[seat]   topology %u: %08X id(+48)=%d vtable=%08X\n", i, uint32_t(node),
                 int32_t(W(base, node + 0x48)), W(base, node));
  }
  __imp__sub_8253E8E0(ctx, base);
  After(ctx);
}

PPC_FUNC(sub_8252CEC0) {
  // The object's address is saved first because the body may overwrite r3, and it is needed
  // afterwards to read the decoded fields.
  const uint64_t self = ctx.r3.u32;
  __imp__sub_8252CEC0(ctx, base);
  if (!SeatLog()) return;
  const uint32_t word = W(base, self + 0x24);
  // The left shift drops the top bit and the signed right shift keeps the next seven,
  // sign-extended, so the id ranges from -64 to 63. Word 02000000 gives 2, and 7F000000 gives -1.
  const int target = int32_t(word << 1) >> 25;
  std::fprintf(stderr,
               "[seat] handshake decoded: word(+24)=%08X target id=%d (bits 1..7) +28=%02X "
               "+2c=%08X\n",
               word, target, B(base, self + 0x28), W(base, self + 0x2C));
}

PPC_FUNC(sub_82517D68) {
  // As in sub_8252CEC0, the address is kept across the body, which fills in the fields printed
  // below.
  const uint64_t self = ctx.r3.u32;
  __imp__sub_82517D68(ctx, base);
  if (!SeatLog()) return;
  std::fprintf(stderr,
               "[seat] event header decoded: +10=%02X id(+14)=%u seq(+15)=%u +18=%016llX "
               "from(+20)=%08X\n",
               B(base, self + 0x10), B(base, self + 0x14), B(base, self + 0x15),
               static_cast<unsigned long long>(HookU64(base, self + 0x18)), W(base, self + 0x20));
}
