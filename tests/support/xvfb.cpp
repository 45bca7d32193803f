#include "tests/support/xvfb.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <unistd.h>

namespace fs = std::filesystem;

bool OnPath(const char* tool) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && access((fs::path(dir) / tool).c_str(), X_OK) == 0) return true;
  return false;
}

ProcessResult UnderXvfb(const std::vector<std::string>& argv,
                        std::map<std::string, std::string> env) {
  std::vector<std::string> cmd = {"timeout",  "-k", "5",  "90",
                                  "xvfb-run", "-a", "-s", "-screen 0 1280x1024x24"};
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  ProcessOptions o;
  o.env = std::move(env);
  o.env["TG_NO_LOG_FILE"] = "1";
  o.unset = {"DISPLAY",        "WAYLAND_DISPLAY",    "SDL_VIDEODRIVER", "TG_NO_WINDOW",
             "TG_WINDOW_SIZE", "TG_VK_NO_SWAPCHAIN", "TG_VKDRAW"};
  for (const auto& [k, v] : o.env) std::erase(o.unset, k);
  o.timeoutSeconds = 120;
  ProcessResult r;
  for (int attempt = 0; attempt < 3; ++attempt) {
    r = RunProcess(cmd, o);
    if (r.err.find("Xvfb failed to start") == std::string::npos) break;
  }
  return r;
}

const char kShFocusWindow[] = R"(
focus_window() {
  wid=""
  for i in $(seq 1 100); do
    wid=$(xdotool search --onlyvisible --name "Pale Harbor" 2>/dev/null | head -n 1)
    [ -n "$wid" ] && break
    sleep 0.1
  done
  if [ -z "$wid" ]; then echo "[script] no window" >&2; kill $pid; exit 90; fi
  sleep 0.3
  xdotool windowfocus "$wid"
  sleep 0.3
}
)";
