// Audio substitution is not built yet: nothing loads, nothing is replaced.
#include "runtime/kernel/audio/xma.h"

void XmaSubst_Load() {}

void XmaSubst_Swap(unsigned, XmaHostCtx&, const uint8_t*, int, size_t) {}
