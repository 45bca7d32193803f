// The settings store: one record under one mutex, read from and written to "tg_settings.txt".
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "runtime/host/host.h"
#include "runtime/host/host_internal.h"
#include "runtime/host/io/file_io.h"
#include "runtime/host/settings_internal.h"
#include "runtime/host/settings_source.h"

namespace fs = std::filesystem;

namespace {
// Keeps the user's settings in one record and mirrors it to a text file. Settings_Load feeds the
// file's lines through ApplyLine and then settles the resolution; getters copy fields out through
// Read, and setters check or clamp their input, alter the record through Change and rewrite the
// whole file before they return. g_mutex guards the record, the path and the loaded keys, while
// the panel state, the pending requests and the effective language are atomics outside the file.
// Settings_Load has to run first, because without a path SaveNow writes nothing.
struct SettingsRecord {
  int display_mode = RV_DISPLAY_BORDERLESS;
  unsigned res_w = 1280;
  unsigned res_h = 800;
  unsigned render_scale = 1;
  bool vsync = false;
  int shadow_tier = 2;
  int msaa = 2;
  int fps_cap = 0;
  int fov = 0;
  int aspect = 0;
  int rt_shadows = 0;
  int crowd_lod_x10 = 10;
  int shadow_bias_x100 = 25;
  int mouse_sens = 5;
  int language = 1;
};

std::mutex g_mutex;
std::set<std::string> g_fileKeys;  // the keys the loaded file gave; guarded by g_mutex
SettingsRecord g_rec;
std::string g_path;

std::atomic<bool> g_panelVisible{false};
std::atomic<int> g_panelSelection{0};
// Width in the upper 32 bits and height in the lower; 0 means no resolution is pending.
std::atomic<uint64_t> g_pendingRes{0};
// -1 means nothing is pending, since 0 already stands for windowed.
std::atomic<int> g_pendingDisplayMode{-1};

// Lets one thread compute the effective language while others wait. It is taken before g_mutex,
// not after it.
std::mutex g_effectiveMutex;
std::atomic<int> g_effectiveLanguage{0};  // 0 until first computed

bool ValidFpsCap(long v) {
  return v == 0 || v == 30 || v == 60 || v == 90 || v == 120 || v == 240 || v == 480;
}
bool ShippedLanguage(long v) { return v == 1 || v == 2 || (v >= 4 && v <= 7); }

// render_scale and aspect follow the resolution; every path that changes it calls this.
void DeriveFromResolution(SettingsRecord& r) {
  // Rounds to the nearest multiple of 720: height 1079 gives 1, 1080 gives 2, and the valid range
  // 720..2880 gives 1..4.
  r.render_scale = (r.res_h + 360) / 720;
  // Compares by cross-multiplying, without fractions. 1280x720 gives 11520 on both sides, so
  // aspect 0; 1680x720 gives 15120 against 11520, so aspect 1.
  r.aspect = uint64_t(r.res_w) * 9 > uint64_t(r.res_h) * 16 ? 1 : 0;
}

const char* ShadowName(int tier) { return tier == 0 ? "low" : tier == 1 ? "medium" : "high"; }

// snprintf cuts the text at 1023 characters, so added keys or header lines have to stay within the
// buffer.
std::string FileText(const SettingsRecord& r) {
  char buf[1024];
  std::snprintf(buf, sizeof(buf),
                "# Pale Harbor 2: Tollgate recomp — graphics settings.\n"
                "# Written by the in-game PC Settings screen; safe to edit by hand.\n"
                "# Env vars (TG_VK_RES, TG_VK_SWAPCHAIN_FIFO, ...) always win over this file.\n"
                "display_mode=%d\nres_w=%u\nres_h=%u\nrender_scale=%u\nvsync=%d\n"
                "shadow_tier=%d\nmsaa=%d\nfps_cap=%d\nfov=%d\naspect=%d\nrt_shadows=%d\n"
                "crowd_lod_x10=%d\nshadow_bias_x100=%d\nmouse_sens=%d\nlanguage=%d\n",
                r.display_mode, r.res_w, r.res_h, r.render_scale, r.vsync ? 1 : 0, r.shadow_tier,
                r.msaa, r.fps_cap, r.fov, r.aspect, r.rt_shadows, r.crowd_lod_x10,
                r.shadow_bias_x100, r.mouse_sens, r.language);
  return buf;
}

// One write of the file at a time. Each takes the record as it is when its turn comes, so
// the last write holds the last change; the record's own lock is held only for that copy,
// never across the file's write, syncs and rename.
std::mutex g_writeMutex;

void SaveNow() {
  // Taken before g_mutex; the reverse order elsewhere could deadlock.
  std::lock_guard<std::mutex> writing(g_writeMutex);
  std::string path, text;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    path = g_path;
    text = FileText(g_rec);
  }
  // Empty before Settings_Load and after Settings_ResetForTest; changes then stay in memory.
  if (path.empty()) return;
  if (!WriteFileAtomically(path, text))
    std::fprintf(stderr, "[settings] COULD NOT WRITE %s — changes will not survive a restart\n",
                 path.c_str());
}

// Runs `apply` on the record under the lock and saves if it returns true. The save has to wait
// until the lock is released, because SaveNow takes g_mutex again and the mutex is not recursive.
// For the same reason `apply` must not call the getters or setters.
template <typename F>
void Change(F&& apply) {
  bool changed;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    changed = apply(g_rec);
  }
  if (changed) SaveNow();
}

// Returns a copy, so nothing refers to the record once the lock is gone.
template <typename T, typename F>
T Read(F&& get) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return get(g_rec);
}

int ClampInt(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// The decimal integer at the start of a value: leading blanks allowed, no digits gives 0,
// trailing text ignored.
long ParseValue(const char* text) { return std::strtol(text, nullptr, 10); }

// Reads one line into the record; `given` and `legacy` collect what the resolution step
// needs.
struct LoadNotes {
  // One of res_w and res_h is enough to set this and turn off the conversion from render_scale.
  bool resGiven = false;
  long renderScale = 0;  // 0 when no usable render_scale line was read
  long aspect = -1;      // -1 when no usable aspect line was read
};

// Unknown keys are ignored, and a refused value leaves its field as it was. render_scale and
// aspect go into the notes instead of the record, because the resolution decides both once the
// last line is read.
void ApplyLine(SettingsRecord& r, const std::string& key, long v, LoadNotes& notes) {
  if (key == "display_mode") {
    if (v >= 0 && v <= 2) r.display_mode = int(v);
  } else if (key == "res_w" || key == "res_h") {
    if (v >= 1 && v <= long(UINT_MAX)) {
      (key == "res_w" ? r.res_w : r.res_h) = unsigned(v);
      notes.resGiven = true;
    }
  } else if (key == "render_scale") {
    if (v >= 1 && v <= 4) notes.renderScale = v;
  } else if (key == "vsync") {
    r.vsync = v != 0;
  } else if (key == "shadow_tier") {
    if (v >= 0 && v <= 2) r.shadow_tier = int(v);
  } else if (key == "msaa") {
    // One sample per pixel is the same as no multisampling, so 1 is stored as 0.
    if (v == 0 || v == 1)
      r.msaa = 0;
    else if (v == 2 || v == 4)
      r.msaa = int(v);
    else
      std::fprintf(stderr, "[settings] msaa=%ld is not 0/2/4 — using 2x\n", v);
  } else if (key == "rt_shadows") {
    if (v == 0 || v == 1) r.rt_shadows = int(v);
  } else if (key == "mouse_sens") {
    if (v >= 1 && v <= 10) r.mouse_sens = int(v);
  } else if (key == "language") {
    if (ShippedLanguage(v))
      r.language = int(v);
    else
      std::fprintf(stderr,
                   "[settings] language=%ld is not one the disc ships (1/2/4/5/6/7) — using "
                   "ENGLISH\n",
                   v);
  } else if (key == "aspect") {
    if (v == 0 || v == 1) notes.aspect = v;
  } else if (key == "fps_cap") {
    if (ValidFpsCap(v))
      r.fps_cap = int(v);
    else
      std::fprintf(stderr,
                   "[settings] fps_cap=%ld is not one of 0/30/60/90/120/240/480 — using OFF\n", v);
  } else if (key == "crowd_lod_x10") {
    if (v >= 5 && v <= 50)
      r.crowd_lod_x10 = int(v / 5 * 5);
    else
      std::fprintf(stderr, "[settings] crowd_lod_x10=%ld is outside 5..50 — keeping %d\n", v,
                   r.crowd_lod_x10);
  } else if (key == "shadow_bias_x100") {
    if (v >= 25 && v <= 100)
      r.shadow_bias_x100 = int(v / 25 * 25);
    else
      std::fprintf(stderr, "[settings] shadow_bias_x100=%ld is outside 25..100 — keeping %d\n", v,
                   r.shadow_bias_x100);
  } else if (key == "fov") {
    if (v >= -10 && v <= 30)
      r.fov = int(v);
    else
      std::fprintf(stderr, "[settings] fov=%ld is outside -10..+30 — using OG (0)\n", v);
  }
}
}  // namespace

// Besides the ranges it asks for an even width and a shape of at least 16:10. 1280x800 just passes
// with 12800 on both sides; 1280x900 fails with 12800 against 14400.
bool Settings_ValidInternalRes(unsigned width, unsigned height) {
  return height >= 720 && height <= 2880 && width % 2 == 0 && width >= 1280 && width <= 6880 &&
         uint64_t(width) * 10 >= uint64_t(height) * 16;
}

void Settings_Load(const fs::path& path) {
  if (std::getenv("TG_TEST_PANEL") != nullptr) Settings_SetOverlayVisible(true);
  std::lock_guard<std::mutex> lock(g_mutex);
  // Set before the file is opened, so the first change can create a file that does not exist yet.
  g_path = path.string();
  g_fileKeys.clear();
  SettingsRecord& r = g_rec;
  // The "e" asks for close-on-exec, so a program started from this process does not inherit the
  // file.
  FILE* f = std::fopen(g_path.c_str(), "re");
  // Skips the derivation at the end. The defaults already agree with it: 1280x800 gives scale 1
  // and aspect 0.
  if (f == nullptr) {
    std::fprintf(stderr, "[settings] no %s yet — using defaults (%s, %ux%u, vsync %s, shadow %s)\n",
                 g_path.c_str(), DisplayModeName(r.display_mode), r.res_w, r.res_h,
                 r.vsync ? "on" : "off", ShadowName(r.shadow_tier));
    return;
  }
  LoadNotes notes;
  // Whole lines, however long: the tail of a long comment is never read as a setting.
  char* raw = nullptr;
  size_t rawSize = 0;
  // getline reuses and enlarges one buffer across the lines, so a single free after the loop is
  // enough.
  for (ssize_t got; (got = ::getline(&raw, &rawSize, f)) >= 0;) {
    const std::string line(raw, size_t(got));
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // The key is compared with its blanks: "msaa =4" matches no setting, while "msaa= 4" works
    // because the number parser skips leading blanks.
    ApplyLine(r, line.substr(0, eq), ParseValue(line.c_str() + eq + 1), notes);
    // Remembers the key even when its value was refused or the key is unknown.
    g_fileKeys.insert(line.substr(0, eq));
  }
  std::free(raw);
  std::fclose(f);
  // A file with a scale but no resolution gets one computed: render_scale 2 with aspect 1 becomes
  // 3360x1440.
  if (!notes.resGiven && notes.renderScale != 0) {
    unsigned s = unsigned(notes.renderScale);
    r.res_h = 720 * s;
    r.res_w = (notes.aspect == 1 ? 1680 : 1280) * s;
    std::fprintf(stderr, "[settings] legacy render_scale=%u aspect=%d converted to %ux%u\n", s,
                 notes.aspect == 1 ? 1 : 0, r.res_w, r.res_h);
  }
  // Width and height are judged as a pair after the last line. A file with just res_w=1920 keeps
  // the default height, and 1920x800 passes.
  if (!Settings_ValidInternalRes(r.res_w, r.res_h)) {
    std::fprintf(stderr,
                 "[settings] res %ux%u is not one this renderer can produce — using 1280x720\n",
                 r.res_w, r.res_h);
    r.res_w = 1280;
    r.res_h = 720;
  }
  // Overrides scale and aspect values from the file that disagree with the resolution.
  DeriveFromResolution(r);
  std::fprintf(stderr,
               "[settings] %s: display_mode=%d res=%ux%u vsync=%d shadow_tier=%d msaa=%d "
               "fps_cap=%d fov=%d\n",
               g_path.c_str(), r.display_mode, r.res_w, r.res_h, r.vsync ? 1 : 0, r.shadow_tier,
               r.msaa, r.fps_cap, r.fov);
}

void Settings_Save() { SaveNow(); }

RvDisplayMode Settings_DisplayMode() {
  return Read<RvDisplayMode>([](const SettingsRecord& r) { return RvDisplayMode(r.display_mode); });
}
unsigned Settings_RenderScale() {
  return Read<unsigned>([](const SettingsRecord& r) { return r.render_scale; });
}
bool Settings_VSync() {
  return Read<bool>([](const SettingsRecord& r) { return r.vsync; });
}
int Settings_ShadowTier() {
  return Read<int>([](const SettingsRecord& r) { return r.shadow_tier; });
}
int Settings_Msaa() {
  return Read<int>([](const SettingsRecord& r) { return r.msaa; });
}
int Settings_FpsCap() {
  return Read<int>([](const SettingsRecord& r) { return r.fps_cap; });
}
int Settings_Fov() {
  return Read<int>([](const SettingsRecord& r) { return r.fov; });
}
int Settings_MouseSens() {
  return Read<int>([](const SettingsRecord& r) { return r.mouse_sens; });
}
int Settings_Language() {
  return Read<int>([](const SettingsRecord& r) { return r.language; });
}
int Settings_CrowdLodX10() {
  return Read<int>([](const SettingsRecord& r) { return r.crowd_lod_x10; });
}
int Settings_ShadowBiasX100() {
  return Read<int>([](const SettingsRecord& r) { return r.shadow_bias_x100; });
}
int Settings_Aspect() {
  return Read<int>([](const SettingsRecord& r) { return r.aspect; });
}
// Folds two fields into one row number: a tier of 0..2 is its own row, and rt_shadows 1 is row 3
// whatever the tier. Settings_SetShadowRow does the reverse.
int Settings_ShadowRow() {
  return Read<int>(
      [](const SettingsRecord& r) { return r.rt_shadows != 0 ? r.rt_shadows + 2 : r.shadow_tier; });
}
// Reads both under one lock, so a width cannot be paired with the height of another resolution.
void Settings_InternalRes(unsigned& width, unsigned& height) {
  std::lock_guard<std::mutex> lock(g_mutex);
  width = g_rec.res_w;
  height = g_rec.res_h;
}

void Settings_SetDisplayMode(RvDisplayMode mode) {
  // The type alone does not keep a cast integer in range.
  if (mode < RV_DISPLAY_WINDOWED || mode > RV_DISPLAY_FULLSCREEN) return;
  Change([mode](SettingsRecord& r) {
    r.display_mode = mode;
    return true;
  });
  // Stored after the record has changed, so whoever takes the request already reads the new mode
  // from the settings.
  g_pendingDisplayMode.store(mode);
}
// An invalid pair is dropped without a message and the old resolution stays.
void Settings_SetInternalRes(unsigned width, unsigned height) {
  if (!Settings_ValidInternalRes(width, height)) return;
  Change([=](SettingsRecord& r) {
    r.res_w = width;
    r.res_h = height;
    DeriveFromResolution(r);
    return true;
  });
}
void Settings_SetVSync(bool on) {
  Change([on](SettingsRecord& r) {
    r.vsync = on;
    return true;
  });
}
void Settings_SetShadowTier(int tier) {
  if (tier < 0 || tier > 2) return;
  Change([tier](SettingsRecord& r) {
    r.shadow_tier = tier;
    return true;
  });
}
void Settings_SetMsaa(int samples) {
  // Stricter than the file, where 1 is accepted as 0.
  if (samples != 0 && samples != 2 && samples != 4) return;
  Change([samples](SettingsRecord& r) {
    r.msaa = samples;
    return true;
  });
}
void Settings_SetFpsCap(int cap) {
  if (!ValidFpsCap(cap)) return;
  Change([cap](SettingsRecord& r) {
    r.fps_cap = cap;
    return true;
  });
}
void Settings_SetFov(int degrees) {
  if (degrees < -10 || degrees > 30) return;
  Change([degrees](SettingsRecord& r) {
    r.fov = degrees;
    return true;
  });
}
void Settings_SetMouseSens(int sens) {
  Change([v = ClampInt(sens, 1, 10)](SettingsRecord& r) {
    r.mouse_sens = v;
    return true;
  });
}
void Settings_SetLanguage(int language) {
  // A language not on the disc becomes 1 here, whereas the file reader keeps the value it had.
  Change([v = ShippedLanguage(language) ? language : 1](SettingsRecord& r) {
    r.language = v;
    return true;
  });
}
void Settings_SetCrowdLodX10(int lod) {
  // Clamps first and then rounds down, so the result stays in range: 3 gives 5, 13 gives 10 and 52
  // gives 50.
  Change([v = ClampInt(lod, 5, 50) / 5 * 5](SettingsRecord& r) {
    r.crowd_lod_x10 = v;
    return true;
  });
}
void Settings_SetShadowBiasX100(int bias) {
  // Clamps before rounding down: 10 gives 25, 60 gives 50 and 120 gives 100.
  Change([v = ClampInt(bias, 25, 100) / 25 * 25](SettingsRecord& r) {
    r.shadow_bias_x100 = v;
    return true;
  });
}
// Replaces a custom resolution by the standard one for the scale and keeps the aspect. Scale 3
// with aspect 0 gives 3840x2160, from which DeriveFromResolution would get the same scale and
// aspect.
void Settings_SetRenderScale(unsigned scale) {
  if (scale < 1 || scale > 4) return;
  Change([scale](SettingsRecord& r) {
    r.render_scale = scale;
    r.res_h = 720 * scale;
    r.res_w = (r.aspect == 1 ? 1680 : 1280) * scale;
    return true;
  });
}
void Settings_SetAspect(int aspect) {
  if (aspect != 0 && aspect != 1) return;
  // aspect is derived from the resolution, so the width follows it at the current scale;
  // storing the flag alone would be undone by the next load.
  Change([aspect](SettingsRecord& r) {
    // Starts from the derived scale, so a custom size is lost: 1920x1080 has scale 2 and becomes
    // 3360x1440 for aspect 1.
    r.res_h = 720 * r.render_scale;
    r.res_w = (aspect == 1 ? 1680 : 1280) * r.render_scale;
    DeriveFromResolution(r);
    return true;
  });
}
void Settings_SetShadowRow(int row) {
  if (row < 0 || row > 5) return;
  Change([row](SettingsRecord& r) {
    if (row <= 2) {
      r.rt_shadows = 0;
      r.shadow_tier = row;
    } else {
      // Row 3 stores rt_shadows 1. shadow_tier is left alone, so its last value stays in the
      // record.
      r.rt_shadows = row - 2;
    }
    return true;
  });
}

// Takes and clears in one step, so a request is handed out once.
int Settings_ConsumePendingDisplayMode() { return g_pendingDisplayMode.exchange(-1); }

bool Settings_OverlayVisible() { return g_panelVisible.load(std::memory_order_relaxed); }
// Opening puts the selection back on the first row. Opening and closing both drop a resolution
// that was picked but not applied.
void Settings_SetOverlayVisible(bool visible) {
  if (visible) g_panelSelection.store(0, std::memory_order_relaxed);
  g_pendingRes.store(0, std::memory_order_relaxed);
  g_panelVisible.store(visible, std::memory_order_relaxed);
}
int Settings_OverlaySelection() { return g_panelSelection.load(std::memory_order_relaxed); }
void Settings_SetOverlaySelection(int row) {
  g_panelSelection.store(ClampInt(row, 0, 9), std::memory_order_relaxed);
}
void Settings_PendingInternalRes(unsigned& width, unsigned& height) {
  uint64_t v = g_pendingRes.load(std::memory_order_relaxed);
  width = unsigned(v >> 32);
  height = unsigned(v & 0xFFFFFFFFu);
}
void Settings_SetPendingInternalRes(unsigned width, unsigned height) {
  // If either half is 0 the whole request is cleared.
  uint64_t v = width != 0 && height != 0 ? (uint64_t(width) << 32) | height : 0;
  g_pendingRes.store(v, std::memory_order_relaxed);
}

// Fixes the language at the first call, so that call belongs after Settings_Load. A later
// Settings_SetLanguage changes the stored setting but not this result.
int Settings_EffectiveLanguage() {
  int v = g_effectiveLanguage.load(std::memory_order_acquire);
  if (v != 0) return v;
  std::lock_guard<std::mutex> once(g_effectiveMutex);
  // Checked again under the lock, as another thread may have finished the computation during the
  // wait.
  v = g_effectiveLanguage.load(std::memory_order_relaxed);
  if (v != 0) return v;
  v = Settings_Language();
  if (const char* env = std::getenv("TG_LANGUAGE")) {
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(env, &end, 10);
    // The whole text must be a number, so "5x" is ignored, and errno rules out overflow. The range
    // 1..8 is wider than the setting's own: 3 and 8 pass here.
    if (end != env && *end == '\0' && errno == 0 && n >= 1 && n <= 8) v = int(n);
  }
  g_effectiveLanguage.store(v, std::memory_order_release);
  return v;
}

// Follows the stored setting rather than the effective language, so TG_LANGUAGE has no influence.
// Languages other than 4, 5 and 6 fall back to 1.
int UiTextLanguage() {
  int language = Settings_Language();
  return language == 4 || language == 5 || language == 6 ? language : 1;
}

// True means the key stood in the file at the last load, not that its value was accepted.
bool Settings_FileGave(const char* key) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_fileKeys.count(key) != 0;
}

void Settings_ResetForTest() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_rec = SettingsRecord{};
    g_path.clear();
    g_fileKeys.clear();
  }
  g_pendingDisplayMode.store(-1);
  g_panelVisible.store(false);
  g_panelSelection.store(0);
  g_pendingRes.store(0);
  // g_mutex is already released here. Settings_EffectiveLanguage takes g_effectiveMutex and then
  // g_mutex, so holding them in the opposite order could deadlock.
  std::lock_guard<std::mutex> once(g_effectiveMutex);
  g_effectiveLanguage.store(0);
}

const char* DisplayModeName(int mode) {
  switch (mode) {
    case 0:
      return "windowed";
    case 1:
      return "borderless fullscreen";
    case 2:
      return "fullscreen";
    default:
      return "?";
  }
}
