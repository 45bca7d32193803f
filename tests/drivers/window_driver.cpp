// A test program that opens the game window and drives it the way the renderer and the title
// would, for the window tests that run under xvfb-run.
//   readback <file>          one synthetic frame, the window's pixels written to <file>
//   loop <seconds> [frames]  the real loop; a "renderer" thread presents frames and a "title"
//                            thread takes snapshot requests; quits after [frames] frames, or
//                            after <seconds> at the latest
//   vulkan                   a Vulkan instance and the window's surface through the seams
//   failure <file> [back]    a renderer failure whose box cannot open: the text the window then
//                            shows is read from the X server into <file> (width, height, RGB
//                            rows), then again after an Escape (with "back": after the renderer
//                            reports itself active again)
//   close <title part>       asks the window whose title holds <title part> to close
//   pad                      a virtual controller under the real loop; a "title" thread reads
//                            it through XamInputGetState (plain and under the open settings
//                            panel) and sends it rumble through XamInputSetState
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>
#include <vulkan/vulkan.h>

#include "runtime/cpu/core/imports.h"
#include "runtime/host/host.h"
#include "runtime/host/ui/screens_internal.h"
#include "runtime/host/window_state_internal.h"
#include "tests/support/guest_call.h"

namespace {

// Four quadrants of distinct colours, so placement and orientation both show.
std::vector<uint8_t> QuadrantFrame(uint32_t w, uint32_t h, uint8_t shade) {
  static const uint8_t kColours[4][3] = {
      {200, 30, 30}, {30, 200, 30}, {30, 30, 200}, {220, 220, 220}};
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* c = kColours[(y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0)];
      uint8_t* p = &px[(size_t(y) * w + x) * 4];
      p[0] = uint8_t(c[0] ^ shade);
      p[1] = c[1];
      p[2] = c[2];
      p[3] = 255;
    }
  return px;
}

int Readback(const char* outPath) {
  if (!Host_WindowInit()) return 2;
  const uint32_t fw = 320, fh = 180;
  std::vector<uint8_t> frame = QuadrantFrame(fw, fh, 0);
  Host_Present(0x1F000000, 1280, 720);
  Host_PresentPixels(frame.data(), fw, fh);
  FrameReadback rb;
  for (int i = 0; i < 3; ++i) {
    SDL_PumpEvents();
    PresentStep(&rb);
  }
  if (rb.width == 0) return 3;
  std::ofstream out(outPath, std::ios::binary);
  const uint32_t size[2] = {uint32_t(rb.width), uint32_t(rb.height)};
  out.write(reinterpret_cast<const char*>(size), sizeof size);
  out.write(reinterpret_cast<const char*>(rb.rgba.data()), std::streamsize(rb.rgba.size()));
  return out ? 0 : 4;
}

int Loop(int seconds, int frames) {
  if (!Host_WindowInit()) return 2;
  std::thread renderer([seconds, frames] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (int n = 0; frames <= 0 || n < frames; ++n) {
      if (std::chrono::steady_clock::now() >= end) {
        Host_RequestQuit("the driver's time limit passed");
        return;
      }
      std::vector<uint8_t> frame = QuadrantFrame(256, 144, uint8_t(n));
      Host_PresentPixels(frame.data(), 256, 144);
      Host_Present(0x1F000000, 1280, 720);
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    std::fprintf(stderr, "[driver] %d frames presented\n", frames);
    Host_RequestQuit("the synthetic frames ended");
  });
  renderer.detach();
  std::thread title([] {
    for (;;) {
      if (Host_ConsumeSnapDumpPressed()) std::fprintf(stderr, "[driver] snapshot request taken\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  title.detach();
  Host_WindowRun();
  return 5;  // the loop ends the process itself
}

int Vulkan() {
  if (!Host_WindowInit()) return 2;
  if (!Host_VulkanSwapchainWanted()) {
    std::fprintf(stderr, "[driver] the swapchain path is not in force\n");
    return 3;
  }
  std::vector<const char*> ext = Host_VulkanInstanceExtensions();
  if (ext.empty()) return 4;
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.apiVersion = VK_API_VERSION_1_1;
  VkInstanceCreateInfo ci{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  ci.pApplicationInfo = &app;
  ci.enabledExtensionCount = uint32_t(ext.size());
  ci.ppEnabledExtensionNames = ext.data();
  VkInstance instance = VK_NULL_HANDLE;
  const VkResult vr = vkCreateInstance(&ci, nullptr, &instance);
  if (vr != VK_SUCCESS) {
    std::fprintf(stderr, "[driver] vkCreateInstance failed: %d\n", int(vr));
    return 5;
  }
  uint64_t surface = 0;
  const bool ok = Host_VulkanCreateSurface(instance, &surface);
  std::fprintf(stderr, "[driver] surface %s (%zu instance extensions)\n", ok ? "created" : "FAILED",
               ext.size());
  if (ok) vkDestroySurfaceKHR(instance, (VkSurfaceKHR)surface, nullptr);
  vkDestroyInstance(instance, nullptr);
  return ok && surface != 0 ? 0 : 6;
}

std::atomic<bool> g_rumbled{false};

int VirtualRumble(void*, Uint16 low, Uint16 high) {
  if (low != 0 || high != 0) {
    std::fprintf(stderr, "[driver] rumble received %u/%u\n", unsigned(low), unsigned(high));
    g_rumbled = true;
  }
  return 0;
}

[[noreturn]] void PadFailed(const char* what) {
  std::fprintf(stderr, "[driver] pad FAILED: %s\n", what);
  std::fflush(nullptr);
  _exit(7);
}

struct PadRecord {
  uint32_t packet;
  uint16_t buttons;
  int16_t leftX;
  uint8_t raw[16];
};

PadRecord ReadRecord(GuestCall& g, uint32_t at) {
  PadRecord r;
  if (g.Call(__imp__XamInputGetState, {0, 0, at}) != 0) PadFailed("XamInputGetState(0) answered");
  std::memcpy(r.raw, g.base + at, 16);
  r.packet = uint32_t(r.raw[0]) << 24 | r.raw[1] << 16 | r.raw[2] << 8 | r.raw[3];
  r.buttons = uint16_t(r.raw[4] << 8 | r.raw[5]);
  r.leftX = int16_t(r.raw[8] << 8 | r.raw[9]);
  return r;
}

void PrintRecord(const char* label, const PadRecord& r) {
  std::fprintf(stderr, "[driver] %s: packet %u bytes", label, r.packet);
  for (uint8_t b : r.raw) std::fprintf(stderr, " %02X", b);
  std::fprintf(stderr, "\n");
}

// Polls until `done` holds for a record, or fails after five seconds.
template <typename F>
PadRecord PollUntil(GuestCall& g, uint32_t at, F done, const char* what) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    PadRecord r = ReadRecord(g, at);
    if (done(r)) return r;
    if (std::chrono::steady_clock::now() >= end) PadFailed(what);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void PadTitle(SDL_Joystick* joy) {
  GuestCall g(0x7000);
  const uint32_t state = TestGuestAlloc(16), vibration = TestGuestAlloc(4);
  PadRecord rest = PollUntil(
      g, state,
      [](const PadRecord& r) {
        HostPadState published;
        return Host_PadState(0, published) && r.packet == published.packet;
      },
      "the pad was never published");
  PrintRecord("resting", rest);
  SDL_JoystickSetVirtualButton(joy, SDL_CONTROLLER_BUTTON_A, 1);
  SDL_JoystickSetVirtualAxis(joy, SDL_CONTROLLER_AXIS_LEFTX, 20000);
  PadRecord pressed = PollUntil(
      g, state, [](const PadRecord& r) { return r.buttons == 0x1000 && r.leftX == 20000; },
      "A and the left stick never arrived");
  PrintRecord("pressed", pressed);
  Settings_SetOverlayVisible(true);
  PadRecord masked = ReadRecord(g, state);
  Settings_SetOverlayVisible(false);
  PrintRecord("panel open", masked);
  HostPadState host;
  if (Host_PadState(0, host))
    std::fprintf(stderr, "[driver] host packet %u buttons %04X\n", host.packet, host.buttons);
  uint8_t* base = g.base;
  PPC_STORE_U16(vibration, 0x4000);
  PPC_STORE_U16(vibration + 2, 0x8000);
  if (g.Call(__imp__XamInputSetState, {0, 0, vibration}) != 0) PadFailed("XamInputSetState");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!g_rumbled && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!g_rumbled) PadFailed("no rumble reached the controller");
  Host_RequestQuit("the pad checks ended");
}

int Pad() {
  if (SDL_InitSubSystem(SDL_INIT_JOYSTICK) != 0) return 2;
  SDL_VirtualJoystickDesc desc{};
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  desc.naxes = SDL_CONTROLLER_AXIS_MAX;
  desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
  desc.name = "tg virtual pad";
  desc.Rumble = VirtualRumble;
  const int index = SDL_JoystickAttachVirtualEx(&desc);
  if (index < 0) {
    std::fprintf(stderr, "[driver] virtual controller: %s\n", SDL_GetError());
    return 3;
  }
  SDL_Joystick* joy = SDL_JoystickOpen(index);
  if (joy == nullptr) return 4;
  if (!Host_WindowInit()) return 5;
  std::thread(PadTitle, joy).detach();
  Host_WindowRun();
  return 6;  // the loop ends the process itself
}

int NoBox(const char*, const char*) {
  SDL_SetError("no message box on this display");
  return -1;
}

// The window's pixels as the X server holds them, appended to `out`.
bool AppendWindowPixels(std::ofstream& out) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(HostWindow::g_window, &info) || info.subsystem != SDL_SYSWM_X11)
    return false;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  XWindowAttributes attrs{};
  XGetWindowAttributes(d, info.info.x11.window, &attrs);
  XImage* image = XGetImage(d, info.info.x11.window, 0, 0, unsigned(attrs.width),
                            unsigned(attrs.height), AllPlanes, ZPixmap);
  if (image == nullptr) {
    XCloseDisplay(d);
    return false;
  }
  const uint32_t size[2] = {uint32_t(attrs.width), uint32_t(attrs.height)};
  out.write(reinterpret_cast<const char*>(size), sizeof size);
  std::vector<uint8_t> row(size_t(attrs.width) * 3);
  for (int y = 0; y < attrs.height; ++y) {
    for (int x = 0; x < attrs.width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      row[size_t(x) * 3] = uint8_t((p & image->red_mask) >> 16);
      row[size_t(x) * 3 + 1] = uint8_t((p & image->green_mask) >> 8);
      row[size_t(x) * 3 + 2] = uint8_t(p & image->blue_mask);
    }
    out.write(reinterpret_cast<const char*>(row.data()), std::streamsize(row.size()));
  }
  XDestroyImage(image);
  XCloseDisplay(d);
  return bool(out);
}

// Steps the loop's failure text until `done`, with a deadline.
template <typename Done>
bool StepFailureUntil(Done&& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    SDL_Event e;
    while (SDL_PollEvent(&e)) Host_FailureTextTakeEvent(e);
    if (done(Host_FailureTextStep())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool RendererBack() { return true; }

int Failure(const char* outPath, bool rendererBack) {
  if (!Host_WindowInit()) return 2;
  Host_SetFailureBoxForTest(NoBox);
  Host_ShowRendererFailure("no Vulkan driver could be loaded");
  if (!StepFailureUntil([](bool shown) { return shown; })) {
    std::fprintf(stderr, "[driver] the failure text was never drawn\n");
    return 3;
  }
  std::ofstream out(outPath, std::ios::binary);
  if (!AppendWindowPixels(out)) return 4;
  if (rendererBack) {
    // No code restarts a failed renderer: the seam reports it active again.
    Host_SetRendererActiveForTest(RendererBack);
  } else {
    SDL_Event esc{};
    esc.type = SDL_KEYDOWN;
    esc.key.keysym.sym = SDLK_ESCAPE;
    esc.key.keysym.scancode = SDL_SCANCODE_ESCAPE;
    SDL_PushEvent(&esc);
  }
  // One step after the Escape, or the renderer's return, clears the window.
  int steps = 0;
  if (!StepFailureUntil([&](bool shown) { return !shown && ++steps > 1; })) {
    std::fprintf(stderr, "[driver] the failure text never left the window\n");
    return 5;
  }
  return AppendWindowPixels(out) ? 0 : 6;
}

Window FindByTitle(Display* d, Window w, const char* part) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name != nullptr) {
    const bool match = std::strstr(name, part) != nullptr;
    XFree(name);
    if (match) return w;
  }
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && found == 0; ++i) found = FindByTitle(d, children[i], part);
    if (children != nullptr) XFree(children);
  }
  return found;
}

// What a window manager sends when the player clicks the close button.
int Close(const char* part) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 2;
  const Window w = FindByTitle(d, DefaultRootWindow(d), part);
  if (w == 0) {
    XCloseDisplay(d);
    return 3;
  }
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XFlush(d);
  XCloseDisplay(d);
  return 0;
}

int Dispatch(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "readback" && argc > 2) return Readback(argv[2]);
  if (mode == "loop" && argc > 2)
    return Loop(std::atoi(argv[2]), argc > 3 ? std::atoi(argv[3]) : 0);
  if (mode == "vulkan") return Vulkan();
  if (mode == "failure" && argc > 2)
    return Failure(argv[2], argc > 3 && std::strcmp(argv[3], "back") == 0);
  if (mode == "close" && argc > 2) return Close(argv[2]);
  if (mode == "pad") return Pad();
  std::fprintf(stderr,
               "usage: %s readback <file> | loop <seconds> [frames] | vulkan | failure <file> "
               "[back] | close "
               "<title> | pad\n",
               argv[0]);
  return 64;
}

}  // namespace

// Ends the way the runtime's own quit does, at once: SDL's session libraries keep allocations
// that only an orderly SDL_Quit would return.
int main(int argc, char** argv) {
  const int rc = Dispatch(argc, argv);
  std::fflush(nullptr);
  _exit(rc);
}
