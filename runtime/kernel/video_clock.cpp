// The kernel's clocks and time-stamp bundle, as the graphics-interrupt pump reads them.
#include "runtime/gpu/pm4/command_processor.h"
#include "runtime/kernel/rtl.h"
#include "runtime/kernel/xex.h"

uint64_t Vd_KernelInterruptTime() { return KernelInterruptTime(); }
uint64_t Vd_KernelSystemTime() { return KernelSystemTime(); }
uint32_t Vd_TimeStampBundleAddress() {
  return __atomic_load_n(&g_keTimeStampBundle, __ATOMIC_ACQUIRE);
}
