// The frontend and gap probes on synthetic widget trees in test guest memory: the only
// guest writes (force-show), the caps of the name intern and the row censuses, what the
// report prints and when it reads guest memory, the microcode scan and the report thread's
// switch. The probes' stores only grow for the life of a process, so cases that need them
// fresh run in a forked child.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cpu/hooks/fe_probe_internal.h"
#include "runtime/cpu/hooks/hooks.h"
#include "tests/runtime/cpu/hooks/hooks_sandbox.h"
#include "tests/support/capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace {
constexpr uint32_t kMeterVt = 0x820BDBE8, kBitmapVt = 0x820BD8D8, kTextVt = 0x820BDE50;
// Large enough for the highest field these tests write, the word at 0x244.
constexpr uint32_t kWidgetBytes = 0x400;

// Widgets laid out one after another in the sandbox's data area.
struct Tree : HooksSandbox {
  // Links go both ways: the child stores its parent at 0xB0 and the parent's child list gains the
  // child. The links at 8 and 0xC are not set for the new widget, so the list walk relies on a
  // fresh allocation reading zero there.
  uint32_t Widget(uint32_t vtable, uint32_t id, uint32_t flags, float alpha, uint32_t parent) {
    const uint32_t w = g.Alloc(kWidgetBytes);
    g.Put32(w, vtable);
    g.Put32(w + 4, id);
    g.Put32(w + 0x10, flags);
    uint32_t bits;
    std::memcpy(&bits, &alpha, 4);
    g.Put32(w + 0x6C, bits);
    g.Put32(w + 0xB0, parent);
    if (parent != 0) {  // appended to the parent's children
      // Holds the address of a link, not of a widget: first the parent's head at 8, then each
      // sibling's next at 0xC. For a third child it moves from parent + 8 to the first child + 0xC
      // to the second child + 0xC, finds zero and stores there, so children keep their order of
      // creation.
      uint32_t at = parent + 8;
      while (g.U32(at) != 0) at = g.U32(at) + 0xC;
      g.Put32(at, w);
    }
    return w;
  }
  float Alpha(uint32_t w) const {
    const uint32_t bits = g.U32(w + 0x6C);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  // The context is reused between calls. Registers not set here keep their earlier values, and a
  // result can be read from r3 afterwards.
  void Call(PPCFunc* fn, uint32_t r3, uint32_t r4 = 0, uint32_t lr = 0x82000100) {
    g.ctx.r3.u64 = r3;
    g.ctx.r4.u64 = r4;
    g.ctx.lr = lr;
    fn(g.ctx, g.base);
  }
  // Interns the name as a side effect, so a widget given this hash as its id is later reported by
  // name.
  uint32_t Hash(const std::string& name) {
    g.ctx.r4.u64 = name.size();
    Call(sub_827815D0, g.Str(name), uint32_t(name.size()));
    return g.ctx.r3.u32;
  }
};

// Force-show sets only the draw gate and a positive alpha, on the sampled meter and at most
// 31 ancestors; every other byte of guest memory stays as it was.
TEST(FeProbe, ForceShowWritesOnlyTheGateAndAlphaOfTheMeterChain) {
  Tree t;
  std::vector<uint32_t> chain;  // chain[0] the meter, then its ancestors upward
  uint32_t parent = 0;
  std::vector<uint32_t> top;
  // Built from the root down, with the meter last at i = 39. Alpha alternates between NaN and 0,
  // two values that both fail a test for greater than zero, and the flags leave the gate bit
  // 0x00800000 clear.
  for (int i = 0; i < 40; ++i) {
    parent =
        t.Widget(i == 39 ? kMeterVt : kTextVt, 0x1000 + i, 0x00010001, i % 2 ? 0.0f : NAN, parent);
    top.push_back(parent);
  }
  // Reversed so that an index is the distance from the meter: chain[1] is its parent and chain[39]
  // the root.
  chain.assign(top.rbegin(), top.rend());
  const uint32_t first = top.front(), end = top.back() + kWidgetBytes;
  // One copy covers all forty widgets because they are allocated one after another; it must be
  // taken before the hooks run.
  std::vector<uint8_t> before(t.g.base + first, t.g.base + end);

  feprobe::SetForceShowForTest(1);
  t.Call(sub_8281A5E0, chain[0]);
  t.Call(sub_8281A5E0, chain[1]);  // a text widget is sampled but never forced
  feprobe::SetForceShowForTest(-1);

  for (size_t i = 0; i < chain.size(); ++i) {
    // The meter and 31 ancestors make 32 widgets. The chain has 40, so the eight nearest the root
    // show that the climb stops.
    const bool forced = i < 32;
    // 0x00010001 with the bit 0x00800000 added is 0x00810001, so the flags that were already set
    // have to survive.
    EXPECT_EQ(t.g.U32(chain[i] + 0x10), forced ? 0x00810001u : 0x00010001u) << i;
    // An untouched alpha may be NaN, which equals nothing, so those widgets are checked for not
    // being above zero instead of for a value.
    if (forced)
      EXPECT_EQ(t.Alpha(chain[i]), 1.0f) << i;
    else
      EXPECT_FALSE(t.Alpha(chain[i]) > 0.0f) << i;
  }
  // Everything else is byte for byte what it was.
  for (uint32_t at = first; at < end; ++at) {
    // Marks the eight bytes per forced widget that were allowed to change: the flags word at 0x10
    // and the alpha word at 0x6C.
    bool field = false;
    for (size_t i = 0; i < 32; ++i)
      field |= (at >= chain[i] + 0x10 && at < chain[i] + 0x14) ||
               (at >= chain[i] + 0x6C && at < chain[i] + 0x70);
    // ASSERT ends the test at the first stray byte instead of printing a failure for each one that
    // differs.
    if (!field) ASSERT_EQ(t.g.base[at], before[at - first]) << std::hex << at;
  }
}

TEST(FeProbe, WithoutTheArmNothingIsWritten) {
  Tree t;
  // Both widgets have a clear gate and zero alpha, so a force-show that ran by mistake would
  // change their bytes.
  const uint32_t root = t.Widget(kTextVt, 1, 0, 0.0f, 0);
  const uint32_t meter = t.Widget(kMeterVt, 2, 0, 0.0f, root);
  std::vector<uint8_t> before(t.g.base + root, t.g.base + meter + kWidgetBytes);
  feprobe::SetForceShowForTest(0);
  for (PPCFunc* fn : {sub_8281A5E0, sub_821C3380, sub_82815C18, sub_8280FF30, sub_82812098})
    t.Call(fn, meter);
  feprobe::SetForceShowForTest(-1);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), t.g.base + root));
}

// An address at or below 0xFFF is no widget: nothing is counted and nothing read (the
// null page would fault).
TEST(FeProbe, LowAddressesAreNoWidgets) {
  Tree t;
  const auto census = feprobe::ClassCensusIndex(0x82332528);
  // The index is used as a subscript below, so a negative result has to stop the test here.
  ASSERT_GE(census, 0);
  uint64_t before[3];
  for (int c = 0; c < 3; ++c) before[c] = feprobe::Get(feprobe::g_classCensus[census][c]);
  // 0xFFF is the highest address that must be refused, so an off-by-one in the limit shows up
  // here.
  for (uint32_t low : {0x0u, 0x10u, 0xFFFu}) {
    for (PPCFunc* fn : {sub_82332528, sub_8281A5E0, sub_821C3380, sub_82815C18, sub_8280FF30,
                        sub_82805738, sub_8280D300, sub_8273A510, sub_82816128})
      t.Call(fn, low);
    // This function gets the address under test in r4, while the ones in the loop above get it in
    // r3.
    t.Call(sub_82803570, 0, low);
  }
  for (int c = 0; c < 3; ++c) EXPECT_EQ(feprobe::Get(feprobe::g_classCensus[census][c]), before[c]);
}

// Cases that need the probes' stores as at program start run in a fresh program each
// (TG_TEST_HOOK_CASE names the case).
const std::map<std::string, std::function<void(Tree&)>>& FreshCases() {
  // The keys have to match the names in the environment list of FeProbeFresh, because the child
  // looks its case up by that name.
  static const std::map<std::string, std::function<void(Tree&)>> cases = {
      {"intern",
       [](Tree& t) {
         // Neither call may add an entry: the first passes a null text address, the second a
         // five-byte text that starts with the byte 0x01.
         t.Call(sub_827815D0, 0, 0);
         t.Call(sub_827815D0, t.g.Str("\x01name"), 5);
         EXPECT_EQ(feprobe::InternedNames(), 0u) << "a null or unprintable name is not interned";
         // A stored name is cut to 47 characters. The byte 0x7F sits at index 60, past the cut,
         // and does not keep the name from being interned.
         const uint32_t hash = t.Hash(std::string(60, 'n') + "\x7F tail");
         bool found = false;
         EXPECT_EQ(feprobe::NameOf(hash, &found), std::string(47, 'n'));
         EXPECT_TRUE(found);
         char name[16];
         const uint32_t text = t.g.Alloc(16);
         // The loop runs on the number of names stored, not on i, so it still fills the store if
         // two names were to share an entry. The long name above already takes one place.
         for (uint32_t i = 1; feprobe::InternedNames() < feprobe::kInternCap; ++i) {
           std::snprintf(name, sizeof name, "w%u", i);
           std::memcpy(t.g.base + text, name, std::strlen(name) + 1);
           t.Call(sub_827815D0, text, uint32_t(std::strlen(name)));
         }
         // With the store full, a new hash has no name and reads back as "?". The earlier name
         // must still be found, so nothing is evicted to make room.
         const uint32_t late = t.Hash("the-250001st-name");
         EXPECT_EQ(feprobe::NameOf(late), "?");
         EXPECT_EQ(feprobe::InternedNames(), feprobe::kInternCap);
         EXPECT_EQ(feprobe::NameOf(hash), std::string(47, 'n'));
       }},
      {"guest-sections",
       [](Tree& t) {
         // Taken before the CreateWidget hook has run, when the report must leave out the sections
         // that depend on guest memory.
         const std::string early = feprobe::ReportText();
         for (const char* part :
              {"FACTORY TABLE", "RETAINED ITEMS", "METER-BLOCKING", "UCODE SCAN:"})
           EXPECT_FALSE(Has(early, part)) << part;
         EXPECT_TRUE(
             Has(early, "[fe]     (the virtual tables are read once CreateWidget has run)\n"));
         // This call is what lets the next report read the virtual tables; the same report
         // function then prints the sections that were absent before.
         t.Call(sub_82784588, 0, t.g.Str("cFEMeter"));
         const std::string late = feprobe::ReportText();
         EXPECT_TRUE(Has(late, "[fe]   RETAINED ITEMS: manager not resolvable\n"));
         EXPECT_TRUE(Has(late, "[fe]     [16] creator 0x82815B80  id 0x45D26360  cFEMeter\n"));
         EXPECT_TRUE(Has(
             late, "[fe]     8  | 82815C18        0  | 8280FF30        0* | 8280FF30        0  \n"))
             << late;
       }},
      {"row-cap",
       [](Tree& t) {
         // Forty return addresses, four bytes apart, meet a cap of 32 rows. The last one kept is
         // 0x82100000 + 4 * 31 = 0x8210007C, and 0x82100080 is the first one dropped. The widget
         // address is 0 throughout, so caller rows do not need a widget.
         for (uint32_t i = 0; i < 40; ++i) t.Call(sub_82812098, 0, 0, 0x82100000 + 4 * i);
         // A caller that already has a row is still counted once the table is full, which takes
         // the first row to 2.
         t.Call(sub_82812098, 0, 0, 0x82100000);
         const auto rows = feprobe::g_slot8Callers.Snapshot();
         ASSERT_EQ(rows.size(), 32u);
         EXPECT_EQ(rows[0].second, 2u);
         EXPECT_EQ(rows[31].first, 0x82100000u + 4 * 31);
         const std::string text = feprobe::ReportText();
         EXPECT_FALSE(Has(text, "from 0x82100080"));
         EXPECT_TRUE(Has(text, "[fe]     from 0x82100000   2 x\n"));
       }},
      {"fixed-tree",
       [](Tree& t) {
         // Hashed first so that the report can print these two names; the panel's id 0x77 is never
         // interned and prints as "?".
         const uint32_t rootId = t.Hash("Root"), meterId = t.Hash("Meter");
         const uint32_t root = t.Widget(kTextVt, rootId, 0x00800000, 1.0f, 0);
         // The clear gate bit makes the panel the first failing ancestor of both the meter and the
         // stray, while the root above it passes.
         const uint32_t panel = t.Widget(kBitmapVt, 0x77, 0x00000000, 1.0f, root);
         const uint32_t meter = t.Widget(kMeterVt, meterId, 0x02000000, 0.5f, panel);
         // Created without a parent so that it joins no child list. The panel's printed children
         // must then be the meter alone, although the stray still counts the panel as its failing
         // ancestor.
         const uint32_t stray = t.Widget(kTextVt, 0x99, 0x00800000, 0.0f, 0);
         t.g.Put32(stray + 0xB0, panel);  // names a parent that does not list it
         // The report shows this word as the meter's handle and marks 0xFFFFFFFF as never drawing;
         // the word at 0x1D0 is printed as its value.
         t.g.Put32(meter + 0x244, 0xFFFFFFFF);
         t.g.Put32(meter + 0x1D0, 0x42);
         t.Call(sub_82784588, 0, t.g.Str("cFEMeter"));
         // One sample each. Two widgets fail at the panel, but the blocking entry says "seen 1 x"
         // because it counts the meter's sample and not the text widget's.
         for (uint32_t w : {root, panel, meter, stray}) t.Call(sub_8281A5E0, w);
         t.Call(sub_82815C18, meter, 0, 0x82300000);
         const std::string text = feprobe::ReportText();
         // The widget addresses come from the allocator, so this block of expected text has to be
         // formatted at run time.
         char blocking[512];
         std::snprintf(blocking, sizeof blocking,
                       "[fe]   METER-BLOCKING ancestor 0x%08X (seen 1 x):\n"
                       "[fe]     0x%08X vt 0x820BD8D8 flags 0x00000000 bit8=0 alpha=1  \"?\"\n"
                       "[fe]       0x%08X vt 0x820BDE50 flags 0x00800000 bit8=1 alpha=1  \"Root\"\n"
                       "[fe]       child 0x%08X vt 0x820BDBE8 flags 0x02000000  \"Meter\"\n",
                       panel, panel, root, meter);
         const std::string lines[] = {
             "[fe]     cFEMeter          0         1             0            1             0      "
             "   0\n",
             "[fe]     cFEBitmap         0         1             0            0             0      "
             "   1\n",
             "[fe]     cFEText           1         0             1            1             0      "
             "   0\n",
             "[fe]     cFEMeter   first-failing ancestor vtable 0x820BD8D8   1 x\n",
             "[fe]     cFEText    first-failing ancestor vtable 0x820BD8D8   1 x\n",
             "[fe]     cFEMeter           0         1           0         1\n",
             "[fe]     Meter                        handle 0xFFFFFFFF <== NEVER DRAWS  value "
             "0x00000042  (1 samples)\n",
             "[fe]   meter fail samples NOT attributed below (row cap): 0\n",
             blocking,
         };
         for (const std::string& line : lines) EXPECT_TRUE(Has(text, line)) << line << text;
       }},
      {"gap-totals",
       [](Tree& t) {
         const std::string none = CaptureStderr([] { GapProbe_Report(); });
         EXPECT_TRUE(Has(none,
                         "[gap]   sub_825D75B0        0  vminsw/vpkshss/vpkshss128  28   "
                         "saturating vector pack, 28 sites\n"))
             << none;
         EXPECT_TRUE(Has(none,
                         "[gap]   TOTAL 0 — none of the seven ran IN THIS RUN. That is an "
                         "absence, not a\n"));
         // Two calls of one function and one of another check that the row shows its own 2 while
         // the total shows 3.
         t.Call(sub_825EB5C0, 0);
         t.Call(sub_825EB5C0, 0);
         t.Call(sub_825E6808, 0);
         const std::string some = CaptureStderr([] { GapProbe_Report(); });
         EXPECT_TRUE(Has(some,
                         "[gap]   sub_825EB5C0        2  stdux                       1   "
                         "doubleword store with update\n"))
             << some;
         EXPECT_TRUE(Has(some,
                         "[gap]   TOTAL 3 calls — these functions ARE executing with "
                         "instructions missing.\n"));
         EXPECT_FALSE(Has(some, "TOTAL 0"));
       }},
      {"autoreport-zero", [](Tree&) { EXPECT_FALSE(FeAutoReport_Start()); }},
      {"autoreport-negative", [](Tree&) { EXPECT_FALSE(FeAutoReport_Start()); }},
      {"autoreport-text", [](Tree&) { EXPECT_FALSE(FeAutoReport_Start()); }},
  };
  return cases;
}

// In an ordinary run the variable is unset and the test skips itself. An unknown name makes at()
// throw, so a misspelt case fails instead of passing unnoticed.
TEST(FeProbeChild, Case) {
  const char* name = std::getenv("TG_TEST_HOOK_CASE");
  if (name == nullptr) GTEST_SKIP() << "run by FeProbeFresh";
  Tree t;
  FreshCases().at(name)(t);
}

TEST(FeProbeFresh, EachCaseInAFreshProgram) {
  const HookEnvCases env = {
      {"intern", {}},
      {"guest-sections", {}},
      {"row-cap", {}},
      {"fixed-tree", {}},
      {"gap-totals", {}},
      {"autoreport-zero", {{"TG_FE_AUTOREPORT", "0"}}},
      {"autoreport-negative", {{"TG_FE_AUTOREPORT", "-1"}}},
      {"autoreport-text", {{"TG_FE_AUTOREPORT", "x"}}},
  };
  // Catches a case that was added to only one of the two lists; it compares counts, not names.
  ASSERT_EQ(env.size(), FreshCases().size());
  ExpectEachCaseInAChild("FeProbeChild.Case", env,
                         {"TG_FE_AUTOREPORT", "TG_FE_FORCESHOW", "TG_FE_UCODE_SCAN"});
}

TEST(FeProbe, AutoReportOnlyForAPositiveNumber) {
  struct Case {
    const char* value;
    long seconds;  // 0: no report
  };
  // The last three values are ones strtol would take in whole or in part, as 2, 2 and 3. The
  // parser must refuse leading blanks, signs and trailing text.
  const Case cases[] = {{nullptr, 0}, {"", 0},    {"0", 0},  {"-1", 0}, {"x", 0},
                        {"1", 1},     {"30", 30}, {" 2", 0}, {"2s", 0}, {"+3", 0}};
  for (const Case& c : cases) {
    long seconds = 0;
    EXPECT_EQ(feprobe::AutoReportSeconds(c.value, &seconds), c.seconds != 0)
        << (c.value ? c.value : "(unset)");
    if (c.seconds != 0) EXPECT_EQ(seconds, c.seconds);
  }
}

// A needle planted in guest memory, in the virtual space and in a physical window, and the
// big-endian words that point at it.
TEST(FeProbe, UcodeScanFindsAPlantedNeedleAndItsPointers) {
  Tree t;
  TempDir dir;
  const std::string path = (dir.path() / "needle.bin").string();
  const uint8_t needle[24] = {0x55, 0xAA, 0x13, 0x37, 0xC0, 0xDE, 0xF0, 0x0D, 9,    8,    7,   6, 5,
                              4,    3,    2,    1,    0,    0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99};
  WriteWholeFile(dir.path() / "needle.bin", std::string(reinterpret_cast<const char*>(needle), 24));
  const uint32_t area = t.g.Alloc(0x2000);
  // The odd offset means the scan has to find the needle at an address that is not word-aligned.
  const uint32_t hit = area + 0x101;
  std::memcpy(t.g.base + hit, needle, 24);
  t.g.Put32(area + 0x800, hit);
  t.g.Put32(area + 0x900, hit);
  // Outside the sandbox's allocations, so the test has to clear what it writes here itself.
  constexpr uint32_t kPhys = 0xA07F0000;
  std::memcpy(t.g.base + kPhys + 0x40, needle, 24);
  // The mask drops the top three address bits, turning 0xA07F0040 into 0x007F0040. Only this form
  // is planted, so the report must list no pointers for the window address and one for the
  // physical form.
  t.g.Put32(area + 0xA00, (kPhys + 0x40) & 0x1FFFFFFF);
  char maps[512];
  // The map text uses host addresses, as the kernel's listing does, so guest addresses are offset
  // by the memory base.
  const auto host = [&](uint64_t guest) {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(t.g.base) + guest);
  };
  // The middle range has no read permission and must be skipped, which is why three lines give "2
  // regions" in the expected text.
  std::snprintf(maps, sizeof maps,
                "%lx-%lx rw-p 00000000 00:00 0\n"
                "%lx-%lx ---p 00000000 00:00 0\n"
                "%lx-%lx r--s 00000000 00:01 5 /memfd:guest (deleted)\n",
                host(area), host(area + 0x2000), host(area + 0x2000), host(area + 0x3000),
                host(kPhys), host(kPhys + 0x1000));
  std::string out;
  feprobe::UcodeScan(path, maps, t.g.base, out);
  char want[512];
  std::snprintf(want, sizeof want,
                "[fe]   UCODE SCAN (24-byte needle, 2 regions): 2 hits\n"
                "[fe]     microcode at guest 0x%08X; pointers to it: 0x%08X 0x%08X\n"
                "[fe]     microcode at guest 0x%08X; pointers to it: (none)\n"
                "[fe]       physical form 0x%08X; pointers to it: 0x%08X\n",
                hit, area + 0x800, area + 0x900, kPhys + 0x40, (kPhys + 0x40) & 0x1FFFFFFF,
                area + 0xA00);
  EXPECT_EQ(out, want);
  // Together with clearing the copy at hit further down, this leaves no needle for the last scan.
  // The pointer words stay in place and must not count as hits.
  std::memset(t.g.base + kPhys + 0x40, 0, 24);

  out.clear();
  feprobe::UcodeScan((dir.path() / "missing").string(), maps, t.g.base, out);
  EXPECT_TRUE(Has(out, "[fe]   UCODE SCAN: cannot open ")) << out;
  out.clear();
  std::memset(t.g.base + hit, 0, 24);
  feprobe::UcodeScan(path, maps, t.g.base, out);
  EXPECT_TRUE(Has(out,
                  "2 regions): 0 hits\n[fe]     THE METER SHADER'S MICROCODE IS NOT IN GUEST "
                  "MEMORY —"))
      << out;
}
}  // namespace
