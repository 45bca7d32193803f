/*
 * Drives the prompt readers, the memory search and the swapping of prompt art and wording, from
 * file bytes up to the worker thread. Synthetic glyph files and string banks are parsed into a
 * kbm::PromptData, copies are planted in guest ranges, and kbm::ServeDevice has to find and
 * rewrite them for device 0, the keyboard, or 1, the pad. Results are read from guest memory, from
 * the addresses kept per glyph and from the log on stderr. Guest memory and the kbm globals
 * outlive a test, so ranges are zeroed first, and tests needing their own environment or overlay
 * files run in child processes.
 */
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/kernel/xam/kbm/input.h"
#include "runtime/kernel/xam/kbm_internal.h"
#include "tests/support/capture.h"
#include "tests/support/guest_call.h"
#include "tests/support/guest_memory.h"
#include "tests/support/kbm_title.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"
#include "tools/prompt_fixture.h"

namespace {
using promptfx::FixtureArt;
using promptfx::GlyphEntry;

// Borrows the vector's bytes without copying, so the vector must live until the call that reads
// the view returns. A temporary built in the same expression lives long enough.
std::string_view View(const std::vector<uint8_t>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

GlyphEntry Entry(const std::string& stem, size_t bytes = 2048) {
  return {stem, FixtureArt(stem, false, bytes), FixtureArt(stem, true, bytes)};
}

// Writes v low byte first, the order of the file's integers: 131073 (0x20001) becomes 01 00 02 00.
void Patch32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) f[at + i] = uint8_t(v >> (8 * i));
}
}  // namespace

TEST(KbmPrompts, GlyphFileReader) {
  const std::vector<uint8_t> good = promptfx::GlyphSwapFile({Entry("a"), Entry("b")});
  // With a one-letter name and two arts of 2048 bytes this comes to 4129. The name length sits at
  // this offset and an art length 4 bytes after it, which is where the cases below patch.
  const size_t second = 8 + 8 + 1 + 16 + 2 * 2048;  // where entry 2's lengths start
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    bool complete;
    size_t kept;
  };
  std::vector<Case> cases;
  cases.push_back({"good", good, true, 2});
  // Each call patches a fresh copy of the good file, so a case carries exactly one change. Offset
  // 4 holds the entry count.
  auto with = [&](size_t at, uint32_t v) {
    auto f = good;
    Patch32(f, at, v);
    return f;
  };
  cases.push_back({"count 0", with(4, 0), false, 0});
  // A count of 65 is refused before any entry is taken, although two good ones follow. A count of
  // 3 is accepted and the reader then runs out of file, so the two whole entries are kept and the
  // file is reported incomplete.
  cases.push_back({"count 65", with(4, 65), false, 0});
  cases.push_back({"count 3, two entries", with(4, 3), false, 2});
  cases.push_back({"art 131073", with(second + 4, 131073), false, 1});
  cases.push_back({"name 65", with(second, 65), false, 1});
  auto shortFile = good;
  // The missing byte is the last one of entry 2's final art. A cut entry is dropped whole, while
  // the entry before it stays usable.
  shortFile.pop_back();
  cases.push_back({"short", shortFile, false, 1});
  auto magic = good;
  magic[0] = 'X';
  cases.push_back({"magic", magic, false, 0});
  cases.push_back({"empty", {}, false, 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<kbm::SwapGlyph> out;
    std::string log;
    EXPECT_EQ(kbm::ReadGlyphSwap(View(c.file), out, log), c.complete);
    // Must stop the test on a mismatch, because the checks below index out[0].
    ASSERT_EQ(out.size(), c.kept);
    if (c.kept > 0) {
      EXPECT_EQ(out[0].name, "a");
      EXPECT_EQ(out[0].pad, FixtureArt("a", false, 2048));
      EXPECT_EQ(out[0].keyboard, FixtureArt("a", true, 2048));
    }
  }
}

TEST(KbmPrompts, IdenticalKeyboardArtMakesBothAmbiguous) {
  GlyphEntry a = Entry("a"), b = Entry("b"), c = Entry("c");
  // The pad art of a and b still differs, so the clash concerns the keyboard side alone. The file
  // counts as complete all the same: ambiguity is a mark on the glyphs, not a read failure.
  b.keyboard = a.keyboard;
  std::vector<kbm::SwapGlyph> out;
  std::string log;
  ASSERT_TRUE(kbm::ReadGlyphSwap(View(promptfx::GlyphSwapFile({a, b, c})), out, log));
  EXPECT_EQ(log,
            "[kbm] glyph_swap: a and b carry identical keyboard art — neither will be located by "
            "it\n");
  EXPECT_TRUE(out[0].ambiguous && out[1].ambiguous);
  EXPECT_FALSE(out[2].ambiguous);
}

TEST(KbmPrompts, StringBankReader) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bank;
    size_t wordings;
    const char* line;
  };
  auto shortBank = promptfx::OverlayBank();
  // One byte less than the 4096 header bytes that a usable bank leaves in bankHdr.
  shortBank.resize(4095);
  // Each refusal costs as little as possible. A wording found twice is dropped, so "twice" keeps
  // just MASH. An id 4049 that reads SMASH drops the label, and the MASH under id 5 does not stand
  // in for it, so PRESS ENTER alone remains. With no id 4049 at all the bank is not taken for an
  // overlay bank and nothing is kept.
  const Case cases[] = {
      {"overlay", promptfx::OverlayBank(), 4,
       "[kbm] string-follow: 4 wording(s) in bank follow the device\n"},
      {"4095 bytes", shortBank, 0,
       "[kbm] string-follow: no overlay string bank — prompt wording stays as booted\n"},
      {"twice", promptfx::StringBank({{1, "PRESS ENTER"}, {2, "PRESS ENTER"}, {4049, "MASH"}}), 1,
       "[kbm] string-follow: PRESS ENTER occurs 2 times in bank (expected 1) — that string stays "
       "as booted\n"},
      {"not MASH", promptfx::StringBank({{1, "PRESS ENTER"}, {4049, "SMASH"}, {5, "MASH"}}), 1,
       "[kbm] string-follow: id 4049 is not MASH in bank — the label stays as booted\n"},
      {"no 4049", promptfx::StringBank({{1, "MASH"}}), 0, "no overlay string bank"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kbm::PromptData data;
    std::string log;
    kbm::ReadStringBank(View(c.bank), "bank", data, log);
    EXPECT_EQ(data.strings.size(), c.wordings);
    EXPECT_TRUE(Has(log, c.line)) << log;
    if (c.wordings > 0) {
      EXPECT_EQ(data.bankFp.size(), 64u);
      EXPECT_EQ(data.bankHdr.size(), 4096u);
    }
  }
  kbm::PromptData data;
  std::string log;
  const auto bank = promptfx::OverlayBank();
  kbm::ReadStringBank(View(bank), "bank", data, log);
  // An offset counts from the start of the bank, and the bytes there are the keyboard wording. A
  // wording can therefore be reached in guest memory by adding its offset to the address where the
  // bank was found.
  for (const kbm::SwapString& s : data.strings)
    EXPECT_EQ(std::memcmp(bank.data() + s.offset, s.keyboard.data(), s.keyboard.size()), 0)
        << s.name;
}

TEST(KbmPrompts, FindBytesAgreesWithMemmem) {
  // The fixed seed repeats the same sequence on each run, so the round number in a failure message
  // is enough to reproduce it.
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    const size_t length = rng() % 300;
    std::vector<uint8_t> hay(length);
    // About three bytes in four are zero. The hay is then full of near matches, which exercises
    // the finder's choice of anchor byte and its retries far more than uniform noise would.
    for (auto& b : hay) b = uint8_t(rng() % 4 == 0 ? rng() : 0);
    // Lengths run from 0 to 11, so the empty needle is covered, as is a needle longer than the
    // hay.
    const size_t n = rng() % 12;
    std::vector<uint8_t> needle(n);
    if (n <= length && length > 0 && rng() % 2 == 0) {
      // About half the rounds that allow it copy the needle out of the hay, so a match is certain.
      // A third of those take the very last position, where an end bound that is off by one would
      // miss it.
      const size_t at = rng() % 3 == 0 ? length - n : rng() % (length - n + 1);
      std::memcpy(needle.data(), hay.data() + at, n);
    } else {
      for (auto& b : needle) b = uint8_t(rng() % 3 == 0 ? rng() : 0);
    }
    const void* want = n > length ? nullptr : memmem(hay.data(), length, needle.data(), n);
    // The flag may change how the search is anchored but not its answer: both settings must return
    // the same first match as memmem.
    for (bool first : {false, true}) {
      const uint8_t* got = kbm::FindBytesAnchored(hay.data(), length, needle.data(), n, first);
      ASSERT_EQ(static_cast<const void*>(got), want) << "round " << round << " first " << first;
    }
  }
}

namespace {
// Two guest ranges of the test's own: one 4 KiB aligned, one in the heap.
struct Arena {
  // Host address of guest address 0. Guest addresses are added to it for every access below.
  uint8_t* base = EnsureTestGuestMemory();
  kbm::GuestRange ranges[2];
  // Both ranges are 1 MiB. They are cleared because the first one has a fixed address: art left
  // there by an earlier test would otherwise be located again and upset the copy counts.
  Arena() {
    ranges[0] = {0xBF000000u, 0xBF100000u};
    const uint32_t heap = TestGuestAlloc(0x100000);
    ranges[1] = {heap, heap + 0x100000};
    for (const auto& r : ranges) std::memset(base + r.begin, 0, r.end - r.begin);
  }
  // There is no bounds check, so the caller picks an address that leaves room for the whole art
  // inside its range.
  void Plant(uint32_t at, const std::vector<uint8_t>& art) {
    std::memcpy(base + at, art.data(), art.size());
  }
  bool Holds(uint32_t at, const std::vector<uint8_t>& art) const {
    return std::memcmp(base + at, art.data(), art.size()) == 0;
  }
};

// Glyphs keep the order of the entries, so data.glyphs[i] belongs to entries[i] in the tests
// below.
kbm::PromptData Data(const std::vector<GlyphEntry>& entries) {
  kbm::PromptData data;
  std::string log;
  kbm::ReadGlyphSwap(View(promptfx::GlyphSwapFile(entries)), data.glyphs, log);
  // Set by hand, since the reader's result is not looked at here.
  data.glyphsComplete = true;
  return data;
}
}  // namespace

TEST(KbmPrompts, ScanAndSwapFollowTheDevice) {
  Arena a;
  GlyphEntry same = Entry("same");
  // A glyph with the same art for both devices has nothing to swap. It is left out of the search
  // and should end with no address, even though its art is planted in the second range.
  same.keyboard = same.pad;
  kbm::PromptData data = Data({Entry("a_button"), Entry("x_button_ig"), same});
  // The first address is 0xBF004000, on a 4 KiB boundary, and the second is 0x1235 into the heap
  // block. One copy is for the aligned pass to find, the other is left for the byte finder.
  const uint32_t aligned = a.ranges[0].begin + 0x4000, odd = a.ranges[1].begin + 0x1235;
  a.Plant(aligned, data.glyphs[0].pad);
  a.Plant(odd, data.glyphs[1].pad);
  a.Plant(a.ranges[1].begin + 0x9000, same.pad);
  kbm::WorkerState state;
  // ServeDevice takes the time as an argument, so the test can move 5 or 21 seconds ahead without
  // sleeping.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::string err =
      CaptureStderr([&] { kbm::ServeDevice(a.base, data, state, 0, t0, a.ranges, 2); });
  EXPECT_TRUE(Has(err,
                  "[kbm] device-follow scan: START (aligned pass + rarest-byte memchr finder, "
                  "every range)\n"))
      << err;
  // The two totals have different bases. The aligned pass counts the 2 glyphs worth searching for,
  // while the summary line counts all 3, including the one with identical art.
  EXPECT_TRUE(Has(err, "aligned pass located 1 of 2 glyphs (1 copies)")) << err;
  EXPECT_TRUE(Has(err, "[kbm] device-follow scan: 2 of 3 glyphs located (2 copies,")) << err;
  EXPECT_TRUE(Has(err, "[kbm] prompt art -> KEYBOARD (2 copies swapped, 0 wording(s))\n")) << err;
  EXPECT_TRUE(a.Holds(aligned, data.glyphs[0].keyboard));
  EXPECT_TRUE(a.Holds(odd, data.glyphs[1].keyboard));
  EXPECT_TRUE(data.glyphs[2].addrs.empty());

  // 5 s later: the swap pass only, though a glyph is still unlocated.
  std::memset(a.base + aligned, 0x11, 64);
  // The 64 overwritten bytes make the first copy match neither art. The swap must leave such
  // memory alone and forget the address, so just the heap copy turns to pad art.
  err = CaptureStderr(
      [&] { kbm::ServeDevice(a.base, data, state, 1, t0 + std::chrono::seconds(5), a.ranges, 2); });
  EXPECT_FALSE(Has(err, "scan: START")) << err;
  EXPECT_TRUE(Has(err,
                  "[kbm] prompt art -> PAD (1 copies swapped, 0 wording(s), stale addresses "
                  "dropped)\n"))
      << err;
  EXPECT_TRUE(a.Holds(odd, data.glyphs[1].pad));
  EXPECT_TRUE(data.glyphs[0].addrs.empty());
  // 21 s after the scan: searched again, in the physical arena only.
  a.Plant(aligned + 0x1000, data.glyphs[0].keyboard);
  // The new copy already shows keyboard art, so the search has to recognise a glyph by either of
  // its two arts. It looks for 1 glyph, because x_button_ig still has its address.
  err = CaptureStderr([&] {
    kbm::ServeDevice(a.base, data, state, 0, t0 + std::chrono::seconds(21), a.ranges, 2);
  });
  EXPECT_TRUE(Has(err, "physical arena only)\n")) << err;
  EXPECT_TRUE(Has(err, "aligned pass located 1 of 1 glyphs (1 copies)")) << err;
  // The counts add up over both swap passes: one copy before the scan, two after it.
  EXPECT_TRUE(Has(err, "[kbm] prompt art -> KEYBOARD (3 copies swapped")) << err;
  EXPECT_TRUE(a.Holds(aligned + 0x1000, data.glyphs[0].keyboard));
}

TEST(KbmPrompts, TheStringBankIsFoundAndItsWordingsFollow) {
  Arena a;
  kbm::PromptData data;
  std::string log;
  const auto bank = promptfx::OverlayBank();
  kbm::ReadStringBank(View(bank), "bank", data, log);
  // An unaligned offset, so the bank cannot be found by stepping through page starts.
  const uint32_t at = a.ranges[1].begin + 0x333;
  a.Plant(at, bank);
  kbm::WorkerState state;
  std::string err = CaptureStderr([&] {
    // Device 1 is served because the bank is planted with its keyboard wordings: the pad is the
    // device that forces a rewrite.
    kbm::ServeDevice(a.base, data, state, 1, std::chrono::steady_clock::now(), a.ranges, 2);
  });
  char line[96];
  std::snprintf(line, sizeof line, "[kbm] device-follow scan: string bank at %08X\n", at);
  EXPECT_TRUE(Has(err, line)) << err;
  EXPECT_TRUE(Has(err, "[kbm] prompt art -> PAD (0 copies swapped, 4 wording(s))")) << err;
  // The lengths are explicit so that zeros take part in the match: 12 covers PRESS START with its
  // terminator, 5 covers LS, a space and two zeros.
  EXPECT_TRUE(memmem(a.base + at, bank.size(), "PRESS START", 12) != nullptr);
  EXPECT_TRUE(memmem(a.base + at, bank.size(), "LS \0\0", 5) != nullptr);
  EXPECT_TRUE(memmem(a.base + at, bank.size(), "MASH", 4) == nullptr);
}

TEST(KbmPrompts, AnArtReachingOutOfTheRangeIsRefusedWithoutAFault) {
  uint8_t* base = EnsureTestGuestMemory();
  // Only the last block differs, so a hit on it points 128 KiB back: into the null page.
  GlyphEntry far{"far", std::vector<uint8_t>(0x20000, 0x5A), std::vector<uint8_t>(0x20000, 0x5A)};
  // The two arts are 128 KiB each, one byte below the size the reader refuses, and agree up to
  // offset 0x1FFC0. That is the offset passed as the matched block in the calls below.
  const auto tail = FixtureArt("far", true, 64);
  std::memcpy(far.keyboard.data() + 0x20000 - 64, tail.data(), 64);
  kbm::PromptData data = Data({far});
  const uint32_t heap = TestGuestAlloc(0x40000);
  const uint8_t* hit = base + 0x20040;  // start guest 0x80: inside the null page
  // The candidate start is the hit minus the block's offset: 0x20040 - 0x1FFC0 = 0x80. That lies
  // below the range's 0x10000, so it must be refused before the art is compared, as reading there
  // would fault.
  EXPECT_FALSE(kbm::ConfirmGlyphAt(base, data.glyphs[0], 0x20000 - 64, hit, {0x10000, 0x40000000}));
  // Inside a range but starting before it.
  std::memcpy(base + heap + 0x100, far.pad.data() + 0x20000 - 64, 64);
  // Here the start works out as heap - 0x1FEC0. The hit itself is inside the range, so testing the
  // hit alone would not be enough.
  EXPECT_FALSE(kbm::ConfirmGlyphAt(base, data.glyphs[0], 0x20000 - 64, base + heap + 0x100,
                                   {heap, heap + 0x40000}));
  std::memcpy(base + heap + 0x100, far.pad.data(), far.pad.size());
  // The whole art now spans heap + 0x100 to heap + 0x20100, so the same block offset leads back to
  // a start inside the range.
  EXPECT_TRUE(kbm::ConfirmGlyphAt(base, data.glyphs[0], 0x20000 - 64,
                                  base + heap + 0x100 + 0x20000 - 64, {heap, heap + 0x40000}));
  // The address kept is the start of the art, not the hit, and the two refused calls added none.
  EXPECT_EQ(data.glyphs[0].addrs, std::vector<uint32_t>{heap + 0x100});
}

TEST(KbmPrompts, AnAmbiguousKeyboardMatchIsRefusedAndCounted) {
  Arena a;
  GlyphEntry x = Entry("x"), y = Entry("y");
  y.keyboard = x.keyboard;
  kbm::PromptData data = Data({x, y});
  ASSERT_TRUE(data.glyphs[0].ambiguous);
  // This copy could belong to x or y, so neither may claim it. The pad art planted next is unique
  // to y and still locates y.
  a.Plant(a.ranges[0].begin + 0x2000, x.keyboard);
  a.Plant(a.ranges[0].begin + 0x8000, y.pad);
  // The counter is global and may already be above zero from other tests, so only its growth is
  // checked.
  const uint64_t before = kbm::g_kbAmbiguousRefusals.load();
  kbm::WorkerState state;
  CaptureStderr([&] {
    kbm::ServeDevice(a.base, data, state, 0, std::chrono::steady_clock::now(), a.ranges, 1);
  });
  EXPECT_GT(kbm::g_kbAmbiguousRefusals.load(), before);
  EXPECT_TRUE(data.glyphs[0].addrs.empty());
  EXPECT_EQ(data.glyphs[1].addrs, std::vector<uint32_t>{a.ranges[0].begin + 0x8000});
}

TEST(KbmPrompts, NoKeyboardPromptsRecordsNoDevice) {
  const ProcessResult r = RunInChild([] {
    // Set in the child and before the title exists, so the setting is in place for whatever reads
    // it and does not leak into other tests.
    setenv("TG_NO_KB_PROMPTS", "1", 1);
    KbmTitle t;
    CaptureStderr([&] { t.GoLive(); });
    if (!NativeKbm_Active()) std::_Exit(3);
    NativeKbm_NoteDeviceInput(true);
    // The call above reported pad input. PadInUse staying false shows it was not recorded, while
    // the native input path itself is still active. Exit codes 3 and 4 tell the two failures
    // apart.
    if (kbm::PadInUse()) std::_Exit(4);
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(Has(r.err, "string-follow")) << r.err;
}

// Only a stamped keyboard overlay is a finished generation: an unstamped tree's glyphs and
// wordings are never taken and no worker starts, so the shipped pad prompts stay, as the
// line after a failed generation says.
TEST(KbmPrompts, AnUnstampedOverlayTreeIsNotLoaded) {
  struct Case {
    bool stamped;
    const char* loaded;
  } cases[] = {{true, "[test] loaded 2 glyphs, 4 wordings, worker 1\n"},
               {false, "[test] loaded 0 glyphs, 0 wordings, worker 0\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamped ? "stamped" : "unstamped");
    const ProcessResult r = RunInChild([&c] {
      const std::filesystem::path dir = KbmTitle::Root() / "assets" / "game_kbm";
      const auto glyphs = promptfx::GlyphSwapFile(promptfx::OverlayGlyphs());
      const auto bank = promptfx::OverlayBank();
      // The files have to be in place before the input is noted below, since the first note
      // triggers the one-time load. A separate child per case gives each its own first load.
      WriteWholeFile(dir / "glyph_swap.bin", std::string(glyphs.begin(), glyphs.end()));
      WriteWholeFile(dir / "data" / "frontend" / "str_en.bcs",
                     std::string(bank.begin(), bank.end()));
      if (c.stamped) WriteWholeFile(dir / ".tg_overlay_version", "3");
      KbmTitle t;
      t.GoLive();
      NativeKbm_NoteDeviceInput(false);
      size_t glyphCount = 0, wordings = 0;
      bool worker = false;
      const bool loaded = kbm::PromptsLoadedForTests(&glyphCount, &wordings, &worker);
      // Removed before the result is checked, so a failed load leaves no tree behind either and
      // the unstamped case cannot inherit the stamp.
      std::filesystem::remove_all(dir);
      if (!loaded) std::_Exit(3);
      // The child's variables are lost when it exits, so the counts travel to the parent as text
      // on stderr.
      std::fprintf(stderr, "[test] loaded %zu glyphs, %zu wordings, worker %d\n", glyphCount,
                   wordings, int(worker));
    });
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r.err, c.loaded)) << r.err;
    EXPECT_EQ(Has(r.err,
                  "has no stamp (its generation did not finish) — prompt art and wording "
                  "stay as booted\n"),
              !c.stamped)
        << r.err;
  }
}

TEST(KbmPrompts, FlipsWithinOneNapServeOnlyTheDeviceTheWorkerReads) {
  KbmTitle t;
  CaptureStderr([&] {
    t.GoLive();
    NativeKbm_NoteDeviceInput(false);  // the one-time load, before the worker runs
  });
  Arena a;
  kbm::PromptData data = Data({Entry("a_button")});
  a.Plant(a.ranges[0].begin + 0x4000, data.glyphs[0].pad);
  std::atomic<bool> stop{false};
  // The worker's first serve and its last are waited for; the flips between fall within one
  // of its naps (back to back, nanoseconds against 60 ms).
  const auto servedWithin = [](int device) {
    // The deadline turns a worker that does not serve the device into a false result instead of a
    // hang.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (kbm::ServedDeviceForTests() != device) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  };
  bool keyboardServed = false, padServed = false;
  const std::string err = CaptureStderr([&] {
    std::thread worker([&] { kbm::RunWorker(a.base, data, a.ranges, 2, &stop); });
    // Waiting here fixes the starting point: keyboard art is in place before the device starts to
    // flip.
    keyboardServed = servedWithin(0);
    NativeKbm_NoteDeviceInput(true);
    NativeKbm_NoteDeviceInput(false);
    // Together with the two calls above this makes seven notes, the last of them for the pad. A
    // worker that queued them would serve several times, while one that reads the current device
    // serves once more.
    for (bool pad : {true, false, true, false, true}) NativeKbm_NoteDeviceInput(pad);
    padServed = servedWithin(1);
    stop.store(true);
    // After the join the worker no longer touches data or stderr, so both can be read freely. The
    // assertions wait until then because leaving the test with a joinable thread would terminate
    // the process.
    worker.join();
  });
  ASSERT_TRUE(keyboardServed) << "the worker served no keyboard prompts within 60 s\n" << err;
  ASSERT_TRUE(padServed) << "the worker served no pad prompts within 60 s\n" << err;
  size_t serves = 0;
  for (size_t at = err.find("prompt art -> "); at != std::string::npos;
       at = err.find("prompt art -> ", at + 1))
    ++serves;
  EXPECT_EQ(serves, 2u) << err;
  EXPECT_TRUE(Has(err, "[kbm] prompt art -> KEYBOARD (1 copies swapped")) << err;
  EXPECT_TRUE(Has(err, "[kbm] prompt art -> PAD (1 copies swapped")) << err;
  EXPECT_TRUE(a.Holds(a.ranges[0].begin + 0x4000, data.glyphs[0].pad));
}
