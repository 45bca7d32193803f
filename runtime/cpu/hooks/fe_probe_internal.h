// The frontend probe's stores, shared by its overrides and its report, and the seams its
// tests and benchmarks use. Everything is process-wide and only grows.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "generated/ppc_context.h"

namespace feprobe {
constexpr uint32_t kNoWidget = 0xFFF;  // an address at or below it is no widget
constexpr uint32_t kClassVtables[3] = {0x820BDBE8, 0x820BD8D8, 0x820BDE50};
constexpr const char* kClassNames[3] = {"cFEMeter", "cFEBitmap", "cFEText"};
constexpr int kMeter = 0;
constexpr uint32_t kSlots = 40;
constexpr uint32_t kFlagSlot8 = 0x02000000;
constexpr uint32_t kFlagBit8 = 0x00800000;
constexpr size_t kInternCap = 250'000;
constexpr size_t kFrontierCap = 19'999;

using Counter = std::atomic<uint64_t>;
inline void Bump(Counter& c) { c.fetch_add(1, std::memory_order_relaxed); }
inline unsigned long long Get(const Counter& c) { return c.load(std::memory_order_relaxed); }

enum CounterId {
  kInternCalls,
  kMeterCreator,
  kBitmapCreator,
  kTextCreator,
  kSubmitBegin,
  kSubmit,
  kSubmitEnd,
  kFlushDispatch,
  kFlushListExec,
  kFlushPerItem,
  kFlushBitsWrite,
  kFactoryLookups,
  kFactoryFailed,
  kMeterGetCalls,
  kUpdateCalls,
  kUpdateOnMeter,
  kUpdateMeterMode,
  kUpdateMeterBehind,
  kGuardedCalls,
  kGuardedOnMeter,
  kWalkMeters,
  kWalkMeterFlag,
  kWalkOthers,
  kWalkOtherFlag,
  kForcedBit8,
  kForcedAlpha,
  kBlockingOverflow,
  kCounterCount
};
extern Counter g_counters[kCounterCount];

struct ClassCounters {
  Counter ctor;
  std::atomic<uint32_t> ctorVtable{0};
  Counter slot8EntryClear, slot8EntrySet, slot8WalkClear, slot8WalkSet;
  Counter bit8Clear, bit8Set, alphaLe0, alphaGt0;
  Counter parent0, inChain, notInChain, ancFailBit8, ancFailAlpha, allPass;
};
extern ClassCounters g_class[3];

// The class census functions in table order, and their counters per class.
extern const uint32_t kClassCensusFns[65];
extern Counter g_classCensus[65][3];
// Index of `fn` among the class census functions, or -1.
int ClassCensusIndex(uint32_t fn);

// A row census: keys in first-seen order, new keys dropped beyond the cap.
template <typename Key, typename Value = uint64_t>
struct Census {
  explicit Census(size_t cap) : cap(cap) { rows.reserve(cap); }
  std::mutex mu;
  const size_t cap;
  std::vector<std::pair<Key, Value>> rows;

  // Applies `f` to the key's value, adding the row when there is room; false when dropped.
  template <typename F>
  bool Update(const Key& key, F f) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& row : rows)
      if (row.first == key) {
        f(row.second);
        return true;
      }
    if (rows.size() >= cap) return false;
    rows.emplace_back(key, Value{});
    f(rows.back().second);
    return true;
  }
  bool Add(const Key& key) {
    return Update(key, [](Value& v) { ++v; });
  }
  std::vector<std::pair<Key, Value>> Snapshot() {
    std::lock_guard<std::mutex> lock(mu);
    return rows;
  }
};

struct HsRow {
  uint32_t fn, caller, r3, word;
  bool operator==(const HsRow&) const = default;
};
struct RetainedKey {
  uint32_t fptr, id, type;
  bool operator==(const RetainedKey&) const = default;
};
struct NameResult {
  std::string name;
  uint32_t result;
  bool operator==(const NameResult&) const = default;
};
struct IdCaller {
  uint32_t id, caller;
  bool operator==(const IdCaller&) const = default;
};
struct MadeFailed {
  uint64_t made = 0, failed = 0;
};

extern Census<HsRow> g_hideShow;
extern Census<RetainedKey> g_retained;
extern Census<NameResult> g_resolves;
extern Census<NameResult> g_registry;
extern Census<std::string> g_renderPasses;
extern Census<IdCaller> g_findChild;
extern Census<std::string> g_askedNames;
extern Census<std::string, bool> g_unresolvedNames;
extern Census<std::string, MadeFailed> g_createWidget;
extern Census<uint32_t> g_meterGetCallers;
extern Census<uint32_t> g_slot8Callers;
extern Census<uint32_t> g_failVtables[3];
extern Census<uint32_t> g_meterBlockers;

// Per-object maps, each under its own mutex.
struct ScsStack {
  int cap = 0, curMin = 0, curMax = 0, hiw = 0;
  uint64_t ok = 0, failed = 0;
};
struct BitsBatch {
  uint32_t cap = 0, hiw = 0;
  uint64_t passed = 0, dropped = 0;
};
struct MeterHandle {
  uint32_t handle = 0, value = 0;
  uint64_t samples = 0;
};
struct MeterDrawState {
  uint32_t handle = 0, modeIn = 0, modeOut = 0;
  uint64_t draws = 0;
};
struct S8Gate {
  uint64_t entered = 0, pass = 0, failBit8 = 0, failAlpha = 0;
};
template <typename Value>
struct ObjectMap {
  std::mutex mu;
  std::map<uint32_t, Value> rows;
  std::map<uint32_t, Value> Snapshot() {
    std::lock_guard<std::mutex> lock(mu);
    return rows;
  }
};
extern ObjectMap<ScsStack> g_scsStacks;
extern ObjectMap<BitsBatch> g_bitsBatches;
extern ObjectMap<MeterHandle> g_meterHandles;
extern ObjectMap<MeterDrawState> g_meterDraws;
extern ObjectMap<S8Gate> g_frontier;

// The name intern: hash -> text, at most kInternCap names.
std::string NameOf(uint32_t hash, bool* found = nullptr);
size_t InternedNames();

// The guest memory base, known once CreateWidget ran; null before.
extern std::atomic<uint8_t*> g_base;

// 0..2 for a widget of one of the three classes, else -1 (an address at or below kNoWidget
// is never read).
int ClassOf(uint8_t* base, uint32_t widget);

// The samplers, given the widget (and for the slot-8 note the caller).
void FlagSample(uint8_t* base, uint32_t widget);
void NoteSlot8(uint8_t* base, uint32_t widget, uint32_t caller);
// Whether the force-show arm is on (read from TG_FE_FORCESHOW once at program start);
// tests pin it (-1: the value read at start).
bool ForceShow();
void SetForceShowForTest(int on);

// The microcode scan over the readable regions that a /proc/self/maps text lists, clipped
// to the guest window of `base`; appends its report lines to `out`.
void UcodeScan(const std::string& needlePath, const std::string& maps, uint8_t* base,
               std::string& out);
// The whole frontend report as text (FeProbe_Report prints it).
std::string ReportText();
// Whether TG_FE_AUTOREPORT's value `text` (null: unset) asks for a report, and after how
// many seconds.
bool AutoReportSeconds(const char* text, long* seconds);
}  // namespace feprobe
