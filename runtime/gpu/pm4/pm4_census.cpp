// Packet counters: one cache-line block per walking thread, summed by readers, or global
// atomics when asked (and both, to verify one against the other).
#include <atomic>
#include <cstdlib>
#include <new>

#include "runtime/cpu/core/env.h"
#include "runtime/gpu/pm4/pm4_internal.h"

namespace {
// Bucket i counts filler runs of 2^i to 2^(i+1)-1 dwords, except that the last one takes every run
// of 128 or more.
constexpr int kFillerBuckets = 8;

// Updated by its owner with relaxed load and store, so readers on other threads see
// whole (if slightly stale) values without a read-modify-write on the packet path.
struct alignas(64) CensusBlock {
  std::atomic<uint64_t> packets{0};
  std::atomic<uint64_t> types[4] = {};
  std::atomic<uint64_t> opcodes[128] = {};
  std::atomic<uint64_t> registerWrites{0};
  std::atomic<uint64_t> draws{0};
  std::atomic<uint64_t> drawsPredicatedOut{0};
  std::atomic<uint64_t> fillerRuns{0};
  std::atomic<uint64_t> fillerRingDwords{0};
  std::atomic<uint64_t> fillerHist[kFillerBuckets] = {};
  // Set before the block is published and left alone afterwards, which lets readers walk the list
  // without a lock.
  CensusBlock* next = nullptr;
};

// Blocks are only ever added and never freed, so the counts of a thread that has ended stay in the
// sums.
std::atomic<CensusBlock*> g_censusList{nullptr};
thread_local CensusBlock* t_block = nullptr;
// The global figures: the counters themselves in atomic mode, the check in verify mode.
CensusBlock g_atomic;
// Absorbs the per-thread updates in atomic mode.
CensusBlock g_dummy;

// The counting mode, read once.
struct Mode {
  bool atomic = Env_Present("TG_PM4_ATOMIC_COUNTERS");
  bool verify = Env_Present("TG_PM4_VERIFY_COUNTERS");
  bool poison = Env_Present("TG_PM4_VERIFY_COUNTERS_POISON");
  // With both switches set this is false and useAtomics true: each event is then counted in the
  // thread's block and in g_atomic, and readers sum the blocks.
  bool atomicsOnly = atomic && !verify;
  bool useAtomics = atomic || verify;
};
inline const Mode& CountMode() {
  static const Mode m;
  return m;
}
bool AtomicMode() { return CountMode().atomic; }
bool VerifyMode() { return CountMode().verify; }
bool UseAtomics() { return CountMode().useAtomics; }

// Correct only with a single writer per counter, because two threads could load the same value and
// lose an update. Counters shared between threads need Add.
inline void Bump(std::atomic<uint64_t>& c, uint64_t n = 1) {
  c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}
inline void Add(std::atomic<uint64_t>& c, uint64_t n = 1) {
  c.fetch_add(n, std::memory_order_relaxed);
}

inline CensusBlock& Mine() {
  // Several threads may Bump g_dummy at once and lose updates, which does not matter because no
  // reader looks at it.
  if (CountMode().atomicsOnly) return g_dummy;
  if (t_block == nullptr) [[unlikely]] {
    auto* b = new CensusBlock;
    CensusBlock* head = g_censusList.load(std::memory_order_relaxed);
    do {
      // A failed exchange reloads head, so the link has to be set again on each try. The release
      // order makes the finished block visible to readers that load the list with acquire.
      b->next = head;
    } while (!g_censusList.compare_exchange_weak(head, b, std::memory_order_release,
                                                 std::memory_order_relaxed));
    t_block = b;
  }
  return *t_block;
}

// Reads one chosen counter from g_atomic in purely atomic mode, otherwise from each block in turn.
// While threads are counting, the total is not a snapshot of a single moment.
template <typename F>
uint64_t Sum(F field) {
  if (AtomicMode() && !VerifyMode()) return field(g_atomic).load(std::memory_order_relaxed);
  uint64_t total = 0;
  for (CensusBlock* b = g_censusList.load(std::memory_order_acquire); b != nullptr; b = b->next)
    total += field(*b).load(std::memory_order_relaxed);
  return total;
}
}  // namespace

void Census_Packet(uint32_t type, uint32_t opcode) {
  CensusBlock& b = Mine();
  bool poisoned = false;
  if (UseAtomics()) {
    uint64_t n = g_atomic.packets.fetch_add(1, std::memory_order_relaxed) + 1;
    // Leaves every 10000th packet out of the thread's block but not out of g_atomic, so that
    // Pm4_CensusMismatches has a difference to find. For example, 25000 packets counted one at a
    // time through here leave 24998 in the blocks.
    poisoned = CountMode().verify && CountMode().poison && n % 10000 == 0;
    Add(g_atomic.types[type & 3]);
    if (type == 3) Add(g_atomic.opcodes[opcode & 127]);
  }
  if (!poisoned) Bump(b.packets);
  Bump(b.types[type & 3]);
  if (type == 3) Bump(b.opcodes[opcode & 127]);
}

// The usual path looks up the block once for all three counters; with global atomics in use it
// goes through the general functions, which update both sides.
void Census_Type0(uint32_t registerWrites) {
  if (UseAtomics()) {
    Census_Packet(0, 0);
    Census_RegisterWrites(registerWrites);
    return;
  }
  CensusBlock& b = Mine();
  Bump(b.packets);
  Bump(b.types[0]);
  Bump(b.registerWrites, registerWrites);
}

// Gives the walking thread direct access to its own counters, so only that thread may write
// through the pointers. The result is empty while global atomics are in use, since direct writes
// would bypass g_atomic.
CensusType0Slots Census_Type0Slots() {
  // A thread gets its block with its first counted packet, not with its first walk.
  if (UseAtomics() || t_block == nullptr) return {};
  return {&t_block->packets, &t_block->types[0], &t_block->registerWrites};
}

void Census_RegisterWrites(uint32_t n) {
  Bump(Mine().registerWrites, n);
  if (UseAtomics()) Add(g_atomic.registerWrites, n);
}

// A predicated-out draw counts in both figures, so draws is the total and not just those carried
// out.
void Census_Draw(bool predicatedOut) {
  CensusBlock& b = Mine();
  Bump(b.draws);
  if (predicatedOut) Bump(b.drawsPredicatedOut);
  if (UseAtomics()) {
    Add(g_atomic.draws);
    if (predicatedOut) Add(g_atomic.drawsPredicatedOut);
  }
}

void Census_FillerRun(uint32_t length, bool ringLevel) {
  CensusBlock& b = Mine();
  // The bucket is the position of the highest set bit: length 1 gives 0, length 5 gives 2, and
  // length 300 gives 8, which is cut to 7. The length must not be zero, for which __builtin_clz is
  // undefined.
  int bucket = 31 - __builtin_clz(length);
  if (bucket >= kFillerBuckets) bucket = kFillerBuckets - 1;
  // Each dword of the run counts as one type 2 packet, while the run itself counts once.
  Bump(b.packets, length);
  Bump(b.types[2], length);
  Bump(b.fillerRuns);
  Bump(b.fillerHist[bucket]);
  if (ringLevel) Bump(b.fillerRingDwords, length);
  if (UseAtomics()) {
    Add(g_atomic.packets, length);
    Add(g_atomic.types[2], length);
    Add(g_atomic.fillerRuns);
    Add(g_atomic.fillerHist[bucket]);
    if (ringLevel) Add(g_atomic.fillerRingDwords, length);
  }
}

// Call this only while no thread is counting: a Bump that has already loaded the old value would
// store it back over the zero. The blocks stay in the list, so the threads' pointers to them
// remain valid.
void Census_ResetForTesting() {
  auto zero = [](CensusBlock& b) {
    b.packets = 0;
    for (auto& t : b.types) t = 0;
    for (auto& o : b.opcodes) o = 0;
    b.registerWrites = b.draws = b.drawsPredicatedOut = 0;
    b.fillerRuns = b.fillerRingDwords = 0;
    for (auto& h : b.fillerHist) h = 0;
  };
  for (CensusBlock* b = g_censusList.load(); b != nullptr; b = b->next) zero(*b);
  zero(g_atomic);
}

uint64_t Pm4_PacketCount() {
  return Sum([](CensusBlock & b) -> auto& { return b.packets; });
}
uint64_t Pm4_TypeCount(uint32_t t) {
  if (t > 3) return 0;
  return Sum([t](CensusBlock & b) -> auto& { return b.types[t]; });
}
uint64_t Pm4_OpcodeCount(uint32_t op) {
  if (op > 127) return 0;
  return Sum([op](CensusBlock & b) -> auto& { return b.opcodes[op]; });
}
uint64_t Pm4_RegisterWriteCount() {
  return Sum([](CensusBlock & b) -> auto& { return b.registerWrites; });
}
uint64_t Pm4_DrawCount() {
  return Sum([](CensusBlock & b) -> auto& { return b.draws; });
}
uint64_t Pm4_DrawsPredicatedOut() {
  return Sum([](CensusBlock & b) -> auto& { return b.drawsPredicatedOut; });
}
uint64_t Pm4_FillerRuns() {
  return Sum([](CensusBlock & b) -> auto& { return b.fillerRuns; });
}
uint64_t Pm4_FillerRingDwords() {
  return Sum([](CensusBlock & b) -> auto& { return b.fillerRingDwords; });
}
uint64_t Pm4_FillerHist(uint32_t bucket) {
  if (bucket >= kFillerBuckets) return 0;
  return Sum([bucket](CensusBlock & b) -> auto& { return b.fillerHist[bucket]; });
}

// Returns how many counters differ between the summed blocks and g_atomic, not by how much. The
// number of blocks is stored even outside verify mode, where the result 0 means that nothing was
// compared. The filler run, ring dword and histogram counters are not checked. Counting in
// progress can show up as a passing difference, because the two sides are updated and read at
// different moments.
uint64_t Pm4_CensusMismatches(uint64_t* blocks) {
  uint64_t count = 0;
  for (CensusBlock* b = g_censusList.load(std::memory_order_acquire); b != nullptr; b = b->next)
    ++count;
  if (blocks != nullptr) *blocks = count;
  if (!VerifyMode()) return 0;
  uint64_t mismatches = 0;
  auto check = [&](auto field) {
    uint64_t summed = 0;
    for (CensusBlock* b = g_censusList.load(std::memory_order_acquire); b != nullptr; b = b->next)
      summed += field(*b).load(std::memory_order_relaxed);
    if (summed != field(g_atomic).load(std::memory_order_relaxed)) ++mismatches;
  };
  check([](CensusBlock & b) -> auto& { return b.packets; });
  check([](CensusBlock & b) -> auto& { return b.registerWrites; });
  check([](CensusBlock & b) -> auto& { return b.draws; });
  check([](CensusBlock & b) -> auto& { return b.drawsPredicatedOut; });
  for (int t = 0; t < 4; ++t) check([t](CensusBlock & b) -> auto& { return b.types[t]; });
  for (int op = 0; op < 128; ++op) check([op](CensusBlock & b) -> auto& { return b.opcodes[op]; });
  return mismatches;
}
