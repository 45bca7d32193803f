// The native keyboard-and-mouse layer as the window loop and its pad composition use it,
// the completion of the title's asynchronous (overlapped) requests, notifications and the
// routing of application messages.
#pragma once

#include <cstdint>

#include "runtime/cpu/core/guest_code.h"

// False when TG_NO_NATIVE_KBM is set: no splice, no key feed, no keyboard-prompt overlay.
bool NativeKbm_Enabled();
// True while the title's own keyboard-and-mouse input is live.
bool NativeKbm_Active();
// The device the player used last: true for the controller, false for keyboard or mouse.
void NativeKbm_NoteDeviceInput(bool pad);
// True while the keyboard's version of the prompts is the one last served into guest memory.
bool NativeKbm_KeyboardPromptsServed();
void NativeKbm_AddMouseLook(int32_t dx, int32_t dy);
// The part of a mouse-camera deflection that did not fit on the stick, in stick units.
void NativeKbm_CameraSurplus(float x, float y);
// The movement keys held: W 1, S 2, A 4, D 8.
void NativeKbm_MoveKeys(uint32_t mask);
void NativeKbm_PanelKeyLevel(uint16_t vk, bool down);
// One keystroke for the title's keyboard feed; modifiers: Shift 8, Control 16, Alt 0x20.
void NativeKbm_PushKey(uint16_t vk, uint16_t ch, bool down, bool repeat, uint16_t modifiers);
void NativeKbm_MouseDelta(int dx, int dy);
// Buttons held: left 1, right 2, middle 4.
void NativeKbm_MouseButtons(uint32_t mask);
void NativeKbm_MouseWheel(int steps);
// The keyboard-and-mouse state machine's tick, run on a guest thread at every pad poll.
void NativeKbm_Pump(PPCContext& ctx, uint8_t* base);
// The pad buttons the keyboard's panel keys stand for while the PC options panel is open.
uint32_t NativeKbm_PanelButtons();
// Hands one keystroke of the dialog feed to the record at r5 (already cleared); the
// import's result: 0, or 1168 when nothing is queued.
uint32_t NativeKbm_HandleKeystroke(PPCContext& ctx, uint8_t* base);

// The guest's record of an asynchronous request.
struct GuestOverlapped {
  be<uint32_t> result;  // 997 while pending
  be<uint32_t> length;
  be<uint32_t> context;
  be<uint32_t> event;
  be<uint32_t> completionRoutine;
  be<uint32_t> completionContext;
  be<uint32_t> extendedError;
};
static_assert(sizeof(GuestOverlapped) == 28);

inline constexpr uint32_t kXamPending = 997;

// Writes the result and length, then sets the record's event when it is a live Event.
void CompleteOverlapped(GuestOverlapped* overlapped, uint32_t result, uint32_t length);
// The same for a guest address; nothing for 0 or a record that leaves guest memory.
void Xam_CompleteOverlapped(uint32_t overlapped, uint32_t result, uint32_t length);

// Queues {id, parameter} for every listener whose areas mask has bit (id >> 25) & 63; true
// when at least one listener took it. Any thread.
bool PostGuestNotification(uint32_t id, uint32_t parameter);

// Routes one application message (online glue, built-in handlers, content, refusal); the
// buffer is a host pointer into guest memory (null for guest 0). A Win32 code or HRESULT.
uint32_t DispatchAppMessage(uint32_t app, uint32_t message, uint8_t* buffer, uint32_t size,
                            uint32_t overlapped);
// The content application's enumeration message (254, 0x2000E); false when not it. Content,
// above this layer, defines it.
bool ContentDispatchAppMessage(uint32_t app, uint32_t message, uint8_t* params, uint32_t size,
                               be<uint32_t>* result);
