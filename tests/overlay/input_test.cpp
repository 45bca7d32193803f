/*
 * Feeds hand-made SDL events to the overlay and checks what it takes, what it queues and what
 * reaches Dear ImGui. QueueSdlEvent decides at once whether an event toggles the panel and
 * otherwise queues it while the panel is open. DrainInput later turns the queue into ImGui input,
 * and only then do the tests read ImGuiIO. Where a value is cleared at the end of an ImGui frame,
 * it is read before EndFrame.
 */
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "overlay/overlay.h"
#include "tests/overlay/panel_rig.h"
#include "tests/support/capture.h"

namespace {

// Compared byte for byte, final line break included. The three escaped bytes are the UTF-8 form of
// a dash.
const char kNoClientLine[] =
    "[overlay] Shift+Tab ignored: the Quillnet overlay has no client \xE2\x80\x94 this game was "
    "not started through the Quillnet launcher (offline default profile), so there is nothing "
    "to show\n";

// Narrows each queued character to one byte, which is enough for the ASCII texts compared here. It
// must run before EndFrame, which empties the queue.
std::string Typed() {
  std::string out;
  for (ImWchar c : ImGui::GetIO().InputQueueCharacters) out += static_cast<char>(c);
  return out;
}

}  // namespace

TEST(OverlayInput, WithoutAClientShiftTabIsRefusedAndSaidOnce) {
  // Whether the line was already printed outlives a single test, so it is reset first; otherwise
  // an earlier Shift+Tab could have used it up.
  qnet_overlay::ResetEntryStateForTests();
  // All three start as true so that the false results below must come from the calls.
  bool first = true, second = true, open = true;
  const std::string err = CaptureStderr([&] {
    first = TgOverlay_QueueSdlEvent(KeyEvent(true, SDL_SCANCODE_TAB, SDLK_TAB, KMOD_LSHIFT));
    // The other Shift key counts as well, but the second refusal adds no second line.
    second = TgOverlay_QueueSdlEvent(KeyEvent(true, SDL_SCANCODE_TAB, SDLK_TAB, KMOD_RSHIFT));
    TgOverlay_QueueSdlEvent(KeyEvent(true, SDL_SCANCODE_TAB, SDLK_TAB));  // no Shift: no line
    open = TgOverlay_Open();
  });
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  EXPECT_FALSE(open);
  EXPECT_EQ(err, kNoClientLine);
}

TEST(OverlayInput, AClosedPanelQueuesNothing) {
  PanelRig rig(false);
  // Not taken: the window hands each of them to the game's own handlers, a plain Tab included.
  const SDL_Event events[] = {KeyEvent(true, SDL_SCANCODE_A, SDLK_a),
                              KeyEvent(true, SDL_SCANCODE_TAB, SDLK_TAB),
                              Motion(3, 4),
                              MouseButton(true, SDL_BUTTON_LEFT),
                              PadAxis(0, 20000),
                              PadButton(true, SDL_CONTROLLER_BUTTON_A)};
  for (const SDL_Event& e : events) EXPECT_FALSE(rig.overlay.QueueSdlEvent(e));
  // Events that arrive while the panel is closed must not wait in the queue, or they would act on
  // the panel when it opens.
  EXPECT_TRUE(rig.s.sdl_events.empty());
  EXPECT_FALSE(rig.s.open.load());
}

TEST(OverlayInput, ShiftTabTogglesOnceWhileHeld) {
  PanelRig rig(false);
  // The press that toggles is taken and not queued, so the 4 events counted below are the three
  // repeats and the release.
  EXPECT_TRUE(rig.overlay.QueueSdlEvent(KeyEvent(true, SDL_SCANCODE_TAB, SDLK_TAB, KMOD_LSHIFT)));
  EXPECT_TRUE(rig.s.open.load());
  for (int i = 0; i < 3; ++i) {
    // The result only tells whether the event toggled the panel: these return false and are queued
    // all the same. Without the repeat check a held Tab would flip the panel over and over.
    EXPECT_FALSE(rig.overlay.QueueSdlEvent(
        KeyEvent(true, SDL_SCANCODE_TAB, SDLK_TAB, KMOD_LSHIFT, /*repeat=*/true)));
  }
  EXPECT_FALSE(rig.overlay.QueueSdlEvent(KeyEvent(false, SDL_SCANCODE_TAB, SDLK_TAB, KMOD_LSHIFT)));
  EXPECT_TRUE(rig.s.open.load());
  EXPECT_EQ(rig.s.sdl_events.size(), 4u);  // the repeats and the release reach the panel
  EXPECT_FALSE(rig.s.opened_by_pad.load());
}

TEST(OverlayInput, TheViewMenuChordTogglesOncePerPress) {
  PanelRig rig(false);
  const uint8_t kBack = SDL_CONTROLLER_BUTTON_BACK, kStart = SDL_CONTROLLER_BUTTON_START;
  // Either button may come second: Back then Start opens, Start then Back closes. Letting go of
  // Start alone and pressing it again while Back is held does nothing; once both are up, the chord
  // works again. Start on its own never toggles.
  struct Step {
    bool down;
    uint8_t button;
    bool toggles;
    bool open_after;
  } steps[] = {
      {true, kBack, false, false},   {true, kStart, true, true},   {false, kStart, false, true},
      {true, kStart, false, true},   {false, kStart, false, true}, {false, kBack, false, true},
      {true, kStart, false, true},   {true, kBack, true, false},   {false, kBack, false, false},
      {false, kStart, false, false}, {true, kStart, false, false}, {false, kStart, false, false},
  };
  int i = 0;
  for (const Step& step : steps) {
    EXPECT_EQ(rig.overlay.QueueSdlEvent(PadButton(step.down, step.button)), step.toggles) << i;
    EXPECT_EQ(rig.s.open.load(), step.open_after) << i;
    // Only the pad toggles in this test, so the flag follows the open state at each step.
    EXPECT_EQ(rig.s.opened_by_pad.load(), rig.s.open.load()) << i;
    ++i;
  }
}

TEST(OverlayInput, GuideTogglesOnPressAndRecordsThePad) {
  PanelRig rig(false);
  // A release without a press before it must not toggle.
  EXPECT_FALSE(rig.overlay.QueueSdlEvent(PadButton(false, SDL_CONTROLLER_BUTTON_GUIDE)));
  EXPECT_FALSE(rig.s.open.load());
  EXPECT_TRUE(rig.overlay.QueueSdlEvent(PadButton(true, SDL_CONTROLLER_BUTTON_GUIDE)));
  EXPECT_TRUE(rig.s.open.load());
  EXPECT_TRUE(rig.s.opened_by_pad.load());
  EXPECT_FALSE(rig.overlay.QueueSdlEvent(PadButton(false, SDL_CONTROLLER_BUTTON_GUIDE)));
  EXPECT_TRUE(rig.s.open.load());
  // Shift+Tab closes; the pad flag keeps what the pad last did.
  EXPECT_TRUE(rig.overlay.QueueSdlEvent(KeyEvent(true, SDL_SCANCODE_TAB, SDLK_TAB, KMOD_LSHIFT)));
  EXPECT_FALSE(rig.s.open.load());
  EXPECT_TRUE(rig.overlay.QueueSdlEvent(PadButton(true, SDL_CONTROLLER_BUTTON_GUIDE)));
  EXPECT_TRUE(rig.s.open.load());
  // No release comes between these two presses, and the second still toggles: Guide keeps no held
  // state, unlike the chord.
  EXPECT_TRUE(rig.overlay.QueueSdlEvent(PadButton(true, SDL_CONTROLLER_BUTTON_GUIDE)));
  // The pad's last act was to close, so the flag is false.
  EXPECT_FALSE(rig.s.opened_by_pad.load());
}

TEST(OverlayInput, SixHundredEventsKeepTheNewest512InOrder) {
  PanelRig rig;
  // x counts up and y counts down, so each event can be told by its position. Of 600 events the
  // oldest 88 are dropped, which leaves x from 88 to 599.
  for (int i = 0; i < 600; ++i) rig.Send(Motion(i, 600 - i));
  // An event type the panel has no use for must not take a place: if it were queued, it would push
  // out x = 88 and the check below would find 89 first.
  SDL_Event ignored{};
  ignored.type = SDL_TEXTEDITING;
  rig.Send(ignored);
  ASSERT_EQ(rig.s.sdl_events.size(), 512u);
  for (size_t i = 0; i < 512; ++i) ASSERT_EQ(rig.s.sdl_events[i].motion.x, int(88 + i)) << i;
  rig.Frame();
  EXPECT_TRUE(rig.s.sdl_events.empty());
  // All 512 motions are applied in one frame and the last one stands: x = 599, y = 600 - 599 = 1.
  EXPECT_EQ(ImGui::GetIO().MousePos.x, 599.0f);
  EXPECT_EQ(ImGui::GetIO().MousePos.y, 1.0f);
}

TEST(OverlayInput, MousePositionsScaleFromPointsToPixels) {
  // Each axis is scaled by picture size over window size: 2560 / 1280 = 2 turns x 100 into 200. An
  // unknown size of 0 gives a factor of 1 instead of a division by zero, for that axis alone: with
  // a 640 x 0 window x doubles and y stays 50.
  struct Case {
    int window_w, window_h;
    uint32_t width, height;
    float x, y;
  } cases[] = {{1280, 720, 2560, 1440, 200, 100},
               {0, 0, 2560, 1440, 100, 50},
               {1280, 720, 1280, 720, 100, 50},
               {640, 0, 1280, 720, 200, 50}};
  for (const Case& c : cases) {
    PanelRig rig;
    rig.overlay.SetWindowSize(c.window_w, c.window_h);
    rig.Send(Motion(100, 50));
    rig.Frame(c.width, c.height);
    EXPECT_EQ(ImGui::GetIO().MousePos.x, c.x) << c.window_w;
    EXPECT_EQ(ImGui::GetIO().MousePos.y, c.y) << c.window_w;
  }
}

TEST(OverlayInput, MouseButtonsAndWheel) {
  PanelRig rig;
  rig.Send(MouseButton(true, SDL_BUTTON_LEFT));
  rig.Send(MouseButton(true, SDL_BUTTON_RIGHT));
  rig.Send(MouseButton(true, SDL_BUTTON_MIDDLE));
  // A side button is not passed on, so slot 3 stays up below.
  rig.Send(MouseButton(true, SDL_BUTTON_X1));
  SDL_Event wheel{};
  wheel.type = SDL_MOUSEWHEEL;
  wheel.wheel.x = -1;
  wheel.wheel.y = 2;
  rig.Send(wheel);
  // Drained without a full frame, because EndFrame sets the wheel values back to zero.
  rig.s.DrainInput(1280, 720);
  ImGuiIO& io = ImGui::GetIO();
  EXPECT_TRUE(io.MouseDown[0]);
  // ImGui numbers the right button 1 and the middle one 2, while SDL has them the other way round,
  // as 3 and 2.
  EXPECT_TRUE(io.MouseDown[1]);
  EXPECT_TRUE(io.MouseDown[2]);
  EXPECT_FALSE(io.MouseDown[3]);
  EXPECT_EQ(io.MouseWheel, 2.0f);
  EXPECT_EQ(io.MouseWheelH, -1.0f);
}

TEST(OverlayInput, TheLeftStickHasADeadZoneAndAnAnalogValue) {
  // Values up to a quarter of full travel read as zero; beyond that the value is passed on as it
  // is, not stretched from the edge of the dead zone: half travel gives 0.5. The sign picks the
  // direction, and the other direction stays at 0.
  struct Case {
    int16_t value;
    float left, right;
  } cases[] = {{int16_t(-0.2 * 32767), 0, 0},
               {int16_t(-0.5 * 32767), 0.5f, 0},
               {int16_t(0.8 * 32767), 0, 0.8f},
               {int16_t(0.25 * 32767), 0, 0}};
  for (const Case& c : cases) {
    PanelRig rig;
    rig.Send(PadAxis(SDL_CONTROLLER_AXIS_LEFTX, c.value));
    rig.s.DrainInput(1280, 720);
    ImGui::NewFrame();
    const ImGuiIO& io = ImGui::GetIO();
    // The cast to int16_t cuts the fraction off, so -0.5 arrives as -16383 / 32767, just under
    // 0.5; the tolerance covers that.
    EXPECT_NEAR(io.NavInputs[ImGuiNavInput_LStickLeft], c.left, 1e-3) << c.value;
    EXPECT_NEAR(io.NavInputs[ImGuiNavInput_LStickRight], c.right, 1e-3) << c.value;
    ImGui::EndFrame();
    // Held across frames although 1.86 clears the nav inputs at each frame's end.
    rig.s.DrainInput(1280, 720);
    // No axis event was sent since the first drain, so this value must come from the remembered
    // stick position.
    EXPECT_NEAR(io.NavInputs[ImGuiNavInput_LStickLeft], c.left, 1e-3) << c.value;
  }
}

TEST(OverlayInput, PadButtonsDriveNavigationAndShouldersStayOurs) {
  PanelRig rig;
  struct Case {
    uint8_t button;
    int nav;  // -1: none
  } cases[] = {{SDL_CONTROLLER_BUTTON_A, ImGuiNavInput_Activate},
               {SDL_CONTROLLER_BUTTON_B, ImGuiNavInput_Cancel},
               {SDL_CONTROLLER_BUTTON_Y, ImGuiNavInput_Input},
               {SDL_CONTROLLER_BUTTON_X, ImGuiNavInput_Menu},
               {SDL_CONTROLLER_BUTTON_DPAD_UP, ImGuiNavInput_DpadUp},
               {SDL_CONTROLLER_BUTTON_DPAD_DOWN, ImGuiNavInput_DpadDown},
               {SDL_CONTROLLER_BUTTON_DPAD_LEFT, ImGuiNavInput_DpadLeft},
               {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, ImGuiNavInput_DpadRight},
               {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, -1},
               {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, -1}};
  ImGuiIO& io = ImGui::GetIO();
  for (const Case& c : cases) {
    rig.Send(PadButton(true, c.button));
    rig.s.DrainInput(1280, 720);
    // Looks at every nav input, so a button that also drives a second one fails. For the
    // shoulders, with -1, all must stay 0.
    for (int n = 0; n < ImGuiNavInput_COUNT; ++n) {
      EXPECT_EQ(io.NavInputs[n], n == c.nav ? 1.0f : 0.0f) << int(c.button) << " nav " << n;
    }
    EXPECT_EQ(rig.s.pressed_l1, c.button == SDL_CONTROLLER_BUTTON_LEFTSHOULDER);
    EXPECT_EQ(rig.s.pressed_r1, c.button == SDL_CONTROLLER_BUTTON_RIGHTSHOULDER);
    EXPECT_EQ(rig.s.pressed_b, c.button == SDL_CONTROLLER_BUTTON_B);
    rig.Send(PadButton(false, c.button));
    // No EndFrame runs in this loop, so the nav inputs are cleared by hand; otherwise the 1 from
    // the press could linger and be taken for a button still held.
    std::fill(std::begin(io.NavInputs), std::end(io.NavInputs), 0.0f);
    rig.s.DrainInput(1280, 720);
    // The shoulders have no nav input of their own, and -1 would read outside the array, so slot 0
    // is checked for them.
    EXPECT_EQ(io.NavInputs[c.nav < 0 ? 0 : c.nav], 0.0f) << int(c.button);
    EXPECT_FALSE(rig.s.pressed_l1 || rig.s.pressed_r1 || rig.s.pressed_b);  // no repeats
  }
}

TEST(OverlayInput, APressAndReleaseInOneBatchIsSeenForOneFrame) {
  PanelRig rig;
  ImGuiIO& io = ImGui::GetIO();
  // If only the state at the end of the batch counted, each of these presses would already be up
  // again and ImGui would never see it.
  rig.Send(KeyEvent(true, SDL_SCANCODE_RETURN, SDLK_RETURN));
  rig.Send(KeyEvent(false, SDL_SCANCODE_RETURN, SDLK_RETURN));
  rig.Send(PadButton(true, SDL_CONTROLLER_BUTTON_A));
  rig.Send(PadButton(false, SDL_CONTROLLER_BUTTON_A));
  rig.Send(MouseButton(true, SDL_BUTTON_LEFT));
  rig.Send(MouseButton(false, SDL_BUTTON_LEFT));
  rig.s.DrainInput(1280, 720);
  ImGui::NewFrame();
  // Keys are indexed by SDL scancode here. With repeat off this holds only in the frame in which
  // the key goes down.
  EXPECT_TRUE(ImGui::IsKeyPressed(SDL_SCANCODE_RETURN, false));
  EXPECT_TRUE(ImGui::IsMouseClicked(0));
  EXPECT_EQ(io.NavInputs[ImGuiNavInput_Activate], 1.0f);
  ImGui::EndFrame();
  // No new events were sent: the releases held back by the first drain take effect now, one frame
  // later.
  rig.s.DrainInput(1280, 720);
  ImGui::NewFrame();
  EXPECT_FALSE(io.KeysDown[SDL_SCANCODE_RETURN]);
  EXPECT_FALSE(io.MouseDown[0]);
  EXPECT_EQ(io.NavInputs[ImGuiNavInput_Activate], 0.0f);
  ImGui::EndFrame();
}

TEST(OverlayInput, KeysTypeCharactersWhileATextFieldWantsThem) {
  // Characters follow the US layout. Shift and Caps Lock cancel out on letters, so both together
  // give "a", while Caps Lock leaves digits alone. Ctrl and Alt make a shortcut of the key and
  // type nothing, though the key itself is still reported as down.
  struct Case {
    SDL_Scancode code;
    SDL_Keycode sym;
    uint16_t mod;
    const char* typed;
  } cases[] = {
      {SDL_SCANCODE_A, SDLK_a, 0, "a"},
      {SDL_SCANCODE_A, SDLK_a, KMOD_LSHIFT, "A"},
      {SDL_SCANCODE_A, SDLK_a, KMOD_CAPS, "A"},
      {SDL_SCANCODE_A, SDLK_a, KMOD_RSHIFT | KMOD_CAPS, "a"},
      {SDL_SCANCODE_1, SDLK_1, KMOD_LSHIFT, "!"},
      {SDL_SCANCODE_2, SDLK_2, KMOD_LSHIFT, "@"},
      {SDL_SCANCODE_SEMICOLON, SDLK_SEMICOLON, KMOD_RSHIFT, ":"},
      {SDL_SCANCODE_SLASH, SDLK_SLASH, KMOD_LSHIFT, "?"},
      {SDL_SCANCODE_1, SDLK_1, KMOD_CAPS, "1"},
      {SDL_SCANCODE_A, SDLK_a, KMOD_LCTRL, ""},
      {SDL_SCANCODE_A, SDLK_a, KMOD_LALT, ""},
      {SDL_SCANCODE_RETURN, SDLK_RETURN, 0, ""},
  };
  for (const Case& c : cases) {
    PanelRig rig;
    ImGuiIO& io = ImGui::GetIO();
    // Set by hand because no text field is drawn. The drain has to read it before NewFrame, which
    // works the flag out again.
    io.WantTextInput = true;
    rig.Send(KeyEvent(true, c.code, c.sym, c.mod));
    rig.s.DrainInput(1280, 720);
    ImGui::NewFrame();
    EXPECT_EQ(Typed(), c.typed) << c.sym << " mod " << c.mod;
    EXPECT_TRUE(io.KeysDown[c.code]) << c.sym;
    EXPECT_EQ(io.KeyCtrl, (c.mod & KMOD_CTRL) != 0) << c.sym;
    EXPECT_EQ(io.KeyShift, (c.mod & KMOD_SHIFT) != 0) << c.sym;
    ImGui::EndFrame();
  }
  // Nothing typed without a text field, or while SDL delivers text itself.
  for (bool sdl_text : {false, true}) {
    PanelRig rig;
    ImGuiIO& io = ImGui::GetIO();
    // In the first pass no field wants text; in the second one does, but SDL is delivering text.
    // The A key must type nothing in either case.
    io.WantTextInput = sdl_text;
    rig.s.text_input_active = [sdl_text] { return sdl_text; };
    rig.Send(KeyEvent(true, SDL_SCANCODE_A, SDLK_a));
    SDL_Event text{};
    text.type = SDL_TEXTINPUT;
    // Two bytes of UTF-8 that form the single character U+00E9.
    std::snprintf(text.text.text, sizeof(text.text.text), "%s", "\xC3\xA9");
    rig.Send(text);
    rig.s.DrainInput(1280, 720);
    // A size of 1 shows two things: the key press added no character, and the two bytes were
    // decoded into one. Asserted because the next line reads element 0.
    ASSERT_EQ(io.InputQueueCharacters.Size, 1) << sdl_text;
    EXPECT_EQ(io.InputQueueCharacters[0], 0xE9) << sdl_text;
  }
}
