// The draw path's answers while it records nothing.
#include <cstdio>

#include "runtime/cpu/core/env.h"
#include "runtime/gpu/draw_path.h"

bool NoDriverRecord() {
  static const bool on = [] {
    const bool set = Env_Present("TG_VK_NO_DRIVER_RECORD");
    if (set)
      std::fprintf(stderr,
                   "[vk] TG_VK_NO_DRIVER_RECORD=1 — the record path is skipped; all decode, "
                   "uploads and caches still run. NOTHING WILL BE DRAWN.\n");
    return set;
  }();
  return on;
}

bool DrawPath_HasChunkRecorder() { return false; }
bool OrderGateArmed() {
  static const bool on = Env_Present("TG_VK_ORDER_GATE");
  return on;
}
void DrawPath_ResetRecorder(uint32_t) {}
void DrawPath_SubmittedOrder(std::vector<uint64_t>& out) { out.clear(); }
