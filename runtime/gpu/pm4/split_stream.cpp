// The two-thread pump split: the pump keeps the walk, the register file, the waits and
// every interrupt; what the renderer must do goes, in command order, into one record
// stream that "tg-draw" executes against its own copy of the registers.
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include <pthread.h>
#include <sched.h>

#include "runtime/cpu/core/clock.h"
#include "runtime/cpu/core/env.h"
#include "runtime/cpu/core/fatal.h"
#include "runtime/cpu/hooks/hooks.h"
#include "runtime/cpu/thread_budget.h"
#include "runtime/gpu/pm4/handoff.h"
#include "runtime/gpu/pm4/pm4_internal.h"
#include "runtime/gpu/pm4/split_internal.h"
#include "runtime/host/host.h"
#include "runtime/kernel/objects/waits.h"

namespace split {
// The pump appends records to a ring of dwords at `g_head` and makes them visible through `g_pub`;
// the draw thread executes up to that point and gives space back through `g_tail`. Register runs
// are written without being published and become visible with a later record. An interrupt record
// stops the draw thread until the pump has run the callback, so the pump's waits for space must
// keep delivering. Start has to succeed before anything is enqueued, since the enqueue calls use
// the ring without checking for it.
std::atomic<bool> g_on{false};

namespace {
// These headers have the top bit set, which tells them from a register run, whose top half is the
// first register. The draw header takes its length in the low half; the others are matched whole.
constexpr uint32_t kHdrDraw = 0xFFFD0000u;
constexpr uint32_t kHdrShader = 0xFFFA0006u;
constexpr uint32_t kHdrSwap = 0xFFFB0003u;
constexpr uint32_t kHdrInterrupt = 0xFFFC0000u;
constexpr uint32_t kHdrStore = 0xFFFE0002u;
constexpr uint32_t kHdrWrap = 0xFFFF0000u;
constexpr uint32_t kDrawDwords = sizeof(DrawFrame) / 4;
// A run header keeps its count in 16 bits.
constexpr uint32_t kMaxRun = 0xFFFF;
constexpr int kSpinBeforePark = 16000;
// Under a microsecond: a pump that shares the core must get it back to deliver.
constexpr int kSpinBeforeYield = 20;
// How long a nap watches for an interrupt request before it sleeps: about a wake-up's cost.
constexpr int64_t kNapSpinNs = 20'000;
constexpr size_t kTrack = 64;

// The order matters: DrawThread adds the value to 17 to pick the idle counter.
enum Kind : int { kNone, kDraw, kStore, kIrq, kSwap };

uint32_t* g_log = nullptr;
// Positions are dword counts that keep growing; masking one gives the ring index, which needs a
// power-of-two size.
uint64_t g_entries = 0, g_mask = 0;

// Producer (pump thread).
uint64_t g_head = 0;
// The position after the last interrupt record, and the last one a nap has spun for.
uint64_t g_irqEnd = 0;
uint64_t g_irqSpunFor = 0;
std::atomic<uint64_t> g_pub{0};
// Position of the header of the run that may still grow, or -1 when there is none.
int64_t g_lastRunHdr = -1;
uint32_t g_lastRunEnd = 0;
// `after` is the position just past the store record; the store has been executed once `g_tail`
// reaches it.
struct Tracked {
  uint32_t address, value;
  uint64_t after;
};
Tracked g_storeTrack[kTrack];
size_t g_storeTrackN = 0;

// Consumer (draw thread).
uint64_t g_tailLocal = 0;
std::atomic<uint64_t> g_tail{0};
uint32_t* g_regsD = nullptr;
// Points into ExecuteDraw's stack frame, so it is set only while Handoff_DrawQueued runs.
const DrawCtx* g_cur = nullptr;
// The extents keep the largest value and the bursts add up, until TakePalette clears them.
uint32_t g_palCover = 0, g_palPartial = 0, g_palCoverBursts = 0, g_palPartialBursts = 0;
uint32_t g_palHigh = 0;
int g_lastKind = kNone;

// Handshake and parking.
std::atomic<uint64_t> g_irqRequested{0}, g_irqDelivered{0};
std::atomic<bool> g_dSleeping{false}, g_wNapping{false};
// Heap-held and never freed: the draw thread is never joined and may wait during exit.
struct Parking {
  std::mutex parkMx, napMx;
  std::condition_variable parkCv, napCv;
};
Parking& g_park = *new Parking;
void (*g_deliver)() = nullptr;
uint8_t* g_base = nullptr;

clockid_t g_wClock;
bool g_haveWClock = false;

Stats g_stats;
std::atomic<bool> g_holdForTesting{false};

void Count(int i, uint64_t n = 1) { g_stats.counter[i].fetch_add(n, std::memory_order_relaxed); }

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// --- producer ---
void DeliverRequested() {
  // The delivered count rises after the callback returns, because the draw thread waits on it in
  // ExecuteInterrupt and must not run on while the callback is still working.
  while (g_irqDelivered.load(std::memory_order_acquire) <
         g_irqRequested.load(std::memory_order_acquire)) {
    if (g_deliver != nullptr) g_deliver();
    Count(12);
    g_irqDelivered.fetch_add(1, std::memory_order_acq_rel);
  }
}

void Publish() {
  // The position is stored before the sleep flag is read, while the draw thread sets the flag
  // before rereading the position. At least one side therefore sees the other, and a wake-up is
  // not missed.
  g_pub.exchange(g_head, std::memory_order_seq_cst);
  if (g_dSleeping.load(std::memory_order_seq_cst)) {
    // Taking the mutex keeps the notify from falling between the sleeper's check and its wait.
    std::lock_guard lock(g_park.parkMx);
    g_park.parkCv.notify_one();
  }
}

// Waits until `dwords` more fit after `skip` padding dwords.
void WaitForSpace(uint64_t skip, uint64_t dwords) {
  bool waited = false;
  // With 8388608 entries, head 8388600, 8 dwords of padding and a 121-dword record, the pump waits
  // until the tail reaches 121.
  while (g_head + skip + dwords - g_tail.load(std::memory_order_acquire) > g_entries) {
    if (!waited) {
      waited = true;
      Count(9);
      // Runs ride on the next record; a stream full of them must still drain.
      if (g_pub.load(std::memory_order_relaxed) != g_head) Publish();
    }
    // The draw thread may itself be waiting for an interrupt callback; without delivery here both
    // threads would wait for each other.
    DeliverRequested();
    sched_yield();
  }
}

// Makes room for a record of `dwords`, writing the wrap record when it would cross the end.
uint32_t* Reserve(uint32_t dwords) {
  uint64_t index = g_head & g_mask;
  // A record must lie in one piece so that its payload can be read through a plain pointer. At
  // index 8388600 of 8388608, a 121-dword record skips 8 dwords and starts at index 0. The caller
  // advances `g_head` past the record after filling it.
  uint64_t skip = index + dwords > g_entries ? g_entries - index : 0;
  WaitForSpace(skip, dwords);
  if (skip != 0) {
    g_log[index] = kHdrWrap;
    g_head += skip;
    g_lastRunHdr = -1;
  }
  return g_log + (g_head & g_mask);
}

void Append(uint32_t header, const uint32_t* payload, uint32_t payloadDwords, bool published) {
  uint32_t* at = Reserve(1 + payloadDwords);
  at[0] = header;
  if (payloadDwords != 0) std::memcpy(at + 1, payload, 4 * size_t(payloadDwords));
  g_head += 1 + payloadDwords;
  // Later register writes must not grow a run that comes before this record, or they would take
  // effect ahead of it.
  g_lastRunHdr = -1;
  // The flag only chooses whether counter 0 rises; the record is published either way.
  if (published) Count(0);
  Publish();
}

// --- consumer ---
[[noreturn]] void Corrupt(uint64_t position, uint32_t header) {
  std::fprintf(stderr, "[split] CORRUPT STREAM at %" PRIu64 ": header %08X — D stops\n", position,
               header);
  // Records after this one, fence stores among them, are lost: the title would hang on
  // its fence, so the process ends here instead of waiting forever.
  TgFatalAbort();
}

// Release order pairs with the pump's acquire loads: space is reused, and a store counts as done,
// only after its record has been executed.
void PublishTail() { g_tail.store(g_tailLocal, std::memory_order_release); }

void ExecuteDraw(const uint32_t* payload, uint32_t length) {
  DrawFrame frame{};
  // A shorter payload leaves the remaining fields zero, and a longer one is cut to the frame's
  // size.
  std::memcpy(&frame, payload, 4 * size_t(length < kDrawDwords ? length : kDrawDwords));
  const DrawCtx& c = frame.ctx;
  if (c.coverExtent > g_palCover) g_palCover = c.coverExtent;
  if (c.partialExtent > g_palPartial) g_palPartial = c.partialExtent;
  g_palCoverBursts += c.coverBursts;
  g_palPartialBursts += c.partialBursts;
  g_palHigh = c.paletteHighWater;
  g_cur = &frame.ctx;
  Handoff_DrawQueued(g_base, frame.draw, g_regsD, frame.vertex, frame.pixel);
  g_cur = nullptr;
  Count(1);
}

void ExecuteInterrupt() {
  // The request goes first, so whoever sees this record consumed also sees it requested.
  uint64_t want = g_irqRequested.fetch_add(1, std::memory_order_acq_rel) + 1;
  // The tail moves before the wait, so the callback's side can see that everything ahead of the
  // interrupt has been executed.
  PublishTail();
  if (g_wNapping.load(std::memory_order_seq_cst)) {
    std::lock_guard lock(g_park.napMx);
    g_park.napCv.notify_one();
  }
  int64_t start = SteadyNs();
  // The wait keeps stream order: no later draw or store runs until this request has been
  // delivered.
  for (int i = 0; g_irqDelivered.load(std::memory_order_acquire) < want; ++i) {
    if (i < kSpinBeforeYield)
      Pause();
    else
      sched_yield();
  }
  Count(11, uint64_t(SteadyNs() - start));
  Count(4);
}

// Executes the record at the consumer's position; returns whether it was a run or a wrap.
bool ExecuteOne(uint64_t pub) {
  uint64_t position = g_tailLocal;
  uint64_t index = position & g_mask;
  uint32_t header = g_log[index];
  const uint32_t* p = g_log + index + 1;
  // The payload must be published already and must not run past the end of the ring.
  auto need = [&](uint64_t payload) {
    if (position + 1 + payload > pub || index + 1 + payload > g_entries) Corrupt(position, header);
  };
  // Header 0x21000004 means four values starting at register 0x2100.
  if ((header >> 31) == 0) {
    uint32_t first = header >> 16, n = header & 0xFFFF;
    need(n);
    if (first + n > kPm4RegisterCount) Corrupt(position, header);
    std::memcpy(g_regsD + first, p, 4 * size_t(n));
    g_tailLocal += 1 + n;
    // True tells DrawThread to leave the tail unpublished, so a series of runs costs one shared
    // store instead of one per run.
    return true;
  }
  if ((header >> 16) == (kHdrDraw >> 16)) {
    uint32_t length = header & 0xFFFF;
    need(length);
    ExecuteDraw(p, length);
    g_tailLocal += 1 + length;
    g_lastKind = kDraw;
    return false;
  }
  switch (header) {
    case kHdrWrap:
      // Rounds to the start of the next lap: with 8388608 entries, position 8388600 becomes
      // 8388608.
      g_tailLocal = (position + g_entries) & ~g_mask;
      return true;
    case kHdrStore: {
      need(2);
      auto* word = reinterpret_cast<uint32_t*>(g_base + p[0]);
      // Guest memory is big-endian, hence the swap; release order makes the writes of earlier
      // records visible before the fence value.
      __atomic_store_n(word, __builtin_bswap32(p[1]), __ATOMIC_RELEASE);
      if (fencewait::g_parked.load(std::memory_order_relaxed) != 0) fencewait::Wake(g_base, p[0]);
      g_tailLocal += 3;
      g_lastKind = kStore;
      Count(2);
      return false;
    }
    case kHdrSwap:
      need(3);
      Handoff_Swap(g_base, p[0], p[1], p[2]);
      Host_Present(p[0], p[1], p[2]);
      tg_timebase::AdvanceFrame();
      g_tailLocal += 4;
      g_lastKind = kSwap;
      Count(5);
      return false;
    case kHdrShader: {
      need(6);
      uint64_t hash = uint64_t(p[2]) | (uint64_t(p[3]) << 32);
      auto* copy = reinterpret_cast<uint32_t*>(uintptr_t(p[4]) | (uintptr_t(uint64_t(p[5]) << 32)));
      Handoff_ShaderBind(p[0], hash, copy, p[1]);
      // The record owned this copy, made by EnqueueShaderBind, so it is freed here once the
      // handoff returns.
      std::free(copy);
      g_tailLocal += 7;
      return false;
    }
    case kHdrInterrupt:
      // Advanced first, because ExecuteInterrupt publishes the tail before it waits.
      g_tailLocal += 1;
      ExecuteInterrupt();
      g_lastKind = kIrq;
      return false;
    default:
      Corrupt(position, header);
  }
}

void DrawThread() {
  ThreadBudget_NameSelf("tg-draw");
  for (;;) {
    uint64_t pub = g_pub.load(std::memory_order_acquire);
    // When nothing is published, the thread spins for a while to catch the next record cheaply,
    // then parks.
    if (pub == g_tailLocal) {
      int64_t idleStart = SteadyNs();
      for (int i = 0; i < kSpinBeforePark && pub == g_tailLocal; ++i) {
        Pause();
        pub = g_pub.load(std::memory_order_acquire);
      }
      if (pub == g_tailLocal) {
        Count(10);
        std::unique_lock lock(g_park.parkMx);
        // Set while holding the mutex and before `g_pub` is read again, which is the other half of
        // the handshake in Publish.
        g_dSleeping.store(true, std::memory_order_seq_cst);
        while ((pub = g_pub.load(std::memory_order_seq_cst)) == g_tailLocal)
          g_park.parkCv.wait_for(lock, std::chrono::milliseconds(100));
        g_dSleeping.store(false, std::memory_order_relaxed);
      }
      uint64_t idle = uint64_t(SteadyNs() - idleStart);
      Count(13, idle);
      // Idle time is charged to the kind of the last record executed; after a draw that is counter
      // 18. Runs, wraps and shader binds leave the kind unchanged.
      Count(17 + g_lastKind, idle);
    }
    while (g_holdForTesting.load(std::memory_order_acquire)) sched_yield();
    while (g_tailLocal < pub)
      if (!ExecuteOne(pub)) PublishTail();
    // Frees the space of runs or wraps that ended the batch, which the loop above left
    // unpublished.
    PublishTail();
  }
}

bool Refused() {
  uint32_t physical = ThreadBudget_PhysicalCores();
  std::string forced = Env_Value("TG_PUMP_SPLIT");
  // A value starting with 0 wins over everything else; any other value skips the core check below
  // but not the TG_D3D_DRAW refusal.
  if (!forced.empty() && forced[0] == '0') {
    std::fprintf(stderr,
                 "[split] one-thread pump: TG_PUMP_SPLIT=0 (the control arm; %u physical cores "
                 "would have taken the split)\n",
                 physical);
    return true;
  }
  // Both counts must fall short to refuse, so 4 physical cores with 8 logical ones still take the
  // split.
  if (forced.empty() && physical < 6 && ThreadBudget_LogicalCpus() < 8) {
    std::fprintf(stderr,
                 "[split] one-thread pump: %u physical cores / %u logical (the default needs 6 "
                 "physical or 8 logical); TG_PUMP_SPLIT=1 forces the two-core pump\n",
                 physical, ThreadBudget_LogicalCpus());
    return true;
  }
  if (Env_Present("TG_D3D_DRAW")) {
    std::fprintf(stderr,
                 "[split] TG_PUMP_SPLIT refused under TG_D3D_DRAW: the split is the PM4 feed's; "
                 "the API feed has its own thread\n");
    return true;
  }
  return false;
}

uint64_t StreamDwords() {
  std::string mb = Env_Value("TG_PUMP_SPLIT_MB");
  if (mb.empty()) return 32ull * 262144;
  uint64_t v = 0;
  // One megabyte is 262144 dwords. The size must be a power of two for the index mask: 48 & 47 is
  // 32, so 48 is turned down and 32 MB is used.
  if (Env_ParseNumber(mb.c_str(), 2, 64, &v) && (v & (v - 1)) == 0) return v * 262144;
  std::fprintf(stderr, "[split] TG_PUMP_SPLIT_MB=%s ignored (a power of two, 2..64)\n", mb.c_str());
  return 32ull * 262144;
}
}  // namespace

uint64_t StreamDwordsForTesting() { return g_entries; }

// Call this on the pump thread, since the CPU clock taken here belongs to the caller. False means
// that the split is already on, was refused or found no memory.
bool Start(uint8_t* base, void (*deliver)()) {
  if (g_on.load(std::memory_order_acquire) || Refused()) return false;
  g_base = base;
  g_deliver = deliver;
  uint64_t entries = StreamDwords();
  auto* log = static_cast<uint32_t*>(std::calloc(entries, 4));
  auto* regs = static_cast<uint32_t*>(std::calloc(kPm4RegisterCount, 4));
  if (log == nullptr || regs == nullptr) {
    std::free(log);
    std::free(regs);
    std::fprintf(stderr, "[split] stream allocation failed — one-thread pump\n");
    return false;
  }
  g_log = log;
  g_entries = entries;
  g_mask = entries - 1;
  g_regsD = regs;
  // The draw thread's registers start equal to the pump's; from then on they change only through
  // runs in the stream.
  std::memcpy(g_regsD, Pm4_Registers(), 4 * size_t(kPm4RegisterCount));
  g_haveWClock = pthread_getcpuclockid(pthread_self(), &g_wClock) == 0;
  ThreadBudget_Note("draw", 1,
                    "TG_PUMP_SPLIT=1: the renderer on its own core; the pump thread keeps the "
                    "walk, the register file, the waits and the ISRs");
  // The ring, registers, base and callback are all set by now, because the new thread uses them
  // without further checks.
  std::thread(DrawThread).detach();
  g_on.store(true, std::memory_order_release);
  WaitAny_SetSplitOn(true);
  std::string forced = Env_Value("TG_PUMP_SPLIT");
  std::fprintf(stderr,
               "[split] two-core pump %s (%u physical cores) — the PM4 walk stays on tg-pump; "
               "draws, stores, swaps and interrupts execute in stream order on tg-draw (one %u "
               "MB stream). TG_PUMP_SPLIT=0 is the one-thread control\n",
               forced.empty() ? "by default" : "by TG_PUMP_SPLIT=1", ThreadBudget_PhysicalCores(),
               unsigned(entries / 262144));
  return true;
}

// Values are only written to the ring here, not announced, so many small register writes cost no
// hand-over of their own.
void LogRun(uint32_t firstReg, uint32_t count, const uint32_t* values) {
  if (count == 0) return;
  Count(6, count);
  if (g_lastRunHdr >= 0 && g_lastRunEnd == firstReg) {
    uint32_t& header = g_log[uint64_t(g_lastRunHdr) & g_mask];
    if ((header & 0xFFFF) + count <= kMaxRun && (g_head & g_mask) + count <= g_entries) {
      WaitForSpace(0, count);
      std::memcpy(g_log + (g_head & g_mask), values, 4 * size_t(count));
      // The count is in the low half, so adding to the header extends the run: 0x21000004 plus two
      // values at 0x2104 becomes 0x21000006.
      header += count;
      g_head += count;
      g_lastRunEnd += count;
      Count(8);
      return;
    }
  }
  while (count > 0) {
    // More than 65535 values are split over several runs, each with its own header.
    uint32_t n = count < kMaxRun ? count : kMaxRun;
    uint32_t* at = Reserve(1 + n);
    at[0] = (firstReg << 16) | n;
    std::memcpy(at + 1, values, 4 * size_t(n));
    // Taken after Reserve, which may have moved `g_head` to the start of the ring.
    g_lastRunHdr = int64_t(g_head);
    g_head += 1 + n;
    g_lastRunEnd = firstReg + n;
    Count(7);
    firstReg += n;
    values += n;
    count -= n;
  }
}

void EnqueueDraw(const Pm4Draw& draw, const Pm4ShaderBinding& vertex, const Pm4ShaderBinding& pixel,
                 const DrawCtx& ctx) {
  DrawFrame frame{};
  frame.draw = draw;
  frame.vertex = vertex;
  frame.pixel = pixel;
  frame.ctx = ctx;
  uint32_t words[kDrawDwords];
  std::memcpy(words, &frame, sizeof frame);
  // The 30-dword frame gives the header 0xFFFD001E.
  Append(kHdrDraw | kDrawDwords, words, kDrawDwords, true);
}

void EnqueueStore(uint32_t address, uint32_t value) {
  uint32_t payload[2] = {address, value};
  Append(kHdrStore, payload, 2, false);
  Count(3);
  for (size_t i = 0; i < g_storeTrackN; ++i)
    if (g_storeTrack[i].address == address) {
      // One entry per address is updated in place, so PendingStoreValue finds the latest value.
      g_storeTrack[i].value = value;
      g_storeTrack[i].after = g_head;
      return;
    }
  // Entries are never removed; once 64 addresses are held, a new one is not tracked and
  // PendingStoreValue answers false for it.
  if (g_storeTrackN < kTrack) g_storeTrack[g_storeTrackN++] = {address, value, g_head};
}

void EnqueueInterrupt() {
  Append(kHdrInterrupt, nullptr, 0, true);
  // Nap compares this with `g_tail` to learn whether an interrupt record is still ahead of the
  // draw thread.
  g_irqEnd = g_head;
}

void EnqueueSwap(uint32_t frontBuffer, uint32_t width, uint32_t height) {
  uint32_t payload[3] = {frontBuffer, width, height};
  Append(kHdrSwap, payload, 3, true);
}

void EnqueueShaderBind(uint32_t stage, uint64_t hash, const uint8_t* microcode, uint32_t dwords) {
  // The copy lets guest memory change before the draw thread gets here; the extra 4 bytes keep the
  // request from being zero.
  void* copy = std::malloc(4 * size_t(dwords) + 4);
  if (copy == nullptr) return;
  std::memcpy(copy, microcode, 4 * size_t(dwords));
  uint64_t pointer = uint64_t(uintptr_t(copy));
  // The hash and the pointer are 64-bit and travel as two dwords each, low half first; ownership
  // of the copy goes with the record.
  uint32_t payload[6] = {stage,
                         dwords,
                         uint32_t(hash),
                         uint32_t(hash >> 32),
                         uint32_t(pointer),
                         uint32_t(pointer >> 32)};
  Append(kHdrShader, payload, 6, true);
}

void AppendRawForTesting(uint32_t header) { Append(header, nullptr, 0, false); }

void DrainForTesting() {
  if (!g_on.load(std::memory_order_acquire)) return;
  if (g_pub.load(std::memory_order_relaxed) != g_head) Publish();
  while (g_tail.load(std::memory_order_acquire) < g_head) {
    DeliverRequested();
    sched_yield();
  }
  // The tail can pass an interrupt record before its callback has run, so one last delivery is
  // needed.
  DeliverRequested();
}

const uint32_t* DrawRegistersForTesting() { return g_regsD; }
void HoldDrawThreadForTesting(bool hold) {
  g_holdForTesting.store(hold, std::memory_order_release);
}

void ServiceInterrupts() {
  if (g_on.load(std::memory_order_relaxed)) DeliverRequested();
}

// With the split on, a pending request ends the nap early but is not delivered here; the caller
// still has to call ServiceInterrupts.
void Nap(int microseconds) {
  if (!g_on.load(std::memory_order_relaxed)) {
    if (microseconds <= 0) return;
    timespec ts{microseconds / 1000000, long(microseconds % 1000000) * 1000};
    // After a signal, the sleep resumes with the time that was left.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    return;
  }
  auto pending = [] {
    return g_irqRequested.load(std::memory_order_seq_cst) >
           g_irqDelivered.load(std::memory_order_acquire);
  };
  // An interrupt record the draw thread has yet to reach is usually requested within a
  // wake-up's time: watch for it briefly, once per record, instead of sleeping and being
  // woken. It yields rather than pauses, so a draw thread on the same core gets to run,
  // and it is bounded, so a draw thread deep in a frame costs one short watch.
  if (microseconds > 0 && g_irqSpunFor != g_irqEnd &&
      g_tail.load(std::memory_order_acquire) < g_irqEnd) {
    g_irqSpunFor = g_irqEnd;
    // A 5 microsecond nap watches for 5000 ns, a 50 microsecond one for 20000 ns.
    int64_t limit = microseconds * 1000ll < kNapSpinNs ? microseconds * 1000ll : kNapSpinNs;
    int64_t start = SteadyNs();
    while (!pending() && SteadyNs() - start < limit) sched_yield();
    if (pending()) return;
  }
  // Raised before the counts are looked at again, so ExecuteInterrupt can see that there is a
  // sleeper to notify.
  g_wNapping.store(true, std::memory_order_seq_cst);
  if (!pending() && microseconds > 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
    std::unique_lock lock(g_park.napMx);
    g_park.napCv.wait_until(lock, deadline, pending);
  }
  g_wNapping.store(false, std::memory_order_relaxed);
}

// For the pump thread only, since the tracking table has no lock.
bool PendingStoreValue(uint32_t address, uint32_t* value) {
  if (!g_on.load(std::memory_order_relaxed)) return false;
  for (size_t i = 0; i < g_storeTrackN; ++i) {
    if (g_storeTrack[i].address != address) continue;
    // A store record at position 100 ends at 103: with the tail at 100 the value is pending, at
    // 103 it is already in memory.
    if (g_tail.load(std::memory_order_acquire) >= g_storeTrack[i].after) return false;
    *value = g_storeTrack[i].value;
    return true;
  }
  return false;
}

void NoteWaitUnmet(uint32_t address) {
  Count(14);
  for (int i = 0; i < 4; ++i) {
    uint32_t held = g_stats.unmetAddress[i].load(std::memory_order_relaxed);
    // The first four distinct addresses each claim a slot, with 0 marking a free one; further
    // addresses show up only in counter 14.
    if (held == 0) g_stats.unmetAddress[i].store(held = address, std::memory_order_relaxed);
    if (held != address) continue;
    g_stats.unmetCount[i].fetch_add(1, std::memory_order_relaxed);
    break;
  }
  uint32_t ignored;
  if (PendingStoreValue(address, &ignored)) Count(15);
}

void NoteWaitSatisfiedByPending() { Count(16); }

const DrawCtx* CurrentDraw() { return g_cur; }

// Reading also clears the totals. They are plain variables that ExecuteDraw writes, so this
// belongs on the draw thread.
Pm4PaletteWrites TakePalette() {
  Pm4PaletteWrites w{g_palCover, g_palPartial, g_palCoverBursts, g_palPartialBursts};
  g_palCover = g_palPartial = g_palCoverBursts = g_palPartialBursts = 0;
  return w;
}

uint32_t PaletteHighWater() { return g_palHigh; }

double WalkCpuSeconds() {
  // A negative result means that no time is available, because the split is off or the clock could
  // not be had.
  if (!g_on.load(std::memory_order_acquire) || !g_haveWClock) return -1.0;
  timespec ts{};
  if (clock_gettime(g_wClock, &ts) != 0) return -1.0;
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Each counter is read by itself while both threads run, so the values need not belong to one
// moment.
StatsCopy GetStats() {
  StatsCopy c;
  for (int i = 0; i < kCounters; ++i)
    c.counter[i] = g_stats.counter[i].load(std::memory_order_relaxed);
  for (int i = 0; i < 4; ++i) {
    c.unmetAddress[i] = g_stats.unmetAddress[i].load(std::memory_order_relaxed);
    c.unmetCount[i] = g_stats.unmetCount[i].load(std::memory_order_relaxed);
  }
  return c;
}
}  // namespace split

// Placeholders of the API feed, which this title does not use.
bool D3dDraw_Enabled() { return false; }
bool D3dDraw_RedirectActive() { return false; }
uint32_t D3dDraw_ServiceContent() { return 0; }
uint32_t D3dDraw_ServiceReserve() { return 0; }
uint32_t D3dDraw_ServiceRealRing() { return 0; }
void D3dDraw_OnSwap() {}
// Equal bounds give an empty range.
void D3dDraw_ScratchRange(uint32_t* lo, uint32_t* hi) { *lo = *hi = 0; }
void D3dDraw_DumpStats() {
  std::fprintf(stderr,
               "[d3d] the D3D translation arm is not ported to Tollgate (runtime/port-pending/) — "
               "PM4 is the only path\n");
}
ChainStats ChainStats_Read() { return ChainStats{}; }
void ChainStats_CountIsr() {}
