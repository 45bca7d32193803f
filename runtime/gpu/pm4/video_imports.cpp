// The video-driver imports: video mode and display records, ring and interrupt
// registration, the swap packet, and the vblank period that carries the frame cap.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/core/guest_code.h"
#include "runtime/gpu/pm4/command_processor.h"
#include "runtime/gpu/pm4/pm4_internal.h"
#include "runtime/gpu/pm4/pump_internal.h"
#include "runtime/host/host.h"
#include "runtime/kernel/memory/heap.h"

namespace {
// The display imports and the swap packet's fallback size share these two values, so the guest is
// told of one size only, 1280x720.
constexpr uint32_t kDisplayWidth = 1280;
constexpr uint32_t kDisplayHeight = 720;
constexpr uint32_t kSwapPacketDwords = 64;
constexpr uint32_t kSwapPayloadDwords = 12;

std::atomic<uint32_t> g_interruptCallback{0};
std::atomic<uint32_t> g_interruptUserData{0};
std::atomic<uint32_t> g_ringBufferBase{0};
std::atomic<uint32_t> g_ringBufferSize{0};
std::atomic<uint32_t> g_rptrWriteback{0};
std::atomic<uint32_t> g_gpuIdentifier{0};
std::atomic<bool> g_pumpRunning{false};

// Held while the period is first computed and whenever g_vblankPeriodLocked is touched, since that
// flag is a plain bool. The period itself is atomic, so the usual read in VblankPeriodUs takes no
// lock.
std::mutex g_periodMutex;
std::atomic<int> g_vblankPeriodUs{0};
bool g_vblankPeriodLocked = false;

// A cap from the settings or the options screen: half its frame time, at least 1 ms.
int PeriodForCap(int cap) {
  // The floor of 1000 us also serves as the period for no cap, so 0 and 500 give the same result.
  // A cap of 60 gives 500000 / 60 = 8333 us, two periods to a frame.
  if (cap <= 0) return 1000;
  int p = 500000 / cap;
  return p <= 1000 ? 1000 : p;
}

// Call with g_periodMutex held, because it may set g_vblankPeriodLocked. TG_VBLANK_MS wins over
// TG_FPS_CAP, and either one pins the period; the settings come last and leave it changeable. No
// path returns less than 1000, which keeps 0 free to mean "not computed yet".
int ComputePeriodLocked() {
  if (Env_Present("TG_VBLANK_MS")) {
    // Below 2 counts as 1, and so does a value that is no number (after its warning).
    const int v = int(Env_Number("TG_VBLANK_MS", 1, 0, 1'000'000));
    g_vblankPeriodLocked = true;
    return (v < 2 ? 1 : v) * 1000;
  }
  if (int cap = Vd_EnvFpsCap(); cap > 0) {
    g_vblankPeriodLocked = true;
    // Whole milliseconds here, unlike PeriodForCap: a cap of 60 gives 1000 / 120 = 8 ms, so 8000
    // us and not 8333.
    int ms = 1000 / (2 * cap);
    return (ms < 1 ? 1 : ms) * 1000;
  }
  return PeriodForCap(Settings_FpsCap());
}

// Resolves the whole of T, not just its first byte: the swap packet's array type asks for 64 * 4 =
// 256 bytes. Callers treat a null result as an argument that was not given.
template <typename T>
T* Record(uint32_t guest) {
  return reinterpret_cast<T*>(MmGetHostRange(guest, sizeof(T)));
}

// The guest reads this record by byte offset, so the order and width of the fields are fixed:
// one20 lands at byte 32, refresh at 76 and width54 at 84, for 88 bytes in all. The be<> fields
// store big-endian values.
struct _XDISPLAY_INFORMATION {
  be<uint16_t> frontWidth, frontHeight;
  be<uint32_t> zero04[3];
  be<uint32_t> sizes[4];
  be<uint32_t> one20;
  be<uint32_t> zero24[3];
  be<uint32_t> one30;
  be<uint32_t> zero34[3];
  be<uint16_t> scaled[4];
  be<uint16_t> displayWidth, displayHeight;
  be<float> refresh;
  be<uint32_t> zero50;
  be<uint32_t> width54;
};
static_assert(sizeof(_XDISPLAY_INFORMATION) == 88);
}  // namespace

// Gives 0 both when the variable is absent and when its value is refused, so ComputePeriodLocked
// sees no pin in either case.
int Vd_FpsCapSwitch() {
  if (!Env_Present("TG_FPS_CAP")) return 0;
  const std::string text = Env_Value("TG_FPS_CAP");
  uint64_t v = 0;
  if (Env_ParseNumber(text.c_str(), 20, 500, &v)) return int(v);
  std::fprintf(stderr,
               "[vd] TG_FPS_CAP=%s is out of range (20..500) — IGNORED, using the 500 fps "
               "default.\n",
               text.c_str());
  return 0;
}

// The static reads the variable once per process, so a refused value is reported once.
// Vd_ResetPeriodForTesting does not clear it.
int Vd_EnvFpsCap() {
  static const int cap = Vd_FpsCapSwitch();
  return cap;
}

int VblankPeriodUs() {
  int p = g_vblankPeriodUs.load(std::memory_order_acquire);
  if (p != 0) return p;
  // Double-checked: a thread that waited here while another computed the period finds it stored
  // and does not compute it again.
  std::lock_guard lock(g_periodMutex);
  p = g_vblankPeriodUs.load(std::memory_order_relaxed);
  if (p == 0) {
    p = ComputePeriodLocked();
    g_vblankPeriodUs.store(p, std::memory_order_release);
  }
  return p;
}

bool Vd_PeriodLocked() {
  // Forces the first computation, which is what decides the flag. It has to come before the lock,
  // because VblankPeriodUs takes the same non-recursive mutex.
  VblankPeriodUs();
  std::lock_guard lock(g_periodMutex);
  return g_vblankPeriodLocked;
}

void Vd_ResetPeriodForTesting() {
  std::lock_guard lock(g_periodMutex);
  g_vblankPeriodUs.store(0);
  g_vblankPeriodLocked = false;
}

void Vd_SetFpsCapLive(int capFps) {
  // This check also makes sure that a period has been computed, so no later first read can replace
  // the value stored below.
  if (Vd_PeriodLocked()) {
    std::fprintf(stderr,
                 "[vd] frame cap menu change REFUSED — TG_FPS_CAP/TG_VBLANK_MS pins the period "
                 "for this run\n");
    return;
  }
  int period = PeriodForCap(capFps);
  char label[32];
  if (capFps <= 0)
    std::snprintf(label, sizeof label, "OFF");
  else
    std::snprintf(label, sizeof label, "%d fps", capFps);
  g_vblankPeriodUs.store(period, std::memory_order_release);
  std::fprintf(stderr,
               "[vd] frame cap now %s — vblank period %d us (cap %d us; the guest's cached "
               "refresh rate updates at the next launch)\n",
               label, period, 2 * period);
}

void Vd_FillVideoMode(_XVIDEO_MODE* mode) {
  if (mode == nullptr) return;
  std::memset(static_cast<void*>(mode), 0, sizeof *mode);
  mode->dwDisplayWidth = kDisplayWidth;
  mode->dwDisplayHeight = kDisplayHeight;
  mode->fIsInterlaced = 0;
  mode->fIsWideScreen = 1;
  mode->fIsHiDef = 1;
  // The rate is that of the vblank period, twice the frame cap: a cap of 60 has a period of 8333
  // us and reports about 120 Hz.
  mode->RefreshRate = float(1000000.0 / double(VblankPeriodUs()));
  mode->VideoStandard = 1;
  mode->Reserved[0] = 0x4A;
  mode->Reserved[1] = 1;
}

// Each field is loaded on its own, so a registration running at the same time may show in some
// fields and not in others.
VdState Vd_GetState() {
  return {g_interruptCallback.load(), g_interruptUserData.load(), g_ringBufferBase.load(),
          g_ringBufferSize.load(),    g_rptrWriteback.load(),     g_gpuIdentifier.load()};
}
bool Vd_PumpRunning() { return g_pumpRunning.load(std::memory_order_acquire); }
uint32_t Vd_InterruptCallbackVa() { return g_interruptCallback.load(std::memory_order_acquire); }
uint32_t Vd_InterruptUserData() { return g_interruptUserData.load(std::memory_order_acquire); }
uint32_t Vd_RptrWriteback() { return g_rptrWriteback.load(std::memory_order_acquire); }

// Returns the dwords reserved: 0 for a null packet address, otherwise 64, even when the packet's
// range does not resolve and nothing is written. The other pointers are optional: a missing fetch
// record becomes six zeros, a missing front word 0, and missing sizes 1280 and 720.
uint32_t VdSwap_x(uint8_t* base, uint32_t packet, uint32_t fetchRecord, uint32_t frontWord,
                  uint32_t widthPtr, uint32_t heightPtr) {
  if (packet == 0) return 0;
  auto* out = Record<be<uint32_t>[kSwapPacketDwords]>(packet);
  if (out == nullptr) return kSwapPacketDwords;
  auto* fetch = Record<be<uint32_t>[6]>(fetchRecord);
  auto* front = Record<be<uint32_t>>(frontWord);
  auto* width = Record<be<uint32_t>>(widthPtr);
  auto* height = Record<be<uint32_t>>(heightPtr);
  uint32_t fb = front != nullptr ? uint32_t(*front) : 0;
  uint32_t w = width != nullptr ? uint32_t(*width) : kDisplayWidth;
  uint32_t h = height != nullptr ? uint32_t(*height) : kDisplayHeight;
  be<uint32_t>* p = *out;
  // One header and the six fetch words fill p[0] to p[6]; a second header and its four words fill
  // p[7] to p[11]. Together they are the 12 of kSwapPayloadDwords, which must change with this
  // layout.
  p[0] = 0x00054800u;
  for (int i = 0; i < 6; ++i) p[1 + i] = fetch != nullptr ? uint32_t((*fetch)[i]) : 0u;
  p[7] = 0xC0036400u;
  p[8] = 0x53574150u;
  p[9] = fb;
  p[10] = w;
  p[11] = h;
  // Fills the other 52 dwords with no-ops so that old buffer contents are not left behind the
  // packet. TG_NO_SWAP_PAD leaves them as they were, while the return value stays 64.
  if (!TG_ENV_CACHED(Env_Present, "TG_NO_SWAP_PAD"))
    for (uint32_t i = kSwapPayloadDwords; i < kSwapPacketDwords; ++i) p[i] = 0x80000000u;
  static std::once_flag first;
  std::call_once(first, [&] {
    std::fprintf(stderr,
                 "[kernel] VdSwap: first swap packet written to %08X (front buffer %08X, %ux%u, "
                 "%u dwords + %u no-op dwords = %u reserved)\n",
                 packet, fb, w, h, kSwapPayloadDwords, kSwapPacketDwords - kSwapPayloadDwords,
                 kSwapPacketDwords);
  });
  return kSwapPacketDwords;
}

TG_IMPORT(VdInitializeEngines) {
  std::fprintf(stderr, "[kernel] VdInitializeEngines(%08X, callback=%08X, %08X, %08X, %08X)\n",
               ctx.r3.u32, ctx.r4.u32, ctx.r5.u32, ctx.r6.u32, ctx.r7.u32);
}

// Only logs: the callback, the ring and the pump flag stay as they are.
TG_IMPORT(VdShutdownEngines) { std::fprintf(stderr, "[kernel] VdShutdownEngines\n"); }

TG_IMPORT(VdSetGraphicsInterruptCallback) {
  uint32_t callback = ctx.r3.u32, userData = ctx.r4.u32;
  std::fprintf(stderr, "[kernel] VdSetGraphicsInterruptCallback cb=%08X userData=%08X\n", callback,
               userData);
  // User data goes first, so a thread that sees the new callback also sees user data at least as
  // new.
  g_interruptUserData.exchange(userData);
  g_interruptCallback.exchange(callback);
  // The exchange lets one caller only start the pump thread. Later calls just replace the callback
  // and its data, which is why both are stored before this line.
  if (!g_pumpRunning.exchange(true)) std::thread(GraphicsInterruptPump).detach();
}

TG_IMPORT(VdInitializeRingBuffer) {
  uint32_t physical = ctx.r3.u32, sizeLog2 = ctx.r4.u32;
  // Keeps the low 29 bits and moves them into the window at 0xA0000000: physical 00100000 becomes
  // A0100000.
  uint32_t ring = (physical & 0x1FFFFFFFu) + 0xA0000000u;
  // The size is 8 << sizeLog2, so 12 gives 32768 bytes. The remainder keeps the shift below 32,
  // where it is defined; 29 and 30 wrap round to 1 and 2 bytes, which the next check refuses.
  uint32_t bytes = 1u << ((sizeLog2 + 3) % 32);
  std::fprintf(stderr,
               "[kernel] VdInitializeRingBuffer phys=%08X (virtual %08X) sizeLog2=%u -> %u "
               "bytes\n",
               physical, ring, sizeLog2, bytes);
  if (bytes < 4) {
    std::fprintf(stderr,
                 "[kernel] VdInitializeRingBuffer refused: a ring of %u byte%s holds no packet "
                 "dword — the ring in use is kept\n",
                 bytes, bytes == 1 ? "" : "s");
    return;
  }
  // Both refusals return before the first store, so the base and size kept here still match the
  // ring last handed to the command processor.
  if (!Pm4_RingFitsPhysical(ring, bytes)) {
    std::fprintf(stderr,
                 "[kernel] VdInitializeRingBuffer refused: %u bytes from physical %08X pass the "
                 "end of physical memory — no ring\n",
                 bytes, physical & 0x1FFFFFFFu);
    return;
  }
  g_ringBufferBase.exchange(ring);
  g_ringBufferSize.exchange(bytes);
  Pm4_SetRingBuffer(ring, bytes);
  if (TG_ENV_CACHED(Env_Present, "TG_PM4_BIN_CENSUS")) Pm4_BinCensusEnable();
}

TG_IMPORT(VdEnableRingBufferRPtrWriteBack) {
  uint32_t physical = ctx.r3.u32;
  uint32_t address = (physical & 0x1FFFFFFFu) + 0xA0000000u;
  g_rptrWriteback.exchange(address);
  std::fprintf(stderr,
               "[kernel] VdEnableRingBufferRPtrWriteBack phys=%08X (virtual %08X) "
               "blockSizeLog2=%u\n",
               physical, address, ctx.r4.u32);
}

TG_IMPORT(VdSetSystemCommandBufferGpuIdentifierAddress) {
  g_gpuIdentifier.exchange(ctx.r3.u32);
  std::fprintf(stderr, "[kernel] VdSetSystemCommandBufferGpuIdentifierAddress addr=%08X\n",
               ctx.r3.u32);
}

TG_IMPORT(VdGetSystemCommandBuffer) {
  // The buffer is one marker word and 144 zero bytes, resolved as one range, so it is written
  // whole or not at all. The identifier pointer is checked separately.
  if (uint8_t* buffer = MmGetHostRange(ctx.r3.u32, 4 + 144)) {
    *reinterpret_cast<be<uint32_t>*>(buffer) = 0xBEEF0000u;
    std::memset(buffer + 4, 0, 144);
  }
  if (auto* id = Record<be<uint32_t>>(ctx.r4.u32)) *id = 0xBEEF0001u;
}

TG_IMPORT(VdInitializeScalerCommandBuffer) {
  GuestArgs args{ctx, base};
  std::fprintf(stderr,
               "[kernel] VdInitializeScalerCommandBuffer(scaler=%08X, src=%08X, dst=%08X, %u "
               "dwords) -> 0 dwords written (no scaler yet)\n",
               args.U32(1), args.U32(2), args.U32(11), args.U32(12));
  // Zero dwords agrees with the destination buffer, which is left untouched.
  GuestResult(ctx, 0);
}

TG_IMPORT(VdQueryVideoMode) { Vd_FillVideoMode(Record<_XVIDEO_MODE>(ctx.r3.u32)); }
TG_IMPORT(XGetVideoMode) { Vd_FillVideoMode(Record<_XVIDEO_MODE>(ctx.r3.u32)); }
TG_IMPORT(VdQueryVideoFlags) { GuestResult(ctx, 3); }

TG_IMPORT(VdGetCurrentDisplayInformation) {
  auto* info = Record<_XDISPLAY_INFORMATION>(ctx.r3.u32);
  if (info == nullptr) return;
  std::memset(static_cast<void*>(info), 0, sizeof *info);
  info->frontWidth = uint16_t(kDisplayWidth);
  info->frontHeight = uint16_t(kDisplayHeight);
  info->sizes[0] = kDisplayWidth;
  info->sizes[1] = kDisplayHeight;
  info->sizes[2] = kDisplayWidth;
  info->sizes[3] = kDisplayHeight;
  info->one20 = 1;
  info->one30 = 1;
  // A quarter of the display size each way: 1280 / 4 = 320 and 720 / 4 = 180.
  info->scaled[0] = uint16_t(320);
  info->scaled[1] = uint16_t(180);
  info->scaled[2] = uint16_t(320);
  info->scaled[3] = uint16_t(180);
  info->displayWidth = uint16_t(kDisplayWidth);
  info->displayHeight = uint16_t(kDisplayHeight);
  // Fixed at 60, while Vd_FillVideoMode derives its rate from the vblank period; a changed cap
  // does not show here.
  info->refresh = 60.0f;
  info->width54 = kDisplayWidth;
}

TG_IMPORT(VdGetCurrentDisplayGamma) {
  if (auto* type = Record<be<uint32_t>>(ctx.r3.u32)) *type = 2u;
  if (auto* power = Record<be<uint32_t>>(ctx.r4.u32)) *power = 0x400E38E4u;
}

TG_IMPORT(VdSetDisplayMode) {
  std::fprintf(stderr, "[kernel] VdSetDisplayMode(%08X)\n", ctx.r3.u32);
  GuestResult(ctx, 0);
}

TG_IMPORT(VdPersistDisplay) {
  auto* out = Record<be<uint32_t>>(ctx.r4.u32);
  // Checked before the allocation, since without an output pointer the guest would never learn the
  // address of a block it has to free.
  if (out == nullptr) {
    GuestResult(ctx, 0);
    return;
  }
  void* block = g_heap.AllocPhysical(64, 32);
  uint32_t guest = MmGetGuestAddress(block);
  *out = guest;
  if (guest != 0)
    std::fprintf(stderr,
                 "[kernel] VdPersistDisplay(%08X) -> caller-owned block %08X (nothing is "
                 "actually persisted; the guest frees this immediately)\n",
                 ctx.r3.u32, guest);
  GuestResult(ctx, guest != 0 ? 1 : 0);
}

TG_IMPORT(VdRetrainEDRAM) { GuestResult(ctx, 0); }
TG_IMPORT(VdRetrainEDRAMWorker) { GuestResult(ctx, 0); }
TG_IMPORT(VdIsHSIOTrainingSucceeded) { GuestResult(ctx, 1); }

TG_IMPORT(VdCallGraphicsNotificationRoutines) {
  std::fprintf(stderr, "[kernel] VdCallGraphicsNotificationRoutines(%08X, %08X)\n", ctx.r3.u32,
               ctx.r4.u32);
}

TG_IMPORT(VdEnableDisableClockGating) {}

TG_IMPORT(VdSwap) {
  GuestArgs args{ctx, base};
  GuestResult(ctx,
              VdSwap_x(base, args.U32(1), args.U32(2), args.U32(6), args.U32(9), args.U32(10)));
}
