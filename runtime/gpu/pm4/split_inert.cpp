// The two-thread split is not built yet: the pump always keeps one thread.
#include <cerrno>
#include <ctime>

#include "runtime/gpu/pm4/command_processor.h"

namespace split {
std::atomic<bool> g_on{false};

bool Start(uint8_t*, void (*)()) { return false; }
void ServiceInterrupts() {}
void EnqueueShaderBind(uint32_t, uint64_t, const uint8_t*, uint32_t) {}
const DrawCtx* CurrentDraw() { return nullptr; }
Pm4PaletteWrites TakePalette() { return {}; }
uint32_t PaletteHighWater() { return 0; }
double WalkCpuSeconds() { return -1.0; }

void Nap(int microseconds) {
  if (microseconds <= 0) return;
  timespec ts{microseconds / 1000000, long(microseconds % 1000000) * 1000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}
}  // namespace split
