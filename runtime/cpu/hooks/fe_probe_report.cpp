// The frontend probe's report, printed by the window's quit path, the exit-signal thread
// and the optional report thread; and that thread. A report only reads: each census is
// copied under its own mutex and printed from the copy.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/core/guest_code.h"
#include "runtime/cpu/hooks/fe_probe_internal.h"
#include "runtime/cpu/hooks/hooks.h"
#include "runtime/cpu/hooks/hooks_internal.h"

using namespace feprobe;

namespace {
using ull = unsigned long long;

// Lets the compiler check the arguments against the format string, as it does for printf.
void Add(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats one piece of the report and appends it. vsnprintf returns the length the full text would
// have had, so the count is cut to what the buffer holds: a 600-character piece adds 511
// characters and loses its newline. A formatting error adds nothing.
void Add(std::string& out, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n > 0) out.append(line, std::min<size_t>(size_t(n), sizeof line - 1));
}

// A relaxed read of one counter. The title may be running meanwhile, so two counters printed on
// one line can be from slightly different moments.
ull C(CounterId id) { return Get(g_counters[id]); }
uint32_t W(uint8_t* base, uint64_t address) { return HookU32(base, address); }

// An id without a recorded name prints as "?" in quotes.
std::string Quoted(uint32_t id) { return "\"" + NameOf(id) + "\""; }

// The table's address token is turned into text here, while the overrides paste the same token
// into a function name.
const char* const kHideShowDescriptions[][2] = {
#define TG_FE_HIDESHOW(address, description) {#address, description},
#include "runtime/cpu/hooks/probe_table.inc"
};
// Finds the row by comparing text, so the table must spell addresses as eight upper-case hex
// digits: 0x821C3380 is looked up as "821C3380". The buffer holds those digits and the terminator.
// An unlisted function gives an empty description.
const char* HideShowDescription(uint32_t fn) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", fn);
  for (const auto& row : kHideShowDescriptions)
    if (std::strcmp(row[0], hex) == 0) return row[1];
  return "";
}

constexpr uint32_t kFactoryTable = 0x82AF3118;
constexpr uint32_t kRetainedRoot = 0x82A7B568;
constexpr uint32_t kRetainedIdx[] = {0x2CF, 0x2D0, 0x2D1, 0x2D2, 0x2D3, 0x2D4, 0x2D5, 0x2D6, 0x2D7,
                                     0x2D8, 0x2D9, 0x2DA, 0xBF,  0xC0,  0xC1,  0xE3,  0x1F9};

// Uses only counters and census copies, no guest memory, so it can run before the memory base is
// known.
void Counts(std::string& out) {
  Add(out, "\n[fe] frontend METER widget probe — findings 35-39\n");
  Add(out, "[fe]   sub_%-10s %10llu   %s\n", "827815D0", C(kInternCalls),
      "CONTROL A: name intern (everything registers through here)");
  Add(out, "[fe]   sub_%-10s %10llu   %s\n", "82815B80", C(kMeterCreator),
      "cFEMeter  creator [TABLE ENTRY 16] alloc 0x2F0");
  Add(out, "[fe]   sub_%-10s %10llu   %s\n", "82814A50", C(kBitmapCreator),
      "cFEBitmap creator [TABLE ENTRY  6] alloc 0xF0");
  Add(out, "[fe]   sub_%-10s %10llu   %s\n", "828168D0", C(kTextCreator),
      "cFEText   creator [TABLE ENTRY  4] alloc 0x2C0");
  // The string hash serves as the control: if it never ran, the other zeros come from a run that
  // did not get that far, and the text says so.
  if (C(kInternCalls) == 0) {
    Add(out,
        "[fe]   CONTROL A IS ZERO -- this run never reached the frontend's string hash, so\n"
        "[fe]   the zero counts below say nothing about meters; drive the frontend first.\n");
  } else {
    Add(out,
        "[fe]   A class with a NONZERO count is constructed by this drive; a class at zero\n"
        "[fe]   is never built here, so its draw path cannot be the one that fails. Compare\n"
        "[fe]   the meter creator with the bitmap and text creators above.\n");
  }
  Add(out,
      "[fe]   factory lookups: %llu, of which %llu FAILED (returned -1 and the\n"
      "[fe]   widget named by the screen data was never created)\n",
      C(kFactoryLookups), C(kFactoryFailed));

  Add(out, "[fe]   cFE* class names the parser ASKED the factory for:\n");
  // One copy serves both the loop and the empty test, so the two agree even if rows are added
  // meanwhile.
  const auto asked = g_askedNames.Snapshot();
  for (const auto& [name, n] : asked)
    Add(out, "[fe]     asked %6llu x  %s\n", ull(n), name.c_str());
  if (asked.empty()) Add(out, "[fe]     (none — the screen data never names a widget class)\n");

  Add(out, "[fe]   CreateWidget(name) — made / FAILED:\n");
  const auto created = g_createWidget.Snapshot();
  for (const auto& [name, v] : created)
    Add(out, "[fe]     %-24s made %6llu   FAILED %6llu%s\n", name.c_str(), ull(v.made),
        ull(v.failed), v.failed != 0 ? "   <== never created" : "");
  if (created.empty()) Add(out, "[fe]     (CreateWidget was never called)\n");

  Add(out, "[fe]   cFEMeter get 0x1CC called %llu x. CALL SITES (return addresses):\n",
      C(kMeterGetCalls));
  const auto getters = g_meterGetCallers.Snapshot();
  for (const auto& [caller, n] : getters)
    Add(out, "[fe]     from 0x%08X   %llu x\n", caller, ull(n));
  if (getters.empty()) Add(out, "[fe]     (never called)\n");

  Add(out, "[fe]   per-widget update sub_8281A5E0: %llu calls, %llu ON A METER\n", C(kUpdateCalls),
      C(kUpdateOnMeter));
  Add(out, "[fe]     meter updates with mode [0x254] != 0: %llu, with [0x264] < [0x268]: %llu\n",
      C(kUpdateMeterMode), C(kUpdateMeterBehind));
  Add(out, "[fe]   guarded action sub_82816128: %llu calls, %llu ON A METER\n", C(kGuardedCalls),
      C(kGuardedOnMeter));

  Add(out, "[fe]   widget+0x6A (gates the frontend's slot-21 call), sampled in sub_82803570:\n");
  Add(out, "[fe]     meters     seen %8llu   flag set %8llu\n", C(kWalkMeters), C(kWalkMeterFlag));
  Add(out, "[fe]     non-meters seen %8llu   flag set %8llu\n", C(kWalkOthers), C(kWalkOtherFlag));
}

// Checks the three vtable constants against what the constructors produced, then prints the first
// 40 slots of each class side by side with their call counts. The check comes first because every
// per-class count depends on those constants through ClassOf.
void ClassTables(std::string& out, uint8_t* base) {
  Add(out, "[fe]   THREE-CLASS VTABLE CENSUS — ctor validity gate first:\n");
  bool mismatch = false;
  for (int c = 0; c < 3; ++c) {
    const ull n = Get(g_class[c].ctor);
    const uint32_t seen = g_class[c].ctorVtable.load();
    // The count is tested first, so a class whose constructor never ran is not reported as a
    // mismatch.
    const char* verdict = n == 0 ? "(never ran)" : seen == kClassVtables[c] ? "OK" : "MISMATCH";
    if (n != 0 && seen != kClassVtables[c]) mismatch = true;
    Add(out, "[fe]     %-10s ctor %6llu x   [this+0] observed 0x%08X  expected 0x%08X  %s\n",
        kClassNames[c], n, seen, kClassVtables[c], verdict);
  }
  if (mismatch)
    Add(out,
        "[fe]   A CTOR WROTE A DIFFERENT VTABLE THAN THE FILTER USES — every per-class count\n"
        "[fe]   below is blind to that class; the filter's table row must follow the ctor.\n");

  Add(out, "[fe]   slot |        cFEMeter        |        cFEBitmap       |         cFEText\n");
  // Without a memory base the slots cannot be read, so the section ends after the constructor
  // lines.
  if (base == nullptr) {
    Add(out, "[fe]     (the virtual tables are read once CreateWidget has run)\n");
    return;
  }
  uint32_t slots[3][kSlots];
  // A slot is one 32-bit word, so slot 8 of cFEMeter is read at 0x820BDBE8 + 0x20 = 0x820BDC08.
  // All slots are read before any is printed, since the test for repeated functions needs the
  // whole column.
  for (int c = 0; c < 3; ++c)
    for (uint32_t s = 0; s < kSlots; ++s) slots[c][s] = W(base, kClassVtables[c] + 4ull * s);
  for (uint32_t s = 0; s < kSlots; ++s) {
    char cells[3][40];
    ull counts[3];
    for (int c = 0; c < 3; ++c) {
      const uint32_t fn = slots[c][s];
      const int index = ClassCensusIndex(fn);
      // A function outside the census also shows 0, so a zero here does not by itself prove that
      // the slot was never called.
      counts[c] = index < 0 ? 0 : Get(g_classCensus[index][c]);
      // Counts how often the function occurs in this class's own column. From two on it gets a
      // star: calls are counted by function, so the number covers all those slots together and
      // cannot be split between them.
      const auto uses = std::count(std::begin(slots[c]), std::end(slots[c]), fn);
      std::snprintf(cells[c], sizeof cells[c], "%08X %8llu%s", fn, counts[c],
                    uses >= 2 ? "*" : " ");
    }
    const char* mark = "";
    // A mark needs calls on one side only. With counts 5, 0, 0 the row is meter only; with 0, 0, 7
    // it is drawers only; with 5, 0, 7 or all zeros it stays unmarked.
    if (counts[0] != 0 && counts[1] == 0 && counts[2] == 0)
      mark = "<== meter only";
    else if (counts[0] == 0 && (counts[1] != 0 || counts[2] != 0))
      mark = "<== DRAWERS ONLY";
    Add(out, "[fe]    %2d  | %s | %s | %s %s\n", int(s), cells[0], cells[1], cells[2], mark);
  }
}

// Prints the gate tallies that NoteSlot8 and FlagSample collect. Within a class, clear plus set
// equals the number of samples for each gate, apart from samples taken while the report is being
// written.
void Gates(std::string& out) {
  Add(out, "[fe]   SLOT-8 PROBE — flag [this+0x10] & 0x02000000, per class:\n");
  Add(out, "[fe]                  at slot-8 entry       in the update walk\n");
  Add(out, "[fe]                  clear       set       clear       set\n");
  for (int c = 0; c < 3; ++c)
    Add(out, "[fe]     %-10s %9llu %9llu   %9llu %9llu\n", kClassNames[c],
        Get(g_class[c].slot8EntryClear), Get(g_class[c].slot8EntrySet),
        Get(g_class[c].slot8WalkClear), Get(g_class[c].slot8WalkSet));
  Add(out, "[fe]   THE WALKER'S GATES, sampled in the update walk, per class:\n");
  Add(out, "[fe]                  bit8 0x00800000       alpha [this+0x6C]\n");
  Add(out, "[fe]                  clear       set         <=0        >0\n");
  for (int c = 0; c < 3; ++c)
    Add(out, "[fe]     %-10s %9llu %9llu   %9llu %9llu\n", kClassNames[c],
        Get(g_class[c].bit8Clear), Get(g_class[c].bit8Set), Get(g_class[c].alphaLe0),
        Get(g_class[c].alphaGt0));
  Add(out, "[fe]   DRAW-TREE MEMBERSHIP AND ANCESTOR GATES (update-walk samples):\n");
  Add(out,
      "[fe]                parent=0  in-chain  NOT-in-chain  ancFAILbit8  ancFAILalpha  "
      "all-pass\n");
  // The columns can be checked against each other: parent=0, in-chain and NOT-in-chain add up to
  // the samples of the class, and the two ancestor failures plus all-pass add up to in-chain plus
  // NOT-in-chain.
  for (int c = 0; c < 3; ++c) {
    const ClassCounters& k = g_class[c];
    Add(out, "[fe]     %-10s %8llu %9llu %13llu %12llu %13llu %9llu\n", kClassNames[c],
        Get(k.parent0), Get(k.inChain), Get(k.notInChain), Get(k.ancFailBit8), Get(k.ancFailAlpha),
        Get(k.allPass));
  }
  for (int c = 0; c < 3; ++c)
    for (const auto& [vt, n] : g_failVtables[c].Snapshot())
      Add(out, "[fe]     %-10s first-failing ancestor vtable 0x%08X   %llu x\n", kClassNames[c], vt,
          ull(n));
  // Counts samples whose failing ancestor was new when g_meterBlockers already held its 64 rows;
  // they are missing from the blocker list.
  Add(out, "[fe]   meter fail samples NOT attributed below (row cap): %llu\n",
      C(kBlockingOverflow));
}

// Indents by two spaces per level, through an empty string printed with a width: level 3 gives six
// spaces. The caller must pass an address above kNoWidget, as none is checked here.
void WidgetLine(std::string& out, uint8_t* base, uint32_t w, int level) {
  const uint32_t flags = W(base, uint64_t(w) + 0x10);
  Add(out, "[fe]     %*s0x%08X vt 0x%08X flags 0x%08X bit8=%d alpha=%g  %s\n", 2 * level, "", w,
      W(base, w), flags, (flags & kFlagBit8) != 0 ? 1 : 0,
      double(HookF32(base, uint64_t(w) + 0x6C)), Quoted(W(base, uint64_t(w) + 4)).c_str());
}

// Prints each blocking ancestor with the chain above it and its first children. The addresses were
// stored when the samples were taken but the fields are read now, so flags and alpha may differ
// from the values that failed.
void Blockers(std::string& out, uint8_t* base) {
  for (const auto& [ancestor, n] : g_meterBlockers.Snapshot()) {
    Add(out, "[fe]   METER-BLOCKING ancestor 0x%08X (seen %llu x):\n", ancestor, ull(n));
    uint32_t a = ancestor;
    // Climbs at most 12 levels, the blocker included, so a loop in the parent links cannot keep
    // the report from ending.
    for (int level = 0; level < 12 && a > kNoWidget; ++level) {
      WidgetLine(out, base, a, level);
      a = W(base, uint64_t(a) + 0xB0);
    }
    // Starts again from the blocker itself, not from the top of the chain just printed, and lists
    // up to eight of its children.
    uint32_t child = W(base, uint64_t(ancestor) + 8);
    for (int i = 0; i < 8 && child > kNoWidget; ++i) {
      Add(out, "[fe]       child 0x%08X vt 0x%08X flags 0x%08X  %s\n", child, W(base, child),
          W(base, uint64_t(child) + 0x10), Quoted(W(base, uint64_t(child) + 4)).c_str());
      child = W(base, uint64_t(child) + 0xC);
    }
  }
}

// Prints the remaining censuses and object maps. Each is copied under its own lock, which is
// released before NameOf takes the intern's lock, so the two are not held together here.
void Rows(std::string& out) {
  Add(out, "[fe]   FORCESHOW arm %s: forced bit8 %llu x, forced alpha %llu x\n",
      ForceShow() ? "ARMED" : "off", C(kForcedBit8), C(kForcedAlpha));

  Add(out, "[fe]   HIDE/SHOW calls — {function, caller LR, r3, [r3+0x3C4]}:\n");
  const auto hs = g_hideShow.Snapshot();
  for (const auto& [row, n] : hs)
    Add(out, "[fe]     sub_%08X lr 0x%08X r3 0x%08X w 0x%08X %6llu x  %s\n", row.fn, row.caller,
        row.r3, row.word, ull(n), HideShowDescription(row.fn));
  if (hs.empty()) Add(out, "[fe]     (none of the twelve ever ran)\n");

  Add(out, "[fe]   METER RENDER GATE — per meter: handle 0x244, value 0x1D0:\n");
  // The map is ordered by id, so meters come out in the order of their hashes, not of their names
  // or first use.
  for (const auto& [id, m] : g_meterHandles.Snapshot())
    Add(out, "[fe]     %-28s handle 0x%08X%s  value 0x%08X  (%llu samples)\n", NameOf(id).c_str(),
        m.handle, m.handle == 0xFFFFFFFF ? " <== NEVER DRAWS" : "", m.value, ull(m.samples));

  Add(out, "[fe]   retained-item updates via sub_8273A510 {fptr, id, type}:\n");
  const auto retained = g_retained.Snapshot();
  for (const auto& [k, n] : retained)
    Add(out, "[fe]     fptr 0x%08X  id 0x%08X  type %u  %llu x\n", k.fptr, k.id, k.type, ull(n));
  if (retained.empty()) Add(out, "[fe]     (never called)\n");

  Add(out, "[fe]   METER DRAW-TIME STATE — per meter at sub_82815C18 entry:\n");
  // Mode in and out come from the latest draw. modeOut starts at 0 and is filled in after the body
  // returns, so a report made during a meter's first draw shows exit 0.
  for (const auto& [id, d] : g_meterDraws.Snapshot())
    Add(out, "[fe]     %-28s handle 0x%08X%s  mode %u -> exit %u%s  (%llu draws)\n",
        NameOf(id).c_str(), d.handle, d.handle == 0xFFFFFFFF ? " <== -1, slot 9 bails" : "",
        d.modeIn, d.modeOut, d.modeOut != d.modeIn ? " <== FLIPS IN-BODY" : "", ull(d.draws));

  Add(out, "[fe]   FLUSH CHAIN: dispatch %llu  list-exec %llu  per-item %llu  bits-write %llu\n",
      C(kFlushDispatch), C(kFlushListExec), C(kFlushPerItem), C(kFlushBitsWrite));

  Add(out, "[fe]   render passes dispatched by name (sub_82763240):\n");
  const auto passes = g_renderPasses.Snapshot();
  for (const auto& [name, n] : passes) Add(out, "[fe]     %-40s %8llu x\n", name.c_str(), ull(n));
  if (passes.empty()) Add(out, "[fe]     (never called)\n");

  Add(out,
      "[fe]   SHADER-CONSTANT-SET STACKS via sub_821D4E90 — cap/cur-range/hiwater, ok, "
      "FAIL(-1):\n");
  const auto stacks = g_scsStacks.Snapshot();
  // Capacity and high-water mark are those of the latest call, while the cur range covers all
  // calls seen on that stack.
  for (const auto& [at, s] : stacks)
    Add(out, "[fe]     stack 0x%08X  cap %5d  cur %5d..%-5d  hiw %5d  ok %8llu  FAIL %8llu%s\n", at,
        s.cap, s.curMin, s.curMax, s.hiw, ull(s.ok), ull(s.failed),
        s.failed != 0 ? "  <== OVERFLOWING (silent retail assert)" : "");
  if (stacks.empty()) Add(out, "[fe]     (never called)\n");

  Add(out, "[fe]   BITS BATCHES at sub_8273C3D0 — {batch, capacity, high-water, pass, DROPPED}:\n");
  const auto batches = g_bitsBatches.Snapshot();
  for (const auto& [at, b] : batches)
    Add(out, "[fe]     batch 0x%08X  cap %5u  hi %5u  pass %8llu  DROPPED %8llu%s\n", at, b.cap,
        b.hiw, ull(b.passed), ull(b.dropped), b.cap == 0 ? "  <== NEVER ALLOCATED" : "");
  if (batches.empty()) Add(out, "[fe]     (never called)\n");

  Add(out, "[fe]   meter submit chain: begin %llu  submit %llu  end %llu\n", C(kSubmitBegin),
      C(kSubmit), C(kSubmitEnd));

  Add(out, "[fe]   resource resolves via sub_8275CD58 {name -> id}:\n");
  const auto resolves = g_resolves.Snapshot();
  // Name and result form the key together, so a name that first failed and later resolved has two
  // rows. Here both 0 and -1 are marked; the registry section below marks -1 only.
  for (const auto& [k, n] : resolves)
    Add(out, "[fe]     %-36s -> 0x%08X%s  %llu x\n", k.name.c_str(), k.result,
        k.result == 0 || k.result == 0xFFFFFFFF ? " <== SUSPECT" : "", ull(n));
  if (resolves.empty()) Add(out, "[fe]     (never called)\n");

  Add(out, "[fe]   registry lookups via sub_82813940 {name -> result}:\n");
  const auto registry = g_registry.Snapshot();
  for (const auto& [k, n] : registry)
    Add(out, "[fe]     %-36s -> 0x%08X%s  %llu x\n", k.name.c_str(), k.result,
        k.result == 0xFFFFFFFF ? " <== FAILED" : "", ull(n));
  if (registry.empty()) Add(out, "[fe]     (never called)\n");

  Add(out,
      "[fe]   DRAW-TIME frontier — per widget: entered / as-a-child "
      "pass|failBit8|failAlpha:\n");
  const auto frontier = g_frontier.Snapshot();
  // Copied into a vector because a map cannot be sorted by its values. The busiest ids come first
  // by the sum of all four counts, so entered 2 with pass 5 ranks as 7; the stable sort leaves
  // ties in id order.
  std::vector<std::pair<uint32_t, S8Gate>> gates(frontier.begin(), frontier.end());
  auto sum = [](const S8Gate& g) { return g.entered + g.pass + g.failBit8 + g.failAlpha; };
  std::stable_sort(gates.begin(), gates.end(),
                   [&](const auto& a, const auto& b) { return sum(a.second) > sum(b.second); });
  for (const auto& [id, g] : gates)
    Add(out, "[fe]     %-28s entered %8llu   pass %8llu  failBit8 %8llu  failAlpha %8llu\n",
        NameOf(id).c_str(), ull(g.entered), ull(g.pass), ull(g.failBit8), ull(g.failAlpha));
  // Counts distinct ids, including those that print as "?" because no text was recorded for them.
  Add(out, "[fe]     (%zu named widgets total in the draw walk)\n", gates.size());

  Add(out, "[fe]   FindChildById (slot 18) — {id -> name, caller LR}:\n");
  const auto finds = g_findChild.Snapshot();
  for (const auto& [k, n] : finds)
    Add(out, "[fe]     id 0x%08X %s  lr 0x%08X  %6llu x\n", k.id, Quoted(k.id).c_str(), k.caller,
        ull(n));
  if (finds.empty()) Add(out, "[fe]     (never called)\n");
  Add(out, "[fe]   name dictionary: %zu distinct ids recorded\n", InternedNames());

  Add(out, "[fe]   slot-8 CALL SITES (return addresses, both bodies):\n");
  const auto slot8 = g_slot8Callers.Snapshot();
  for (const auto& [caller, n] : slot8) Add(out, "[fe]     from 0x%08X   %llu x\n", caller, ull(n));
  if (slot8.empty()) Add(out, "[fe]     (slot 8 never ran)\n");
}

// Follows two guest pointers, the root word and the field at 0x1498 behind it, to the manager that
// holds the item count and array. Both must lie above kNoWidget, or the section ends with one
// line.
void RetainedItems(std::string& out, uint8_t* base) {
  const uint32_t root = W(base, kRetainedRoot);
  const uint32_t mgr = root > kNoWidget ? W(base, uint64_t(root) + 0x1498) : 0;
  if (root <= kNoWidget || mgr <= kNoWidget) {
    Add(out, "[fe]   RETAINED ITEMS: manager not resolvable\n");
    return;
  }
  const uint32_t count = W(base, uint64_t(mgr) + 0x24);
  const uint32_t array = W(base, uint64_t(mgr) + 0x28);
  Add(out, "[fe]   RETAINED ITEMS: mgr 0x%08X count %u array 0x%08X\n", mgr, count, array);
  for (const uint32_t idx : kRetainedIdx) {
    // The list of indices is fixed, so those the array does not reach in this run are passed over.
    if (idx >= count) continue;
    // Items are 128 bytes apart: index 0x2CF lies 0x16780 bytes into the array. The sum is kept in
    // 64 bits so that a large array address cannot wrap.
    const uint64_t item = uint64_t(array) + 128ull * idx;
    Add(out, "[fe]     item %4X @0x%08X:", idx, uint32_t(item));
    // Dumps 16 words, the first 64 of the item's 128 bytes. The line is built from small pieces,
    // each well within Add's buffer.
    for (uint32_t i = 0; i < 16; ++i) Add(out, " %08X", W(base, item + 4 * i));
    out += '\n';
  }
}

// Reads 25 entries of three words each: creator, id and a pointer to the name. Entry 16 is
// therefore read at 0x82AF3118 + 0xC0 = 0x82AF31D8.
void FactoryTable(std::string& out, uint8_t* base) {
  Add(out, "[fe]   FACTORY TABLE at 0x%08X, read from guest memory:\n", kFactoryTable);
  for (uint32_t i = 0; i < 25; ++i) {
    const uint64_t at = kFactoryTable + 12ull * i;
    Add(out, "[fe]     [%2u] creator 0x%08X  id 0x%08X  %s\n", i, W(base, at), W(base, at + 4),
        HookText(base, W(base, at + 8), 47, 0x21, 0x7E).c_str());
  }
}

void Unresolved(std::string& out) {
  const auto names = g_unresolvedNames.Snapshot();
  if (names.empty()) Add(out, "[fe]   no class name failed to resolve.\n");
  // The stored bool is true in each row and says nothing more; being in the census is the whole
  // message.
  for (const auto& [name, seen] : names) Add(out, "[fe]     UNRESOLVED CLASS: %s\n", name.c_str());
}

// Streams the file to its end instead of asking for its size, since files under /proc report a
// size of 0. If it cannot be opened the text is empty, and the scan then has no regions.
std::string ReadMaps() {
  std::ifstream in("/proc/self/maps");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
}  // namespace

namespace feprobe {
// Works in three steps: load up to 64 bytes to look for, turn the memory map into guest ranges
// that can be read, then search them and list the words that point at each hit.
void UcodeScan(const std::string& needlePath, const std::string& maps, uint8_t* base,
               std::string& out) {
  std::FILE* f = std::fopen(needlePath.c_str(), "rb");
  if (f == nullptr) {
    Add(out, "[fe]   UCODE SCAN: cannot open %s\n", needlePath.c_str());
    return;
  }
  uint8_t needle[64];
  // A file shorter than 64 bytes gives a shorter needle. An empty one gives n = 0, which skips the
  // search and ends in the no-hit message.
  const size_t n = std::fread(needle, 1, sizeof needle, f);
  std::fclose(f);
  struct Region {
    uint64_t lo, hi;  // guest addresses
  };
  std::vector<Region> regions;
  // Guest bounds of the sweep, the upper one exclusive. The first 64 KiB are left out.
  const uint64_t window0 = 0x10000, window1 = 0xC0000000;
  const uintptr_t host = reinterpret_cast<uintptr_t>(base);
  std::istringstream lines(maps);
  for (std::string line; std::getline(lines, line);) {
    unsigned long lo = 0, hi = 0;
    char perms[8] = {};
    // Lines that do not parse are skipped, and so are mappings without read permission, since
    // touching those would fault.
    if (std::sscanf(line.c_str(), "%lx-%lx %7s", &lo, &hi, perms) != 3 || perms[0] != 'r') continue;
    // Drops mappings wholly outside the window. It also ensures hi > host, without which the
    // subtraction below would wrap.
    if (hi <= host || lo >= host + window1) continue;
    // Clips the mapping and converts it to guest addresses. With the base at 0x100000000, a
    // mapping 0xFFFFF000-0x100020000 starts below it, so lo becomes 0, is raised to 0x10000, and
    // the range is 0x10000-0x20000.
    const uint64_t glo = std::max<uint64_t>(lo > host ? lo - host : 0, window0);
    const uint64_t ghi = std::min<uint64_t>(hi - host, window1);
    if (glo < ghi) regions.push_back({glo, ghi});
  }
  std::vector<uint32_t> hits;
  if (n > 0)
    for (const Region& r : regions) {
      // The limit of 8 hits is shared by all regions, not granted to each.
      for (uint64_t at = r.lo; at + n <= r.hi && hits.size() < 8;) {
        const void* p = memmem(base + at, size_t(r.hi - at), needle, n);
        if (p == nullptr) break;
        const uint64_t g = uint64_t(static_cast<const uint8_t*>(p) - base);
        if (g + n > r.hi) break;
        hits.push_back(uint32_t(g));
        // Moves on by one byte, not by the needle's length, so overlapping matches are found as
        // well.
        at = g + 1;
      }
    }
  Add(out, "[fe]   UCODE SCAN (%zu-byte needle, %zu regions): %zu hit%s\n", n, regions.size(),
      hits.size(), hits.size() == 1 ? "" : "s");
  if (hits.empty()) {
    Add(out,
        "[fe]     THE METER SHADER'S MICROCODE IS NOT IN GUEST MEMORY — the title never\n"
        "[fe]     loaded it in this run, so no draw of it can reach the command processor.\n");
    return;
  }
  // Big-endian words equal to `value` in the regions, at most `max` of them.
  auto pointersTo = [&](uint32_t value, size_t max) {
    std::string list;
    size_t found = 0;
    // Guest words are big-endian, so the value is swapped once here instead of swapping each word
    // read: 0x82AF3118 is compared as 0x1831AF82 on a little-endian host.
    const uint32_t want = __builtin_bswap32(value);
    for (const Region& r : regions)
      for (uint64_t at = (r.lo + 3) & ~3ull; at + 4 <= r.hi && found < max; at += 4) {
        uint32_t v;
        std::memcpy(&v, base + at, 4);
        if (v != want) continue;
        Add(list, " 0x%08X", uint32_t(at));
        ++found;
      }
    return found == 0 ? std::string(" (none)") : list;
  };
  for (const uint32_t hit : hits) {
    Add(out, "[fe]     microcode at guest 0x%08X; pointers to it:%s\n", hit,
        pointersTo(hit, 6).c_str());
    // From 0xA0000000 up, the low 29 bits are taken as the physical address, and a pointer may be
    // stored in that form. A hit at 0xA0012340 is therefore also looked for as 0x00012340.
    if (hit > 0x9FFFFFFF) {
      const uint32_t physical = hit & 0x1FFFFFFF;
      Add(out, "[fe]       physical form 0x%08X; pointers to it:%s\n", physical,
          pointersTo(physical, 8).c_str());
    }
  }
}

// Fixes the order of the sections. The base is loaded once, so a CreateWidget call during the
// report cannot make one section see null and a later one not. Sections that need guest memory are
// left out while it is null; ClassTables handles null itself.
std::string ReportText() {
  uint8_t* base = g_base.load(std::memory_order_acquire);
  std::string out;
  Counts(out);
  ClassTables(out, base);
  Gates(out);
  if (base != nullptr) Blockers(out, base);
  Rows(out);
  if (base != nullptr) RetainedItems(out, base);
  // The sweep is slow and runs only on request. If it is requested before the base is known,
  // neither the scan nor the skip message appears.
  if (!Env_Present("TG_FE_UCODE_SCAN"))
    Add(out,
        "[fe]   UCODE SCAN skipped (set TG_FE_UCODE_SCAN=<path> to run it; it sweeps the "
        "guest window and stalls close)\n");
  else if (base != nullptr)
    UcodeScan(Env_Value("TG_FE_UCODE_SCAN"), ReadMaps(), base, out);
  if (base != nullptr) FactoryTable(out, base);
  Unresolved(out);
  return out;
}

// On false, *seconds keeps its old value, so the caller must test the result before using it.
bool AutoReportSeconds(const char* text, long* seconds) {
  uint64_t n = 0;
  if (text == nullptr || !Env_ParseNumber(text, 1, 0x7FFFFFFF, &n)) return false;
  *seconds = long(n);
  return true;
}
}  // namespace feprobe

// The whole text is built before anything is written, so the census locks are long released when
// the output starts, and it goes out in a single fwrite.
void FeProbe_Report() {
  const std::string text = ReportText();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Returns true once the thread is started, without waiting for the report. The thread is detached
// and captures `seconds` by value, because this function's local is gone by the time it is used.
bool FeAutoReport_Start() {
  long seconds = 0;
  if (!AutoReportSeconds(std::getenv("TG_FE_AUTOREPORT"), &seconds)) return false;
  std::thread([seconds] {
    timespec left{seconds, 0};
    // A signal interrupts the sleep and leaves the remaining time in `left`, which the next round
    // uses: 30 seconds interrupted after 10 go on with 20, not with 30 again.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    std::fprintf(stderr, "[fe] AUTOREPORT after %lds:\n", seconds);
    FeProbe_Report();
  }).detach();
  return true;
}
