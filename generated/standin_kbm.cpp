// The title's own keyboard-side pieces as the stand-in carries them: the set-source
// function of its input-command system.
#include "standin_kbm.h"

#include <bit>

#include "standin.h"

// set-source(controller r3, token r4, value f1, f2): records (token, value) in the
// controller's log so that scenes and tests see what the host fed.
PPC_FUNC_IMPL(sub_827FF3A0) {
  const uint32_t controller = ctx.r3.u32;
  if (controller == 0) return;
  const uint32_t n = PPC_LOAD_U32(controller + kStandinSourceLogCount);
  if (n < kStandinSourceLogEntries) {
    const uint32_t at = controller + kStandinSourceLog + 8 * n;
    PPC_STORE_U32(at, ctx.r4.u32);
    PPC_STORE_U32(at + 4, std::bit_cast<uint32_t>(float(ctx.f1.f64)));
    PPC_STORE_U32(controller + kStandinSourceLogCount, n + 1);
  }
}
PPC_WEAK_FUNC(sub_827FF3A0);
