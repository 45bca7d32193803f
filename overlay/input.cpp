// The overlay's input: the toggles on the main thread, and the queued SDL events turned
// into the held state Dear ImGui 1.86 reads (it has no event queue of its own).
#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <iterator>

#include <imgui/imgui.h>

#include "overlay/overlay.h"
#include "overlay/overlay_internal.h"

namespace qnet_overlay {

namespace {

// Carries SDL input from the thread that receives it to the frame that draws the overlay.
// QueueSdlEvent first handles the toggles (Shift+Tab, the Back+Start chord, Guide), then, while
// the panel is open, appends events that pass IsQueuedType to a queue guarded by sdl_mutex.
// DrainInput, called once per drawn frame before ImGui::NewFrame, takes the whole queue and turns
// it into the key, mouse and pad state in ImGuiIO. Held state lives on between batches, so
// ClearHeldInput has to run when the panel opens, before that frame's DrainInput.
bool IsQueuedType(uint32_t type) {
  switch (type) {
    case SDL_WINDOWEVENT:
    case SDL_KEYDOWN:
    case SDL_KEYUP:
    case SDL_TEXTINPUT:
    case SDL_MOUSEMOTION:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
    case SDL_MOUSEWHEEL:
    case SDL_CONTROLLERAXISMOTION:
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
      return true;
    default:
      return false;
  }
}

// Shift on a US layout, for keys typed while SDL text input is off.
char Shifted(char c) {
  static const char kPairs[][2] = {
      {'1', '!'},  {'2', '@'}, {'3', '#'},  {'4', '$'}, {'5', '%'}, {'6', '^'}, {'7', '&'},
      {'8', '*'},  {'9', '('}, {'0', ')'},  {'-', '_'}, {'=', '+'}, {'[', '{'}, {']', '}'},
      {'\\', '|'}, {';', ':'}, {'\'', '"'}, {',', '<'}, {'.', '>'}, {'/', '?'}, {'`', '~'}};
  for (const auto& p : kPairs)
    if (p[0] == c) return p[1];
  // A character with no pair comes back unchanged, such as a space. Letters don't get here:
  // DrainInput changes their case itself, because Caps Lock matters for them too.
  return c;
}

// The button's place in io.NavInputs, -1 for none. L1 and R1 change tabs in the panel, so
// they never reach FocusPrev/FocusNext.
int NavInputOf(int button) {
  switch (button) {
    case SDL_CONTROLLER_BUTTON_A:
      return ImGuiNavInput_Activate;
    case SDL_CONTROLLER_BUTTON_B:
      return ImGuiNavInput_Cancel;
    case SDL_CONTROLLER_BUTTON_Y:
      return ImGuiNavInput_Input;
    case SDL_CONTROLLER_BUTTON_X:
      return ImGuiNavInput_Menu;
    case SDL_CONTROLLER_BUTTON_DPAD_UP:
      return ImGuiNavInput_DpadUp;
    case SDL_CONTROLLER_BUTTON_DPAD_DOWN:
      return ImGuiNavInput_DpadDown;
    case SDL_CONTROLLER_BUTTON_DPAD_LEFT:
      return ImGuiNavInput_DpadLeft;
    case SDL_CONTROLLER_BUTTON_DPAD_RIGHT:
      return ImGuiNavInput_DpadRight;
    default:
      return -1;
  }
}

// Dear ImGui counts left 0, right 1, middle 2, while SDL puts middle before right, so the number
// can't be passed straight through. Extra buttons give -1, which DrainInput skips; it must, as the
// result indexes five-entry arrays.
int ImGuiMouseButton(uint8_t sdl_button) {
  switch (sdl_button) {
    case SDL_BUTTON_LEFT:
      return 0;
    case SDL_BUTTON_MIDDLE:
      return 2;
    case SDL_BUTTON_RIGHT:
      return 1;
    default:
      return -1;
  }
}

}  // namespace

// DrainInput divides the picture size by this window size to scale mouse positions.
void Overlay::SetWindowSize(int width, int height) {
  impl_->window_w.exchange(width);
  impl_->window_h.exchange(height);
}

// Returns true only when the event toggled the panel. An event queued for the panel still returns
// false, so the result doesn't tell the caller whether the panel will use it.
bool Overlay::QueueSdlEvent(const SDL_Event& event) {
  Impl& s = *impl_;
  // Key repeats are left out, or holding Shift+Tab would flip the panel open and shut.
  if (event.type == SDL_KEYDOWN && !event.key.repeat &&
      event.key.keysym.scancode == SDL_SCANCODE_TAB && (event.key.keysym.mod & KMOD_SHIFT)) {
    Toggle();
    return true;
  }
  if (event.type == SDL_CONTROLLERBUTTONDOWN || event.type == SDL_CONTROLLERBUTTONUP) {
    const bool down = event.type == SDL_CONTROLLERBUTTONDOWN;
    const uint8_t button = event.cbutton.button;
    // Back and Start are tracked even while the panel is closed, since the chord must be able to
    // open it.
    if (button == SDL_CONTROLLER_BUTTON_BACK) s.back_held = down;
    if (button == SDL_CONTROLLER_BUTTON_START) s.start_held = down;
    auto pad_toggle = [&] {
      const bool now_open = !s.open.load();
      s.open.exchange(now_open);
      // Set on opening and cleared on closing by the pad, as it takes the same value as the new
      // open state.
      s.opened_by_pad.exchange(now_open);
      return true;
    };
    if (s.back_held) {
      // The latch gives one toggle per chord, in whichever order the buttons go down. With Back
      // held, pressing Start toggles; letting go of Start and pressing it again does nothing,
      // because the latch clears only once both are up.
      if (s.start_held && !s.chord_latched) {
        s.chord_latched = true;
        return pad_toggle();
      }
    } else if (!s.start_held) {
      s.chord_latched = false;
    }
    if (button == SDL_CONTROLLER_BUTTON_GUIDE && down) return pad_toggle();
  }
  // Below the toggles on purpose: a closed panel queues nothing but can still be opened.
  if (!s.open.load()) return false;
  if (IsQueuedType(event.type)) {
    std::lock_guard<std::mutex> lock(s.sdl_mutex);
    s.sdl_events.push_back(event);
    // Keeps the newest kMaxQueuedInput events and drops the oldest, so the queue stays bounded
    // when no frame drains it.
    if (s.sdl_events.size() > kMaxQueuedInput) {
      s.sdl_events.erase(s.sdl_events.begin(),
                         s.sdl_events.begin() + (s.sdl_events.size() - kMaxQueuedInput));
    }
  }
  return false;
}

// Events stop being queued once the panel closes, so a key released after that would stay down in
// ImGuiIO. Frame calls this when the panel opens. Back, Start and the chord latch are left alone,
// so a chord still held doesn't fire again.
void Overlay::Impl::ClearHeldInput() {
  ImGuiIO& io = ImGui::GetIO();
  std::fill(std::begin(io.KeysDown), std::end(io.KeysDown), false);
  io.KeyCtrl = io.KeyShift = io.KeyAlt = io.KeySuper = false;
  io.ClearInputCharacters();
  std::fill(std::begin(io.MouseDown), std::end(io.MouseDown), false);
  io.MouseWheel = io.MouseWheelH = 0;
  // Dear ImGui reads this position as no mouse, so nothing is hovered until the first motion
  // event.
  io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
  std::fill(std::begin(io.NavInputs), std::end(io.NavInputs), 0.0f);
  std::fill(std::begin(pad_down), std::end(pad_down), false);
  std::fill(std::begin(pad_axis), std::end(pad_axis), 0.0f);
  release_keys.clear();
  release_mouse.clear();
  release_pad.clear();
  pressed_l1 = pressed_r1 = pressed_b = false;
}

void Overlay::Impl::DrainInput(uint32_t width, uint32_t height) {
  std::vector<SDL_Event> taken;
  {
    std::lock_guard<std::mutex> lock(sdl_mutex);
    // Swapping keeps the lock short; events that arrive while this batch is handled wait for the
    // next one.
    taken.swap(sdl_events);
  }
  ImGuiIO& io = ImGui::GetIO();
  // Taps of the last batch go up now, before this batch's events.
  for (int k : release_keys) io.KeysDown[k] = false;
  for (int b : release_mouse) io.MouseDown[b] = false;
  for (int b : release_pad) pad_down[b] = false;
  release_keys.clear();
  release_mouse.clear();
  release_pad.clear();
  // These mark presses of the current batch only, unlike pad_down, which lasts until the release.
  pressed_l1 = pressed_r1 = pressed_b = false;

  const int ww = window_w.load(), wh = window_h.load();
  // Mouse events come in window units and the overlay draws in picture pixels. With a 1280 wide
  // window and a 1920 wide picture sx is 1.5, so x = 640 becomes 960. An unknown size (0) leaves
  // positions unscaled.
  const float sx = ww > 0 ? float(width) / float(ww) : 1.0f;
  const float sy = wh > 0 ? float(height) / float(wh) : 1.0f;
  bool key_pressed[512] = {};
  bool mouse_pressed[5] = {};
  bool pad_pressed[15] = {};
  const bool sdl_text = text_input_active && text_input_active();

  for (const SDL_Event& e : taken) {
    switch (e.type) {
      case SDL_KEYDOWN:
      case SDL_KEYUP: {
        const bool down = e.type == SDL_KEYDOWN;
        const uint16_t mod = e.key.keysym.mod;
        io.KeyCtrl = (mod & KMOD_CTRL) != 0;
        io.KeyShift = (mod & KMOD_SHIFT) != 0;
        io.KeyAlt = (mod & KMOD_ALT) != 0;
        io.KeySuper = (mod & KMOD_GUI) != 0;
        const int code = e.key.keysym.scancode;
        // Scancode 0 is SDL's unknown key, and KeysDown has 512 entries.
        if (code > 0 && code < 512) {
          if (down) {
            io.KeysDown[code] = true;
            key_pressed[code] = true;
          } else if (key_pressed[code]) {
            // Pressed and released within one batch: the key stays down for this frame and goes up
            // at the start of the next drain. Clearing it now would hide the tap, as Dear ImGui
            // only sees the state left after the loop. Mouse and pad buttons work the same way.
            release_keys.push_back(code);
          } else {
            io.KeysDown[code] = false;
          }
        }
        const SDL_Keycode sym = e.key.keysym.sym;
        // Makes characters from key presses only while SDL text input is off; with it on,
        // SDL_TEXTINPUT brings them and each would appear twice. Ctrl, Alt and GUI combinations
        // are shortcuts, not text. The range is printable ASCII, which leaves out Return (13) and
        // the arrow keys, whose keycodes are far above 126.
        if (down && !sdl_text && io.WantTextInput && !(mod & (KMOD_CTRL | KMOD_ALT | KMOD_GUI)) &&
            sym >= 32 && sym <= 126) {
          char c = static_cast<char>(sym);
          const bool shift = (mod & KMOD_SHIFT) != 0;
          if (c >= 'a' && c <= 'z') {
            // Shift and Caps Lock cancel out: either alone turns 'a' into 'A', both together leave
            // 'a'.
            if (shift != ((mod & KMOD_CAPS) != 0)) c = static_cast<char>(c - 'a' + 'A');
          } else if (shift) {
            c = Shifted(c);
          }
          const char text[2] = {c, 0};
          io.AddInputCharactersUTF8(text);
        }
        break;
      }
      case SDL_TEXTINPUT:
        io.AddInputCharactersUTF8(e.text.text);
        break;
      case SDL_MOUSEMOTION:
        io.MousePos = ImVec2(float(e.motion.x) * sx, float(e.motion.y) * sy);
        break;
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP: {
        const int b = ImGuiMouseButton(e.button.button);
        if (b < 0) break;
        if (e.type == SDL_MOUSEBUTTONDOWN) {
          io.MouseDown[b] = true;
          mouse_pressed[b] = true;
        } else if (mouse_pressed[b]) {
          release_mouse.push_back(b);
        } else {
          io.MouseDown[b] = false;
        }
        break;
      }
      case SDL_MOUSEWHEEL:
        // Added up, so several wheel steps in one batch all count.
        io.MouseWheelH += float(e.wheel.x);
        io.MouseWheel += float(e.wheel.y);
        break;
      case SDL_CONTROLLERAXISMOTION:
        // Axes 0 to 3 are the two sticks; the triggers are ignored. A value of 16384 becomes about
        // 0.5.
        if (e.caxis.axis < 4) pad_axis[e.caxis.axis] = float(e.caxis.value) / 32767.0f;
        break;
      case SDL_CONTROLLERBUTTONDOWN:
      case SDL_CONTROLLERBUTTONUP: {
        const int b = e.cbutton.button;
        // The D-pad's right button is 14, the last index of the 15-entry pad arrays, so this test
        // is also their bounds check. Guide is a toggle and never reaches the panel.
        if (b > SDL_CONTROLLER_BUTTON_DPAD_RIGHT || b == SDL_CONTROLLER_BUTTON_GUIDE) break;
        if (e.type == SDL_CONTROLLERBUTTONDOWN) {
          pad_down[b] = true;
          pad_pressed[b] = true;
          if (b == SDL_CONTROLLER_BUTTON_LEFTSHOULDER) pressed_l1 = true;
          if (b == SDL_CONTROLLER_BUTTON_RIGHTSHOULDER) pressed_r1 = true;
          if (b == SDL_CONTROLLER_BUTTON_B) pressed_b = true;
        } else if (pad_pressed[b]) {
          release_pad.push_back(b);
        } else {
          pad_down[b] = false;
        }
        break;
      }
      default:
        break;
    }
  }

  // 1.86 clears NavInputs at the end of every frame: the held pad is written again each time.
  for (int b = 0; b <= SDL_CONTROLLER_BUTTON_DPAD_RIGHT; ++b) {
    const int nav = NavInputOf(b);
    if (nav >= 0 && pad_down[b]) io.NavInputs[nav] = 1.0f;
  }
  // A dead zone of a quarter keeps a resting stick from moving the focus: 0.2 does nothing, 0.6
  // gives 0.6 on the positive side. The larger value wins if the input is already set.
  auto stick = [&](float v, int negative, int positive) {
    if (v < -0.25f) io.NavInputs[negative] = std::max(io.NavInputs[negative], -v);
    if (v > 0.25f) io.NavInputs[positive] = std::max(io.NavInputs[positive], v);
  };
  // SDL's Y axis is negative upwards, so the negative side maps to LStickUp.
  stick(pad_axis[SDL_CONTROLLER_AXIS_LEFTX], ImGuiNavInput_LStickLeft, ImGuiNavInput_LStickRight);
  stick(pad_axis[SDL_CONTROLLER_AXIS_LEFTY], ImGuiNavInput_LStickUp, ImGuiNavInput_LStickDown);
}

}  // namespace qnet_overlay

using qnet_overlay::Overlay;

bool TgOverlay_QueueSdlEvent(const SDL_Event& event) {
  if (qnet_overlay::HasClient()) return Overlay::Instance().QueueSdlEvent(event);
  // FirstNoClientLine is tested last because calling it uses up the single message; other events
  // must not spend it.
  if (event.type == SDL_KEYDOWN && event.key.keysym.sym == SDLK_TAB &&
      (event.key.keysym.mod & KMOD_SHIFT) && qnet_overlay::FirstNoClientLine()) {
    std::fputs(
        "[overlay] Shift+Tab ignored: the Quillnet overlay has no client \xE2\x80\x94 this game "
        "was "
        "not started through the Quillnet launcher (offline default profile), so there is "
        "nothing to show\n",
        stderr);
  }
  return false;
}

// Works without a client too, so the size is already known when one is set.
void TgOverlay_SetWindowSize(int width, int height) {
  Overlay::Instance().SetWindowSize(width, height);
}

// Without a client this is false even if the open flag is set.
bool TgOverlay_Open() { return qnet_overlay::HasClient() && Overlay::Instance().open(); }

// Typed text (any language, through the input method) comes from SDL's text input, on only
// while a field of the open panel has focus, so the game's keys never start an input method.
void TgOverlay_SyncTextInput() {
  if (qnet_overlay::HasClient()) Overlay::Instance().SyncTextInput();
}
