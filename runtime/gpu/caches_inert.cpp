// The caches' answers while no shader is translated and no pipeline is built.
#include <atomic>

#include "runtime/cpu/core/env.h"
#include "runtime/gpu/caches.h"

namespace {
std::atomic<bool> g_bootDone{false};
}

bool LoadShaders() { return true; }
size_t ShaderTableSize() { return 0; }
void PrewarmPipelines() {}
void MarkBootDone() { g_bootDone.store(true); }
bool BootDone() { return g_bootDone.load(); }
void ReserveCacheTables() {}
void PipelineJitDrain() {}
bool PipelineJitAsyncOn() {
  static const bool sync = Env_Present("TG_VK_SYNC_PIPELINE");
  return !sync;
}
