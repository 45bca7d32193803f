// The hook's "nav" mode: the panel driven like a player would, keys through SDL's event
// queue and the pad through a virtual game controller, each event read back with
// SDL_PollEvent and offered to the overlay as the window loop does, a frame drawn after
// every step.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <SDL.h>

#include "overlay/imgui_compat.h"
#include "overlay/overlay.h"
#include "overlay/overlay_internal.h"
#include "qnet/client.h"
#include "tests/support/overlay_fake_client.h"
#include "tests/support/overlay_vk_rig.h"

using namespace overlay_vk;

namespace {

// Steps share last_open, the last panel state that was printed, so that a toggle is reported once:
// Pump prints the ones an event caused, with by_pad, and Frames prints the ones that show up only
// after drawing. The references and the SDL joystick must outlive the run.
struct NavRun {
  VkRig& vk;
  OverlayFakeClient& port;
  SDL_Joystick* joy = nullptr;
  bool last_open = false;
  bool failed = false;
  std::vector<Pixel> px;

  Overlay::Impl& s() { return Overlay::Instance().impl(); }

  // Prints a toggle only if the state differs from last_open, so a change Pump has already
  // reported stays silent here. The line has no by_pad, which tells the two sources apart.
  void Frames(int n = 3) {
    for (int i = 0; i < n; ++i) vk.Frame(Overlay::Instance(), 1, px);
    const bool open = s().open.load();
    if (open != last_open) {
      std::printf("toggle open=%d\n", open ? 1 : 0);
      last_open = open;
    }
  }

  // Every queued SDL event goes to the overlay first, as in the window loop.
  void Pump() {
    SDL_PumpEvents();
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
      // A true return means this event toggled the panel, so the new state is read after the call
      // and stored to keep Frames from printing it again.
      if (TgOverlay_QueueSdlEvent(e)) {
        const bool open = TgOverlay_Open();
        const bool by_pad = e.type == SDL_CONTROLLERBUTTONDOWN || e.type == SDL_CONTROLLERBUTTONUP;
        std::printf("toggle open=%d by_pad=%d\n", open ? 1 : 0, by_pad ? 1 : 0);
        last_open = open;
      }
    }
  }

  // Queues the press and the release together and pumps once, so both reach the overlay before the
  // next frame. The modifier travels in the event alone, as pushing an event does not change SDL's
  // own keyboard state.
  void Key(SDL_Scancode code, SDL_Keycode sym, uint16_t mod = 0) {
    for (bool down : {true, false}) {
      SDL_Event e{};
      e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
      e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
      e.key.keysym.scancode = code;
      e.key.keysym.sym = sym;
      e.key.keysym.mod = mod;
      SDL_PushEvent(&e);
    }
    Pump();
    Frames();
  }

  // The virtual button changes only a stored state; SDL_JoystickUpdate turns it into an event,
  // which Pump then finds in the queue. The controller button's value doubles as the raw joystick
  // button index.
  void Button(SDL_GameControllerButton b, bool down) {
    SDL_JoystickSetVirtualButton(joy, b, down ? 1 : 0);
    SDL_JoystickUpdate();
    Pump();
  }
  // Draws one frame with the button held, so that the panel sees a press and a release in
  // different frames.
  void Press(SDL_GameControllerButton b) {
    Button(b, true);
    Frames(1);
    Button(b, false);
    Frames();
  }

  void Tab() {
    static const char* kTabs[] = {"Friends", "Invites", "Messages", "Achievements"};
    std::printf("tab %s\n", kTabs[s().current_tab & 3]);
  }

  // Matches the whole recorded call with its arguments, so "AddFriendByGamertag zed" would not
  // count as "AddFriendByGamertag Zed".
  bool Called(const std::string& call) {
    for (const std::string& c : port.calls)
      if (c == call) return true;
    return false;
  }
};

}  // namespace

int Nav() {
  // Must be set before SDL_Init, which picks the video driver; the dummy one needs no display.
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  setenv("QNET_LANGUAGE", "en", 1);
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER | SDL_INIT_EVENTS) != 0) {
    std::fprintf(stderr, "SDL_Init: %s\n", SDL_GetError());
    return 1;
  }
  SDL_StopTextInput();  // as the window does: characters come from key events
  // Six axes and fifteen buttons cover the standard controller layout from A to the d-pad. A
  // negative index is a failure and is not opened.
  const int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 6, 15, 0);
  SDL_GameController* pad = index >= 0 ? SDL_GameControllerOpen(index) : nullptr;
  if (!pad) {
    std::fprintf(stderr, "virtual controller: %s\n", SDL_GetError());
    return 1;
  }
  VkRig vk(IcdFromEnvOrSwiftShader());
  if (!vk.error.empty()) {
    std::fprintf(stderr, "vulkan: %s\n", vk.error.c_str());
    return 1;
  }
  vk.NewPicture(1280, 720, VK_FORMAT_B8G8R8A8_UNORM);
  OverlayFakeClient port;
  port.identity_value.gamertag = "Me";
  qnet::Client::Friend alice;
  alice.xuid = 0x0009000000000011ull;
  alice.gamertag = "Alice";
  alice.relation = 1;
  alice.presence.state = 1;
  port.friends_value = {alice};
  qnet_overlay::InstallClientPort(&port);
  qnet::Client client;
  TgOverlay_SetClient(&client, 0x4D5307A2);
  TgOverlay_SetWindowSize(1280, 720);
  // The clock stands still at 100 seconds, so nothing timed runs out however long the frames take.
  Overlay::Instance().impl().now = [] { return 100.0; };

  NavRun run{vk, port, SDL_GameControllerGetJoystick(pad)};
  run.Frames(2);
  run.Key(SDL_SCANCODE_TAB, SDLK_TAB, KMOD_LSHIFT);
  // The shoulder buttons step through the tabs and wrap: right gives Invites, two lefts pass
  // Friends and end on Achievements, one more right is back on Friends.
  run.Press(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER);
  run.Tab();
  run.Press(SDL_CONTROLLER_BUTTON_LEFTSHOULDER);
  run.Press(SDL_CONTROLLER_BUTTON_LEFTSHOULDER);
  run.Tab();
  run.Press(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER);
  run.Tab();
  int steps = 0;
  // Walks down until the focused item is the Refresh button; the limit of 20 ends the loop if
  // focus never gets there.
  while (steps < 20 && qnet_overlay::compat::NavId() != run.s().refresh_id) {
    run.Press(SDL_CONTROLLER_BUTTON_DPAD_DOWN);
    ++steps;
  }
  const bool on_refresh = qnet_overlay::compat::NavId() == run.s().refresh_id;
  if (on_refresh) std::printf("nav Refresh after %d\n", steps);
  run.Press(SDL_CONTROLLER_BUTTON_A);
  if (run.Called("RefreshFriends")) std::printf("client RefreshFriends\n");
  // Tab without Shift leaves the panel open. The name is then typed as key events, Shift giving
  // the capital Z, and Return sends it.
  run.Key(SDL_SCANCODE_TAB, SDLK_TAB);
  run.Key(SDL_SCANCODE_Z, SDLK_z, KMOD_LSHIFT);
  run.Key(SDL_SCANCODE_E, SDLK_e);
  run.Key(SDL_SCANCODE_D, SDLK_d);
  run.Key(SDL_SCANCODE_RETURN, SDLK_RETURN);
  if (run.Called("AddFriendByGamertag Zed")) std::printf("client AddFriendByGamertag Zed\n");
  run.Press(SDL_CONTROLLER_BUTTON_B);
  // The chord: Back, then Start, a second Start, both released, both again.
  run.Button(SDL_CONTROLLER_BUTTON_BACK, true);
  // Start with Back held opens the panel. The second Start, with Back still down, must toggle
  // nothing; only after both are released does the chord work again and close it.
  run.Button(SDL_CONTROLLER_BUTTON_START, true);
  run.Frames();
  run.Button(SDL_CONTROLLER_BUTTON_START, false);
  run.Button(SDL_CONTROLLER_BUTTON_START, true);
  run.Frames();
  run.Button(SDL_CONTROLLER_BUTTON_START, false);
  run.Button(SDL_CONTROLLER_BUTTON_BACK, false);
  run.Frames();
  run.Button(SDL_CONTROLLER_BUTTON_BACK, true);
  run.Button(SDL_CONTROLLER_BUTTON_START, true);
  run.Frames();
  const uint32_t messages = Messages();
  const bool ok = on_refresh && run.Called("RefreshFriends") &&
                  run.Called("AddFriendByGamertag Zed") && !TgOverlay_Open() && messages == 0;
  if (messages) std::printf("validation messages %u: %s\n", messages, FirstMessage().c_str());
  std::printf(ok ? "nav: ok\n" : "nav: failed\n");
  // The overlay instance outlives this function but the device and the fake client do not, so it
  // lets go of both before they are destroyed.
  Overlay::Instance().Shutdown();
  TgOverlay_SetClient(nullptr, 0);
  qnet_overlay::InstallClientPort(nullptr);
  SDL_GameControllerClose(pad);
  SDL_Quit();
  return ok ? 0 : 1;
}
