// Device-follow prompts: the device the player used last, which the prompt art and
// wordings and mouse look follow.
#include <atomic>

#include "runtime/cpu/core/env.h"
#include "runtime/kernel/xam/kbm/input.h"
#include "runtime/kernel/xam/kbm_internal.h"

namespace {
constexpr uint32_t kKeyboard = 0, kPad = 1;
std::atomic<uint32_t> g_wantedDevice{kKeyboard};
}  // namespace

namespace kbm {
bool PadInUse() { return g_wantedDevice.load() == kPad; }
void ResetPromptsForTests() { g_wantedDevice.store(kKeyboard); }
}  // namespace kbm

void NativeKbm_NoteDeviceInput(bool pad) {
  if (kbm::g_phase.load() != kbm::kLive || TG_ENV_CACHED(Env_On, "TG_NO_KB_PROMPTS")) return;
  g_wantedDevice.exchange(pad ? kPad : kKeyboard);
}
