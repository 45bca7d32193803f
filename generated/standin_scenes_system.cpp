// Scenes of the time, string, formatting, configuration, SHA-1 and exit imports. Each
// works in scratch memory of its own guest stack frame and reaches the imports through
// their thunks.
#include <cstring>

#include "standin.h"

namespace {
constexpr uint32_t kFrame = 0x400;
// Scratch starts above the outgoing stack-argument slots of the frame.
constexpr uint32_t kScratch = 0x100;

uint32_t PutString(uint8_t* base, uint32_t at, const char* text) {
  size_t n = std::strlen(text);
  for (size_t i = 0; i <= n; ++i) PPC_STORE_U8(at + uint32_t(i), uint8_t(text[i]));
  return at;
}

bool GuestEquals(uint8_t* base, uint32_t at, const char* text) {
  size_t n = std::strlen(text);
  for (size_t i = 0; i <= n; ++i)
    if (PPC_LOAD_U8(at + uint32_t(i)) != uint8_t(text[i])) return false;
  return true;
}

bool GuestBytesEqual(uint8_t* base, uint32_t at, const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (PPC_LOAD_U8(at + uint32_t(i)) != bytes[i]) return false;
  return true;
}

constexpr uint8_t kAbcDigest[20] = {0xA9, 0x99, 0x3E, 0x36, 0x47, 0x06, 0x81, 0x6A, 0xBA, 0x3E,
                                    0x25, 0x71, 0x78, 0x50, 0xC2, 0x6C, 0x9C, 0xD0, 0xD8, 0x9D};
}  // namespace

// sprintf over the format table: padding, signs, "(null)", a precision copied as it
// stands, the ninth argument from the stack and a conversion cut off at the end.
PPC_FUNC_IMPL(sub_829B4000) {
  StandinEnterFrame(ctx, base, kFrame);
  struct Row {
    const char* format;
    uint32_t args[7];  // r5 ... r10, then the stack slot of argument 9
    const char* text;
  } rows[] = {
      {"%08X", {0x1234}, "00001234"},
      {"%5d", {uint32_t(-3)}, "   -3"},
      {"%s", {0}, "(null)"},
      {"%.2f|%d", {42}, "%.2f|42"},
      {"%d %d %d %d %d %d %d", {3, 4, 5, 6, 7, 8, 9}, "3 4 5 6 7 8 9"},
      {"%x/%X/%u/%c", {0xab, 0xab, 7, 'Q'}, "ab/AB/7/Q"},
      {"tail%08", {}, "tail%08"},
  };
  uint32_t dest = ctx.r1.u32 + kScratch;
  uint32_t format = dest + 0x80;
  uint32_t check = 1;
  for (const Row& row : rows) {
    PutString(base, format, row.format);
    ctx.r3.u64 = dest;
    ctx.r4.u64 = format;
    for (int i = 0; i < 6; ++i) ctx.gpr(unsigned(5 + i)).u64 = row.args[i];
    PPC_STORE_U32(ctx.r1.u32 + 0x54, row.args[6]);
    ctx.lr = 0x829B4004;
    PPC_CALL_INDIRECT_FUNC(STANDIN_THUNK(sprintf));
    STANDIN_CHECK(ctx.r3.u64 == std::strlen(row.text), check);
    STANDIN_CHECK(GuestEquals(base, dest, row.text), check + 1);
    check += 2;
  }
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B4000);

// _snprintf cuts and terminates, answering -1 when the text did not fit.
PPC_FUNC_IMPL(sub_829B4100) {
  StandinEnterFrame(ctx, base, kFrame);
  uint32_t dest = ctx.r1.u32 + kScratch;
  uint32_t format = PutString(base, dest + 0x40, "%s");
  uint32_t text = PutString(base, dest + 0x60, "0123456789");
  struct Row {
    uint32_t size, result;
    const char* text;
  } rows[] = {{4, 0xFFFFFFFFu, "012"}, {11, 10, "0123456789"}};
  uint32_t check = 1;
  for (const Row& row : rows) {
    for (uint32_t i = 0; i < 0x20; ++i) PPC_STORE_U8(dest + i, 'Z');
    ctx.r3.u64 = dest;
    ctx.r4.u64 = row.size;
    ctx.r5.u64 = format;
    ctx.r6.u64 = text;
    ctx.lr = 0x829B4104;
    PPC_CALL_INDIRECT_FUNC(STANDIN_THUNK(_snprintf));
    STANDIN_CHECK(ctx.r3.u64 == row.result, check);
    STANDIN_CHECK(GuestEquals(base, dest, row.text), check + 1);
    STANDIN_CHECK(PPC_LOAD_U8(dest + row.size) == 'Z', check + 2);
    check += 3;
  }
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B4100);

// The system time to calendar fields and back (to the millisecond), and the Unix epoch.
PPC_FUNC_IMPL(sub_829B4200) {
  StandinEnterFrame(ctx, base, kFrame);
  uint32_t time = ctx.r1.u32 + kScratch;
  uint32_t fields = time + 0x10;
  uint32_t back = time + 0x20;
  ctx.r3.u64 = time;
  ctx.lr = 0x829B4204;
  PPC_CALL_INDIRECT_FUNC(STANDIN_THUNK(KeQuerySystemTime));
  uint64_t now = PPC_LOAD_U64(time);
  STANDIN_CHECK(now > 116444736000000000ull, 1);
  const uint64_t times[] = {now, 116444736000000000ull};
  uint32_t check = 2;
  for (uint64_t t : times) {
    PPC_STORE_U64(time, t);
    ctx.r3.u64 = time;
    ctx.r4.u64 = fields;
    ctx.lr = 0x829B4208;
    PPC_CALL_INDIRECT_FUNC(STANDIN_THUNK(RtlTimeToTimeFields));
    ctx.r3.u64 = fields;
    ctx.r4.u64 = back;
    ctx.lr = 0x829B420C;
    PPC_CALL_INDIRECT_FUNC(STANDIN_THUNK(RtlTimeFieldsToTime));
    STANDIN_CHECK(ctx.r3.u64 == 1, check);
    STANDIN_CHECK(PPC_LOAD_U64(back) == t - t % 10000, check + 1);
    check += 2;
  }
  // The last round was 1970-01-01, a Thursday.
  STANDIN_CHECK(PPC_LOAD_U16(fields) == 1970 && PPC_LOAD_U16(fields + 2) == 1 &&
                    PPC_LOAD_U16(fields + 4) == 1 && PPC_LOAD_U16(fields + 14) == 4,
                check);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B4200);

// Console configuration: the language (as XGetLanguage tells it) in four or two bytes,
// a default zero, and an unknown request.
PPC_FUNC_IMPL(sub_829B4300) {
  StandinEnterFrame(ctx, base, kFrame);
  uint32_t buffer = ctx.r1.u32 + kScratch;
  uint32_t required = buffer + 0x10;
  ctx.lr = 0x829B4304;
  PPC_CALL_INDIRECT_FUNC(STANDIN_THUNK(XGetLanguage));
  uint32_t language = ctx.r3.u32;
  STANDIN_CHECK(language >= 1 && language <= 8, 1);
  struct Row {
    uint32_t category, setting, size, status, value;
  } rows[] = {{3, 9, 4, 0, language},
              {3, 9, 2, 0, 0},
              {3, 11, 4, 0, 0},
              {3, 10, 4, 0, 0x40000},
              {2, 3, 4, 0xC0000001u, 0xEEEEEEEEu}};
  uint32_t check = 2;
  for (const Row& row : rows) {
    PPC_STORE_U32(buffer, 0xEEEEEEEEu);
    PPC_STORE_U32(required, 0);
    ctx.r3.u64 = row.category;
    ctx.r4.u64 = row.setting;
    ctx.r5.u64 = buffer;
    ctx.r6.u64 = row.size;
    ctx.r7.u64 = required;
    ctx.lr = 0x829B4308;
    PPC_CALL_INDIRECT_FUNC(STANDIN_THUNK(ExGetXConfigSetting));
    STANDIN_CHECK(ctx.r3.u64 == row.status, check);
    // A two-byte buffer gets the first two bytes of the big-endian value only.
    STANDIN_CHECK(row.size == 2 ? PPC_LOAD_U16(buffer) == (language >> 16) &&
                                      PPC_LOAD_U16(buffer + 2) == 0xEEEE
                                : PPC_LOAD_U32(buffer) == row.value,
                  check + 1);
    STANDIN_CHECK(PPC_LOAD_U32(required) == (row.status == 0 ? 4u : 0u), check + 2);
    check += 3;
  }
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B4300);

// SHA-1 of "abc" in one call and through Init, two Updates and Final.
PPC_FUNC_IMPL(sub_829B4400) {
  StandinEnterFrame(ctx, base, kFrame);
  uint32_t data = PutString(base, ctx.r1.u32 + kScratch, "abc");
  uint32_t digest = data + 0x10;
  uint32_t state = data + 0x40;
  ctx.r3.u64 = data;
  ctx.r4.u64 = 3;
  ctx.r5.u64 = 0;
  ctx.r6.u64 = 0;
  ctx.r7.u64 = 0;
  ctx.r8.u64 = 0;
  ctx.r9.u64 = digest;
  ctx.r10.u64 = 20;
  ctx.lr = 0x829B4404;
  PPC_CALL_INDIRECT_FUNC(STANDIN_THUNK(XeCryptSha));
  STANDIN_CHECK(GuestBytesEqual(base, digest, kAbcDigest, 20), 1);
  for (uint32_t i = 0; i < 20; ++i) PPC_STORE_U8(digest + i, 0);
  ctx.r3.u64 = state;
  ctx.lr = 0x829B4408;
  PPC_CALL_INDIRECT_FUNC(STANDIN_THUNK(XeCryptShaInit));
  const uint32_t pieces[][2] = {{0, 1}, {1, 2}};
  for (const auto& piece : pieces) {
    ctx.r3.u64 = state;
    ctx.r4.u64 = data + piece[0];
    ctx.r5.u64 = piece[1];
    ctx.lr = 0x829B440C;
    PPC_CALL_INDIRECT_FUNC(STANDIN_THUNK(XeCryptShaUpdate));
  }
  STANDIN_CHECK(PPC_LOAD_U32(state) == 3, 2);
  ctx.r3.u64 = state;
  ctx.r4.u64 = digest;
  ctx.r5.u64 = 20;
  ctx.lr = 0x829B4410;
  PPC_CALL_INDIRECT_FUNC(STANDIN_THUNK(XeCryptShaFinal));
  STANDIN_CHECK(GuestBytesEqual(base, digest, kAbcDigest, 20), 3);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B4400);

// The title names its own thread through the naming exception and carries on.
PPC_FUNC_IMPL(sub_829B4500) {
  StandinEnterFrame(ctx, base, kFrame);
  uint32_t record = ctx.r1.u32 + kScratch;
  uint32_t name = PutString(base, record + 0x40, "Standin Worker");
  for (uint32_t i = 0; i < 32; ++i) PPC_STORE_U8(record + i, 0);
  PPC_STORE_U32(record, 0x406D1388);
  PPC_STORE_U32(record + 24, name);
  PPC_STORE_U32(record + 28, 0xFFFFFFFFu);
  ctx.r3.u64 = record;
  ctx.lr = 0x829B4504;
  PPC_CALL_INDIRECT_FUNC(STANDIN_THUNK(RtlRaiseException));
  STANDIN_CHECK(ctx.r3.u64 == record, 1);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B4500);

// Requested only: the title returns to the dashboard; the process ends with 0.
PPC_FUNC_IMPL(sub_829B4800) {
  StandinEnterFrame(ctx, base, kFrame);
  ctx.r3.u64 = 1;
  ctx.lr = 0x829B4804;
  PPC_CALL_INDIRECT_FUNC(STANDIN_THUNK(HalReturnToFirmware));
  STANDIN_CHECK(false, 1);  // never returns
}
PPC_WEAK_FUNC(sub_829B4800);

// Requested only: a bug check; its line and back chain reach the log before the abort.
PPC_FUNC_IMPL(sub_829B4900) {
  StandinEnterFrame(ctx, base, kFrame);
  ctx.r3.u64 = 0x1A4;
  ctx.r4.u64 = 0x44;
  ctx.r5.u64 = 0x55;
  ctx.lr = 0x829B4904;
  PPC_CALL_INDIRECT_FUNC(STANDIN_THUNK(KeBugCheck));
  STANDIN_CHECK(false, 1);  // never returns
}
PPC_WEAK_FUNC(sub_829B4900);

// Requested only: says so, then spins on a guest word nobody sets, until a signal ends
// the process.
PPC_FUNC_IMPL(sub_829B4A00) {
  StandinEnterFrame(ctx, base, kFrame);
  uint32_t flag = ctx.r1.u32 + kScratch;
  PPC_STORE_U32(flag, 0);
  ctx.r3.u64 = PutString(base, flag + 0x10, "[standin] spinning until a signal ends the process\n");
  ctx.lr = 0x829B4A04;
  PPC_CALL_INDIRECT_FUNC(STANDIN_THUNK(DbgPrint));
  while (*reinterpret_cast<volatile uint32_t*>(base + flag) == 0) {
  }
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B4A00);
