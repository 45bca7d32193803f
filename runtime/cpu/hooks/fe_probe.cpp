// The frontend probe's overrides: counters, censuses by widget class, names, call sites and
// widget fields gathered around the title's own frontend functions, to find out why meter
// widgets do not draw. Every override runs the replaced body with its arguments and result
// untouched; the force-show arm is the only writer of guest memory.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/core/guest_code.h"
#include "runtime/cpu/hooks/fe_probe_internal.h"
#include "runtime/cpu/hooks/hooks_internal.h"

using namespace feprobe;

namespace feprobe {
Counter g_counters[kCounterCount];
ClassCounters g_class[3];

// Each class row of the table becomes one constant here, so a function's place in this array is
// also its row in g_classCensus.
const uint32_t kClassCensusFns[65] = {
#define TG_FE_CLASS(address) 0x##address,
#define TG_FE_CLASS_X(address) 0x##address,
#include "runtime/cpu/hooks/probe_table.inc"
};
Counter g_classCensus[65][3];

// Gives the first match by linear search, or -1. The overrides keep the result in a static, so the
// search runs once for each function there; the report repeats it for every table slot.
int ClassCensusIndex(uint32_t fn) {
  const uint32_t* end = std::end(kClassCensusFns);
  const uint32_t* at = std::find(std::begin(kClassCensusFns), end, fn);
  return at == end ? -1 : int(at - std::begin(kClassCensusFns));
}

// The number is the row cap. A census searches its rows one by one under its mutex, so the cap
// bounds the time of a call as well as the memory. A full census still counts the keys it holds
// and drops new ones.
Census<HsRow> g_hideShow(192);
Census<RetainedKey> g_retained(96);
Census<NameResult> g_resolves(96);
Census<NameResult> g_registry(128);
Census<std::string> g_renderPasses(256);
Census<IdCaller> g_findChild(2048);
Census<std::string> g_askedNames(64);
Census<std::string, bool> g_unresolvedNames(64);
Census<std::string, MadeFailed> g_createWidget(64);
Census<uint32_t> g_meterGetCallers(32);
Census<uint32_t> g_slot8Callers(32);
// Indexed by widget class. The elements are built in place, since a Census holds a mutex and can
// be neither copied nor moved.
Census<uint32_t> g_failVtables[3] = {Census<uint32_t>(24), Census<uint32_t>(24),
                                     Census<uint32_t>(24)};
Census<uint32_t> g_meterBlockers(64);

ObjectMap<ScsStack> g_scsStacks;
ObjectMap<BitsBatch> g_bitsBatches;
ObjectMap<MeterHandle> g_meterHandles;
ObjectMap<MeterDrawState> g_meterDraws;
ObjectMap<S8Gate> g_frontier;

std::atomic<uint8_t*> g_base{nullptr};
}  // namespace feprobe

namespace {
// Hashes already interned, readable without the intern's lock: the string hash runs from
// thousands of call sites, and after the first sight of a name it must cost a few loads.
// Open addressing with linear probes; 0 marks an empty cell (hash 0 has a flag of its own).
// Only the intern's lock holder inserts.
constexpr uint32_t kSeenBits = 19;
constexpr uint32_t kSeenSize = 1u << kSeenBits;
// Keeps the table under half full: 524288 cells against at most 250000 names. The probe loops
// below stop only at a match or an empty cell, so an empty cell must always remain.
static_assert(kSeenSize > 2 * kInternCap);
std::atomic<uint32_t> g_seen[kSeenSize];
std::atomic<bool> g_seenZero{false};
// Set once and not cleared. Relaxed order is enough because the flag just saves work; the size
// test under the lock is what holds the cap.
std::atomic<bool> g_internFull{false};
std::mutex g_internMutex;
std::unordered_map<uint32_t, std::string> g_idName;

// Takes the top 19 bits of the 32-bit product, so neighbouring hashes start far apart: hash 1
// starts at cell 324027, hash 2 at cell 123767.
uint32_t SeenSlot(uint32_t hash) { return (hash * 0x9E3779B1u) >> (32 - kSeenBits); }

// Cells are never emptied, so the first empty cell on the probe path proves that the hash was
// absent when it was read. Another thread may be inserting it at that moment; Intern settles that
// under its lock.
bool Seen(uint32_t hash) {
  if (hash == 0) return g_seenZero.load(std::memory_order_acquire);
  for (uint32_t i = SeenSlot(hash);; i = (i + 1) & (kSeenSize - 1)) {
    const uint32_t v = g_seen[i].load(std::memory_order_acquire);
    if (v == hash) return true;
    if (v == 0) return false;
  }
}

// The caller must hold g_internMutex and know that the hash is new, because no duplicate is looked
// for here.
void MarkSeen(uint32_t hash) {
  if (hash == 0) {
    g_seenZero.store(true, std::memory_order_release);
    return;
  }
  uint32_t i = SeenSlot(hash);
  while (g_seen[i].load(std::memory_order_relaxed) != 0) i = (i + 1) & (kSeenSize - 1);
  g_seen[i].store(hash, std::memory_order_release);
}

// Records the first text seen for a hash; later texts with the same hash are ignored. The guest
// text is read before the lock is taken, to keep the locked part short.
void Intern(uint8_t* base, uint32_t text, uint32_t hash) {
  if (Seen(hash) || g_internFull.load(std::memory_order_relaxed)) return;
  std::string name = HookText(base, text, 47, 0x20, 0x7E);
  // Nothing is marked for an empty text, so the next call with this hash tries again.
  if (name.empty()) return;
  std::lock_guard<std::mutex> lock(g_internMutex);
  if (g_idName.size() >= kInternCap) {
    g_internFull.store(true, std::memory_order_relaxed);
    return;
  }
  // The insertion fails when another thread added the hash after the Seen test. It is marked only
  // by the thread that inserted it, or one hash would use up two cells.
  if (g_idName.emplace(hash, std::move(name)).second) MarkSeen(hash);
}

// Negative means no pin, 0 forces the arm off and a positive value forces it on.
std::atomic<int> g_forceShowPin{-1};

uint32_t W(uint8_t* base, uint64_t address) { return HookU32(base, address); }

// Byte offsets from a widget's guest address. kWalkFlag is read as one byte and kAlpha as a float,
// the others as 32-bit words. The report reads several of the same fields with the offsets written
// out, so a change here must be made there too.
constexpr uint32_t kId = 0x004, kChild = 0x008, kSibling = 0x00C, kFlags = 0x010;
constexpr uint32_t kWalkFlag = 0x06A, kAlpha = 0x06C, kParent = 0x0B0;
constexpr uint32_t kMeterValue = 0x1D0, kMeterHandle = 0x244, kMeterMode = 0x254;

// The address is widened before the offset is added, so a bad pointer such as 0xFFFFFFFC leads
// past 4 GiB instead of wrapping to low memory.
bool Bit8(uint8_t* base, uint32_t w) { return (W(base, uint64_t(w) + kFlags) & kFlagBit8) != 0; }
float Alpha(uint8_t* base, uint32_t w) { return HookF32(base, uint64_t(w) + kAlpha); }

// The index is used unchecked and must belong to a function listed in kClassCensusFns. A widget of
// another class is not counted.
void ClassCensus(int index, uint8_t* base, uint32_t widget) {
  const int c = ClassOf(base, widget);
  if (c >= 0) Bump(g_classCensus[index][c]);
}

// Forces the draw gate and a positive alpha on a sampled meter and up to 31 ancestors.
void ForceShowChain(uint8_t* base, uint32_t meter) {
  uint32_t w = meter;
  // The step limit also ends the walk if the parent links form a loop.
  for (int i = 0; i < 32 && w > kNoWidget; ++i) {
    if (HookField(base, uint64_t(w) + kFlags, 4) != nullptr) {
      const uint32_t flags = W(base, uint64_t(w) + kFlags);
      // Only a clear bit is written and counted, so kForcedBit8 tells how many changes were made,
      // not how many widgets were visited.
      if ((flags & kFlagBit8) == 0) {
        PPC_STORE_U32(w + kFlags, flags | kFlagBit8);
        Bump(g_counters[kForcedBit8]);
      }
    }
    // Written as a negated comparison so that a NaN alpha is replaced too, along with zero and
    // negative values.
    if (HookField(base, uint64_t(w) + kAlpha, 4) != nullptr && !(Alpha(base, w) > 0.0f)) {
      const float one = 1.0f;
      uint32_t bits;
      std::memcpy(&bits, &one, 4);
      PPC_STORE_U32(w + kAlpha, bits);
      Bump(g_counters[kForcedAlpha]);
    }
    w = W(base, uint64_t(w) + kParent);
  }
}
}  // namespace

namespace feprobe {
// Returns a copy, so the caller holds no reference into the map after the lock is released. "?"
// stands for an unknown hash; `found` tells it from a name that really is "?".
std::string NameOf(uint32_t hash, bool* found) {
  std::lock_guard<std::mutex> lock(g_internMutex);
  auto it = g_idName.find(hash);
  if (found != nullptr) *found = it != g_idName.end();
  return it == g_idName.end() ? "?" : it->second;
}

size_t InternedNames() {
  std::lock_guard<std::mutex> lock(g_internMutex);
  return g_idName.size();
}

int ClassOf(uint8_t* base, uint32_t widget) {
  if (widget <= kNoWidget) return -1;
  const uint32_t vt = W(base, widget);
  // The class is decided by an exact match of the widget's first word, so an object with any other
  // vtable gives -1, even if it is related to one of the three.
  for (int c = 0; c < 3; ++c)
    if (vt == kClassVtables[c]) return c;
  return -1;
}

// A pin wins over the environment. Without one, the variable is read on the first call that needs
// it and the answer is kept from then on.
bool ForceShow() {
  const int pin = g_forceShowPin.load(std::memory_order_relaxed);
  if (pin >= 0) return pin != 0;
  static const bool armed = Env_FirstCharOn("TG_FE_FORCESHOW");
  return armed;
}
void SetForceShowForTest(int on) { g_forceShowPin.store(on, std::memory_order_relaxed); }

// Tallies the widget's own entry, then the two draw gates of each direct child, to show which
// children could be entered next. Rows are keyed by the id word, so widgets with the same id share
// one.
void NoteSlot8(uint8_t* base, uint32_t widget, uint32_t caller) {
  const int c = ClassOf(base, widget);
  if (c >= 0)
    Bump((W(base, uint64_t(widget) + kFlags) & kFlagSlot8) != 0 ? g_class[c].slot8EntrySet
                                                                : g_class[c].slot8EntryClear);
  g_slot8Callers.Add(caller);
  if (widget <= kNoWidget) return;
  std::lock_guard<std::mutex> lock(g_frontier.mu);
  // Tested once per call, before rows are added, so the children of one call may take the map past
  // the cap. From 20000 rows on the frontier stands still, for known ids too.
  if (g_frontier.rows.size() > kFrontierCap) return;
  ++g_frontier.rows[W(base, uint64_t(widget) + kId)].entered;
  uint32_t child = W(base, uint64_t(widget) + kChild);
  for (int i = 0; i < 512 && child > kNoWidget; ++i) {
    S8Gate& gate = g_frontier.rows[W(base, uint64_t(child) + kId)];
    // Bit8 is tested first, so failAlpha means that bit8 was set: flags 0 with alpha 0 counts as
    // failBit8, flags 0x00800000 with alpha 0 as failAlpha.
    if (!Bit8(base, child))
      ++gate.failBit8;
    else if (Alpha(base, child) > 0.0f)
      ++gate.pass;
    else
      ++gate.failAlpha;
    child = W(base, uint64_t(child) + kSibling);
  }
}

// Samples a widget's own gates, then its place among its parent's children, then the gates of its
// ancestors. Objects outside the three classes are left out.
void FlagSample(uint8_t* base, uint32_t widget) {
  const int c = ClassOf(base, widget);
  if (c < 0) return;
  ClassCounters& k = g_class[c];
  const uint32_t flags = W(base, uint64_t(widget) + kFlags);
  Bump((flags & kFlagSlot8) != 0 ? k.slot8WalkSet : k.slot8WalkClear);
  Bump((flags & kFlagBit8) != 0 ? k.bit8Set : k.bit8Clear);
  Bump(Alpha(base, widget) > 0.0f ? k.alphaGt0 : k.alphaLe0);
  // Comes after the tallies above, so those show the meter's values as they were before this call
  // changes them. The ancestor walk below comes later and sees the forced values.
  if (c == kMeter && ForceShow()) ForceShowChain(base, widget);

  const uint32_t parent = W(base, uint64_t(widget) + kParent);
  if (parent <= kNoWidget) {
    Bump(k.parent0);
  } else {
    bool found = false;
    uint32_t child = W(base, uint64_t(parent) + kChild);
    // Follows the parent's child list looking for this widget. 512 steps bound a looped list, so a
    // widget further along counts as notInChain.
    for (int i = 0; i < 512 && child > kNoWidget && !found; ++i) {
      found = child == widget;
      child = W(base, uint64_t(child) + kSibling);
    }
    Bump(found ? k.inChain : k.notInChain);

    uint32_t failing = 0;
    bool failBit8 = false;
    uint32_t a = parent;
    // Starts at the parent and stops at the nearest ancestor that fails. If the parent passes and
    // the grandparent has bit8 clear, ancFailBit8 grows by one and the grandparent's vtable is
    // recorded. The widget's own gates play no part.
    for (int i = 0; i < 32 && a > kNoWidget; ++i) {
      if (!Bit8(base, a)) {
        failing = a;
        failBit8 = true;
        break;
      }
      if (!(Alpha(base, a) > 0.0f)) {
        failing = a;
        break;
      }
      a = W(base, uint64_t(a) + kParent);
    }
    if (failing == 0) {
      Bump(k.allPass);
    } else {
      Bump(failBit8 ? k.ancFailBit8 : k.ancFailAlpha);
      g_failVtables[c].Add(W(base, failing));
      // The ancestor's address is kept so that the report can print its chain later; a sample that
      // finds no room is counted instead.
      if (c == kMeter && !g_meterBlockers.Add(failing)) Bump(g_counters[kBlockingOverflow]);
    }
  }
  if (c == kMeter) {
    std::lock_guard<std::mutex> lock(g_meterHandles.mu);
    // Handle and value are overwritten by each sample, so the row shows the latest state and only
    // `samples` adds up.
    MeterHandle& m = g_meterHandles.rows[W(base, uint64_t(widget) + kId)];
    m.handle = W(base, uint64_t(widget) + kMeterHandle);
    m.value = W(base, uint64_t(widget) + kMeterValue);
    ++m.samples;
  }
}
}  // namespace feprobe

// --- overrides generated from the table ---

#define TG_FE_CALL(address, counter) \
  PPC_EXTERN_FUNC(sub_##address);    \
  PPC_FUNC(sub_##address) {          \
    Bump(g_counters[counter]);       \
    __imp__sub_##address(ctx, base); \
  }
// The widget is taken from r3 before the body runs, because the body may reuse the register.
#define TG_FE_CLASS(address)                                \
  PPC_EXTERN_FUNC(sub_##address);                           \
  PPC_FUNC(sub_##address) {                                 \
    static const int index = ClassCensusIndex(0x##address); \
    ClassCensus(index, base, ctx.r3.u32);                   \
    __imp__sub_##address(ctx, base);                        \
  }
// The vtable is read after the body, from the object returned in r3. The exchange succeeds only
// while the stored value is 0, so the first one observed is kept.
#define TG_FE_CTOR(address, classIndex)                                                  \
  PPC_EXTERN_FUNC(sub_##address);                                                        \
  PPC_FUNC(sub_##address) {                                                              \
    Bump(g_class[classIndex].ctor);                                                      \
    __imp__sub_##address(ctx, base);                                                     \
    if (ctx.r3.u32 > kNoWidget) {                                                        \
      uint32_t none = 0;                                                                 \
      g_class[classIndex].ctorVtable.compare_exchange_strong(none, W(base, ctx.r3.u32)); \
    }                                                                                    \
  }
// Call site, object and word are taken before the body can change them. The word is part of the
// key, so the same call with another word gets a row of its own.
#define TG_FE_HIDESHOW(address, description)                                                      \
  PPC_EXTERN_FUNC(sub_##address);                                                                 \
  PPC_FUNC(sub_##address) {                                                                       \
    const uint32_t r3 = ctx.r3.u32;                                                               \
    g_hideShow.Add(                                                                               \
        {0x##address, uint32_t(ctx.lr), r3, r3 > kNoWidget ? W(base, uint64_t(r3) + 0x3C4) : 0}); \
    __imp__sub_##address(ctx, base);                                                              \
  }
#include "runtime/cpu/hooks/probe_table.inc"

// --- the hand-written ones ---

#define TG_FE_OWN(address) PPC_EXTERN_FUNC(sub_##address);
// A row of this kind has a census index but no generated body; its hand-written override has to
// call Census6 to be counted.
#define TG_FE_CLASS_X(address) PPC_EXTERN_FUNC(sub_##address);
#include "runtime/cpu/hooks/probe_table.inc"

namespace {
// With the address as a template argument, each function gets its own static index.
template <uint32_t Fn>
void Census6(uint8_t* base, uint32_t widget) {
  static const int index = ClassCensusIndex(Fn);
  ClassCensus(index, base, widget);
}
}  // namespace

// The title's string hash, r3 = text: every name registers through here.
PPC_FUNC(sub_827815D0) {
  Bump(g_counters[kInternCalls]);
  // Saved first, since r3 holds the hash once the body returns.
  const uint32_t text = ctx.r3.u32;
  __imp__sub_827815D0(ctx, base);
  if (text != 0) Intern(base, text, ctx.r3.u32);
}

// Resource resolve by name (r4).
PPC_FUNC(sub_8275CD58) {
  // Read before the call, while r4 still holds the argument. An empty name is recorded too, paired
  // with its result.
  std::string name = ctx.r4.u32 > kNoWidget ? HookText(base, ctx.r4.u32, 63, 0x20, 0x7E) : "";
  __imp__sub_8275CD58(ctx, base);
  g_resolves.Add({std::move(name), ctx.r3.u32});
}

// Render pass by name (r4).
PPC_FUNC(sub_82763240) {
  std::string name = HookText(base, ctx.r4.u32, 63, 0x20, 0x7E);
  if (!name.empty()) g_renderPasses.Add(name);
  __imp__sub_82763240(ctx, base);
}

// Registry lookup by name (r4).
PPC_FUNC(sub_82813940) {
  std::string name = HookText(base, ctx.r4.u32, 47, 0x20, 0x7E);
  __imp__sub_82813940(ctx, base);
  g_registry.Add({std::move(name), ctx.r3.u32});
}

// The widget factory's class-name lookup (r4).
PPC_FUNC(sub_82784508) {
  const uint32_t text = ctx.r4.u32;
  if (text != 0) {
    const std::string asked = HookText(base, text, 63, 0x21, 0x7E);
    if (asked.starts_with("cFE")) g_askedNames.Add(asked);
  }
  __imp__sub_82784508(ctx, base);
  Bump(g_counters[kFactoryLookups]);
  if (ctx.r3.u32 == 0xFFFFFFFF) {
    Bump(g_counters[kFactoryFailed]);
    const std::string name = HookText(base, text, 63, 0x20, 0x7E);
    // A failed text with an equals sign, a quote or a space adds to kFactoryFailed but is not
    // listed by name.
    if (!name.empty() && name.find_first_of("=\" ") == std::string::npos)
      g_unresolvedNames.Update(name, [](bool& seen) { seen = true; });
  }
}

// Widget creation by name (r4).
PPC_FUNC(sub_82784588) {
  // Published before the body runs; from here on a report can read guest memory.
  g_base.store(base, std::memory_order_release);
  const std::string name = HookText(base, ctx.r4.u32, 63, 0x21, 0x7E);
  __imp__sub_82784588(ctx, base);
  if (name.empty()) return;
  const bool made = ctx.r3.u32 != 0;
  g_createWidget.Update(name, [made](MadeFailed& v) { ++(made ? v.made : v.failed); });
}

// Update of a retained item: r3 = object, r5 = id, r6 = type.
PPC_FUNC(sub_8273A510) {
  const uint32_t vt = ctx.r3.u32 > kNoWidget ? W(base, ctx.r3.u32) : 0;
  // The third word of the object's vtable, or 0 when either pointer is too low to follow.
  const uint32_t fptr = vt > kNoWidget ? W(base, uint64_t(vt) + 8) : 0;
  g_retained.Add({fptr, ctx.r5.u32, ctx.r6.u32});
  __imp__sub_8273A510(ctx, base);
}

// FindChildById (slot 18): r4 = the id sought.
PPC_FUNC(sub_828107D8) {
  Census6<0x828107D8>(base, ctx.r3.u32);
  g_findChild.Add({ctx.r4.u32, uint32_t(ctx.lr)});
  __imp__sub_828107D8(ctx, base);
}

// The meter's getter at 0x1CC.
PPC_FUNC(sub_8280D440) {
  Census6<0x8280D440>(base, ctx.r3.u32);
  Bump(g_counters[kMeterGetCalls]);
  g_meterGetCallers.Add(uint32_t(ctx.lr));
  __imp__sub_8280D440(ctx, base);
}

// The per-widget update.
PPC_FUNC(sub_8281A5E0) {
  const uint32_t w = ctx.r3.u32;
  Census6<0x8281A5E0>(base, w);
  // Runs before the body, so with the force-show arm on, the update already sees the forced
  // fields.
  FlagSample(base, w);
  Bump(g_counters[kUpdateCalls]);
  if (ClassOf(base, w) == kMeter) {
    Bump(g_counters[kUpdateOnMeter]);
    if (W(base, uint64_t(w) + 0x254) != 0) Bump(g_counters[kUpdateMeterMode]);
    // Compared as signed numbers: 0xFFFFFFFF is -1 and so lies behind 0.
    if (int32_t(W(base, uint64_t(w) + 0x264)) < int32_t(W(base, uint64_t(w) + 0x268)))
      Bump(g_counters[kUpdateMeterBehind]);
  }
  __imp__sub_8281A5E0(ctx, base);
}

// The second place that samples flags: a widget that passes through both this function and the
// per-widget update is sampled in each.
PPC_FUNC(sub_821C3380) {
  Census6<0x821C3380>(base, ctx.r3.u32);
  FlagSample(base, ctx.r3.u32);
  __imp__sub_821C3380(ctx, base);
}

// Slot 8 of the bitmap and text classes.
PPC_FUNC(sub_8280FF30) {
  Census6<0x8280FF30>(base, ctx.r3.u32);
  NoteSlot8(base, ctx.r3.u32, uint32_t(ctx.lr));
  __imp__sub_8280FF30(ctx, base);
}

// The meter's slot 8: its handle and mode around the draw.
PPC_FUNC(sub_82815C18) {
  const uint32_t w = ctx.r3.u32;
  Census6<0x82815C18>(base, w);
  NoteSlot8(base, w, uint32_t(ctx.lr));
  if (w <= kNoWidget) return __imp__sub_82815C18(ctx, base);
  const uint32_t id = W(base, uint64_t(w) + kId);
  {
    std::lock_guard<std::mutex> lock(g_meterDraws.mu);
    MeterDrawState& d = g_meterDraws.rows[id];
    d.handle = W(base, uint64_t(w) + kMeterHandle);
    d.modeIn = W(base, uint64_t(w) + kMeterMode);
    ++d.draws;
  }
  // The lock is released before the body runs. Held across it, a nested meter draw on this thread
  // would lock the same mutex twice. The id read earlier sends both halves to one row.
  __imp__sub_82815C18(ctx, base);
  const uint32_t modeOut = W(base, uint64_t(w) + kMeterMode);
  std::lock_guard<std::mutex> lock(g_meterDraws.mu);
  g_meterDraws.rows[id].modeOut = modeOut;
}

PPC_FUNC(sub_82812098) {
  NoteSlot8(base, ctx.r3.u32, uint32_t(ctx.lr));
  __imp__sub_82812098(ctx, base);
}

// A guarded action.
PPC_FUNC(sub_82816128) {
  Bump(g_counters[kGuardedCalls]);
  if (ClassOf(base, ctx.r3.u32) == kMeter) Bump(g_counters[kGuardedOnMeter]);
  __imp__sub_82816128(ctx, base);
}

// The widget walk, the widget in r4.
PPC_FUNC(sub_82803570) {
  const uint32_t w = ctx.r4.u32;
  if (w > kNoWidget) {
    const bool meter = ClassOf(base, w) == kMeter;
    Bump(g_counters[meter ? kWalkMeters : kWalkOthers]);
    if (HookU8(base, uint64_t(w) + kWalkFlag) != 0)
      Bump(g_counters[meter ? kWalkMeterFlag : kWalkOtherFlag]);
  }
  __imp__sub_82803570(ctx, base);
}

// A shader-constant stack operation, the stack in r3.
PPC_FUNC(sub_821D4E90) {
  const uint32_t stack = ctx.r3.u32;
  // Sign-extended from 16 bits, so 0xFFFF reads as -1. The three fields are read before the body
  // and show the stack as the operation found it.
  const int cap = int16_t(HookU16(base, uint64_t(stack) + 4));
  const int cur = int16_t(HookU16(base, uint64_t(stack) + 6));
  const int hiw = int16_t(HookU16(base, uint64_t(stack) + 16));
  __imp__sub_821D4E90(ctx, base);
  const bool failed = ctx.r3.u32 == 0xFFFFFFFF;
  std::lock_guard<std::mutex> lock(g_scsStacks.mu);
  auto [it, fresh] = g_scsStacks.rows.try_emplace(stack);
  ScsStack& s = it->second;
  // Starts the range at the first value seen. With the default 0, values 3 and 5 would give 0..5
  // instead of 3..5.
  if (fresh) s.curMin = s.curMax = cur;
  s.cap = cap;
  s.curMin = std::min(s.curMin, cur);
  s.curMax = std::max(s.curMax, cur);
  s.hiw = hiw;
  ++(failed ? s.failed : s.ok);
}

// A bits batch, the batch in r3.
PPC_FUNC(sub_8273C3D0) {
  const uint32_t batch = ctx.r3.u32;
  const uint32_t cap = HookU16(base, uint64_t(batch) + 4);
  const uint32_t used = HookU16(base, uint64_t(batch) + 6);
  {
    std::lock_guard<std::mutex> lock(g_bitsBatches.mu);
    BitsBatch& b = g_bitsBatches.rows[batch];
    b.cap = cap;
    b.hiw = std::max(b.hiw, used);
    // Judged from the fields at entry, not from the body's result: used 63 of 64 counts as passed,
    // 64 of 64 as dropped, and a capacity of 0 always as dropped.
    ++(used < cap ? b.passed : b.dropped);
  }
  __imp__sub_8273C3D0(ctx, base);
}
