// The launcher window: settings rows driven by keyboard or controller, Play or quit, and
// installing the game from a package dropped onto it.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <SDL.h>

#include "runtime/cpu/core/env.h"
#include "runtime/host/controller_internal.h"
#include "runtime/host/host.h"
#include "runtime/host/host_internal.h"
#include "runtime/host/png_icon_internal.h"
#include "runtime/host/ui/bitmap_font_internal.h"
#include "runtime/host/ui/launcher_internal.h"

namespace fs = std::filesystem;

namespace {
// Shows the settings window before the game and answers whether to start it. Host_RunLauncher
// first rules out sessions where a window is unwanted or impossible, then Launcher::RunWindow
// creates the window and LauncherWindow::Run loops until Play or quit. Each pass rebuilds the
// rows, draws them and handles at most one event. Pad buttons and stick moves mostly become key
// presses posted to SDL's queue, so HandleKey is where the selection and the values change. A file
// dropped on the window is installed inside the loop, which stands still meanwhile except for the
// progress picture.
void Fill(SDL_Renderer* r, int x, int y, int w, int h, Uint8 red, Uint8 green, Uint8 blue) {
  SDL_SetRenderDrawColor(r, red, green, blue, 255);
  const SDL_Rect rect{x, y, w, h};
  SDL_RenderFillRect(r, &rect);
}

// Queues the press behind the events already waiting, so it is acted on in a later pass. False
// means that SDL filtered the event or could not queue it. No key-up follows, because the launcher
// reacts to presses alone.
bool PostKey(SDL_Keycode key) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.timestamp = SDL_GetTicks();
  e.key.state = SDL_PRESSED;
  e.key.keysym.sym = key;
  e.key.keysym.scancode = SDL_GetScancodeFromKey(key);
  return SDL_PushEvent(&e) == 1;
}

bool PostButton(SDL_GameControllerButton button) {
  SDL_Event e{};
  e.type = SDL_CONTROLLERBUTTONDOWN;
  e.cbutton.timestamp = SDL_GetTicks();
  e.cbutton.button = Uint8(button);
  e.cbutton.state = SDL_PRESSED;
  return SDL_PushEvent(&e) == 1;
}

bool PostAxis(SDL_GameControllerAxis axis, Sint16 value) {
  SDL_Event e{};
  e.type = SDL_CONTROLLERAXISMOTION;
  e.caxis.timestamp = SDL_GetTicks();
  e.caxis.axis = Uint8(axis);
  e.caxis.value = value;
  return SDL_PushEvent(&e) == 1;
}

// Posts one synthetic pad input; false when the token names none or posting failed.
bool PostPadToken(const std::string& token) {
  static const struct {
    const char* name;
    SDL_GameControllerButton button;
  } kButtons[] = {{"UP", SDL_CONTROLLER_BUTTON_DPAD_UP},
                  {"DOWN", SDL_CONTROLLER_BUTTON_DPAD_DOWN},
                  {"LEFT", SDL_CONTROLLER_BUTTON_DPAD_LEFT},
                  {"RIGHT", SDL_CONTROLLER_BUTTON_DPAD_RIGHT},
                  {"A", SDL_CONTROLLER_BUTTON_A},
                  {"B", SDL_CONTROLLER_BUTTON_B},
                  {"START", SDL_CONTROLLER_BUTTON_START}};
  for (const auto& b : kButtons)
    if (token == b.name) return PostButton(b.button);
  static const struct {
    const char* name;
    SDL_GameControllerAxis axis;
    Sint16 value;
  } kSticks[] = {{"LSUP", SDL_CONTROLLER_AXIS_LEFTY, -32000},
                 {"LSDOWN", SDL_CONTROLLER_AXIS_LEFTY, 32000},
                 {"LSLEFT", SDL_CONTROLLER_AXIS_LEFTX, -32000},
                 {"LSRIGHT", SDL_CONTROLLER_AXIS_LEFTX, 32000}};
  // A stick token is a push and a return to the centre. Without the return, a second LSDOWN would
  // find the direction unchanged and HandleStick would ignore it.
  for (const auto& s : kSticks)
    if (token == s.name) return PostAxis(s.axis, s.value) && PostAxis(s.axis, 0);
  if (token == "LSCENTRE") return PostAxis(SDL_CONTROLLER_AXIS_LEFTY, 0);
  return false;
}

// Names the column chosen by UiTextLanguage, whose values other than 4, 5 and 6 mean English.
const char* LanguageName(int uiLanguage) {
  switch (uiLanguage) {
    case 4:
      return "French";
    case 5:
      return "Spanish";
    case 6:
      return "Italian";
    default:
      return "English";
  }
}

// Borrows the window and the renderer; Launcher::RunWindow creates both and destroys them after
// Run has returned.
class LauncherWindow {
 public:
  LauncherWindow(SDL_Window* window, SDL_Renderer* renderer)
      : window_(window), renderer_(renderer) {}

  bool Run();

 private:
  void Draw(const std::vector<Launcher::Row>& rows, bool installed);
  void DrawProgress(const char* text, float fraction);
  void PadTestPass(const std::vector<Launcher::Row>& rows);
  void Handle(const SDL_Event& e);
  void HandleKey(SDL_Keycode key);
  void HandleStick(int axis, int value);
  void Install(const char* file);

  SDL_Window* window_;
  SDL_Renderer* renderer_;
  // Stays within 0..kRowCount - 1, since it indexes the rows directly. Row 0 is Play and the rows
  // from 1 on hold values.
  int selected_ = 0;
  bool play_ = false, quit_ = false;
  // Result of the latest install, empty until a file is dropped. From then on it replaces the
  // installed or not-installed line.
  std::string installMessage_;
  // The direction each axis was last seen in, 0 at the centre, kept so that a held stick counts
  // once.
  int stickDir_[2] = {0, 0};  // horizontal, vertical
  bool padTest_ = false;
  std::vector<std::string> tokens_;
  size_t nextToken_ = 0;
  // -1 matches no row, so the first test pass prints the starting row.
  int printedRow_ = -1;
  std::string printedValue_;
};

// Expects at least kRowCount rows, as it indexes them without a check.
void LauncherWindow::Draw(const std::vector<Launcher::Row>& rows, bool installed) {
  SDL_SetRenderDrawColor(renderer_, 20, 22, 26, 255);
  SDL_RenderClear(renderer_);
  LauncherText(renderer_, 24, 20, "PALE HARBOR 2 - TOLLGATE", 3, 245, 235, 200);
  LauncherText(renderer_, 24, 52, UiText(23), 2, 130, 130, 140);
  for (int i = 0; i < Launcher::kRowCount; ++i) {
    // Rows are 34 pixels apart and the highlight is 30 high: row 0 starts at 90, row 1 at 124,
    // with 4 pixels between two highlights.
    const int y = 90 + 34 * i;
    const bool selected = i == selected_;
    if (selected) Fill(renderer_, 16, y, 688, 30, 45, 48, 56);
    if (selected)
      LauncherText(renderer_, 24, y + 6, rows[size_t(i)].label.c_str(), 2, 245, 235, 200);
    else
      LauncherText(renderer_, 24, y + 6, rows[size_t(i)].label.c_str(), 2, 190, 190, 195);
    LauncherText(renderer_, 300, y + 6, rows[size_t(i)].value.c_str(), 2, 200, 170, 60);
  }
  const char* status = !installMessage_.empty() ? installMessage_.c_str()
                       : installed              ? UiText(24)
                                                : UiText(25);
  LauncherText(renderer_, 24, 416, status, 2, 160, 160, 170);
  LauncherText(renderer_, 24, 438, UiText(Host_Controller() ? 26 : 27), 2, 120, 120, 130);
  SDL_RenderPresent(renderer_);
}

// Called back from the running install while Run's loop is blocked, so it has to present its own
// picture and empty the event queue itself.
void LauncherWindow::DrawProgress(const char* text, float fraction) {
  SDL_SetRenderDrawColor(renderer_, 20, 22, 26, 255);
  SDL_RenderClear(renderer_);
  LauncherText(renderer_, 24, 24, UiText(28), 3, 245, 235, 200);
  LauncherText(renderer_, 24, 80, text, 2, 160, 160, 170);
  Fill(renderer_, 24, 130, 672, 22, 70, 70, 80);
  // Progress outside 0..1 is clamped so the bar stays in its frame. The frame is 672 wide with a
  // 2-pixel border on either side, leaving 668; a fraction of 0.5 fills 334.
  const float f = fraction < 0.0f ? 0.0f : fraction > 1.0f ? 1.0f : fraction;
  const int w = int(f * 668.0f);
  if (w > 0) Fill(renderer_, 26, 132, w, 18, 200, 170, 60);
  SDL_RenderPresent(renderer_);
  // Input given during an install is dropped (a dropped file's name is SDL's to free).
  SDL_Event e;
  // Polling also pumps the window system, which keeps the window responsive during a long install.
  while (SDL_PollEvent(&e))
    if (e.type == SDL_DROPFILE) SDL_free(e.drop.file);
}

// Prints the selected row when it or its value has changed since the last print, then posts at
// most one token. The loop therefore shows the effect of one input before the next is sent.
void LauncherWindow::PadTestPass(const std::vector<Launcher::Row>& rows) {
  const std::string& value = rows[size_t(selected_)].value;
  if (selected_ != printedRow_ || value != printedValue_) {
    std::fprintf(stderr, "[padtest]   row %d %s = %s\n", selected_,
                 rows[size_t(selected_)].label.c_str(), value.empty() ? "(none)" : value.c_str());
    printedRow_ = selected_;
    printedValue_ = value;
  }
  // Checked after the printing, so the effect of the last token is still reported. The launcher
  // then stays open for ordinary input.
  if (nextToken_ >= tokens_.size()) return;
  // The next input waits until the last one has gone all the way through the queue (a
  // button turns into a key press posted behind it), so that inputs act in their order.
  SDL_PumpEvents();
  // With no buffer SDL merely counts the waiting events and removes none. After token A, for
  // example, the button event and then the Return it posts must both be gone before the next token
  // goes out.
  if (SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) > 0) return;
  const std::string& token = tokens_[nextToken_++];
  const bool pushed = PostPadToken(token);
  std::fprintf(stderr, "[padtest] %-8s -> %s\n", token.c_str(),
               pushed ? "pushed" : "UNKNOWN INPUT (nothing pushed)");
}

void LauncherWindow::HandleKey(SDL_Keycode key) {
  switch (key) {
    case SDLK_ESCAPE:
      quit_ = true;
      break;
    case SDLK_DOWN:
      selected_ = (selected_ + 1) % Launcher::kRowCount;
      break;
    case SDLK_UP:
      // Adding kRowCount - 1 steps back one row without going negative: from row 0 it gives the
      // last row, where a plain -1 % n would stay at -1.
      selected_ = (selected_ + Launcher::kRowCount - 1) % Launcher::kRowCount;
      break;
    case SDLK_RETURN:
      // Return acts on the Play row alone; other rows change with left and right.
      if (selected_ == 0) play_ = true;
      break;
    case SDLK_RIGHT:
    case SDLK_LEFT:
      if (selected_ >= 1) Launcher::ChangeRow(selected_, key == SDLK_RIGHT ? 1 : -1);
      break;
    default:
      break;
  }
}

// Turns a stream of axis values into one key press per change of direction, tracking the two axes
// apart. Holding the stick does not repeat the press.
void LauncherWindow::HandleStick(int axis, int value) {
  const bool vertical = axis == SDL_CONTROLLER_AXIS_LEFTY;
  if (!vertical && axis != SDL_CONTROLLER_AXIS_LEFTX) return;
  int& dir = stickDir_[vertical ? 1 : 0];
  const int next = Launcher::NextStickDirection(dir, value);
  if (next == dir) return;
  // Stored before the check for 0, so a return to the centre posts nothing but lets the same
  // direction count again.
  dir = next;
  if (next == 0) return;
  // SDL's vertical axis grows downwards, so a positive direction means Down.
  if (vertical)
    PostKey(next > 0 ? SDLK_DOWN : SDLK_UP);
  else
    PostKey(next > 0 ? SDLK_RIGHT : SDLK_LEFT);
}

// Blocks until the install has ended, with DrawProgress as its progress callback, and keeps the
// returned message for the status line and the log.
void LauncherWindow::Install(const char* file) {
  installMessage_ = Launcher::InstallDropped(
      file, HostPaths::Package(), HostPaths::Game(),
      [this](const char* text, float fraction) { DrawProgress(text, fraction); });
  std::fprintf(stderr, "[launcher] %s: %s\n", file, installMessage_.c_str());
}

void LauncherWindow::Handle(const SDL_Event& e) {
  switch (e.type) {
    case SDL_QUIT:
      quit_ = true;
      break;
    case SDL_WINDOWEVENT:
      // Compared with this window's id, so a close event for another window of the process does
      // not end the launcher.
      if (e.window.event == SDL_WINDOWEVENT_CLOSE && e.window.windowID == SDL_GetWindowID(window_))
        quit_ = true;
      break;
    case SDL_KEYDOWN:
      HandleKey(e.key.keysym.sym);
      break;
    case SDL_CONTROLLERBUTTONDOWN:
      switch (e.cbutton.button) {
        case SDL_CONTROLLER_BUTTON_START:
          // Starts the game from any row, unlike A, which becomes Return and needs the Play row
          // selected.
          play_ = true;
          break;
        case SDL_CONTROLLER_BUTTON_A:
          PostKey(SDLK_RETURN);
          break;
        case SDL_CONTROLLER_BUTTON_B:
          PostKey(SDLK_ESCAPE);
          break;
        case SDL_CONTROLLER_BUTTON_DPAD_UP:
          PostKey(SDLK_UP);
          break;
        case SDL_CONTROLLER_BUTTON_DPAD_DOWN:
          PostKey(SDLK_DOWN);
          break;
        case SDL_CONTROLLER_BUTTON_DPAD_LEFT:
          PostKey(SDLK_LEFT);
          break;
        case SDL_CONTROLLER_BUTTON_DPAD_RIGHT:
          PostKey(SDLK_RIGHT);
          break;
        default:
          break;
      }
      break;
    case SDL_CONTROLLERAXISMOTION:
      HandleStick(e.caxis.axis, e.caxis.value);
      break;
    case SDL_CONTROLLERDEVICEADDED:
      // SDL gives a device index when a controller is added but an instance id when one is
      // removed, so the two values are not interchangeable.
      OpenController(e.cdevice.which);
      break;
    case SDL_CONTROLLERDEVICEREMOVED:
      CloseController(e.cdevice.which);
      break;
    case SDL_DROPFILE:
      if (e.drop.file) {
        Install(e.drop.file);
        // SDL hands the file name over to the receiver of the event, so it is freed here, after
        // Install has finished with it.
        SDL_free(e.drop.file);
      }
      break;
    default:
      break;
  }
}

bool LauncherWindow::Run() {
  SDL_EventState(SDL_DROPFILE, SDL_ENABLE);
  // A missing controller subsystem is logged and does not stop the launcher, which works with the
  // keyboard alone.
  if (!SDL_WasInit(SDL_INIT_GAMECONTROLLER) && SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
    std::fprintf(stderr, "[launcher] no controller subsystem (%s) — keyboard only\n",
                 SDL_GetError());
  } else {
    // Opens the controllers that are already connected; later ones arrive as device-added events.
    for (int i = 0; i < SDL_NumJoysticks(); ++i) OpenController(i);
  }
  if (const char* value = std::getenv("TG_LAUNCHER_PAD_TEST")) {
    padTest_ = true;
    tokens_ = Launcher::PadTestTokens(value);
    std::fprintf(stderr, "[launcher] TG_LAUNCHER_PAD_TEST: %zu synthetic pad inputs\n",
                 tokens_.size());
  }
  std::fprintf(stderr,
               "[launcher] labels in %s (the SUBTITLES language, id %d; Japanese and Korean read "
               "as English — the bitmap font is Latin-only)\n",
               LanguageName(UiTextLanguage()), Settings_Language());
  while (!play_ && !quit_) {
    std::error_code ec;
    // Checked on each pass so that a finished install shows up in the rows and the status line.
    // The error_code form makes an unreadable path count as not installed instead of throwing.
    const bool installed = fs::is_regular_file(HostPaths::GameXex(), ec);
    const std::vector<Launcher::Row> rows = Launcher::BuildRows(installed);
    Draw(rows, installed);
    if (padTest_) PadTestPass(rows);
    SDL_Event e;
    // The timeout brings the loop round about four times a second without input, which also lets
    // the pad test send its next token once the queue is empty.
    if (SDL_WaitEventTimeout(&e, 250)) Handle(e);
  }
  return play_;
}
}  // namespace

// Returns true when the window or its renderer cannot be created: a launcher that fails must not
// keep the game from starting.
bool Launcher::RunWindow() {
  SDL_Window* window = SDL_CreateWindow("Pale Harbor 2: Tollgate", SDL_WINDOWPOS_CENTERED,
                                        SDL_WINDOWPOS_CENTERED, 720, 458, SDL_WINDOW_ALLOW_HIGHDPI);
  if (!window) return true;
  ApplyGameIcon(window);
  SDL_Renderer* renderer = SDL_CreateRenderer(window, -1, 0);
  if (!renderer) {
    SDL_DestroyWindow(window);
    return true;
  }
  // The temporary LauncherWindow is gone at the end of this statement, before the renderer and the
  // window it points to are destroyed.
  const bool play = LauncherWindow(window, renderer).Run();
  // Rewrites the settings file on Play even if no row was changed, provided the settings were
  // loaded before.
  if (play) Settings_Save();
  SDL_DestroyRenderer(renderer);
  SDL_DestroyWindow(window);
  return play;
}

// True means go on to the game, and is also the answer whenever the launcher is skipped; false
// comes from a player who quit.
bool Host_RunLauncher() {
  if (Env_Present("TG_NO_WINDOW")) return true;
  // Comes before the video init because SDL chooses its driver there.
  PreferWaylandWhenOffered();
  if (!SDL_WasInit(SDL_INIT_VIDEO) && SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    std::fprintf(stderr, "[launcher] SDL video init failed (%s) — continuing without\n",
                 SDL_GetError());
    return true;
  }
  const char* driver = SDL_GetCurrentVideoDriver();
  // These drivers open windows nobody can see, so the loop would wait for a Play press that cannot
  // come.
  if (driver && (std::strcmp(driver, "dummy") == 0 || std::strcmp(driver, "offscreen") == 0)) {
    std::fprintf(stderr,
                 "[launcher] SDL video driver is '%s' (no real display) — continuing without the "
                 "launcher\n",
                 driver);
    return true;
  }
  return Launcher::RunWindow();
}
