// Developer switches of the title: the tunable bytes written at the configuration load, the
// screen-transition override that everything else of the frontend goes through, and the
// DebugJump and DebugEnter screen requests of F2 and F3.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/core/guest_code.h"
#include "runtime/cpu/hooks/hooks.h"
#include "runtime/cpu/hooks/hooks_internal.h"

PPC_EXTERN_FUNC(sub_824A4C90);
PPC_EXTERN_FUNC(sub_82812410);
PPC_EXTERN_FUNC(sub_827815D0);

namespace {
constexpr TunableRow kTunables[] = {
#define TG_TUNABLE(name, address, readers) {name, address, readers},
#include "runtime/cpu/hooks/debug_tunables_table.inc"
#undef TG_TUNABLE
};
// Written directly by address in the preset, not looked up by name like the others.
constexpr uint32_t kTestMode = 0x82A7433E;
constexpr const char* kMenuPreset[] = {"enable_dev_only_debug_tiwwchnt", "enable_debug_jump_menu",
                                       "display_fe_screen_info"};

// Set during static initialisation and used only for the elapsed seconds in log lines.
const std::chrono::steady_clock::time_point g_debugEpoch = std::chrono::steady_clock::now();

long long SecondsSinceEpoch() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                          g_debugEpoch)
      .count();
}

// The preset needs a value other than "0"; requests and the menu capture only its presence.
bool DebugMenuOn() { return TG_ENV_CACHED(Env_On, "TG_DEBUG_MENU"); }
bool DebugMenuPresent() { return TG_ENV_CACHED(Env_Present, "TG_DEBUG_MENU"); }

// A screen name as it stands in guest memory, by address and length, which is what the title's
// hash function is given. The host copy of the text is used for log lines only.
struct ScreenName {
  uint32_t address;
  uint32_t length;
  const char* name;
};
constexpr ScreenName kDebugJump{0x8206D8C0, 9, "DebugJump"};
constexpr ScreenName kDebugEnter{0x8206E284, 10, "DebugEnter"};

// Stays 0 until the transition hook has run once; until then screen requests can only be held.
std::atomic<uint32_t> g_frontendTransitionManager{0};
// The one held request; null when nothing is held.
std::atomic<const ScreenName*> g_pendingScreen{nullptr};
std::atomic<int> g_screenRequestsServiced{0};
// Hashes already logged by the screen trace, kept only to mark first appearances.
std::vector<uint32_t> g_seenScreens;

void WriteTunable(uint8_t* base, const TunableRow& row, uint8_t value) {
  const uint8_t old = PPC_LOAD_U8(row.address);
  PPC_STORE_U8(row.address, value);
  std::fprintf(stderr, "[debug] %-36s @%08X  %u -> %u   (%d reader%s)\n", row.name, row.address,
               unsigned(old), unsigned(value), int(row.readers), row.readers == 1 ? "" : "s");
}

// A decimal value: leading blanks and a sign, digits up to the first other character.
// Wraps, since only the low 8 bits are kept.
uint32_t ItemValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // "12abc" gives 12 and text without leading digits gives 0. Callers keep the low 8 bits, so
  // "300" is stored as 44 and "-1" as 255.
  uint32_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    v = v * 10 + uint32_t(text[i] - '0');
  return negative ? 0u - v : v;
}

// Writes 1 to the menu names and the test byte, then 0 to the two names that would limit the menu
// or change its features. A name absent from the table is passed over, with a message only for the
// last two.
void ApplyPreset(uint8_t* base) {
  std::fprintf(stderr,
               "[debug] TG_DEBUG_MENU=%s — enabling the title's own debug menu and DebugJump "
               "screen\n",
               Env_Value("TG_DEBUG_MENU").c_str());
  for (const char* name : kMenuPreset)
    if (const TunableRow* row = DebugTunables_Find(name)) WriteTunable(base, *row, 1);
  const uint8_t old = PPC_LOAD_U8(kTestMode);
  PPC_STORE_U8(kTestMode, 1);
  std::fprintf(stderr, "[debug] %-36s @%08X  %u -> 1   (byte; see header note)\n", "test_mode",
               kTestMode, unsigned(old));
  for (const char* name : {"limited_debug_menu", "enable_dev_features"}) {
    if (const TunableRow* row = DebugTunables_Find(name))
      WriteTunable(base, *row, 0);
    else
      std::fprintf(stderr,
                   "[debug] %s: NOT in this title's table — the F4 menu may come up limited\n",
                   name);
  }
}

// Asks the frontend for a screen through the known manager, or holds the request.
void RequestScreen(PPCContext& ctx, uint8_t* base, const ScreenName& screen) {
  if (!DebugMenuPresent()) {
    std::fprintf(stderr, "[debug] %s: ignored, TG_DEBUG_MENU is not set\n", screen.name);
    return;
  }
  // With no manager yet, the request is stored for DebugTunables_PumpPendingScreen. There is room
  // for one, so a later request replaces an earlier one.
  const uint32_t manager = g_frontendTransitionManager.load(std::memory_order_relaxed);
  if (manager == 0) {
    g_pendingScreen.store(&screen, std::memory_order_relaxed);
    std::fprintf(stderr,
                 "[debug] %s: no frontend transition manager yet at %llds — request HELD until "
                 "the first screen transition captures one\n",
                 screen.name, SecondsSinceEpoch());
    return;
  }
  // The title hashes the name from its address in r3 and its length in r4. The result comes back
  // in r3 and must be saved before that register is loaded with the manager.
  ctx.r3.u64 = screen.address;
  ctx.r4.u64 = screen.length;
  __imp__sub_827815D0(ctx, base);
  const uint32_t hash = ctx.r3.u32;
  ctx.r3.u64 = manager;
  ctx.r4.u64 = hash;
  ctx.r5.u64 = 0;
  // Calls the title's transition directly, not through the hook below, so a requested screen
  // passes neither the PcOptions filter nor the screen trace.
  __imp__sub_82812410(ctx, base);
  g_screenRequestsServiced.fetch_add(1);
  std::fprintf(stderr, "[debug] requested %s through frontend manager %08X (hash %08X) at %llds\n",
               screen.name, manager, hash, SecondsSinceEpoch());
}
}  // namespace

std::span<const TunableRow> DebugTunables_Table() { return kTunables; }

// An exact, case-sensitive match over the whole table; null when the name is absent, which callers
// must test.
const TunableRow* DebugTunables_Find(std::string_view name) {
  for (const TunableRow& row : kTunables)
    if (name == row.name) return &row;
  return nullptr;
}

// Takes names separated by commas, each with an optional value. For "a,b=0,,c=300" with all three
// known, a gets 1, b gets 0, the empty item is skipped, c gets 44, and the result is 3. A repeated
// name is written and counted each time, so the last value stays.
size_t DebugTunables_ApplyList(std::string_view list, uint8_t* base) {
  size_t written = 0;
  while (true) {
    const size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    if (!item.empty()) {
      const size_t eq = item.find('=');
      const std::string_view name = item.substr(0, eq);
      // A name without "=" means 1, whereas "name=" has an empty value and means 0.
      const uint32_t value = eq == std::string_view::npos ? 1 : ItemValue(item.substr(eq + 1));
      if (const TunableRow* row = DebugTunables_Find(name)) {
        WriteTunable(base, *row, uint8_t(value));
        ++written;
      } else {
        std::fprintf(stderr,
                     "[debug] TG_DEBUG_TUNABLES: unknown name '%.*s' — %zu known names are in "
                     "runtime/cpu/debug_tunables_table.inc\n",
                     int(name.size()), name.data(), std::size(kTunables));
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return written;
}

// The configuration load: the title's own, then the environment's tunables.
PPC_FUNC(sub_824A4C90) {
  // The title's load goes first, so the values below are written over whatever it has set.
  __imp__sub_824A4C90(ctx, base);
  const bool preset = DebugMenuOn();
  if (preset) ApplyPreset(base);
  size_t written = 0;
  // Applied after the preset, so a listed name can override what the preset has just written.
  if (Env_Present("TG_DEBUG_TUNABLES"))
    written = DebugTunables_ApplyList(Env_Value("TG_DEBUG_TUNABLES"), base);
  if (preset || written > 0)
    std::fprintf(stderr,
                 "[debug] tunables applied at the entry-point config load; nothing rewrites them "
                 "after this point\n");
}

// The frontend's screen transition: r3 = manager, r4 = hash of the target screen's name.
PPC_FUNC(sub_82812410) {
  // Stored before the filter, so that even a transition the filter swallows makes the manager
  // known and lets a held request go out.
  g_frontendTransitionManager.store(ctx.r3.u32, std::memory_order_relaxed);
  // When the filter takes the transition over, the title's function is not run and its caller gets
  // 0 in r3.
  if (PcOptions_FilterScreenTransition(ctx, base)) {
    ctx.r3.u64 = 0;
    return;
  }
  if (TG_ENV_CACHED(Env_Present, "TG_SCREEN_TRACE")) {
    const uint32_t hash = ctx.r4.u32;
    const bool first =
        std::find(g_seenScreens.begin(), g_seenScreens.end(), hash) == g_seenScreens.end();
    if (first) g_seenScreens.push_back(hash);
    std::fprintf(stderr, "[screen] transition -> hash %08X at %llds%s\n", hash, SecondsSinceEpoch(),
                 first ? "   <-- FIRST TIME" : "");
  }
  __imp__sub_82812410(ctx, base);
}

void DebugTunables_RequestDebugJump(PPCContext& ctx, uint8_t* base) {
  RequestScreen(ctx, base, kDebugJump);
}
void DebugTunables_RequestDebugEnter(PPCContext& ctx, uint8_t* base) {
  RequestScreen(ctx, base, kDebugEnter);
}

// Sends a held request once a manager is known. Until both exist, a call costs only the two loads.
void DebugTunables_PumpPendingScreen(PPCContext& ctx, uint8_t* base) {
  if (g_pendingScreen.load(std::memory_order_relaxed) == nullptr ||
      g_frontendTransitionManager.load(std::memory_order_relaxed) == 0)
    return;
  // The exchange empties the slot as it reads it, so one held request is sent once even if two
  // callers get this far; the loser finds null.
  const ScreenName* held = g_pendingScreen.exchange(nullptr);
  if (held == nullptr) return;
  std::fprintf(stderr, "[debug] servicing the HELD %s request at %llds\n", held->name,
               SecondsSinceEpoch());
  RequestScreen(ctx, base, *held);
}

// Does nothing; calling it has no effect on the guest.
void DebugTunables_PumpAutoWade(PPCContext&, uint8_t*) {}
int DebugTunables_ScreenRequestsServiced() { return g_screenRequestsServiced.load(); }
bool DebugTunables_WantAutoBack() { return false; }

// Reports no position: 0 is returned and the outputs given are zeroed, so a caller that ignores
// the result reads defined values. A non-null xyz needs room for three floats.
extern "C" int TG_DebugPlayerPos(float* xyz, int64_t* ageMs) {
  if (xyz != nullptr) xyz[0] = xyz[1] = xyz[2] = 0.0f;
  if (ageMs != nullptr) *ageMs = 0;
  return 0;
}
extern "C" uint32_t TG_DebugWritePlayerObject(FILE*, size_t) { return 0; }
