// Native keyboard and mouse are not built yet: never active, every feed is dropped.
#include "runtime/kernel/xam/kbm/input.h"

bool NativeKbm_Active() { return false; }
void NativeKbm_NoteDeviceInput(bool) {}
void NativeKbm_AddMouseLook(int32_t, int32_t) {}
void NativeKbm_CameraSurplus(float, float) {}
void NativeKbm_MoveKeys(uint32_t) {}
void NativeKbm_PanelKeyLevel(uint16_t, bool) {}
void NativeKbm_PushKey(uint16_t, uint16_t, bool, bool, uint16_t) {}
void NativeKbm_MouseDelta(int, int) {}
void NativeKbm_MouseButtons(uint32_t) {}
void NativeKbm_MouseWheel(int) {}
void NativeKbm_Pump(PPCContext&, uint8_t*) {}
uint32_t NativeKbm_PanelButtons() { return 0; }
uint32_t NativeKbm_HandleKeystroke(PPCContext&, uint8_t*) { return 1168; }
