// "tg-pump": the stand-in for the GPU front end's timing. Every tick it refreshes the
// kernel time stamps, walks the ring up to the title's write pointer, publishes the read
// pointer and, at the vblank cadence, runs the title's graphics interrupt callback.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <type_traits>

#include <sched.h>

#include "runtime/cpu/core/clock.h"
#include "runtime/cpu/core/env.h"
#include "runtime/cpu/crash.h"
#include "runtime/cpu/thread_budget.h"
#include "runtime/cpu/threads.h"
#include "runtime/gpu/pm4/handoff.h"
#include "runtime/gpu/pm4/pm4_internal.h"
#include "runtime/gpu/pm4/pump_internal.h"
#include "runtime/gpu/renderer.h"
#include "runtime/host/host.h"

namespace {
constexpr uint32_t kDevFenceWord = 0x2A90;
constexpr uint32_t kDevMirror = 0x2A94;
constexpr uint32_t kDevWritePointer = 0x2ACC;
constexpr uint32_t kDevPresentInterval = 0x35EC;
// Bounds the device block for DeviceBlock's range check. The furthest word read here, the swap
// queue tail at 0x4210, ends at exactly 0x4214, so a new field beyond it needs a larger value.
constexpr uint32_t kDevBlockBytes = 0x4214;
constexpr uint32_t kVblankGate = 0x7FC86544u;
constexpr uint32_t kPumpStack = 256 * 1024;
constexpr uint32_t kPumpProcessor = 2;

// Holds the raw present-interval field value (0, 2 or 4), not a count of vblanks. It is -1 until
// GraphicsInterruptPump stores a choice, and Tick leaves the title's field alone while it is
// negative.
std::atomic<int> g_fpsCapValue{-1};
std::atomic<uint64_t> g_fpsCapWrites{0};
std::atomic<uint64_t> g_isrPerCpuDeliveries{0};
// Held for the whole of a command-processor interrupt delivery and handed out through
// Vd_MirrorMutex. It is recursive, so a thread already inside a delivery can take it again without
// deadlock.
std::recursive_mutex g_mirrorMutex;
// The headless end returns from main while "tg-pump" still runs: nothing the pump touches
// may be torn down by a static destructor.
static_assert(std::is_trivially_destructible_v<std::recursive_mutex>);
static_assert(std::is_trivially_destructible_v<std::mutex>);
static_assert(std::is_trivially_destructible_v<std::once_flag>);
int g_cadenceMs = 1;

// Carries what DeliverCommandProcessorInterrupt needs to call the title. Tick fills it just before
// a walk; host doubles as the "ready" flag, so it is stored last and loaded first.
struct PumpIsr {
  std::atomic<PPCContext*> ctx{nullptr};
  std::atomic<PPCFunc*> host{nullptr};
  std::atomic<uint8_t*> base{nullptr};
  std::atomic<uint32_t> callback{0};
  std::atomic<uint32_t> userData{0};
  std::atomic<uint64_t> delivered{0};
};
PumpIsr g_pumpIsr;

// Figures written by the pump and read from elsewhere. Relaxed atomics are enough because no other
// data is published through them. All slots are running totals except kWalkStartNs, which is
// overwritten.
struct Stats {
  std::atomic<uint64_t> v[9] = {};
};
Stats g_stats;
// PumpStats_Read fills its nine outputs by position, so reordering or adding an entry here means
// changing its table, its loop bound and the array size in Stats as well.
enum StatIndex {
  kTicks,
  kSleepNs,
  kWalkNs,
  kIsrNs,
  kProductive,
  kSleepBeforeProductiveNs,
  kWalkStartNs,
  kEager,
  kHeldFast
};
void Count(int i, uint64_t n = 1) { g_stats.v[i].fetch_add(n, std::memory_order_relaxed); }

// Guest memory is big-endian; reading or assigning through be<> does the byte swap. The address is
// used as given, so null and range checks belong to the caller.
be<uint32_t>* GuestWord(uint8_t* base, uint32_t address) {
  return reinterpret_cast<be<uint32_t>*>(base + address);
}

// The user data names the device block; one that would pass the end of the address space
// is no device block at all.
uint32_t DeviceBlock() {
  uint32_t u = Vd_InterruptUserData();
  // Zero passes straight through as "no user data". The sum is taken in 64 bits because a 32-bit
  // one would wrap and look small: the highest block accepted starts at FFFFBDEC, which plus 4214
  // is exactly 4 GiB.
  if (u == 0 || uint64_t(u) + kDevBlockBytes <= (1ull << 32)) return u;
  TG_WARN_CAPPED(1,
                 "[kernel] graphics device block %08X passes the end of guest memory — treated "
                 "as no user data\n",
                 u);
  return 0;
}

// Decodes the field for the fps cap message only. It is the inverse of the encoding in
// GraphicsInterruptPump, where 1, 2 and 3 vblanks become 0, 2 and 4; a result of 0 means the value
// has no known meaning here.
int PresentIntervalVblanks(uint32_t field) {
  switch (field) {
    case 0:
    case 1:
      return 1;
    case 2:
      return 2;
    case 4:
      return 3;
    default:
      return 0;
  }
}

// The word behind a guest address for the traces; FFFFFFFF below the null page.
uint32_t TraceWord(uint8_t* base, uint32_t address) {
  return address < 0x1000 ? 0xFFFFFFFFu : uint32_t(*GuestWord(base, address));
}

// Needs a nonzero device, since it reads fixed offsets from it; Tick checks that before calling.
void RingTrace(uint8_t* base, uint32_t device, int tickUs) {
  uint32_t wptr = *GuestWord(base, device + kDevWritePointer);
  uint32_t fenceAddr = *GuestWord(base, device + kDevFenceWord);
  uint32_t writeback = Vd_RptrWriteback();
  std::fprintf(stderr,
               "[kernel] ring: kickedWptr=%08X (dev+%u)  writebackPtr=%08X (dev+%u) [wb+0]=%08X | "
               "registered=%08X [reg+0]=%08X | cursor=%u scratch=%08X umsk=%08X | mmio "
               "CP_RB_WPTR=%08X\n",
               wptr, kDevWritePointer, fenceAddr, kDevFenceWord, TraceWord(base, fenceAddr),
               writeback, TraceWord(base, writeback), Pm4_Cursor(), Pm4_ScratchAddr(),
               Pm4_ScratchUmsk(), uint32_t(*GuestWord(base, 0x7FC80714u)));
  std::fprintf(stderr,
               "[kernel] ring: pm4 packets=%" PRIu64 " frames(XE_SWAP)=%" PRIu64 " draws=%" PRIu64
               " (predicated out=%" PRIu64 ") interrupts=%" PRIu64 "\n",
               Pm4_PacketCount(), Pm4_FrameCount(), Pm4_DrawCount(), Pm4_DrawsPredicatedOut(),
               Pm4_InterruptCount());
  Pm4_BinCensusReport();
  std::fprintf(stderr,
               "[kernel] ring: indirect buffers truncated=%" PRIu64 " | verify clean=%" PRIu64
               " dirty=%" PRIu64 "\n",
               Pm4_IbTruncatedCount(), Pm4_IbVerifyCleanCount(), Pm4_IbVerifyDirtyCount());
  // The streak becomes time by multiplying with the configured tick, not by measuring. At 100 us a
  // streak of 10,000 is exactly one second and is not flagged, while 10,001 is.
  uint64_t streak = Pm4_HoldStreak();
  std::fprintf(stderr,
               "[kernel] ring: waits unmet=%" PRIu64 " held=%" PRIu64 " streak=%" PRIu64
               " max=%" PRIu64 " (tick=%dus, streak=%.1f ms)%s\n",
               Pm4_WaitUnmetCount(), Pm4_RingHeldCount(), streak, Pm4_HoldStreakMax(), tickUs,
               double(streak) * tickUs / 1000.0,
               streak * uint64_t(tickUs) > 1000000
                   ? "   <-- the ring has sat on ONE wait for over a second: nothing is going to "
                     "release it"
                   : "");
  std::fprintf(stderr,
               "[kernel] ring: chain arms=0 ints=%" PRIu64
               " isr=0 kicks=0 (distinct=0 repeat=0) walks=0 drains=0 segsub=0/queued=0 "
               "ringsub=0/ents=0 resolve=0/reseed=0\n",
               Pm4_InterruptCount());
  std::fprintf(stderr,
               "[kernel] ring: engine counter[dev+2B04]=%d depth[dev+2B00]=%d "
               "fenceRegressionsRefused=%" PRIu64 "\n",
               int32_t(uint32_t(*GuestWord(base, device + 0x2B04))),
               int32_t(uint32_t(*GuestWord(base, device + 0x2B00))), Pm4_FenceRegressionCount());
}

void SwapQueueTrace(uint8_t* base, uint32_t device) {
  uint32_t head = *GuestWord(base, device + 0x420C);
  // The queue is sixteen 8-byte entries, surface first and due tick second, ending right where the
  // head word starts (418C + 80 = 420C). Head is a running count, so it is masked: head 18 selects
  // entry 2, at device + 419C.
  uint32_t entry = device + 0x418C + 8 * (head & 15);
  uint32_t mirror = *GuestWord(base, device + kDevMirror);
  std::fprintf(stderr,
               "[kernel] swapq: gate=%08X tick=%u done=%u head=%u tail=%u head{surface=%08X "
               "due=%u} | mirror=%08X wait[mirror+4]=%08X | D1GRPH_PRIMARY_SURFACE=%08X | "
               "ack[mirror+0]=%08X percpu=%" PRIu64 "\n",
               uint32_t(*GuestWord(base, kVblankGate)), uint32_t(*GuestWord(base, device + 0x4174)),
               uint32_t(*GuestWord(base, device + 0x4188)), head,
               uint32_t(*GuestWord(base, device + 0x4210)), uint32_t(*GuestWord(base, entry)),
               uint32_t(*GuestWord(base, entry + 4)), mirror,
               mirror < 0x1000 ? 0xFFFFFFFFu : TraceWord(base, mirror + 4),
               uint32_t(*GuestWord(base, 0x7FC86110u)),
               mirror < 0x1000 ? 0xFFFFFFFFu : TraceWord(base, mirror),
               g_isrPerCpuDeliveries.load(std::memory_order_relaxed));
}

void RealNap(int us) { split::Nap(us); }
void RealYield() { sched_yield(); }

// Step 4 of the tick: the callback's host function, or null when none can run.
PPCFunc* CallbackHost(uint32_t callback) {
  // Both null results make Tick return early, so until the title registers a callback that can be
  // run, the ring is not walked and no vblank is delivered.
  if (callback == 0) return nullptr;
  PPCFunc* fn = g_memory.FindFunction(callback);
  if (fn == nullptr)
    TG_WARN_CAPPED(1,
                   "[kernel] graphics interrupt callback %08X was not recompiled — no "
                   "interrupts will be delivered\n",
                   callback);
  return fn;
}

void WriteTimeStampBundle(uint8_t* base) {
  uint32_t bundle = Vd_TimeStampBundleAddress();
  if (bundle == 0) return;
  // Read once and used twice, so the 64-bit time at offset 0 and the divided count at offset 16
  // describe the same instant: 20,000,000 gives 2000. The count is cut to 32 bits and wraps.
  uint64_t interrupt = Vd_KernelInterruptTime();
  *reinterpret_cast<be<uint64_t>*>(base + bundle) = interrupt;
  *reinterpret_cast<be<uint64_t>*>(base + bundle + 8) = Vd_KernelSystemTime();
  *reinterpret_cast<be<uint32_t>*>(base + bundle + 16) = uint32_t(interrupt / 10000);
}

// Step 5 of the tick: one walk; true when the read cursor moved.
bool RealWalk(PumpTicker& t, uint32_t device) {
  uint8_t* base = t.base;
  // The fence word's address is fetched from the device block again before each walk, so a change
  // made by the title takes effect on the next one.
  Pm4_SetFenceWord(*GuestWord(base, device + kDevFenceWord));
  // The static makes the environment check and its message happen once, on the first walk;
  // changing the variable later has no effect.
  static const bool midwalk = [] {
    bool on = !Env_Present("TG_PM4_NO_MIDWALK_RPTR");
    std::fprintf(stderr, "[kernel] mid-walk rptr publication %s\n",
                 on ? "ON (guest sees ring consumption per packet; TG_PM4_NO_MIDWALK_RPTR=1 "
                      "restores end-of-walk only)"
                    : "OFF (TG_PM4_NO_MIDWALK_RPTR — end-of-walk only)");
    return on;
  }();
  uint32_t writeback = Vd_RptrWriteback();
  // A slot of 0 turns off publication during the walk. The store after the walk still happens
  // either way, provided the title registered a writeback address.
  Pm4_SetRptrPublishSlot(midwalk ? writeback : 0);
  uint32_t wptr = *GuestWord(base, device + kDevWritePointer);
  int64_t start = SteadyNs();
  // Nonzero only while a walk is running. kWalkNs grows only once the walk has ended, so a reader
  // needs this start time to account for one still in progress.
  g_stats.v[kWalkStartNs].store(uint64_t(start), std::memory_order_relaxed);
  uint32_t cursor = Pm4_Execute(base, wptr);
  g_stats.v[kWalkStartNs].store(0, std::memory_order_relaxed);
  Count(kWalkNs, uint64_t(SteadyNs() - start));
  if (writeback != 0) *GuestWord(base, writeback) = cursor;
  // Progress means the cursor differs from where the previous walk ended. Begin sets lastCursor to
  // FFFFFFFF, so the first walk normally counts as progress even on an empty ring.
  if (cursor == t.lastCursor) return false;
  t.lastCursor = cursor;
  return true;
}

// The callback takes the interrupt source in r3 and the device block in r4. Source 0 is the
// vblank; DeliverCommandProcessorInterrupt passes 1 through the same guest context.
void RealVblank(PumpTicker& t, PPCFunc* fn, uint32_t device) {
  t.ctx->r3.u64 = 0;
  t.ctx->r4.u64 = device;
  fn(*t.ctx, t.base);
}
}  // namespace

// Picks the ring tick in microseconds. TG_PM4_TICK_US wins when both variables are present, and
// 100 applies when neither is.
int PumpTickUs(int cadenceMs) {
  // A value that is no number is warned about: microseconds then give the default tick,
  // milliseconds count it as 0.
  constexpr uint64_t kMost = 1'000'000'000;
  int tick = 100;
  if (Env_Present("TG_PM4_TICK_US")) {
    const uint64_t u = Env_Number("TG_PM4_TICK_US", 100, 0, kMost);
    // Clamped between 10 us and one vblank period, so resting cannot outlast the cadence by
    // design: with a 16 ms cadence, 5 becomes 10 and 50,000 becomes 16,000.
    tick = int(std::max<uint64_t>(std::min<uint64_t>(u, 1000ull * uint64_t(cadenceMs)), 10));
  } else if (Env_Present("TG_PM4_TICK_MS")) {
    const uint64_t m = Env_Number("TG_PM4_TICK_MS", 0, 0, kMost);
    // The clamp is done in milliseconds before scaling, so 0 becomes 1000 us and, with a 16 ms
    // cadence, 40 becomes 16,000 us.
    tick = int(std::max<uint64_t>(std::min<uint64_t>(m, uint64_t(cadenceMs)), 1) * 1000);
  }
  return tick;
}

PumpConfig PumpConfigFromEnvironment() {
  PumpConfig c;
  int period = VblankPeriodUs();
  // Whole milliseconds, rounded down but never below 1: a period of 16,667 us gives 16, and one of
  // 500 us gives 1 instead of 0.
  int cadence = period / 1000 < 1 ? 1 : period / 1000;
  c.tickUs = PumpTickUs(cadence);
  c.tickCountMode = Env_Present("TG_VBLANK_TICKCOUNT");
  // Tick-count mode adds a full tick per call however long the rest took. An eager tick only
  // yields, so it would be counted as time that never passed; the two are therefore exclusive.
  c.eager = !Env_Present("TG_PM4_NO_EAGER_TICK") && !c.tickCountMode;
  c.fastHeld = !Env_Present("TG_PM4_NO_FAST_HELD");
  return c;
}

// Must run before the first Tick, which calls nowNs, nap and yield without checking them. Hooks
// already set by the caller are kept. The walk and vblank hooks stay null on purpose: null there
// selects the real path.
void PumpTicker::Begin() {
  if (env.nowNs == nullptr) env.nowNs = SteadyNs;
  if (env.nap == nullptr) env.nap = RealNap;
  if (env.yield == nullptr) env.yield = RealYield;
  // The first deadline is now, so outside tick-count mode the first tick that reaches the due
  // check delivers a vblank.
  deadlineNs = env.nowNs();
  napUs = config.tickUs;
  vblanks = 0;
  accumulatorUs = 0;
  lastCursor = 0xFFFFFFFFu;
  lastProductive = false;
}

// Returns true only when a vblank was delivered. A caller that replaces env.walk must replace
// env.vblank too: the callback lookup is skipped on that path, so host stays null and the real
// vblank would call through it.
bool PumpTicker::Tick() {
  // 1. Rest.
  int64_t restStart = env.nowNs();
  // Progress suggests more work is close behind, so the next tick only yields the processor
  // instead of sleeping.
  if (lastProductive && config.eager) {
    env.yield();
    Count(kEager);
  } else if (config.fastHeld) {
    env.nap(napUs);
    // Backs off after progress stops. With a 100 us tick the naps run 5, 10, 20, 40, 80 and then
    // 100; the doubling is capped, so 80 goes to 100 and not 160. Once at the full tick, naps are
    // no longer counted as fast.
    if (napUs < config.tickUs) {
      Count(kHeldFast);
      napUs = napUs * 2 < config.tickUs ? napUs * 2 : config.tickUs;
    }
  } else {
    env.nap(config.tickUs);
  }
  lastRestNs = env.nowNs() - restStart;
  Count(kSleepNs, uint64_t(lastRestNs));
  Count(kTicks);
  ++tickNumber;
  // Cleared before the early return below, so a tick that finds no callback is followed by a nap
  // and cannot turn into a yield loop.
  lastProductive = false;

  // 2-5. Time stamps, the callback, the walk.
  uint32_t device = 0;
  PPCFunc* host = nullptr;
  uint32_t callback = 0;
  bool productive;
  if (env.walk != nullptr) {
    productive = env.walk(base);
  } else {
    // Time stamps and split interrupts are serviced before the callback lookup, so both keep going
    // while the title has no callback.
    WriteTimeStampBundle(base);
    split::ServiceInterrupts();
    callback = Vd_InterruptCallbackVa();
    host = CallbackHost(callback);
    if (host == nullptr) return false;
    device = DeviceBlock();
    productive = false;
    // Without a device block or an initialised ring the walk is skipped, but the tick carries on
    // and can still deliver a vblank, with 0 as user data if there is no block.
    if (device != 0 && Pm4_RingInitialized()) {
      // Filled before the walk because the walk can meet an INTERRUPT packet, and the delivery
      // function drops interrupts while host is null.
      g_pumpIsr.ctx.store(ctx, std::memory_order_relaxed);
      g_pumpIsr.base.store(base, std::memory_order_relaxed);
      g_pumpIsr.callback.store(callback, std::memory_order_relaxed);
      g_pumpIsr.userData.store(device, std::memory_order_relaxed);
      // The release store pairs with the acquire load in DeliverCommandProcessorInterrupt: a
      // thread that sees host also sees the four fields stored above it.
      g_pumpIsr.host.store(host, std::memory_order_release);
      productive = RealWalk(*this, device);
    }
  }
  if (productive) {
    Count(kProductive);
    // Adds up only the rests that came right before progress, which shows how much sleeping
    // delayed work, as opposed to sleeping while idle.
    Count(kSleepBeforeProductiveNs, uint64_t(lastRestNs));
    // Restarts the backoff from its shortest nap. With eager on, the very next tick yields, and
    // the 5 us nap comes after the first walk without progress.
    napUs = 5;
    lastProductive = config.eager;
  }

  // 6. The residual-time poison of the slow-frame table.
  static const int poisonMs = [] {
    const int p = int(Env_Number("TG_PUMP_POISON_MS", 0, 0, 60'000));
    if (p > 0)
      std::fprintf(stderr,
                   "[vd] TG_PUMP_POISON_MS=%d — burning %d ms every 64th pump tick OUTSIDE the "
                   "walk and the sleep. The slow-frame table's RESIDUAL column must report it; "
                   "walk and sleep must not.\n",
                   p, p);
    return p;
  }();
  if (poisonMs > 0 && env.walk == nullptr && tickNumber % 64 == 0) {
    // Spins instead of napping, so the lost time lands in neither the sleep total nor the walk
    // total.
    int64_t until = SteadyNs() + int64_t(poisonMs) * 1000000;
    while (SteadyNs() < until) {
    }
  }

  // 7. Is a vblank due?
  int64_t period = int64_t(VblankPeriodUs());
  if (config.tickCountMode) {
    // Vblanks here depend on the number of ticks, not the clock: at 100 us per tick and a 16,000
    // us period, one falls every 160 ticks. The remainder is kept, so a period that is no multiple
    // of the tick does not drift.
    accumulatorUs += config.tickUs;
    if (accumulatorUs < period) return false;
    accumulatorUs -= period;
  } else {
    int64_t now = env.nowNs();
    if (now < deadlineNs) return false;
    // Steps from the old deadline, not from now, so lateness does not add up. The floor limits the
    // backlog to four periods. With 16 ms: deadline 100 and now 103 gives 116; after a stall to
    // 500 it gives 436, and the following ticks catch up with one vblank each.
    int64_t next = deadlineNs + period * 1000;
    int64_t floor = now - 4 * period * 1000;
    deadlineNs = next > floor ? next : floor;
  }

  int cadence = int(period / 1000) < 1 ? 1 : int(period / 1000);
  uint64_t every = PumpTraceCadence(cadence);
  // 8. The once-a-second traces.
  if (env.vblank == nullptr && device != 0 && vblanks % every == 0) {
    if (TG_ENV_CACHED(Env_Present, "TG_RING_TRACE")) RingTrace(base, device, config.tickUs);
    if (TG_ENV_CACHED(Env_Present, "TG_SWAPQ_TRACE")) SwapQueueTrace(base, device);
  }
  // 9-12. The vblank itself.
  if (env.vblank != nullptr) {
    env.vblank(base);
  } else {
    if (vblanks == 0)
      std::fprintf(stderr, "[kernel] delivering first vblank to %08X(0, %08X)\n", callback, device);
    if (!TG_ENV_CACHED(Env_Present, "TG_NO_VBLANK_GATE")) {
      // Sets bit 0 and keeps the others. It has to come before the callback, which would otherwise
      // run with the bit possibly clear.
      be<uint32_t>* gate = GuestWord(base, kVblankGate);
      *gate = uint32_t(*gate) | 1u;
    }
    int forced = g_fpsCapValue.load(std::memory_order_relaxed);
    if (device != 0 && forced >= 0) {
      be<uint32_t>* field = GuestWord(base, device + kDevPresentInterval);
      uint32_t asked = *field;
      // Compared before every vblank, because the title may store its own value again at any time.
      // Writing only on a difference makes g_fpsCapWrites count real overrides, and the first of
      // them is logged.
      if (asked != uint32_t(forced)) {
        if (g_fpsCapWrites.fetch_add(1, std::memory_order_relaxed) == 0)
          std::fprintf(stderr,
                       "[kernel] fps cap: the title asked for present-interval field %u (%u "
                       "vblanks); forcing %u (%u vblanks)\n",
                       asked, PresentIntervalVblanks(asked), uint32_t(forced),
                       PresentIntervalVblanks(uint32_t(forced)));
        *field = uint32_t(forced);
      }
    }
    int64_t start = SteadyNs();
    RealVblank(*this, host, device);
    Count(kIsrNs, uint64_t(SteadyNs() - start));
  }
  ++vblanks;
  if (env.vblank == nullptr && (vblanks == 1 || vblanks % every == 0))
    std::fprintf(stderr, "[kernel] vblank #%" PRIu64 " delivered to %08X(0, %08X)\n", vblanks,
                 callback, device);
  return true;
}

PumpStats PumpStats_Read() {
  PumpStats s;
  uint64_t* out[9] = {&s.ticks,       &s.sleepNs,         &s.walkNs,
                      &s.isrNs,       &s.productiveTicks, &s.sleepBeforeProductiveNs,
                      &s.walkStartNs, &s.eagerTicks,      &s.heldFastTicks};
  // Each value is loaded on its own, so the figures can be a few updates apart while the pump
  // runs; they are not one consistent snapshot.
  for (int i = 0; i < 9; ++i) *out[i] = g_stats.v[i].load(std::memory_order_relaxed);
  return s;
}

RendererPumpTimes Pm4_PumpTimes() {
  RendererPumpTimes t;
  t.sleepNs = g_stats.v[kSleepNs].load(std::memory_order_relaxed);
  t.walkNs = g_stats.v[kWalkNs].load(std::memory_order_relaxed);
  // Nonzero means a walk is under way whose time walkNs does not include yet.
  t.walkStartNs = g_stats.v[kWalkStartNs].load(std::memory_order_relaxed);
  t.walkCpuSeconds = split::WalkCpuSeconds();
  return t;
}

RendererPumpTicks Pm4_PumpTicks() {
  const PumpStats p = PumpStats_Read();
  RendererPumpTicks t;
  t.ticks = p.ticks;
  t.sleepNs = p.sleepNs;
  t.walkNs = p.walkNs;
  t.isrNs = p.isrNs;
  t.productiveTicks = p.productiveTicks;
  t.sleepBeforeProductiveNs = p.sleepBeforeProductiveNs;
  t.eagerTicks = p.eagerTicks;
  t.heldFastTicks = p.heldFastTicks;
  return t;
}

bool Pm4_SplitFigures(uint64_t counters[22], uint32_t unmetAddress[4], uint64_t unmetCount[4]) {
  // Ties the array size promised in the signature to the splitter's own count, so adding a counter
  // there fails to build instead of being left out silently.
  static_assert(split::kCounters == 22);
  // With the split off, the caller's arrays are left untouched, so they may be read only after a
  // true result.
  if (!split::g_on.load(std::memory_order_relaxed)) return false;
  const split::StatsCopy s = split::GetStats();
  for (int i = 0; i < 22; ++i) counters[i] = s.counter[i];
  for (int i = 0; i < 4; ++i) {
    unmetAddress[i] = s.unmetAddress[i];
    unmetCount[i] = s.unmetCount[i];
  }
  return true;
}

void* Vd_MirrorMutex() { return &g_mirrorMutex; }

void DeliverCommandProcessorInterrupt() {
  PPCFunc* fn = g_pumpIsr.host.load(std::memory_order_acquire);
  // Nothing has been published before the first real walk, so an interrupt arriving then is
  // dropped, not queued.
  if (fn == nullptr) return;
  std::lock_guard lock(g_mirrorMutex);
  // This is the pump's own guest context, the one vblank callbacks run on, so the call overwrites
  // registers there.
  PPCContext& ctx = *g_pumpIsr.ctx.load(std::memory_order_relaxed);
  uint8_t* base = g_pumpIsr.base.load(std::memory_order_relaxed);
  uint32_t callback = g_pumpIsr.callback.load(std::memory_order_relaxed);
  uint32_t device = g_pumpIsr.userData.load(std::memory_order_relaxed);
  uint32_t mirror = *GuestWord(base, device + kDevMirror);
  // The furthest word read is at mirror + 14 and ends at mirror + 18 (hex), so the upper limit
  // FFFFFFE8 keeps the reads from running past 4 GiB. The lower limit rejects null and the page
  // above it.
  if (TG_ENV_CACHED(Env_Present, "TG_ISR_TRACE") && mirror >= 0x1000 && mirror < 0xFFFFFFE8u) {
    static std::atomic<int> traced{0};
    int n = traced.fetch_add(1, std::memory_order_relaxed);
    if (n < 24) {
      uint32_t s4 = *GuestWord(base, mirror + 0x10), s5 = *GuestWord(base, mirror + 0x14);
      std::fprintf(stderr,
                   "[kernel] isr[%d] %s mirror=%08X SCRATCH_REG4=%08X SCRATCH_REG5=%08X%s\n", n,
                   "at INTERRUPT packet", mirror, s4, s5,
                   s4 == 0x0BADF00Du ? "   <-- POISONED, the ISR will call 0x0BADF00D"
                   : s4 == 0         ? "   (unarmed, the ISR will skip)"
                                     : "   (armed)");
    }
  }
  if (g_pumpIsr.delivered.fetch_add(1, std::memory_order_relaxed) == 0)
    std::fprintf(stderr,
                 "[kernel] delivering first command-processor interrupt to %08X(1, %08X) — the "
                 "ring is being consumed\n",
                 callback, device);
  static const bool perCpu = !Env_Present("TG_ISR_SINGLE_CPU");
  uint32_t mask = 0;
  // The mirror's first word names the processors to interrupt, one bit each for six. It is sampled
  // once, so a callback that changes the word does not alter the loop below.
  if (perCpu && mirror >= 0x1000 && mirror < 0xFFFFFFE8u) mask = *GuestWord(base, mirror) & 0x3F;
  // No processor named, no usable mirror, or TG_ISR_SINGLE_CPU: the callback still runs once,
  // under the context's current processor number.
  if (mask == 0) {
    ctx.r3.u64 = 1;
    ctx.r4.u64 = device;
    fn(ctx, base);
    return;
  }
  // The callback finds its processor number in the block r13 points to, so writing it there makes
  // one thread stand in for each processor in turn. The old number is put back afterwards, or
  // later vblank callbacks would run under the last one used.
  uint8_t* processor = base + ctx.r13.u32 + kPcrProcessorNumber;
  uint8_t saved = *processor;
  for (uint32_t cpu = 0; cpu < 6; ++cpu) {
    // A mask of 05 calls the callback twice, as processor 0 and then as processor 2.
    if (!(mask & (1u << cpu))) continue;
    *processor = uint8_t(cpu);
    // Set again for every call, since the previous callback is free to change r3 and r4.
    ctx.r3.u64 = 1;
    ctx.r4.u64 = device;
    fn(ctx, base);
    g_isrPerCpuDeliveries.fetch_add(1, std::memory_order_relaxed);
  }
  *processor = saved;
}

// Thread body that never returns. Everything the ticks rely on, including the interrupt and draw
// sinks, is installed before the loop starts.
void GraphicsInterruptPump() {
  ThreadBudget_NameSelf("tg-pump");
  RvEnsureAltStack();
  // Lives as long as the thread, which the process never joins.
  auto* context = new GuestThreadContext(kPumpProcessor, kPumpStack);
  auto* ticker = new PumpTicker;
  ticker->config = PumpConfigFromEnvironment();
  ticker->base = g_memory.base;
  ticker->ctx = &context->ppcContext;
  int period = VblankPeriodUs();
  g_cadenceMs = period / 1000 < 1 ? 1 : period / 1000;
  std::fprintf(stderr,
               "[kernel] graphics interrupt pump started (%d ms vblank cadence, %d us ring tick)\n",
               g_cadenceMs, ticker->config.tickUs);

  // An out-of-range TG_FPS_CAP was reported and counts as unset, so forcing always applies.
  int envCap = Vd_EnvFpsCap();
  {
    std::string interval = Env_Value("TG_PRESENT_INTERVAL");
    // Only the exact strings "1" and "3" are recognised; anything else, unset included, means 2.
    int vblanksPer = interval == "1" ? 1 : interval == "3" ? 3 : 2;
    // Stored in the title's own encoding, ready to be written to the field: 1 vblank becomes 0, 2
    // stays 2 and 3 becomes 4.
    g_fpsCapValue.store(vblanksPer == 1 ? 0 : vblanksPer == 3 ? 4 : 2);
    int settingsCap = Settings_FpsCap();
    // The environment outranks the settings, and 500 stands for neither being set. The number is
    // used here only for the message; with an 8 ms cadence and interval 2, the cap printed is 16
    // ms.
    int requested = envCap > 0 ? envCap : settingsCap > 0 ? settingsCap : 500;
    std::fprintf(stderr,
                 "[kernel] fps cap: %d fps requested — vblank period %d ms, present interval %d, "
                 "so the cap is %d ms and the ladder steps %d ms\n",
                 requested, g_cadenceMs, vblanksPer, vblanksPer * g_cadenceMs, g_cadenceMs);
  }

  if (Env_Present("TG_PM4_NO_CP_INTERRUPT"))
    std::fprintf(stderr,
                 "[kernel] TG_PM4_NO_CP_INTERRUPT: ring will be consumed but source 1 stays "
                 "down\n");
  else
    Pm4_SetInterruptSink(DeliverCommandProcessorInterrupt);

  bool rendererUp = VkRenderer_Init();
  Handoff_SetRendererUp(rendererUp);
  // Draws are also wanted when no renderer came up but the handoff is recording. With neither, the
  // ring is still walked, without this sink or the split.
  if (rendererUp || Handoff_Recording()) {
    Pm4_SetDrawSink(VkRenderer_Draw);
    Pm4_StartSplit(g_memory.base);
  }

  std::fprintf(stderr, "[kernel] eager tick %s\n",
               ticker->config.eager
                   ? "ON (a walk that made progress skips the next sleep; TG_PM4_NO_EAGER_TICK=1 "
                     "restores the unconditional sleep)"
                   : "OFF (unconditional sleep before every walk)");
  std::fprintf(stderr, "[kernel] fast-retry backoff %s\n",
               ticker->config.fastHeld
                   ? "ON (after an unproductive walk the nap starts at 5 us and doubles to the "
                     "tick floor; TG_PM4_NO_FAST_HELD=1 restores the flat tick)"
                   : "OFF (flat tick sleep after every walk)");
  // Called last, because it takes the first vblank deadline from the clock; any earlier, and the
  // time spent starting the renderer would count as missed vblanks.
  ticker->Begin();
  for (;;) ticker->Tick();
}
