// The one switch that turns the title's own keyboard and mouse off; the file system's
// keyboard-prompt overlay follows it.
#include "runtime/cpu/core/env.h"
#include "runtime/kernel/xam/kbm/input.h"

bool NativeKbm_Enabled() { return !TG_ENV_CACHED(Env_Present, "TG_NO_NATIVE_KBM"); }
