/*
 * Runs a command on a virtual X display with a controlled environment, and supplies shell
 * functions for scripts that drive the program's window through xdotool. OnPath tells whether a
 * needed tool exists, and UnderXvfb does the run. A script that uses the functions is put after
 * the text of kShFocusWindow.
 */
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
  // Empty PATH entries are skipped, not taken as the current directory.
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && access((fs::path(dir) / tool).c_str(), X_OK) == 0) return true;
  return false;
}

ProcessResult UnderXvfb(const std::vector<std::string>& argv,
                        std::map<std::string, std::string> env,
                        const std::vector<std::string>& touchWhenErrContains,
                        const std::string& touchPath) {
  // Long enough that a script's own deadlines, which name what never happened, end a slow
  // run first; still inside the test runner's limit.
  std::vector<std::string> cmd = {"timeout",  "-k", "5",  "240",
                                  "xvfb-run", "-a", "-s", "-screen 0 1280x1024x24"};
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  ProcessOptions o;
  o.env = std::move(env);
  o.env["TG_NO_LOG_FILE"] = "1";
  o.unset = {"DISPLAY",        "WAYLAND_DISPLAY",    "SDL_VIDEODRIVER", "TG_NO_WINDOW",
             "TG_WINDOW_SIZE", "TG_VK_NO_SWAPCHAIN", "TG_VKDRAW"};
  // A variable the caller sets wins over the clearing list; without this the same name would be
  // both set and unset.
  for (const auto& [k, v] : o.env) std::erase(o.unset, k);
  // The inner timeout ends the command at 240 s and kills it 5 s later, so this limit is reached
  // only if that fails.
  o.timeoutSeconds = 270;
  o.touchWhenErrContains = touchWhenErrContains;
  o.touchPath = touchPath;
  ProcessResult r;
  for (int attempt = 0; attempt < 3; ++attempt) {
    r = RunProcess(cmd, o);
    // Only a display that did not start is worth another attempt; any other result, good or bad,
    // is returned as it is.
    if (r.err.find("Xvfb failed to start") == std::string::npos) break;
  }
  return r;
}

// The functions expect `pid`, a child of the same shell because they `wait` for it, and `log`, the
// file with its output. When the program has ended, wait_until tests its condition once more,
// since the awaited line may have been written just before the exit. window_focused asks for the
// focus again on each poll, so a request that had no effect is repeated. Failures exit with 3,
// while end_script passes on the program's own code.
const char kShFocusWindow[] = R"SH(
script_fail() {
  echo "[script] $1" >&2
  [ -n "${log:-}" ] && { cat "$log" >&2; rm -f "$log"; }
  kill $pid 2>/dev/null
  exit 3
}
wait_until() {
  what="$1"
  shift
  end=$(($(date +%s) + 120))
  until "$@"; do
    if ! kill -0 $pid 2>/dev/null; then
      "$@" && return 0
      wait $pid
      script_fail "never saw $what: the program ended first (exit $?)"
    fi
    [ "$(date +%s)" -lt "$end" ] || script_fail "never saw $what within 120 s"
    sleep 0.05
  done
}
in_log() { grep -q "$1" "$log"; }
window_found() {
  wid=$(xdotool search --onlyvisible --name "Pale Harbor" 2>/dev/null | head -n 1)
  [ -n "$wid" ]
}
window_focused() {
  xdotool windowfocus "$wid" 2>/dev/null
  [ "$(xdotool getwindowfocus 2>/dev/null)" = "$wid" ]
}
focus_window() {
  wait_until "a visible window titled Pale Harbor" window_found
  wait_until "the keyboard focus on the window" window_focused
}
# Waits for the program, shows its log and ends with its exit code.
end_script() {
  wait $pid
  rc=$?
  cat "$log" >&2
  rm -f "$log"
  exit $rc
}
hold_key_until() {
  xdotool keydown "$1"
  wait_until "$2 while $1 was held" in_log "$3"
  xdotool keyup "$1"
}
)SH";
