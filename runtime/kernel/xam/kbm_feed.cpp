// Native keyboard and mouse, second half: the window's key events, wheel steps and mouse
// motion queued here and applied inside the title's own frame, through host overrides of
// the title's controller update, camera surplus and camera functions.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/core/guest_code.h"
#include "runtime/host/host.h"
#include "runtime/kernel/xam/input_records.h"
#include "runtime/kernel/xam/kbm/input.h"
#include "runtime/kernel/xam/kbm_internal.h"

namespace {
using namespace kbm;

// Limit of each queue. When it is reached the oldest keystroke is dropped, so a reader that stops
// draining loses old input, not new.
constexpr size_t kFeedDepth = 64;
constexpr uint32_t kCameraSurplus = 0x827FF4C0;
// These flags and the modifiers below share one 16-bit field: a key going down with Control held
// is 1 | 0x10 = 0x11.
constexpr uint16_t kDown = 1, kUp = 2, kRepeat = 4;
constexpr uint16_t kShift = 8, kCtrl = 0x10, kAlt = 0x20;

struct Keystroke {
  uint16_t vk;
  uint16_t unicode;
  uint16_t flags;
};

// Guards both queues. Each keystroke goes into both: Feed empties the source queue once per tick,
// while NativeKbm_HandleKeystroke takes the dialog queue one entry at a time, so neither reader
// steals from the other.
std::mutex g_queueMutex;
std::deque<Keystroke> g_srcQueue;
std::deque<Keystroke> g_dlgQueue;

std::atomic<int32_t> g_lookDX{0}, g_lookDY{0};
// Zero bits are 0.0f, so storing or exchanging integer 0 clears the sum.
std::atomic<uint32_t> g_camSurX{0}, g_camSurY{0};  // float bits
std::atomic<uint32_t> g_panelButtons{0};
std::atomic<uint64_t> g_lookApplications{0};

// What only the overrides touch, under a lock of their own.
struct FeedState {
  // Feed holds this lock while it takes g_queueMutex, so code that holds g_queueMutex must not ask
  // for this one.
  std::mutex mutex;
  // Releases held back from the last tick because their press arrived in that same tick.
  std::vector<Keystroke> carry;
  uint64_t tick = 0;
  // -2 means not looked up yet. Feed replaces it with FindToken's answer, and only a value above 0
  // is driven.
  int button4 = -2;
  bool started = false;
  std::chrono::steady_clock::time_point start;
  size_t testCursor = 0;
  float ring = 0, raw = 0, effective = 0;
};
FeedState g_feed;

const std::vector<TestKey>& TestKeys() {
  static const std::vector<TestKey> keys = ParseTestKeys(Env_Value("TG_KBM_TEST_KEYS"));
  return keys;
}

void PushBounded(std::deque<Keystroke>& q, const Keystroke& k) {
  if (q.size() >= kFeedDepth) q.pop_front();
  q.push_back(k);
}

uint32_t Controller(const uint8_t* base) { return Load32(base, kControllerPointer); }

float LoadFloat(const uint8_t* base, uint32_t at) { return std::bit_cast<float>(Load32(base, at)); }
void StoreFloat(uint8_t* base, uint32_t at, float v) {
  Store32(base, at, std::bit_cast<uint32_t>(v));
}

int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Prints a probe line when the value crosses |v| > 0.5 in either direction.
void Probe(const char* name, float& last, float now) {
  // Magnitude counts, not sign: going from 0.6 to -0.6 prints nothing, and exactly 0.5 is still
  // released.
  const bool was = std::fabs(last) > 0.5f, is = std::fabs(now) > 0.5f;
  if (was != is)
    std::fprintf(stderr, "[kbm] probe %s %s %.2f @%lld ms\n", name, is ? "ENGAGED" : "released",
                 double(now), static_cast<long long>(MonotonicMs()));
  last = now;
}

// set-source(controller, token, value) through the dispatch table, on the current context.
void SetSource(PPCContext& ctx, uint8_t* base, uint32_t controller, uint32_t token, float value) {
  PPCFunc* fn = g_memory.FindFunction(kSetSource);
  if (fn == nullptr) {
    std::fprintf(stderr, "[kbm] %s: %08X is not a known function start — REFUSED\n", "set-source",
                 kSetSource);
    return;
  }
  // This overwrites r3, r4, f1 and f2 in the title's live context, so callers reach it through
  // AroundResults.
  ctx.r3.u64 = controller;
  ctx.r4.u64 = token;
  ctx.f1.f64 = value;
  ctx.f2.f64 = 0.0;
  fn(ctx, base);
}

// Rows that still carry a keyboard token; the splice is lost when fewer than 75 % of what
// was applied remain (the title re-parsed its pad map).
void Sentinel(uint8_t* base) {
  const uint32_t applied = g_lastApplied.load();
  // Nothing has been spliced in yet, so there is nothing to lose.
  if (applied == 0) return;
  const uint32_t rows = Load32(base, kRowsPointer);
  // The count comes from guest memory; the cap bounds the walk, and the whole range is checked
  // before a row is read.
  const uint32_t n = std::min(Load32(base, kRowCount), kCommands);
  if (rows == 0 || MmGetHostRange(rows, uint64_t(n) * kRowBytes, base) == nullptr) return;
  uint32_t keyed = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t row = rows + i * kRowBytes;
    // The tokens at offsets 4 and 12 are the two sources CmdCensus prints as src1 and src2. A row
    // counts once even if both are keyboard tokens.
    if (IsKeyboardToken(base, Load32(base, row + 4)) ||
        IsKeyboardToken(base, Load32(base, row + 12)))
      ++keyed;
  }
  // Integer form of the 75 % rule: with 100 applied, 74 rows give 296 < 300 and the splice is
  // applied again, while 75 rows give 300 and it stays.
  if (4 * uint64_t(keyed) < 3 * uint64_t(applied)) {
    std::fprintf(stderr, "[kbm] splice sentinel lost (padmap re-parsed?) — re-applying\n");
    ApplySplice(base);
  }
}

// 0x31 and 0x33 are the digit keys 1 and 3 that NativeKbm_MouseWheel sends; 0x51 is Q.
bool WheelKey(uint16_t vk) { return vk == 0x31 || vk == 0x33 || vk == 0x51; }

void Modifiers(PPCContext& ctx, uint8_t* base, uint32_t controller, uint16_t flags) {
  const float shift = (flags & kShift) ? 1.0f : 0.0f;
  const float ctrl = (flags & kCtrl) ? 1.0f : 0.0f;
  const float alt = (flags & kAlt) ? 1.0f : 0.0f;
  // The flags do not tell left from right, so each modifier drives two neighbouring sources: Shift
  // 52 and 53, Control 54 and 55, Alt 56 and 57.
  const float values[6] = {shift, shift, ctrl, ctrl, alt, alt};
  for (uint32_t i = 0; i < 6; ++i) SetSource(ctx, base, controller, 52 + i, values[i]);
}

// One tick of the keyboard feed. It takes what was queued since the last tick, puts the held-back
// releases in front, and sets the controller's sources through the title's own function. The feed
// lock is held throughout.
void Feed(PPCContext& ctx, uint8_t* base, uint32_t controller, uint32_t index) {
  const bool trace = TG_ENV_CACHED(Env_On, "TG_KBM_TRACE");
  const bool wheelTrace = TG_ENV_CACHED(Env_On, "TG_KBM_WHEEL_TRACE");
  const bool noSplit = TG_ENV_CACHED(Env_On, "TG_KBM_NO_TAP_SPLIT");
  const bool noButtons = TG_ENV_CACHED(Env_On, "TG_KBM_NO_KEY_BUTTONS");
  std::lock_guard feedLock(g_feed.mutex);
  if (trace) {
    // The ring has 32 entries of 16 bytes: index 33 wraps to entry 1, at 0x249C + 16 = 0x24AC.
    // Dividing by 32767 scales the 16-bit value to about -1..1.
    Probe("ring(consumed)", g_feed.ring,
          float(reinterpret_cast<const be<int16_t>*>(base + controller + 0x249C + 16 * (index % 32))
                    ->get()) /
              32767.0f);
    Probe("B(raw)", g_feed.raw, LoadFloat(base, controller + 0x1E68));
  }
  // Checked before the keys are delivered, so a lost splice is back in place for this tick's
  // input.
  Sentinel(base);
  const bool panel = Settings_OverlayVisible();
  const uint64_t tick = ++g_feed.tick;
  std::vector<Keystroke> batch;
  {
    // The queue lock covers only the copy. The window can go on queueing while guest code runs
    // below, and the test keys can call NativeKbm_PushKey, which takes this lock itself.
    std::lock_guard lock(g_queueMutex);
    batch.assign(g_srcQueue.begin(), g_srcQueue.end());
    g_srcQueue.clear();
  }
  // Held-back releases are older than anything just queued. Placed after it, they would undo a new
  // press of the same key.
  batch.insert(batch.begin(), g_feed.carry.begin(), g_feed.carry.end());
  g_feed.carry.clear();

  std::vector<uint16_t> pressed;  // codes gone down in this tick
  for (const Keystroke& k : batch) {
    // The first press already set the source to 1, so a repeat changes nothing.
    if (k.flags & kRepeat) continue;
    const bool down = (k.flags & kDown) != 0;
    // The table covers codes 0 to 255; source 0 means the key drives nothing.
    const uint32_t source = k.vk <= 255 ? g_vkToSrc[k.vk] : 0;
    if (!noSplit) {
      if (down) {
        pressed.push_back(k.vk);
      } else if (std::find(pressed.begin(), pressed.end(), k.vk) != pressed.end()) {
        // A press and release in one tick would set the source to 1 and back to 0 before the title
        // sees it. The release waits instead: a wheel tap gives 1 in this tick and 0 in the next.
        // Its modifiers wait with it.
        g_feed.carry.push_back(k);
        if (wheelTrace && WheelKey(k.vk))
          std::fprintf(stderr, "[wheel] tick %llu: vk=%02X release CARRIED to the next tick\n",
                       static_cast<unsigned long long>(tick), k.vk);
        continue;
      }
    }
    if (wheelTrace && WheelKey(k.vk))
      std::fprintf(stderr, "[wheel] tick %llu: vk=%02X %s -> source %u%s\n",
                   static_cast<unsigned long long>(tick), k.vk, down ? "DOWN" : "up", source,
                   panel ? " (not live: dropped)" : "");
    // While the options panel is visible, keys are still taken off the queue but set no source.
    // The modifiers below are written either way.
    if (source != 0 && !panel) SetSource(ctx, base, controller, source, down ? 1.0f : 0.0f);
    Modifiers(ctx, base, controller, k.flags);
  }

  // Looked up once, on the first tick that gets here; a failed lookup is not repeated.
  if (g_feed.button4 == -2) {
    g_feed.button4 = FindToken(base, "BUTTON_4");
    std::fprintf(stderr,
                 "[kbm] Q drives the controller's BUTTON_4 source (edges only): token %d%s\n",
                 g_feed.button4, noButtons ? " (TG_KBM_NO_KEY_BUTTONS=1: not fed)" : "");
  }
  // Q drives this source in addition to the one the key table gives it.
  if (!noButtons && g_feed.button4 > 0 && !panel)
    for (const Keystroke& k : batch)
      if (!(k.flags & kRepeat) && k.vk == 0x51)
        SetSource(ctx, base, controller, uint32_t(g_feed.button4), (k.flags & kDown) ? 1.0f : 0.0f);

  const auto& keys = TestKeys();
  if (!keys.empty()) {
    const auto now = std::chrono::steady_clock::now();
    // Test times count from the first tick that finds test keys, not from process start.
    if (!g_feed.started) {
      g_feed.started = true;
      g_feed.start = now;
    }
    const long elapsed =
        long(std::chrono::duration_cast<std::chrono::milliseconds>(now - g_feed.start).count());
    // At most one test key is sent per tick, in list order, so an entry with an earlier time than
    // the one before it still waits its turn. The tap goes through the queue and is applied from
    // the next tick on.
    if (g_feed.testCursor < keys.size() && elapsed >= keys[g_feed.testCursor].ms) {
      const uint16_t vk = keys[g_feed.testCursor++].vk;
      std::fprintf(stderr, "[kbm] TEST tap vk=%02X at %ld ms (synthetic — not a gate run)\n", vk,
                   elapsed);
      NativeKbm_PushKey(vk, 0, true, false, 0);
      NativeKbm_PushKey(vk, 0, false, false, 0);
    }
  }
}

// Runs a title function and keeps its results (r3, f1) across what the override adds.
template <typename Body>
void AroundResults(PPCContext& ctx, Body body) {
  // Only r3, f1 and lr are put back. Other registers the body changes, such as r4 and f2 in
  // SetSource, stay changed.
  const PPCRegister r3 = ctx.r3, f1 = ctx.f1;
  const uint64_t lr = ctx.lr;
  body();
  ctx.r3 = r3;
  ctx.f1 = f1;
  ctx.lr = lr;
}

bool ForPortZero(uint8_t* base, uint32_t controller) {
  // The null test matters before the title has made its controller, when the argument and the
  // stored pointer could both be 0 and compare equal.
  return g_phase.load() == kLive && controller != 0 && controller == Controller(base);
}

void CmdCensus(uint8_t* base, uint32_t command, uint32_t port) {
  if (!Env_On("TG_KBM_CMD_CENSUS") || port != 0 || command >= kCommands) return;
  static std::atomic<bool> seen[kCommands];
  const uint32_t rows = Load32(base, kRowsPointer);
  if (rows == 0 || MmGetHostRange(rows + command * kRowBytes, kRowBytes, base) == nullptr) return;
  // Marked as seen only after the row proved readable, so a command asked for before the table
  // exists is still reported later.
  if (seen[command].exchange(true)) return;
  const uint32_t p = Load32(base, kCommandNames + 4 * command);
  // The name pointer is followed only inside 0x82000000..0x82BFFFFF; any other value prints as a
  // question mark.
  const std::string name =
      p >= 0x82000000u && p <= 0x82BFFFFFu ? std::string(TitleName(base, p)) : std::string("?");
  const uint32_t row = rows + command * kRowBytes;
  std::fprintf(stderr,
               "[kbm-census] port0 cmd %u = %-40s src1=%u mode1=%u src2=%u mode2=%u comb=%u\n",
               command, name.c_str(), Load32(base, row + 4), Load32(base, row + 8),
               Load32(base, row + 12), Load32(base, row + 16), Load32(base, row + 20));
}

std::atomic<uint64_t> g_boolQueries[16], g_floatQueries[16];

// The port indexes arrays of 16, so the bound of 15 must stay in step with them. The census runs
// whether or not tracing is on and has its own switch.
void CountQuery(uint8_t* base, uint32_t command, uint32_t port, bool analog) {
  if (TG_ENV_CACHED(Env_On, "TG_KBM_TRACE") && port <= 15)
    (analog ? g_floatQueries : g_boolQueries)[port].fetch_add(1);
  CmdCensus(base, command, port);
}

// The first call only starts the clock; later calls print at most one line in ten seconds. The
// counters are not reset, so the figures are running totals.
void QueryReport() {
  if (!TG_ENV_CACHED(Env_On, "TG_KBM_TRACE")) return;
  static std::mutex mutex;
  static bool started = false;
  static std::chrono::steady_clock::time_point last;
  std::lock_guard lock(mutex);
  const auto now = std::chrono::steady_clock::now();
  if (!started) {
    started = true;
    last = now;
    return;
  }
  if (now - last < std::chrono::seconds(10)) return;
  last = now;
  std::string line = "[kbm] cmd queries by port (bool/float):";
  for (int p = 0; p < 16; ++p) {
    const uint64_t b = g_boolQueries[p].load(), f = g_floatQueries[p].load();
    if (b == 0 && f == 0) continue;
    char item[64];
    std::snprintf(item, sizeof item, " p%d:%llu/%llu", p, static_cast<unsigned long long>(b),
                  static_cast<unsigned long long>(f));
    // Stops at whole items, so a long line ends after a complete port entry.
    if (line.size() + std::strlen(item) > 640) break;
    line += item;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}
}  // namespace

namespace kbm {
// Reads decimal milliseconds, a colon and a hexadecimal key code, separated by commas:
// 500:33,1200:51 gives 0x33 at 500 ms and 0x51 at 1200 ms. Parsing stops at the first malformed
// item and keeps those before it.
std::vector<TestKey> ParseTestKeys(std::string_view text) {
  std::vector<TestKey> out;
  size_t i = 0;
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  while (i < text.size()) {
    size_t j = i;
    long ms = 0;
    // The limit is tested before each digit, so the largest result is 999,999,999, which fits a
    // 32-bit long. A further digit stands where the colon is expected and ends the parse.
    while (j < text.size() && text[j] >= '0' && text[j] <= '9' && ms < 100'000'000)
      ms = ms * 10 + (text[j++] - '0');
    if (j == i || j >= text.size() || text[j] != ':') break;
    size_t h = ++j;
    uint32_t vk = 0;
    // In the same way the code stops at four significant hex digits, so it fits 16 bits.
    while (j < text.size() && hex(text[j]) >= 0 && vk <= 0xFFF)
      vk = vk * 16 + uint32_t(hex(text[j++]));
    if (j == h) break;
    out.push_back({ms, uint16_t(vk)});
    if (j >= text.size() || text[j] != ',') break;
    i = j + 1;
  }
  return out;
}

// The two locks are taken one after the other, not nested. The last probe values are left as they
// are.
void ResetFeedForTests() {
  {
    std::lock_guard lock(g_queueMutex);
    g_srcQueue.clear();
    g_dlgQueue.clear();
  }
  std::lock_guard feedLock(g_feed.mutex);
  g_feed.carry.clear();
  g_feed.tick = 0;
  g_feed.button4 = -2;
  g_feed.started = false;
  g_feed.testCursor = 0;
  g_lookDX.store(0);
  g_lookDY.store(0);
  g_camSurX.store(0);
  g_camSurY.store(0);
  g_panelButtons.store(0);
  g_lookApplications.store(0);
}
}  // namespace kbm

void NativeKbm_PushKey(uint16_t vk, uint16_t unicode, bool down, bool repeat, uint16_t extra) {
  if (!NativeKbm_Enabled()) return;
  // Only a press marks the keyboard as the device in use, so letting go of a key after picking up
  // the pad does not switch back.
  if (down) NativeKbm_NoteDeviceInput(false);
  const Keystroke k{vk, unicode, uint16_t((down ? kDown : kUp) | (repeat ? kRepeat : 0) | extra)};
  std::lock_guard lock(g_queueMutex);
  PushBounded(g_srcQueue, k);
  PushBounded(g_dlgQueue, k);
}

void NativeKbm_PanelKeyLevel(uint16_t vk, bool down) {
  uint32_t bit = 0;
  // Windows virtual-key codes to XInput button bits: Enter is A, Escape B, the X key X, and 37 to
  // 40 are the arrows left, up, right and down on the D-pad. Other keys are ignored.
  switch (vk) {
    case 13:
      bit = 0x1000;
      break;
    case 27:
      bit = 0x2000;
      break;
    case 37:
      bit = 0x0004;
      break;
    case 38:
      bit = 0x0001;
      break;
    case 39:
      bit = 0x0008;
      break;
    case 40:
      bit = 0x0002;
      break;
    case 88:
      bit = 0x4000;
      break;
    default:
      return;
  }
  if (down)
    g_panelButtons.fetch_or(bit);
  else
    g_panelButtons.fetch_and(~bit);
}

// Held bits are still tracked while the native input is not live; they are only hidden from the
// reader.
uint32_t NativeKbm_PanelButtons() { return NativeKbm_Active() ? g_panelButtons.load() : 0; }

void NativeKbm_MouseWheel(int steps) {
  const uint16_t vk = steps > 0 ? 0x33 : 0x31;
  // Each step becomes a press and a release, so -2 gives two taps of 0x31 and 0 gives none. With
  // 64 places per queue, 32 taps fill one.
  const int taps = std::abs(steps);
  if (TG_ENV_CACHED(Env_On, "TG_KBM_WHEEL_TRACE"))
    std::fprintf(stderr, "[wheel] SDL wheel steps=%d -> %d tap(s) of vk=%02X\n", steps, taps, vk);
  for (int i = 0; i < taps; ++i) {
    NativeKbm_PushKey(vk, 0, true, false, 0);
    NativeKbm_PushKey(vk, 0, false, false, 0);
  }
}

void NativeKbm_AddMouseLook(int32_t dx, int32_t dy) {
  // Motion adds up here until the title's next camera update takes it, so several mouse events in
  // one frame become one turn.
  if (dx != 0) g_lookDX.fetch_add(dx);
  if (dy != 0) g_lookDY.fetch_add(dy);
}

namespace {
void AddFloat(std::atomic<uint32_t>& bits, float v) {
  uint32_t old = bits.load();
  // Adding the bit patterns as integers would not add the floats, hence the loop. A failed
  // exchange reloads the old bits, so the sum is computed again and another thread's addition is
  // kept.
  while (!bits.compare_exchange_weak(old, std::bit_cast<uint32_t>(std::bit_cast<float>(old) + v))) {
  }
}
// Reading and clearing are one step, so an addition made in between cannot be lost.
float TakeFloat(std::atomic<uint32_t>& bits) { return std::bit_cast<float>(bits.exchange(0)); }
}  // namespace

void NativeKbm_CameraSurplus(float x, float y) {
  if (x != 0) AddFloat(g_camSurX, x);
  if (y != 0) AddFloat(g_camSurY, y);
}

size_t kbm::KbmFeed_QueuedKeysForTesting() {
  std::lock_guard lock(g_queueMutex);
  return g_srcQueue.size();
}

void NativeKbm_MouseDelta(int, int) {}
void NativeKbm_MouseButtons(uint32_t) {}
void NativeKbm_MoveKeys(uint32_t) {}

uint32_t NativeKbm_HandleKeystroke(PPCContext& ctx, uint8_t* base) {
  GuestArgs args{ctx, base};
  Keystroke k;
  {
    std::lock_guard lock(g_queueMutex);
    if (g_dlgQueue.empty()) return 1168;
    k = g_dlgQueue.front();
    // The keystroke is used up even when the record pointer turns out to be null. An empty queue
    // returns before the record or the user cell is touched.
    g_dlgQueue.pop_front();
  }
  if (auto* record = args.Ptr<GuestInputKeystroke>(3, sizeof(GuestInputKeystroke))) {
    record->virtualKey = k.vk;
    record->unicode = k.unicode;
    record->flags = k.flags;
  }
  // The keystroke is user 0's: the caller's user-index cell says so.
  if (auto* user = args.Ptr<be<uint32_t>>(1, sizeof(uint32_t))) *user = 0u;
  return 0;
}

// --- the title functions the feed and mouse look ride on ---

extern "C" void __imp__sub_82801A90(PPCContext& ctx, uint8_t* base);
extern "C" void __imp__sub_827FF4C0(PPCContext& ctx, uint8_t* base);
extern "C" void __imp__sub_82470DC0(PPCContext& ctx, uint8_t* base);
extern "C" void __imp__sub_827FFD48(PPCContext& ctx, uint8_t* base);
extern "C" void __imp__sub_827FFE90(PPCContext& ctx, uint8_t* base);

// The title's controller update: the keyboard feed follows it.
PPC_FUNC(sub_82801A90) {
  // Read before the title's function runs, because it may overwrite both registers.
  const uint32_t controller = ctx.r3.u32, index = ctx.r4.u32;
  __imp__sub_82801A90(ctx, base);
  if (!ForPortZero(base, controller)) return;
  AroundResults(ctx, [&] { Feed(ctx, base, controller, index); });
}

// The title's stick update: the host's camera surplus lands on the two camera sticks.
PPC_FUNC(sub_827FF4C0) {
  const uint32_t controller = ctx.r3.u32;
  __imp__sub_827FF4C0(ctx, base);
  if (!ForPortZero(base, controller)) return;
  if (TG_ENV_CACHED(Env_On, "TG_KBM_TRACE")) {
    std::lock_guard lock(g_feed.mutex);
    Probe("A(effective)", g_feed.effective, LoadFloat(base, controller + 0xC98));
  }
  // Taken only after the port check, so an update of another controller leaves the surplus for
  // port 0.
  const float x = TakeFloat(g_camSurX), y = TakeFloat(g_camSurY);
  if (x == 0 && y == 0) return;
  StoreFloat(base, controller + 0xD58, LoadFloat(base, controller + 0xD58) + x);
  // The vertical surplus has the opposite sign to the stick value: 0.25 of surplus turns 0.50 into
  // 0.25.
  StoreFloat(base, controller + 0xD88, LoadFloat(base, controller + 0xD88) - y);
}

float Kbm_LookScaleSwitch() {
  // The bounds are the smallest normal and the largest float, so zero and negative scales lie
  // outside the range; direction is set by the invert switches instead.
  return float(Env_Float("TG_KBM_LOOK_SCALE", 0.00027, FLT_MIN, FLT_MAX));
}

// The title's camera update: mouse motion turns the camera while the keyboard is in use.
PPC_FUNC(sub_82470DC0) {
  const uint32_t camera = ctx.r6.u32;
  __imp__sub_82470DC0(ctx, base);
  // Filters out null and addresses outside 0x10000..0xEFFFFFFF before they are used as the
  // camera's base.
  if (g_phase.load() != kLive || camera < 0x10000 || camera > 0xEFFFFFFFu) return;
  // Motion made while the pad was in use would otherwise land in one jump later.
  const int32_t dx = g_lookDX.exchange(0), dy = g_lookDY.exchange(0);
  if (kbm::PadInUse() || (dx == 0 && dy == 0)) return;
  // Read once: the camera update runs every frame.
  static const float lookScale = Kbm_LookScaleSwitch();
  float k = lookScale;
  k *= float(Settings_MouseSens());
  const float sx = Env_On("TG_KBM_INVERT_X") ? 1.0f : -1.0f;
  const float sy = Env_On("TG_KBM_INVERT_Y") ? -1.0f : 1.0f;
  const float yaw = LoadFloat(base, camera + 0x40), pitch = LoadFloat(base, camera + 0x44);
  // At the default scale and a sensitivity of 1, 100 counts to the right change yaw by 100 *
  // 0.00027 * -1 = -0.027.
  const float newYaw = yaw + float(dx) * k * sx, newPitch = pitch + float(dy) * k * sy;
  StoreFloat(base, camera + 0x40, newYaw);
  StoreFloat(base, camera + 0x44, newPitch);
  // The counter advances with tracing off too, since it stands left of &&. With tracing on,
  // applications 0, 20, 40 and so on are printed.
  if (g_lookApplications.fetch_add(1) % 20 == 0 && Env_On("TG_KBM_CAM_TRACE"))
    std::fprintf(stderr, "[camlook] cam=%08X dx=%d dy=%d k=%.5f yaw %.4f->%.4f pit %.4f->%.4f\n",
                 camera, dx, dy, double(k), double(yaw), double(newYaw), double(pitch),
                 double(newPitch));
}

// The title's boolean command query: counted for diagnostics before it runs.
PPC_FUNC(sub_827FFD48) {
  // Counted before the call, while r3 and r4 still hold the command and port.
  CountQuery(base, ctx.r3.u32, ctx.r4.u32, false);
  QueryReport();
  __imp__sub_827FFD48(ctx, base);
}

// The title's analog command query.
PPC_FUNC(sub_827FFE90) {
  // Only adds to the counters. The report is printed from the boolean query, so analog counts
  // appear when one of those comes along.
  CountQuery(base, ctx.r3.u32, ctx.r4.u32, true);
  __imp__sub_827FFE90(ctx, base);
}
