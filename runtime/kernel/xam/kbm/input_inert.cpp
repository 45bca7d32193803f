// The parts of native keyboard and mouse not built yet: every feed is dropped.
#include "runtime/kernel/xam/kbm/input.h"

void NativeKbm_NoteDeviceInput(bool) {}
void NativeKbm_AddMouseLook(int32_t, int32_t) {}
void NativeKbm_CameraSurplus(float, float) {}
void NativeKbm_MoveKeys(uint32_t) {}
void NativeKbm_PanelKeyLevel(uint16_t, bool) {}
void NativeKbm_PushKey(uint16_t, uint16_t, bool, bool, uint16_t) {}
void NativeKbm_MouseDelta(int, int) {}
void NativeKbm_MouseButtons(uint32_t) {}
void NativeKbm_MouseWheel(int) {}
uint32_t NativeKbm_PanelButtons() { return 0; }
uint32_t NativeKbm_HandleKeystroke(PPCContext&, uint8_t*) { return 1168; }
