// A test program that opens the game window and drives it the way the renderer and the title
// would, for the window tests that run under xvfb-run.
//   readback <file>          one synthetic frame, the window's pixels written to <file>
//   loop <seconds> [frames]  the real loop; a "renderer" thread presents frames and a "title"
//                            thread takes snapshot requests; quits after [frames] frames, or
//                            after <seconds> at the latest
//   vulkan                   a Vulkan instance and the window's surface through the seams
//   close <title part>       asks the window whose title holds <title part> to close
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>
#include <vulkan/vulkan.h>

#include "runtime/host/host.h"
#include "runtime/host/window_state_internal.h"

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
  if (mode == "close" && argc > 2) return Close(argv[2]);
  std::fprintf(stderr,
               "usage: %s readback <file> | loop <seconds> [frames] | vulkan | close <title>\n",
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
