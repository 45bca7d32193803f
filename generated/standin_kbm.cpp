// The title's own keyboard-side pieces as the stand-in carries them (the set-source
// function of its input-command system, its pad-map parse) and the scenes of native
// keyboard and mouse: the splice, the live key feed, the prompts that follow the device.
#include "standin_kbm.h"

#include <bit>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "standin.h"

namespace {
constexpr uint32_t kFrame = 0x200;
constexpr uint32_t kScratch = 0x100;
constexpr uint32_t kRowsPointer = 0x82AF0EC4, kRowCount = 0x82AF0EC8;
constexpr uint32_t kControllerPointer = 0x82AF07B0;
constexpr uint32_t kRows = 316, kRowBytes = 24;
// Numbers of the title's tables (generated/standin_input_tables.inc).
constexpr uint32_t kJump = 221, kPauseMenuUp = 166, kPauseMenu = 165;
constexpr uint32_t kKeySpace = 40, kKeyW = 23, kButton1 = 63, kButton2 = 64;

uint32_t Row(uint32_t command) { return kStandinKbmRows + command * kRowBytes; }

// The title's own pad-map parse: `bound` rows with a mouse binding in slot 1, and the
// pause menu's row with both slots taken.
void ParsePadMap(uint8_t* base, uint32_t bound) {
  for (uint32_t i = 0; i < kRows * kRowBytes; i += 4) PPC_STORE_U32(kStandinKbmRows + i, 0);
  for (uint32_t i = 0; i < bound; ++i) {
    PPC_STORE_U32(Row(i) + 4, kButton1);
    PPC_STORE_U32(Row(i) + 8, 1);
  }
  PPC_STORE_U32(Row(kPauseMenu) + 12, kButton2);
  PPC_STORE_U32(Row(kPauseMenu) + 16, 2);
  PPC_STORE_U32(Row(kPauseMenu) + 20, 1);
  PPC_STORE_U32(kRowsPointer, kStandinKbmRows);
  PPC_STORE_U32(kRowCount, kRows);
}

uint32_t Poll(PPCContext& ctx, uint8_t* base, uint32_t state, int times) {
  uint32_t rc = 0;
  for (int i = 0; i < times; ++i)
    rc |= Kcall(ctx, base, STANDIN_THUNK(XamInputGetState), {0, 0, state}, 0x829B7804);
  return rc;
}

// Unless the rows are already published: the title parses a pad map that grows from 120
// to 180 bound rows while it polls, as at its boot.
void GoLive(PPCContext& ctx, uint8_t* base, uint32_t state) {
  if (PPC_LOAD_U32(kRowsPointer) != 0) return;
  ParsePadMap(base, 120);
  Poll(ctx, base, state, 10);
  ParsePadMap(base, 180);
  Poll(ctx, base, state, 121);
}

// XamInputGetKeystrokeEx: 0 with {vk, flags} in *key, or its error.
uint32_t Keystroke(PPCContext& ctx, uint8_t* base, uint32_t rec, uint32_t* key) {
  const uint32_t rc =
      Kcall(ctx, base, STANDIN_THUNK(XamInputGetKeystrokeEx), {rec + 8, 0, rec}, 0x829B7808);
  *key = uint32_t(PPC_LOAD_U16(rec)) << 16 | PPC_LOAD_U16(rec + 4);
  return rc;
}

bool RowIs(uint8_t* base, uint32_t command, uint32_t s1, uint32_t m1, uint32_t s2, uint32_t m2,
           uint32_t comb) {
  const uint32_t r = Row(command);
  return PPC_LOAD_U32(r + 4) == s1 && PPC_LOAD_U32(r + 8) == m1 && PPC_LOAD_U32(r + 12) == s2 &&
         PPC_LOAD_U32(r + 16) == m2 && PPC_LOAD_U32(r + 20) == comb;
}

struct Entry {
  uint32_t token;
  float value;
};

Entry Logged(uint8_t* base, uint32_t i) {
  const uint32_t at = kStandinKbmController + kStandinSourceLog + 8 * i;
  return {PPC_LOAD_U32(at), std::bit_cast<float>(uint32_t(PPC_LOAD_U32(at + 4)))};
}

// Whether this frame's log is the key's level followed by the six modifier sources at 0.
bool KeyTick(uint8_t* base, uint32_t token, float value) {
  if (PPC_LOAD_U32(kStandinKbmController + kStandinSourceLogCount) != 7) return false;
  Entry e = Logged(base, 0);
  if (e.token != token || e.value != value) return false;
  for (uint32_t i = 1; i < 7; ++i) {
    e = Logged(base, i);
    if (e.token != 51 + i || e.value != 0.0f) return false;
  }
  return true;
}

void Delay(PPCContext& ctx, uint8_t* base, uint32_t interval, int ms) {
  PPC_STORE_U64(interval, uint64_t(-int64_t(ms) * 10000));
  Kcall(ctx, base, STANDIN_THUNK(KeDelayExecutionThread), {1, 0, interval}, 0x829B7908);
}

// Tries `done` every `ms` until it holds or 150 s have gone: what it waits for comes from
// other threads (the device-follow scan walks every range, tens of seconds under a sanitizer
// on a loaded machine).
template <typename Done>
bool Await(PPCContext& ctx, uint8_t* base, uint32_t interval, int ms, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    Delay(ctx, base, interval, ms);
  }
}

// One update of the port-0 controller through the title's keyboard feed, its log fresh.
void FeedTick(PPCContext& ctx, uint8_t* base) {
  PPC_STORE_U32(kStandinKbmController + kStandinSourceLogCount, 0);
  ctx.r3.u64 = kStandinKbmController;
  ctx.r4.u64 = 0;
  ctx.lr = 0x829B7884;
  PPC_CALL_INDIRECT_FUNC(0x82801A90);
}

// Guest scratch for the file imports: object attributes, their name and text, the handle,
// the status block and a query buffer.
struct FileScratch {
  uint32_t attributes, name, text, out, iosb, info;
  explicit FileScratch(uint32_t at)
      : attributes(at),
        name(at + 0x10),
        text(at + 0x20),
        out(at + 0x100),
        iosb(at + 0x108),
        info(at + 0x110) {}
};

// A whole game file read through the file imports into memory `allocate(size)` gives;
// the guest address, or 0 when the file is not served or reads short.
template <class Allocate>
uint32_t LoadGameFile(PPCContext& ctx, uint8_t* base, const FileScratch& s, const char* path,
                      uint32_t* size, Allocate allocate) {
  const uint32_t n = uint32_t(std::strlen(path));
  for (uint32_t i = 0; i <= n; ++i) PPC_STORE_U8(s.text + i, uint8_t(path[i]));
  PPC_STORE_U32(s.attributes, 0);
  PPC_STORE_U32(s.attributes + 4, s.name);
  PPC_STORE_U32(s.attributes + 8, 0);
  PPC_STORE_U16(s.name, uint16_t(n));
  PPC_STORE_U16(s.name + 2, uint16_t(n + 1));
  PPC_STORE_U32(s.name + 4, s.text);
  PPC_STORE_U32(ctx.r1.u32 + 0x54, 0x40);  // options: a file, not a directory
  if (Kcall(ctx, base, STANDIN_THUNK(NtCreateFile),
            {s.out, 0x80000000u, s.attributes, s.iosb, 0, 0, 1, 1}, 0x829B790C) != 0)
    return 0;
  const uint32_t h = PPC_LOAD_U32(s.out);
  uint32_t at = 0;
  if (Kcall(ctx, base, STANDIN_THUNK(NtQueryInformationFile), {h, s.iosb, s.info, 24, 5},
            0x829B790C) == 0) {
    *size = uint32_t(PPC_LOAD_U64(s.info + 8));
    at = *size == 0 ? 0 : allocate(*size);
    if (at != 0 && (Kcall(ctx, base, STANDIN_THUNK(NtReadFile), {h, 0, 0, 0, s.iosb, at, *size, 0},
                          0x829B790C) != 0 ||
                    PPC_LOAD_U32(s.iosb + 4) != *size))
      at = 0;
  }
  Kcall(ctx, base, STANDIN_THUNK(NtClose), {h}, 0x829B790C);
  return at;
}

uint32_t AllocatePhysical(PPCContext& ctx, uint8_t* base, uint32_t size) {
  return Kcall(ctx, base, STANDIN_THUNK(MmAllocatePhysicalMemoryEx),
               {0, (size + 0xFFF) & ~0xFFFu, 4, 0, 0xFFFFFFFFu, 0x1000}, 0x829B7910);
}

// A committed virtual block; `large` asks for the large-page arena.
uint32_t AllocateVirtual(PPCContext& ctx, uint8_t* base, uint32_t locals, uint32_t size,
                         bool large) {
  PPC_STORE_U32(locals, 0);
  PPC_STORE_U32(locals + 4, size);
  if (Kcall(ctx, base, STANDIN_THUNK(NtAllocateVirtualMemory),
            {locals, locals + 4, large ? 0x20001000u : 0x1000u, 4}, 0x829B7910) != 0)
    return 0;
  return PPC_LOAD_U32(locals);
}

uint32_t GuestLe32(uint8_t* base, uint32_t at) {
  return uint32_t(PPC_LOAD_U8(at)) | uint32_t(PPC_LOAD_U8(at + 1)) << 8 |
         uint32_t(PPC_LOAD_U8(at + 2)) << 16 | uint32_t(PPC_LOAD_U8(at + 3)) << 24;
}

struct Art {
  std::vector<uint8_t> pad, keyboard;
};

// The two arts of `stem` in a glyph-swap file at `at` of `size` bytes; empty when absent.
Art FindArt(uint8_t* base, uint32_t at, uint32_t size, const std::string& stem) {
  if (size < 8 || GuestLe32(base, at) != 0x5753424Bu) return {};  // "KBSW"
  const uint32_t count = GuestLe32(base, at + 4);
  uint32_t p = 8;
  for (uint32_t i = 0; i < count && size - p >= 8; ++i) {
    const uint32_t nameLength = GuestLe32(base, at + p), artLength = GuestLe32(base, at + p + 4);
    p += 8;
    if (uint64_t(size - p) < uint64_t(nameLength) + 16 + 2 * uint64_t(artLength)) return {};
    std::string name(nameLength, '\0');
    for (uint32_t k = 0; k < nameLength; ++k) name[k] = char(PPC_LOAD_U8(at + p + k));
    p += nameLength + 16;
    Art art;
    for (uint32_t k = 0; k < artLength; ++k) art.pad.push_back(uint8_t(PPC_LOAD_U8(at + p + k)));
    p += artLength;
    for (uint32_t k = 0; k < artLength; ++k)
      art.keyboard.push_back(uint8_t(PPC_LOAD_U8(at + p + k)));
    p += artLength;
    if (name == stem) return art;
  }
  return {};
}

void Plant(uint8_t* base, uint32_t at, const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) PPC_STORE_U8(at + uint32_t(i), bytes[i]);
}

bool GuestHolds(uint8_t* base, uint32_t at, std::string_view bytes) {
  for (size_t i = 0; i < bytes.size(); ++i)
    if (PPC_LOAD_U8(at + uint32_t(i)) != uint8_t(bytes[i])) return false;
  return true;
}

bool GuestHolds(uint8_t* base, uint32_t at, const std::vector<uint8_t>& bytes) {
  return GuestHolds(base, at,
                    std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Where `text` first lies in the guest bytes [at, at + size), as an offset; size if nowhere.
uint32_t Offset(uint8_t* base, uint32_t at, uint32_t size, std::string_view text) {
  for (uint32_t i = 0; i + text.size() <= size; ++i)
    if (GuestHolds(base, at + i, text)) return i;
  return size;
}

// The offset of string `id` in a string bank at `at` of `size` bytes; size if absent.
uint32_t StringOffset(uint8_t* base, uint32_t at, uint32_t size, uint32_t id) {
  const uint32_t n = GuestLe32(base, at);
  if (size < 4 || n == 0 || (size - 4) / 8 < n) return size;
  for (uint32_t i = 0; i < n; ++i)
    if (GuestLe32(base, at + 4 + 4 * i) == id) return GuestLe32(base, at + 4 + 4 * n + 4 * i);
  return size;
}
}  // namespace

// set-source(controller r3, token r4, value f1, f2): records (token, value) in the
// controller's log so that scenes and tests see what the host fed.
PPC_FUNC_IMPL(sub_827FF3A0) {
  const uint32_t controller = ctx.r3.u32;
  if (controller == 0) return;
  const uint32_t n = PPC_LOAD_U32(controller + kStandinSourceLogCount);
  if (n < kStandinSourceLogEntries) {
    const uint32_t at = controller + kStandinSourceLog + 8 * n;
    PPC_STORE_U32(at, ctx.r4.u32);
    PPC_STORE_U32(at + 4, std::bit_cast<uint32_t>(float(ctx.f1.f64)));
    PPC_STORE_U32(controller + kStandinSourceLogCount, n + 1);
  }
}
PPC_WEAK_FUNC(sub_827FF3A0);

// The splice as the title's rows show it.
PPC_FUNC_IMPL(sub_829B7800) {
  StandinEnterFrame(ctx, base, kFrame);
  const uint32_t state = ctx.r1.u32 + kScratch;
  GoLive(ctx, base, state);
  STANDIN_CHECK(PPC_LOAD_U8(Row(kJump)) == 1 && RowIs(base, kJump, kKeySpace, 1, 0, 8, 0), 1);
  STANDIN_CHECK(RowIs(base, kPauseMenuUp, kButton1, 1, kKeyW, 1, 3), 2);
  STANDIN_CHECK(RowIs(base, kPauseMenu, kButton1, 1, kButton2, 2, 1), 3);
  uint32_t key = 0;
  STANDIN_CHECK(Keystroke(ctx, base, state + 0x20, &key) == 1168, 4);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B7800);

// Requested only, under TG_KBM_TEST_KEYS=0:20: the scripted Space tap reaches set-source
// through the controller update, down and up in ticks of their own, and the dialog feed;
// a pad map parsed again is spliced again.
PPC_FUNC_IMPL(sub_829B7880) {
  StandinEnterFrame(ctx, base, kFrame);
  const uint32_t state = ctx.r1.u32 + kScratch;
  const uint32_t interval = state + 0x40;
  GoLive(ctx, base, state);
  PPC_STORE_U32(kControllerPointer, kStandinKbmController);
  bool down = false, up = false;
  for (int frame = 0; frame < 400 && !up; ++frame) {
    FeedTick(ctx, base);
    if (!down) {
      down = KeyTick(base, kKeySpace, 1.0f);
    } else {
      up = KeyTick(base, kKeySpace, 0.0f);
    }
    PPC_STORE_U64(interval, uint64_t(-int64_t(5) * 10000));
    Kcall(ctx, base, STANDIN_THUNK(KeDelayExecutionThread), {1, 0, interval}, 0x829B7888);
  }
  STANDIN_CHECK(down, 1);
  STANDIN_CHECK(up, 2);
  uint32_t key = 0;
  STANDIN_CHECK(Keystroke(ctx, base, state + 0x20, &key) == 0 && key == 0x00200001u, 3);
  STANDIN_CHECK(Keystroke(ctx, base, state + 0x20, &key) == 0 && key == 0x00200002u, 4);
  STANDIN_CHECK(Keystroke(ctx, base, state + 0x20, &key) == 1168, 5);
  ParsePadMap(base, 180);
  STANDIN_CHECK(PPC_LOAD_U32(Row(kJump) + 4) == 0, 6);
  ctx.r3.u64 = kStandinKbmController;
  ctx.r4.u64 = 0;
  ctx.lr = 0x829B7884;
  PPC_CALL_INDIRECT_FUNC(0x82801A90);
  STANDIN_CHECK(RowIs(base, kJump, kKeySpace, 1, 0, 8, 0), 7);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B7880);

// Requested only, under TG_KBM_TEST_KEYS=0:20 TG_FAKE_START_MS=1
// TG_FAKE_PRESS_SEQ=WAITKBPROMPTS,A: prompt art planted in both arenas and the string bank
// loaded as the title loads it turn to the keyboard's version after a key, and back to
// the pad's after the scripted A, which the script holds back until the keyboard's version
// is served.
PPC_FUNC_IMPL(sub_829B7900) {
  StandinEnterFrame(ctx, base, 0x400);
  const uint32_t state = ctx.r1.u32 + kScratch;
  const uint32_t interval = state + 0x40, locals = state + 0x48;
  const FileScratch files(ctx.r1.u32 + 0x200);

  // The arts come from the overlay's own glyph file; the guest copy of it is wiped before
  // going live, so that only the planted copies are there to be found.
  uint32_t swapSize = 0;
  const uint32_t swap =
      LoadGameFile(ctx, base, files, "game:\\glyph_swap.bin", &swapSize,
                   [&](uint32_t n) { return AllocateVirtual(ctx, base, locals, n, false); });
  STANDIN_CHECK(swap != 0, 1);
  const Art button = FindArt(base, swap, swapSize, "a_button");
  const Art ingame = FindArt(base, swap, swapSize, "x_button_ig");
  StandinFill(base, swap, swapSize, 0);
  STANDIN_CHECK(!button.pad.empty() && !ingame.pad.empty(), 2);

  const uint32_t physical = AllocatePhysical(ctx, base, uint32_t(button.pad.size()));
  STANDIN_CHECK(physical >= 0xA0000000u && physical % 0x1000 == 0, 3);
  Plant(base, physical, button.pad);
  const uint32_t virtualBlock =
      AllocateVirtual(ctx, base, locals, uint32_t(ingame.pad.size()) + 2, true);
  const uint32_t odd = virtualBlock + 1;
  STANDIN_CHECK(virtualBlock >= 0x40000000u && virtualBlock < 0x7FE00000u, 4);
  Plant(base, odd, ingame.pad);

  uint32_t bankSize = 0;
  const uint32_t bank =
      LoadGameFile(ctx, base, files, "game:\\data\\frontend\\str_en.bcs", &bankSize,
                   [&](uint32_t n) { return AllocatePhysical(ctx, base, n); });
  STANDIN_CHECK(bank >= 0xA0000000u, 5);
  const uint32_t press = Offset(base, bank, bankSize, std::string_view("PRESS ENTER\0", 12));
  const uint32_t mash = StringOffset(base, bank, bankSize, 4049);
  STANDIN_CHECK(press < bankSize && mash < bankSize && GuestHolds(base, bank + mash, "MASH"), 6);

  GoLive(ctx, base, state);
  PPC_STORE_U32(kControllerPointer, kStandinKbmController);
  STANDIN_CHECK(Await(ctx, base, interval, 5,
                      [&] {
                        FeedTick(ctx, base);
                        return KeyTick(base, kKeySpace, 1.0f);
                      }),
                7);

  auto artsAre = [&](bool pad) {
    return GuestHolds(base, physical, pad ? button.pad : button.keyboard) &&
           GuestHolds(base, odd, pad ? ingame.pad : ingame.keyboard);
  };
  STANDIN_CHECK(Await(ctx, base, interval, 50, [&] { return artsAre(false); }), 8);

  STANDIN_CHECK(
      Await(ctx, base, interval, 5,
            [&] {
              Kcall(ctx, base, STANDIN_THUNK(XamInputGetState), {0, 0, state}, 0x829B7904);
              return (PPC_LOAD_U16(state + 4) & 0x1000) != 0;
            }),
      9);

  auto padShown = [&] {
    return artsAre(true) && GuestHolds(base, bank + press, std::string_view("PRESS START\0", 12)) &&
           GuestHolds(base, bank + mash, std::string_view("LS ", 3));
  };
  STANDIN_CHECK(Await(ctx, base, interval, 50, padShown), 10);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B7900);
