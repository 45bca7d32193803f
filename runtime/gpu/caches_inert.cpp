// The caches' answers while no shader is translated and no pipeline is built.
#include <atomic>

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
