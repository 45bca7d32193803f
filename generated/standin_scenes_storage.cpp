// Scenes of the file system, the file imports, saves and content: the stand-in's game
// files read through the overlays, a save container written and read back, containers
// enumerated, and a save cut short by a crash.
#include <cstring>
#include <initializer_list>

#include "standin.h"

namespace {
constexpr uint32_t kFrame = 0x2000;
constexpr uint32_t kApcRoutine = 0x829B73F0;
constexpr uint32_t kPatternSize = 196613;

#define K(name, ...) Kcall(ctx, base, STANDIN_THUNK(name), {__VA_ARGS__}, 0x829B7004)

uint8_t Pattern(uint32_t i) { return uint8_t(31 * i + (i >> 8)); }

void PutText(uint8_t* base, uint32_t at, const char* text) {
  size_t n = std::strlen(text);
  for (size_t i = 0; i <= n; ++i) PPC_STORE_U8(at + uint32_t(i), uint8_t(text[i]));
}

// Scratch of one scene's frame: object attributes, a status block, outs and a buffer.
struct Scratch {
  uint32_t attributes, name, text, out, iosb, offset, event, word, buffer;
  explicit Scratch(uint32_t sp)
      : attributes(sp + 0x100),
        name(sp + 0x110),
        text(sp + 0x120),
        out(sp + 0x200),
        iosb(sp + 0x208),
        offset(sp + 0x210),
        event(sp + 0x218),
        word(sp + 0x220),
        buffer(sp + 0x400) {}
  static constexpr uint32_t kBufferSize = 0x1000;
};

uint32_t Attributes(uint8_t* base, const Scratch& s, const char* path) {
  return StandinObjectAttributes(base, s.attributes, s.name, s.text, path);
}

uint32_t Open(PPCContext& ctx, uint8_t* base, const Scratch& s, const char* path, uint32_t access,
              uint32_t disposition) {
  PPC_STORE_U32(ctx.r1.u32 + 0x54, 0x40);  // options: a file, not a directory
  return K(NtCreateFile, s.out, access, Attributes(base, s, path), s.iosb, 0, 0, 1, disposition);
}

bool PatternAt(uint8_t* base, uint32_t at, uint32_t from, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (PPC_LOAD_U8(at + i) != Pattern(from + i)) return false;
  return true;
}

// Reads a small game file and compares it with `text`.
bool Holds(PPCContext& ctx, uint8_t* base, const Scratch& s, const char* path, const char* text) {
  if (Open(ctx, base, s, path, 0x80000000u, 1) != 0) return false;
  uint32_t h = PPC_LOAD_U32(s.out);
  uint32_t n = uint32_t(std::strlen(text));
  bool ok =
      K(NtReadFile, h, 0, 0, 0, s.iosb, s.buffer, 64, 0) == 0 && PPC_LOAD_U32(s.iosb + 4) == n;
  for (uint32_t i = 0; ok && i < n; ++i) ok = PPC_LOAD_U8(s.buffer + i) == uint8_t(text[i]);
  K(NtClose, h);
  return ok;
}

// Content data naming a FileName, in the scratch buffer.
uint32_t ContentData(uint8_t* base, const Scratch& s, const char* fileName) {
  for (uint32_t i = 0; i < 308; ++i) PPC_STORE_U8(s.buffer + i, 0);
  PPC_STORE_U32(s.buffer, 1);
  PPC_STORE_U32(s.buffer + 4, 1);
  PutText(base, s.buffer + 264, fileName);
  return s.buffer;
}

uint32_t CreateContent(PPCContext& ctx, uint8_t* base, const Scratch& s, const char* root,
                       const char* fileName, uint32_t flags, uint32_t overlapped = 0) {
  uint32_t rootText = s.buffer + 0x200;
  PutText(base, rootText, root);
  PPC_STORE_U32(ctx.r1.u32 + 0x54, overlapped);
  return K(XamContentCreateEx, 0, rootText, ContentData(base, s, fileName), flags, s.word, 0, 0, 0);
}

uint32_t CloseContent(PPCContext& ctx, uint8_t* base, const Scratch& s, const char* root,
                      uint32_t overlapped) {
  uint32_t rootText = 0;
  if (root != nullptr) {
    rootText = s.buffer + 0x200;
    PutText(base, rootText, root);
  }
  return K(XamContentClose, rootText, overlapped);
}

// Writes `n` pattern bytes from pattern offset `from`, at `offset` (-1: the current position).
uint32_t WritePattern(PPCContext& ctx, uint8_t* base, const Scratch& s, uint32_t h, uint32_t from,
                      uint32_t n, int64_t offset) {
  while (n > 0) {
    uint32_t chunk = n < Scratch::kBufferSize ? n : Scratch::kBufferSize;
    for (uint32_t i = 0; i < chunk; ++i) PPC_STORE_U8(s.buffer + i, Pattern(from + i));
    uint32_t at = 0;
    if (offset >= 0) {
      PPC_STORE_U64(s.offset, uint64_t(offset));
      at = s.offset;
      offset += chunk;
    }
    uint32_t status = K(NtWriteFile, h, 0, 0, 0, s.iosb, s.buffer, chunk, at);
    if (status != 0 || PPC_LOAD_U32(s.iosb + 4) != chunk) return status == 0 ? 1 : status;
    from += chunk;
    n -= chunk;
  }
  return 0;
}
}  // namespace

// The APC routine: adds 1 to the word its context names.
PPC_FUNC_IMPL(sub_829B73F0) { PPC_STORE_U32(ctx.r3.u32, PPC_LOAD_U32(ctx.r3.u32) + 1); }
PPC_WEAK_FUNC(sub_829B73F0);

// The stand-in's data file read-only: its sizes, reads at the current position and at an
// offset, the end, the event and the APC, a refused write, device and case spellings,
// refused and unknown paths, and a closed handle.
PPC_FUNC_IMPL(sub_829B7000) {
  StandinEnterFrame(ctx, base, kFrame);
  const Scratch s(ctx.r1.u32);
  STANDIN_CHECK(Open(ctx, base, s, "game:\\data\\standin\\pattern.bin", 0x80000000u, 1) == 0, 1);
  STANDIN_CHECK(PPC_LOAD_U32(s.iosb + 4) == 1, 2);
  const uint32_t h = PPC_LOAD_U32(s.out);
  STANDIN_CHECK(K(NtQueryInformationFile, h, s.iosb, s.buffer, 24, 5) == 0, 3);
  STANDIN_CHECK(PPC_LOAD_U64(s.buffer) == 198656 && PPC_LOAD_U64(s.buffer + 8) == kPatternSize, 4);
  STANDIN_CHECK(K(NtReadFile, h, 0, 0, 0, s.iosb, s.buffer, 300, 0) == 0, 5);
  STANDIN_CHECK(PPC_LOAD_U32(s.iosb + 4) == 300 && PatternAt(base, s.buffer, 0, 300), 6);
  PPC_STORE_U64(s.offset, uint64_t(-2));
  STANDIN_CHECK(K(NtReadFile, h, 0, 0, 0, s.iosb, s.buffer, 300, s.offset) == 0, 7);
  STANDIN_CHECK(PatternAt(base, s.buffer, 300, 300), 8);
  PPC_STORE_U64(s.offset, 150000);
  STANDIN_CHECK(K(NtReadFile, h, 0, 0, 0, s.iosb, s.buffer, 0x1000, s.offset) == 0, 9);
  STANDIN_CHECK(PatternAt(base, s.buffer, 150000, 0x1000), 10);
  PPC_STORE_U64(s.offset, kPatternSize);
  STANDIN_CHECK(K(NtReadFile, h, 0, 0, 0, s.iosb, s.buffer, 16, s.offset) == 0xC0000011u, 11);
  STANDIN_CHECK(K(NtCreateEvent, s.event, 0, 0, 0) == 0, 12);
  const uint32_t ev = PPC_LOAD_U32(s.event);
  PPC_STORE_U32(s.word, 0);
  PPC_STORE_U64(s.offset, 10);
  STANDIN_CHECK(K(NtReadFile, h, ev, kApcRoutine, s.word, s.iosb, s.buffer, 16, s.offset) == 0, 13);
  PPC_STORE_U64(s.offset + 8, 0);  // a zero timeout polls
  STANDIN_CHECK(K(NtWaitForSingleObjectEx, ev, 1, 0, s.offset + 8) == 0, 14);
  STANDIN_CHECK(PPC_LOAD_U32(s.word) == 0, 15);
  STANDIN_CHECK(K(NtWaitForSingleObjectEx, ev, 1, 1, s.offset + 8) == 0xC0, 16);
  STANDIN_CHECK(PPC_LOAD_U32(s.word) == 1, 17);
  STANDIN_CHECK(K(NtWriteFile, h, 0, 0, 0, s.iosb, s.buffer, 16, 0) == 0xC0000022u, 18);
  K(NtClose, ev);
  for (const char* spelling :
       {"GAME:\\DATA\\STANDIN\\PATTERN.BIN", "d:\\data\\standin\\pattern.bin"}) {
    STANDIN_CHECK(Open(ctx, base, s, spelling, 0x80000000u, 1) == 0, 19);
    K(NtClose, PPC_LOAD_U32(s.out));
  }
  STANDIN_CHECK(Open(ctx, base, s, "game:\\data\\..\\..\\x", 0x80000000u, 1) == 0xC000000Fu, 20);
  STANDIN_CHECK(Open(ctx, base, s, "nodevice", 0x80000000u, 1) == 0xC0000034u, 21);
  STANDIN_CHECK(K(NtClose, h) == 0, 22);
  STANDIN_CHECK(K(NtReadFile, h, 0, 0, 0, s.iosb, s.buffer, 16, 0) == 0xC0000008u, 23);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B7000);

// The overlay trees beside the game directory: a mod wins on both devices, a patched file
// stands in for a shipped one, a mods folder hides nothing, a mod's letter case is free.
PPC_FUNC_IMPL(sub_829B7100) {
  StandinEnterFrame(ctx, base, kFrame);
  const Scratch s(ctx.r1.u32);
  STANDIN_CHECK(Holds(ctx, base, s, "game:\\data\\standin\\overlay_probe.txt", "MODS"), 1);
  STANDIN_CHECK(Holds(ctx, base, s, "d:\\data\\standin\\overlay_probe.txt", "MODS"), 2);
  STANDIN_CHECK(Holds(ctx, base, s, "game:\\data\\standin\\patched_only.txt", "PATCHED"), 3);
  STANDIN_CHECK(Holds(ctx, base, s, "game:\\data\\standin\\dir_shadow.txt", "SHIPPED"), 4);
  STANDIN_CHECK(Holds(ctx, base, s, "game:\\data\\standin\\mods_case.txt", "MODS"), 5);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B7100);

// The generated keyboard-prompt overlay serves the English string bank: the keyboard
// wordings once each, no pad wording, and id 4049 reads "MASH".
PPC_FUNC_IMPL(sub_829B6500) {
  StandinEnterFrame(ctx, base, kFrame);
  const Scratch s(ctx.r1.u32);
  STANDIN_CHECK(Open(ctx, base, s, "game:\\data\\frontend\\str_en.bcs", 0x80000000u, 1) == 0, 1);
  const uint32_t h = PPC_LOAD_U32(s.out);
  STANDIN_CHECK(K(NtReadFile, h, 0, 0, 0, s.iosb, s.buffer, Scratch::kBufferSize, 0) == 0, 2);
  const uint32_t n = PPC_LOAD_U32(s.iosb + 4);
  K(NtClose, h);
  STANDIN_CHECK(n >= 4, 3);
  // The bank's numbers are little-endian bytes, not guest words.
  auto le32 = [&](uint32_t at) {
    return uint32_t(PPC_LOAD_U8(s.buffer + at)) | uint32_t(PPC_LOAD_U8(s.buffer + at + 1)) << 8 |
           uint32_t(PPC_LOAD_U8(s.buffer + at + 2)) << 16 |
           uint32_t(PPC_LOAD_U8(s.buffer + at + 3)) << 24;
  };
  auto count = [&](const char* text, uint32_t len) {
    uint32_t found = 0;
    for (uint32_t at = 0; at + len <= n; ++at) {
      uint32_t i = 0;
      while (i < len && PPC_LOAD_U8(s.buffer + at + i) == uint8_t(text[i])) ++i;
      if (i == len) ++found;
    }
    return found;
  };
  STANDIN_CHECK(count("PRESS ENTER", 12) == 1, 4);
  STANDIN_CHECK(count("PRESS START", 12) == 0, 5);
  STANDIN_CHECK(count("A / D KEYS ", 11) == 1, 6);
  const uint32_t strings = le32(0);
  STANDIN_CHECK(strings > 0 && 4 + 8ull * strings <= n, 7);
  uint32_t mash = 0;
  for (uint32_t i = 0; i < strings; ++i)
    if (le32(4 + 4 * i) == 4049) mash = le32(4 + 4 * strings + 4 * i);
  STANDIN_CHECK(mash != 0 && mash + 5 <= n, 8);
  for (uint32_t i = 0; i < 5; ++i)
    STANDIN_CHECK(PPC_LOAD_U8(s.buffer + mash + i) == uint8_t("MASH"[i]), 9);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B6500);

// A save container: created always, a file written at the current position and at an
// offset, closed with an overlapped and its event, create-new refused, opened again and
// read back, closes refused for an unknown or missing root name.
PPC_FUNC_IMPL(sub_829B7200) {
  StandinEnterFrame(ctx, base, kFrame);
  const Scratch s(ctx.r1.u32);
  STANDIN_CHECK(CreateContent(ctx, base, s, "save", "TG_STANDIN_SAVE", 4) == 0, 1);
  STANDIN_CHECK(Open(ctx, base, s, "save:\\profile.sav", 0x40000000u, 5) == 0, 2);
  uint32_t h = PPC_LOAD_U32(s.out);
  STANDIN_CHECK(WritePattern(ctx, base, s, h, 0, 60000, -1) == 0, 3);
  STANDIN_CHECK(WritePattern(ctx, base, s, h, 60000, 40000, 60000) == 0, 4);
  STANDIN_CHECK(K(NtClose, h) == 0, 5);
  STANDIN_CHECK(K(NtCreateEvent, s.event, 0, 0, 0) == 0, 6);
  const uint32_t ev = PPC_LOAD_U32(s.event);
  const uint32_t overlapped = s.buffer + 0x300;
  for (uint32_t i = 0; i < 28; i += 4) PPC_STORE_U32(overlapped + i, 0);
  PPC_STORE_U32(overlapped + 12, ev);
  STANDIN_CHECK(CloseContent(ctx, base, s, "save", overlapped) == 997, 7);
  PPC_STORE_U64(s.offset, 0);
  STANDIN_CHECK(PPC_LOAD_U32(overlapped) == 0, 8);
  STANDIN_CHECK(K(NtWaitForSingleObjectEx, ev, 1, 0, s.offset) == 0, 9);
  K(NtClose, ev);
  STANDIN_CHECK(CreateContent(ctx, base, s, "save", "TG_STANDIN_SAVE", 1) == 183, 10);
  STANDIN_CHECK(PPC_LOAD_U32(s.word) == 2, 11);
  STANDIN_CHECK(Open(ctx, base, s, "save:\\profile.sav", 0x80000000u, 1) != 0, 12);
  STANDIN_CHECK(CreateContent(ctx, base, s, "save", "TG_STANDIN_SAVE", 3) == 0, 13);
  STANDIN_CHECK(Open(ctx, base, s, "save:\\profile.sav", 0x80000000u, 1) == 0, 14);
  h = PPC_LOAD_U32(s.out);
  STANDIN_CHECK(K(NtQueryInformationFile, h, s.iosb, s.buffer, 24, 5) == 0, 15);
  STANDIN_CHECK(PPC_LOAD_U64(s.buffer + 8) == 100000, 16);
  for (uint32_t at = 0; at < 100000; at += Scratch::kBufferSize) {
    STANDIN_CHECK(K(NtReadFile, h, 0, 0, 0, s.iosb, s.buffer, Scratch::kBufferSize, 0) == 0, 17);
    STANDIN_CHECK(PatternAt(base, s.buffer, at, PPC_LOAD_U32(s.iosb + 4)), 18);
  }
  K(NtClose, h);
  STANDIN_CHECK(CloseContent(ctx, base, s, "save", 0) == 0, 19);
  STANDIN_CHECK(CloseContent(ctx, base, s, "save", 0) == 2, 20);
  STANDIN_CHECK(CloseContent(ctx, base, s, nullptr, 0) == 87, 21);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B7200);

// Containers enumerated: one made with a file, the private structure, a record too small,
// records until none are left, and the two minted exports.
PPC_FUNC_IMPL(sub_829B7300) {
  StandinEnterFrame(ctx, base, kFrame);
  const Scratch s(ctx.r1.u32);
  STANDIN_CHECK(CreateContent(ctx, base, s, "enum", "TG_STANDIN_ENUM", 4) == 0, 1);
  STANDIN_CHECK(Open(ctx, base, s, "enum:\\marker.bin", 0x40000000u, 5) == 0, 2);
  uint32_t h = PPC_LOAD_U32(s.out);
  STANDIN_CHECK(WritePattern(ctx, base, s, h, 0, 64, -1) == 0, 3);
  K(NtClose, h);
  STANDIN_CHECK(CloseContent(ctx, base, s, "enum", 0) == 0, 4);
  // The records carry the title id of the execution info (none without XEX headers).
  const uint32_t exec = K(RtlImageXexHeaderField, 0, 0x00040006);
  const uint32_t titleId = exec == 0 ? 0 : PPC_LOAD_U32(exec + 12);
  STANDIN_CHECK(exec == 0 || titleId == 0x4D5307A2u, 5);
  STANDIN_CHECK(K(XamContentCreateEnumerator, 0, 1, 1, 0, 0, s.out) == 0, 5);
  const uint32_t e = PPC_LOAD_U32(s.out);
  STANDIN_CHECK(K(XamGetPrivateEnumStructureFromHandle, e, s.word) == 0, 6);
  const uint32_t priv = PPC_LOAD_U32(s.word);
  STANDIN_CHECK(PPC_LOAD_U32(priv) == 0xFE && PPC_LOAD_U32(priv + 4) == 0x2000E, 7);
  STANDIN_CHECK(PPC_LOAD_U32(priv + 12) == priv, 8);
  STANDIN_CHECK(K(XamEnumerate, e, 0, s.buffer, 311, s.word, 0) == 87, 9);
  bool found = false;
  uint32_t status, records = 0;
  while ((status = K(XamEnumerate, e, 0, s.buffer, 312, s.word, 0)) == 0) {
    STANDIN_CHECK(PPC_LOAD_U32(s.word) == 1 && ++records < 4096, 10);
    const char* want = "TG_STANDIN_ENUM";
    bool same = true;
    for (uint32_t i = 0; i <= std::strlen(want); ++i)
      same = same && PPC_LOAD_U8(s.buffer + 264 + i) == uint8_t(want[i]);
    if (same) {
      STANDIN_CHECK(PPC_LOAD_U16(s.buffer + 8) == 'T', 11);
      STANDIN_CHECK(PPC_LOAD_U32(s.buffer + 308) == titleId, 12);
      found = true;
    }
  }
  STANDIN_CHECK(status == 18 && found, 13);
  K(NtClose, e);
  // The exports the title resolves at run time: 625 opens a container, 633 enumerates.
  const uint32_t createInternal = s.buffer + 0x800, aggregate = s.buffer + 0x804;
  STANDIN_CHECK(K(XexGetProcedureAddress, 0x30002000, 625, createInternal) == 0, 14);
  STANDIN_CHECK(K(XexGetProcedureAddress, 0x30002000, 633, aggregate) == 0, 15);
  const uint32_t data = ContentData(base, s, "TG_STANDIN_ENUM");
  const uint32_t rootText = s.buffer + 0x200;
  PutText(base, rootText, "enum");
  STANDIN_CHECK(
      Kcall(ctx, base, PPC_LOAD_U32(createInternal), {rootText, data, 3, s.word}, 0x829B7304) == 0,
      16);
  STANDIN_CHECK(PPC_LOAD_U32(s.word) == 2 && CloseContent(ctx, base, s, "enum", 0) == 0, 17);
  // r3 carries the 64-bit user id.
  STANDIN_CHECK(Kcall(ctx, base, PPC_LOAD_U32(aggregate), {0, 1, 1, 0, s.out}, 0x829B7308) == 0,
                17);
  STANDIN_CHECK(K(NtClose, PPC_LOAD_U32(s.out)) == 0, 18);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B7300);

// A save cut short: the file replaced with a fresh open, a first write, then a crash.
PPC_FUNC_IMPL(sub_829B7380) {
  StandinEnterFrame(ctx, base, kFrame);
  const Scratch s(ctx.r1.u32);
  STANDIN_CHECK(CreateContent(ctx, base, s, "save", "TG_STANDIN_SAVE", 3) == 0, 1);
  STANDIN_CHECK(Open(ctx, base, s, "save:\\profile.sav", 0x40000000u, 5) == 0, 2);
  STANDIN_CHECK(WritePattern(ctx, base, s, PPC_LOAD_U32(s.out), 7, 1000, -1) == 0, 3);
  K(KeBugCheck, 0x715);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B7380);
