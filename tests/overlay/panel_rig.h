// An overlay with its ImGui context and fonts but no Vulkan, driven frame by frame: input
// events go through QueueSdlEvent, each frame drains them, begins an ImGui frame, draws the
// panel when it is open and ends the frame.
#pragma once

#include <cstdlib>
#include <string>

#include <SDL.h>
#include <imgui/imgui.h>

#include "overlay/overlay_internal.h"
#include "tests/support/overlay_fake_client.h"

// Sets an environment variable for the lifetime of the object, or removes it when value is null,
// and puts the earlier state back on destruction. Only the pointer to the name is kept, so the
// name must outlive the object; the uses here pass string literals.
struct PanelEnv {
  PanelEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before the variable changes, because the pointer from
    // getenv may stop being valid after setenv or unsetenv. had_ separates a variable that was
    // empty from one that was not set.
    if (const char* old = std::getenv(name)) had_ = true, old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~PanelEnv() { had_ ? setenv(name_, old_.c_str(), 1) : unsetenv(name_); }
  const char* name_;
  bool had_ = false;
  std::string old_;
};

struct PanelRig {
  OverlayFakeClient port;
  qnet_overlay::Overlay overlay;
  // Bound to overlay's own state, so overlay must stay declared above it.
  qnet_overlay::Overlay::Impl& s;
  PanelEnv lang{"QNET_LANGUAGE", "en"};

  explicit PanelRig(bool open = true, uint32_t title = 0x1234) : s(overlay.impl()) {
    s.InitContext();
    context = ImGui::GetCurrentContext();
    ImGuiIO& io = ImGui::GetIO();
    unsigned char* pixels;
    int w, h;
    // Fetching the pixels makes ImGui build its font atlas, which no renderer backend does here
    // and which NewFrame needs.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    io.DeltaTime = 1.0f / 60;
    io.DisplaySize = ImVec2(1280, 720);
    s.text_input_active = [] { return false; };
    s.now = [] { return 100.0; };
    s.title_id.store(title);
    s.open.store(open);
    port.identity_value.xuid = 0xE000000000000001ull;
    port.identity_value.gamertag = "Me";
  }
  ~PanelRig() {
    ImGui::SetCurrentContext(context);
    ImGui::DestroyContext(context);
  }
  ImGuiContext* context = nullptr;

  void Send(const SDL_Event& e) { overlay.QueueSdlEvent(e); }

  // One frame of the panel: input, ImGui frame, panel (when open), end of frame.
  void Frame(uint32_t width = 1280, uint32_t height = 720) {
    // A test may keep two rigs alive, and ImGui works on whichever context is current.
    ImGui::SetCurrentContext(context);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(float(width), float(height));
    s.scale = qnet_overlay::FrameScale(height);
    io.FontGlobalScale = s.scale;
    // Answers are polled before drawing, so one stored in port before the call shows in this very
    // frame. Input is drained before NewFrame for the same reason.
    s.PollTickets(port);
    s.DrainInput(width, height);
    ImGui::NewFrame();
    if (s.open.load()) s.DrawPanel(port, width, height);
    ImGui::Render();
    // A closed panel records false here even if ImGui still reports a wanted text field.
    s.wants_text_input.exchange(s.open.load() && io.WantTextInput);
  }
};

inline SDL_Event KeyEvent(bool down, SDL_Scancode code, SDL_Keycode sym, uint16_t mod = 0,
                          bool repeat = false) {
  SDL_Event e{};
  e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.key.repeat = repeat ? 1 : 0;
  e.key.keysym.scancode = code;
  e.key.keysym.sym = sym;
  e.key.keysym.mod = mod;
  return e;
}

inline SDL_Event PadButton(bool down, uint8_t button) {
  SDL_Event e{};
  e.type = down ? SDL_CONTROLLERBUTTONDOWN : SDL_CONTROLLERBUTTONUP;
  e.cbutton.button = button;
  e.cbutton.state = down ? SDL_PRESSED : SDL_RELEASED;
  return e;
}

inline SDL_Event PadAxis(uint8_t axis, int16_t value) {
  SDL_Event e{};
  e.type = SDL_CONTROLLERAXISMOTION;
  e.caxis.axis = axis;
  e.caxis.value = value;
  return e;
}

inline SDL_Event Motion(int x, int y) {
  SDL_Event e{};
  e.type = SDL_MOUSEMOTION;
  e.motion.x = x;
  e.motion.y = y;
  return e;
}

inline SDL_Event MouseButton(bool down, uint8_t button) {
  SDL_Event e{};
  e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
  e.button.button = button;
  return e;
}
