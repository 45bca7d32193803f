// The PC options screen: the title's Visuals screen is swallowed and the host settings panel
// opens instead, driven by the pad's buttons; every change goes to the settings store.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/core/guest_code.h"
#include "runtime/cpu/hooks/hooks.h"
#include "runtime/cpu/hooks/hooks_internal.h"
#include "runtime/gpu/renderer.h"
#include "runtime/host/host.h"

// Replaces the title's Visuals screen with the host settings panel and works that panel from the
// pad. The transition filter compares the hash of the requested screen with the Visuals one and,
// on a match, shows the overlay and tells its caller to drop the transition. While the overlay is
// visible, the pump turns newly pressed buttons into one action per call: move the selection,
// change a row, apply a resolution or close. Values live in the settings store; only the hash, the
// last buttons, the last action time and an open counter are kept here.
PPC_EXTERN_FUNC(sub_827815D0);

namespace {
// Guest address and length of the screen name that gets hashed; the 13 counts the letters of
// "OptionsVisual" without a terminator.
constexpr uint32_t kOptionsVisualText = 0x8206D900;
constexpr uint32_t kOptionsVisualLength = 13;
// Must match the cases 0 to 9 of ChangeRow, since the selection wraps by this count.
constexpr int kRows = 10;
constexpr int kCaps[] = {0, 30, 60, 90, 120, 240, 480};
constexpr int kMsaa[] = {0, 2, 4};
constexpr uint32_t kFallbackModes[][2] = {{1280, 720}, {2560, 1440}, {3840, 2160}, {5120, 2880}};
constexpr int kMaxModes = 32;
constexpr int64_t kDebounceNs = 180'000'000;

constexpr uint32_t kUp = 0x0001, kDown = 0x0002, kLeft = 0x0004, kRight = 0x0008;
constexpr uint32_t kA = 0x1000, kB = 0x2000, kX = 0x4000;

const PcOptionsOutputs kRealOutputs{[] { return std::chrono::steady_clock::now(); },
                                    Host_DisplayModeList,
                                    VkRenderer_MsaaSamples,
                                    VkRenderer_RequestInternalRes,
                                    VkRenderer_RequestSwapchainRebuild,
                                    Vd_SetFpsCapLive};
// Holds a pointer, not a copy, so a replacement table must stay alive for as long as it is
// installed.
std::atomic<const PcOptionsOutputs*> g_outputs{&kRealOutputs};
const PcOptionsOutputs& Out() { return *g_outputs.load(std::memory_order_relaxed); }

std::atomic<uint32_t> g_optionsVisualHash{0};
std::atomic<uint32_t> g_prevButtons{0};
std::atomic<int64_t> g_lastAction{0};
std::atomic<unsigned long long> g_opens{0};

bool Disabled() { return TG_ENV_CACHED(Env_Present, "TG_NO_PC_OPTIONS"); }

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Out().now().time_since_epoch())
      .count();
}

// Stops at either end of an N-entry list instead of wrapping: with N = 3, index 2 and delta 1 stay
// at 2.
template <size_t N>
int IndexClamped(int index, int delta) {
  return std::clamp(index + delta, 0, int(N) - 1);
}

// Moves only the pending resolution; nothing is rendered at the new size until
// ApplyPendingResolution runs.
void StepResolution(int delta) {
  uint32_t modes[kMaxModes][2];
  int count = Out().displayModes(&modes[0][0], kMaxModes);
  const uint32_t(*list)[2] = modes;
  if (count <= 0) {
    list = kFallbackModes;
    count = int(std::size(kFallbackModes));
  }
  unsigned w, h;
  Settings_PendingInternalRes(w, h);
  // A pending width of 0 means nothing is pending, so stepping starts from the current resolution;
  // otherwise repeated presses continue from the pending one.
  if (w == 0) Settings_InternalRes(w, h);
  int index = 0;
  // A size that is not in the list leaves index at 0, so stepping then starts from the first
  // entry.
  for (int i = 0; i < count; ++i)
    if (list[i][0] == w && list[i][1] == h) index = i;
  index = std::clamp(index + delta, 0, count - 1);
  Settings_SetPendingInternalRes(list[index][0], list[index][1]);
  std::fprintf(stderr, "[pcopt] resolution %ux%u PENDING — X applies\n", list[index][0],
               list[index][1]);
}

void ChangeRow(int row, int delta) {
  switch (row) {
    case 0:
      StepResolution(delta);
      break;
    case 1:
      // Adding 3 keeps the remainder from going negative: mode 0 with delta -1 gives 2 % 3 = 2,
      // wrapping to the last mode.
      Settings_SetDisplayMode(RvDisplayMode((int(Settings_DisplayMode()) + delta + 3) % 3));
      break;
    case 2:
      Settings_SetVSync(!Settings_VSync());
      // A swapchain's present mode is fixed when it is created, so a vsync change needs a new one.
      Out().requestSwapchainRebuild();
      break;
    case 3:
      Settings_SetShadowTier((Settings_ShadowTier() + delta + 3) % 3);
      break;
    case 4: {
      const int samples = Settings_Msaa();
      // Maps the sample count to its place in kMsaa: 0 to 0, 4 to 2, and any other count to 1.
      const int index = IndexClamped<std::size(kMsaa)>(samples == 4 ? 2 : samples != 0, delta);
      Settings_SetMsaa(kMsaa[index]);
      std::fprintf(stderr, "[pcopt] msaa %s — applies at next launch (this run renders at %dx)\n",
                   index == 0   ? "off"
                   : index == 1 ? "2x"
                                : "4x",
                   Out().msaaSamples());
      break;
    }
    case 5: {
      const int cap = Settings_FpsCap();
      int index = 0;
      // Starts at 1 because index 0 is already the fallback for a cap missing from the list. A cap
      // of 60 is found at 2, and a step right selects 90.
      for (int i = 1; i < int(std::size(kCaps)); ++i)
        if (kCaps[i] == cap) index = i;
      index = IndexClamped<std::size(kCaps)>(index, delta);
      Settings_SetFpsCap(kCaps[index]);
      Out().setFpsCapLive(kCaps[index]);
      break;
    }
    case 6: {
      const int fov = std::clamp(Settings_Fov() + delta, -10, 30);
      Settings_SetFov(fov);
      std::fprintf(stderr, "[pcopt] fov %+d — live\n", fov);
      break;
    }
    case 7: {
      const int sens = std::clamp(Settings_MouseSens() + delta, 1, 10);
      Settings_SetMouseSens(sens);
      std::fprintf(stderr, "[pcopt] mouse sensitivity %d — live\n", sens);
      break;
    }
    case 8:
      Settings_SetCrowdLodX10(Settings_CrowdLodX10() + 5 * delta);
      // Reads the value back from the store, so the line shows what is held after the setter ran;
      // 15 prints as 1.5.
      std::fprintf(stderr, "[pcopt] zombie detail %.1f — live\n", Settings_CrowdLodX10() * 0.1);
      break;
    case 9:
      Settings_SetShadowBiasX100(Settings_ShadowBiasX100() + 25 * delta);
      std::fprintf(stderr, "[pcopt] shadow bias %.2f — live\n", Settings_ShadowBiasX100() * 0.01);
      break;
  }
}

void ApplyPendingResolution() {
  unsigned pw, ph, w, h;
  Settings_PendingInternalRes(pw, ph);
  Settings_InternalRes(w, h);
  // A pending size that fails any of these tests is not cleared and stays pending.
  if (pw != 0 && (pw != w || ph != h) && Settings_ValidInternalRes(pw, ph)) {
    Settings_SetInternalRes(pw, ph);
    Out().requestInternalRes(pw, ph);
    Settings_SetPendingInternalRes(0, 0);
    std::fprintf(stderr, "[pcopt] resolution %ux%u APPLIED LIVE (and saved)\n", pw, ph);
  } else {
    std::fprintf(stderr, "[pcopt] X: nothing pending to apply\n");
  }
}
}  // namespace

void PcOptions_SetOutputsForTest(const PcOptionsOutputs* outputs) {
  g_outputs.store(outputs != nullptr ? outputs : &kRealOutputs);
}

bool PcOptions_FilterScreenTransition(PPCContext& ctx, uint8_t* base) {
  if (Disabled()) return false;
  uint32_t hash = g_optionsVisualHash.load(std::memory_order_relaxed);
  if (hash == 0) {
    // The title's hash routine runs on the live context, so all registers are saved and put back;
    // the transition must find its own arguments intact if it goes ahead.
    const PPCContext saved = ctx;
    ctx.r3.u64 = kOptionsVisualText;
    ctx.r4.u64 = kOptionsVisualLength;
    __imp__sub_827815D0(ctx, base);
    hash = ctx.r3.u32;
    ctx = saved;
    g_optionsVisualHash.store(hash, std::memory_order_relaxed);
    std::fprintf(stderr,
                 "[pcopt] \"OptionsVisual\" hashes to %08X (computed with the title's own "
                 "sub_827815D0) — selecting Visuals now opens the host settings panel; "
                 "TG_NO_PC_OPTIONS=1 restores the shipped screen\n",
                 hash);
  }
  // r4 carries the hash of the screen being entered. Zero doubles as "not computed yet", so it
  // never counts as a match.
  if (hash == 0 || hash != ctx.r4.u32) return false;
  Settings_SetOverlayVisible(true);
  // Marks every button as already held, so the press that selected Visuals does not also act on
  // the panel; a button must be released and pressed again.
  g_prevButtons.store(~0u, std::memory_order_relaxed);
  const unsigned long long opens = g_opens.fetch_add(1, std::memory_order_relaxed) + 1;
  unsigned w, h;
  Settings_InternalRes(w, h);
  std::fprintf(stderr,
               "[pcopt] Visuals -> host settings panel (open %llu) — showing res=%ux%u mode=%d "
               "vsync=%d tier=%d cap=%d fov=%+d\n",
               opens, w, h, int(Settings_DisplayMode()), Settings_VSync() ? 1 : 0,
               Settings_ShadowTier(), Settings_FpsCap(), Settings_Fov());
  return true;
}

void PcOptions_Pump(PPCContext&, uint8_t*, uint32_t buttons) {
  if (Disabled() || !Settings_OverlayVisible()) return;
  // Keeps only the bits that went from up to down since the last pump. The exchange comes before
  // the debounce test, so a press dropped there is not retried while the button stays held.
  const uint32_t pressed = buttons & ~g_prevButtons.exchange(buttons, std::memory_order_relaxed);
  if (pressed == 0) return;
  const int64_t now = NowNs();
  if (now - g_lastAction.load(std::memory_order_relaxed) < kDebounceNs) return;
  g_lastAction.store(now, std::memory_order_relaxed);

  const int row = Settings_OverlaySelection();
  // Up and down take priority over the other buttons, and down wins over up. Adding kRows - 1
  // steps back without going negative: row 0 goes to 9.
  if (pressed & (kUp | kDown)) {
    Settings_SetOverlaySelection((pressed & kDown) ? (row + 1) % kRows : (row + kRows - 1) % kRows);
  } else if (pressed & (kLeft | kRight)) {
    ChangeRow(row, (pressed & kRight) ? 1 : -1);
  } else if (pressed & kA) {
    ChangeRow(row, 1);
  } else if (pressed & kX) {
    ApplyPendingResolution();
  } else if (pressed & kB) {
    Settings_SetOverlayVisible(false);
    std::fprintf(stderr, "[pcopt] settings panel closed\n");
  }
}
