// The one open controller and rumble, against SDL's virtual joysticks (no display needed).
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/host/controller_internal.h"
#include "runtime/host/window_state_internal.h"
#include "runtime/kernel/xam/kbm/input.h"
#include "runtime/kernel/xam/kbm_internal.h"
#include "tests/support/capture.h"
#include "tests/support/kbm_title.h"

namespace {

// The (low, high) pairs SDL passed to the virtual pad's motors. It outlives a test, so SetUp
// clears it.
std::vector<std::pair<uint16_t, uint16_t>> g_motorCalls;

// Returning 0 tells SDL the command worked; that is the "= 0" in the rumble log line.
int RecordRumble(void*, Uint16 low, Uint16 high) {
  g_motorCalls.emplace_back(low, high);
  return 0;
}

// Returns the device index, not the instance id, or a negative value on failure. The controller
// type with the full axis and button counts lets SDL open the pad as a game controller, and the
// callback makes it report rumble.
int AttachPad(const char* name) {
  SDL_VirtualJoystickDesc d{};
  d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  d.naxes = SDL_CONTROLLER_AXIS_MAX;
  d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
  d.name = name;
  d.Rumble = RecordRumble;
  return SDL_JoystickAttachVirtualEx(&d);
}

class VirtualPads : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SDL_Init(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    g_motorCalls.clear();
    Rumble_ResetForTest();
  }
  void TearDown() override {
    // The controller is closed first, while its device and SDL itself still exist.
    if (Host_Controller() != nullptr) CloseController(Host_ControllerId());
    // Goes from the top down, because detaching a device shifts the indices above it.
    for (int i = SDL_NumJoysticks() - 1; i >= 0; --i)
      if (SDL_JoystickIsVirtual(i)) SDL_JoystickDetachVirtual(i);
    SDL_Quit();
  }
};

}  // namespace

TEST_F(VirtualPads, OnlyTheFirstControllerOpensAndAStrangerDetachingChangesNothing) {
  ASSERT_EQ(AttachPad("pad one"), 0);
  ASSERT_EQ(AttachPad("pad two"), 1);
  // Ids are read while both pads are attached: an index can change when a pad goes, but an
  // instance id stays with its device.
  const SDL_JoystickID first = SDL_JoystickGetDeviceInstanceID(0);
  const SDL_JoystickID second = SDL_JoystickGetDeviceInstanceID(1);

  testing::internal::CaptureStderr();
  OpenController(0);
  OpenController(1);
  std::string out = testing::internal::GetCapturedStderr();
  // Equality, not a search, so opening the second pad must also print nothing.
  EXPECT_EQ(out, "[host] controller attached: pad one (instance " + std::to_string(first) + ")\n");
  EXPECT_EQ(Host_ControllerId(), first);

  ASSERT_EQ(SDL_JoystickDetachVirtual(1), 0);
  testing::internal::CaptureStderr();
  CloseController(second);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(Host_ControllerId(), first);
  EXPECT_NE(Host_Controller(), nullptr);

  testing::internal::CaptureStderr();
  CloseController(first);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[host] controller detached (instance " + std::to_string(first) + ")\n");
  EXPECT_EQ(Host_Controller(), nullptr);
  EXPECT_EQ(Host_ControllerId(), -1);
  // With the slot free, the next one opens.
  OpenController(0);
  // Closing did not detach pad one. It is still device 0 with the same instance id.
  EXPECT_EQ(Host_ControllerId(), first);
}

TEST_F(VirtualPads, RumbleChangesRefreshesAndStopsOnce) {
  ASSERT_EQ(AttachPad("rumble pad"), 0);
  testing::internal::CaptureStderr();
  OpenController(0);
  using std::chrono::milliseconds;
  // The pump takes the time as an argument, so the test can step to exact milliseconds without
  // sleeping.
  const auto t0 = std::chrono::steady_clock::time_point() + std::chrono::hours(1);

  Host_PadRumble(0, 1000, 2000);
  RumblePumpAt(t0);
  EXPECT_EQ(Rumble_Counters().issues, 1u);
  // One millisecond short of the 250 ms refresh, so nothing is sent; the next pump is exactly on
  // it and sends.
  RumblePumpAt(t0 + milliseconds(249));
  EXPECT_EQ(Rumble_Counters().issues, 1u);
  RumblePumpAt(t0 + milliseconds(250));
  EXPECT_EQ(Rumble_Counters().issues, 2u);  // the 700 ms command renewed while it still runs
  // The same pair again is no change, but is counted.
  Host_PadRumble(0, 1000, 2000);
  RumblePumpAt(t0 + milliseconds(300));
  EXPECT_EQ(Rumble_Counters().issues, 2u);
  EXPECT_EQ(Rumble_Counters().requests, 2u);

  Host_PadRumble(0, 0, 0);
  // A change goes out at once, just 70 ms after the last command. Zero is not refreshed, so the
  // two later pumps send nothing and the total stays at start, refresh and stop.
  RumblePumpAt(t0 + milliseconds(320));
  RumblePumpAt(t0 + milliseconds(1000));
  RumblePumpAt(t0 + milliseconds(5000));
  EXPECT_EQ(Rumble_Counters().issues, 3u);

  // Another player's request never reaches the controller.
  Host_PadRumble(1, 40000, 40000);
  RumblePumpAt(t0 + milliseconds(6000));
  EXPECT_EQ(Rumble_Counters().otherPad, 1u);
  EXPECT_EQ(Rumble_Counters().issues, 3u);
  testing::internal::GetCapturedStderr();

  // The motors saw the start and one stop; a refresh of the same pair only extends the command.
  const std::vector<std::pair<uint16_t, uint16_t>> want = {{1000, 2000}, {0, 0}};
  EXPECT_EQ(g_motorCalls, want);
}

TEST_F(VirtualPads, RequestsWithoutAControllerWaitForOne) {
  const auto t0 = std::chrono::steady_clock::time_point() + std::chrono::hours(2);
  Host_PadRumble(0, 500, 600);
  RumblePumpAt(t0);
  EXPECT_EQ(Rumble_Counters().requests, 1u);
  // The request is counted even with no controller open, but nothing is issued.
  EXPECT_EQ(Rumble_Counters().issues, 0u);

  ASSERT_EQ(AttachPad("late pad"), 0);
  testing::internal::CaptureStderr();
  OpenController(0);
  // The same pair as before must still be issued: one that was requested but not sent must not
  // make this one look like no change.
  Host_PadRumble(0, 500, 600);
  RumblePumpAt(t0 + std::chrono::milliseconds(10));
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Rumble_Counters().issues, 1u);
  EXPECT_NE(out.find("[host] rumble: change -> SDL_GameControllerRumble(500, 600) = 0 "
                     "(has-rumble: yes)\n"),
            std::string::npos)
      << out;
  const std::vector<std::pair<uint16_t, uint16_t>> want = {{500, 600}};
  EXPECT_EQ(g_motorCalls, want);
}

// The window loop's pad composition hands the prompts back to the pad when the controller is
// used after the keyboard. In a child: the title's keyboard feature stays live once started.
TEST(PadPrompts, AControllerButtonTurnsThePromptsBackToThePad) {
  // Each failed step leaves with its own exit code, since a test assertion made in the child would
  // not reach the parent.
  const ProcessResult r = RunInChild([] {
    if (SDL_Init(SDL_INIT_GAMECONTROLLER) != 0) std::_Exit(2);
    KbmTitle title;
    CaptureStderr([&] {
      title.GoLive();
      // Puts the prompts on the keyboard first, which the next check confirms; otherwise the later
      // switch to the pad would prove nothing.
      NativeKbm_NoteDeviceInput(false);
    });
    if (!NativeKbm_Active() || kbm::PadInUse()) std::_Exit(3);
    if (AttachPad("prompt pad") != 0) std::_Exit(4);
    CaptureStderr([] { OpenController(0); });
    SDL_Joystick* joystick = SDL_GameControllerGetJoystick(Host_Controller());
    if (joystick == nullptr) std::_Exit(4);
    ComposeAndPublishPads();
    if (kbm::PadInUse()) std::_Exit(5);  // a controller merely attached changes nothing
    SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_A, 1);
    // The virtual button reaches the controller's state with this update, so it must come between
    // the press and the second composition.
    SDL_GameControllerUpdate();
    ComposeAndPublishPads();
    if (!kbm::PadInUse()) std::_Exit(6);
  });
  EXPECT_EQ(r.exitCode, 0) << "2 SDL, 3 not live, 4 no virtual pad, 5 attaching switched, 6 the "
                              "pressed button left the prompts on the keyboard\n"
                           << r.err;
}
