// The title's own developer debug menu: the nodes the title creates while it builds its
// cDebugMenu are captured, the menu object is kept alive past its teardown, and a host menu
// drawn by the window (F4) offers curated switches and the title's nodes, whose actions run
// here on the polling guest thread.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/core/guest_code.h"
#include "runtime/cpu/hooks/hooks.h"
#include "runtime/cpu/hooks/hooks_internal.h"
#include "runtime/host/host.h"

PPC_EXTERN_FUNC(sub_824AB2E0);
PPC_EXTERN_FUNC(sub_824A8528);
PPC_EXTERN_FUNC(sub_824AA970);

namespace {
// Compared with the first word of the captured object when F4 is pressed, to report whether the
// object still looks like the menu.
constexpr uint32_t kMenuVtable = 0x8206CBEC;
constexpr uint32_t kRootOffset = 36;
// A node's first word is matched against these four values. The match decides how the words at
// +32, +36 and +40 are read.
constexpr uint32_t kVtBool = 0x8206C738;
constexpr uint32_t kVtInt = 0x8206C768;
constexpr uint32_t kVtAction = 0x8206C8A4;
constexpr uint32_t kVtSelector = 0x8206C8E4;
constexpr size_t kLabelMax = 96;
constexpr size_t kOptionMax = 64;

// Made-up ids that share the visible list with guest node addresses. A row or category number is
// added to the first two, so 0xFFFFD005 is row 5 of kCustomBools and 0xFFFFE002 is category 2.
constexpr uint32_t kIdCustomBool = 0xFFFFD000;
constexpr uint32_t kIdCategory = 0xFFFFE000;
constexpr uint32_t kIdNative = 0xFFFFF0FC;
constexpr const char* kNativeEntry = "ORIGINAL ENGINE DEBUG ITEMS >";
// Page numbers from 0 up are category indexes, so the two special pages are negative.
constexpr int kRootPage = -1;
constexpr int kNativePage = -3;

struct CustomBool {
  int category;
  const char* label;
  const char* tunable;
};
// The table file is included twice, each time with one of its two macros expanding to nothing, so
// that category names and switch rows come from one list.
constexpr const char* kCustomCategoryNames[] = {
#define TG_MENU_CATEGORY(name) name,
#define TG_MENU_BOOL(category, label, tunable)
#include "runtime/cpu/hooks/debug_menu_table.inc"
#undef TG_MENU_CATEGORY
#undef TG_MENU_BOOL
};
constexpr CustomBool kCustomBools[] = {
#define TG_MENU_CATEGORY(name)
#define TG_MENU_BOOL(category, label, tunable) {category, label, tunable},
#include "runtime/cpu/hooks/debug_menu_table.inc"
#undef TG_MENU_CATEGORY
#undef TG_MENU_BOOL
};
constexpr uint32_t kCategories = std::size(kCustomCategoryNames);
constexpr uint32_t kBools = std::size(kCustomBools);
// A change to the number of categories or switches in the table must be matched here, or the build
// stops.
static_assert(kCategories == 5 && kBools == 41);

const DebugMenuOutputs kHostOutputs{Host_DebugMenuSetItems, Host_DebugMenuSetVisible,
                                    Host_DebugMenuConsumeAction};
// The menu reaches the window only through this table of functions, which lets a test put its own
// in place.
std::atomic<const DebugMenuOutputs*> g_outputs{&kHostOutputs};
const DebugMenuOutputs& Out() { return *g_outputs.load(std::memory_order_relaxed); }

// -1 leaves the decision to the environment; 0 pins the switch off and a positive value pins it
// on.
std::atomic<int> g_menuSwitch{-1};
std::atomic<int> g_dumpSwitch{-1};
bool MenuOn() {
  const int pinned = g_menuSwitch.load(std::memory_order_relaxed);
  return pinned >= 0 ? pinned != 0 : TG_ENV_CACHED(Env_Present, "TG_DEBUG_MENU");
}
bool DumpOn() {
  const int pinned = g_dumpSwitch.load(std::memory_order_relaxed);
  return pinned >= 0 ? pinned != 0 : TG_ENV_CACHED(Env_Present, "TG_DEBUG_MENU_DUMP");
}

// The captured and shown lists, under one mutex that is never held across a call into the
// title: the build calls the node hook on the same thread, and an action callback may poll.
std::mutex g_menuMutex;
uint32_t g_debugMenuObject = 0;
bool g_buildingDebugMenu = false;
// Holds each distinct node seen during the last build. The two native lists hold the labelled ones
// among them and run in parallel: entry i of one belongs to entry i of the other.
std::vector<uint32_t> g_debugMenuNodes;
std::vector<uint32_t> g_debugMenuNativeNodes;
std::vector<std::string> g_debugMenuNativeLabels;
// The current page as ids, parallel to g_debugMenuBaseLabels, which holds the texts without their
// values. The index in an action from the window is looked up here, so both lists must change
// together and be published afterwards.
std::vector<uint32_t> g_debugMenuVisibleNodes;
std::vector<std::string> g_debugMenuBaseLabels;
int g_currentMenu = kRootPage;
// Stays false until a page has been filled, so that opening the menu fills the root page only when
// there is none.
bool g_pageShown = false;
bool g_debugMenuActive = false;
// Limits the message about a refused F4 to one per run.
bool g_f4Refused = false;
std::atomic<uint32_t> g_debugMenuDtorCalls{0};

std::string ReadGuestString(uint8_t* base, uint32_t address, size_t max) {
  return address == 0 ? std::string() : HookText(base, address, max, 32, 255);
}

// Gives 0 when the table has no such tunable; the label then says so in place of a state.
uint32_t CustomBoolAddress(uint32_t row) {
  const TunableRow* t = DebugTunables_Find(kCustomBools[row].tunable);
  return t == nullptr ? 0 : t->address;
}

// The unsigned subtraction lets one comparison check both ends of the range. An id below the start
// wraps to a large number: 0x40001000 becomes 0x40004000, which is far above kBools.
bool IsCustomBool(uint32_t id) { return id - kIdCustomBool < kBools; }
bool IsCategory(uint32_t id) { return id - kIdCategory < kCategories; }

// Each Show… and the publication run under g_menuMutex.
void PublishDebugMenuLabels(uint8_t* base) {
  std::vector<std::string> items;
  items.reserve(g_debugMenuVisibleNodes.size());
  for (size_t i = 0; i < g_debugMenuVisibleNodes.size(); ++i) {
    const uint32_t id = g_debugMenuVisibleNodes[i];
    std::string text = g_debugMenuBaseLabels[i];
    // Values are read from guest memory at each publication and appended to the base label, so the
    // base texts never collect old suffixes.
    if (IsCustomBool(id)) {
      const uint32_t at = CustomBoolAddress(id - kIdCustomBool);
      text += at == 0 ? " : (NOT IN TABLE)" : HookU8(base, at) != 0 ? " : ON" : " : OFF";
    } else if (!IsCategory(id) && id != kIdNative && id != 0) {
      // What remains is a title node: its type is at +0 and, for bool and integer nodes, +32 holds
      // the address of the value, not the value itself.
      const uint32_t kind = HookU32(base, id);
      const uint32_t value = HookU32(base, uint64_t(id) + 32);
      if (kind == kVtBool && value != 0) {
        text += HookU8(base, value) != 0 ? " : ON" : " : OFF";
      } else if (kind == kVtInt && value != 0) {
        text += " : " + std::to_string(int32_t(HookU32(base, value)));
      } else if (kind == kVtSelector) {
        // A selector keeps the address of its index at +36, its option count at +40 and an array
        // of string addresses at +32. Index 2 therefore reads the word at array + 8. An index
        // outside the count, or an option with no string, is shown as the bare number.
        const uint32_t indexAt = HookU32(base, uint64_t(id) + 36);
        if (indexAt != 0) {
          const uint32_t count = HookU32(base, uint64_t(id) + 40);
          const uint32_t index = HookU32(base, indexAt);
          const uint32_t option =
              value != 0 && index < count ? HookU32(base, uint64_t(value) + 4ull * index) : 0;
          text += " : " +
                  (option != 0 ? ReadGuestString(base, option, kOptionMax) : std::to_string(index));
        }
      }
    }
    items.push_back(std::move(text));
  }
  Out().setItems(items);
}

// Lists the categories first and the entry for the title's nodes last, so with five categories
// that entry has index 5. The caller must hold g_menuMutex.
void ShowDebugMenuRoot(uint8_t* base) {
  g_currentMenu = kRootPage;
  g_pageShown = true;
  g_debugMenuVisibleNodes.clear();
  g_debugMenuBaseLabels.clear();
  for (uint32_t c = 0; c < kCategories; ++c) {
    g_debugMenuVisibleNodes.push_back(kIdCategory + c);
    g_debugMenuBaseLabels.push_back(kCustomCategoryNames[c]);
  }
  g_debugMenuVisibleNodes.push_back(kIdNative);
  g_debugMenuBaseLabels.push_back(kNativeEntry);
  PublishDebugMenuLabels(base);
}

// The id carries the row's place in the whole table, not its place on the page, so an action finds
// the right switch although other categories are filtered out.
void ShowCustomMenu(uint8_t* base, int category) {
  g_currentMenu = category;
  g_pageShown = true;
  g_debugMenuVisibleNodes.clear();
  g_debugMenuBaseLabels.clear();
  for (uint32_t row = 0; row < kBools; ++row) {
    if (kCustomBools[row].category != category) continue;
    g_debugMenuVisibleNodes.push_back(kIdCustomBool + row);
    g_debugMenuBaseLabels.push_back(kCustomBools[row].label);
  }
  PublishDebugMenuLabels(base);
}

void ShowNativeMenu(uint8_t* base) {
  g_currentMenu = kNativePage;
  g_pageShown = true;
  g_debugMenuVisibleNodes = g_debugMenuNativeNodes;
  g_debugMenuBaseLabels = g_debugMenuNativeLabels;
  PublishDebugMenuLabels(base);
}

const char* OnOff(bool on) { return on ? "ON" : "OFF"; }

// A key that changed the page says so: whoever types the next key (a player reading the log,
// a script) knows the new page's items are in place.
void NotePage(const char* name) {
  std::fprintf(stderr, "[debug] menu page '%s' (%zu items)\n", name,
               g_debugMenuVisibleNodes.size());
}

// The checked indirect call's test, without its fatal end: a callback address from guest
// memory runs only when it is title code with a translated function.
PPCFunc* TitleFunction(uint8_t* base, uint32_t target) {
  // Unsigned, so an address below the code base wraps to a large offset and fails the same size
  // test. The low two bits must be clear because PowerPC instructions are four bytes long and
  // aligned.
  const uint32_t offset = target - PPC_CODE_BASE;
  if (offset >= PPC_CODE_SIZE || (offset & 3) != 0) return nullptr;
  return PPC_LOOKUP_FUNC(base, target);
}
}  // namespace

void DebugMenu_SetOutputsForTest(const DebugMenuOutputs* outputs) {
  g_outputs.store(outputs == nullptr ? &kHostOutputs : outputs, std::memory_order_relaxed);
}

// Puts the captured and shown state back to its starting values and pins both switches as given;
// -1 returns one to the environment.
void DebugMenu_ResetForTest(int menu, int dump) {
  std::lock_guard<std::mutex> lock(g_menuMutex);
  g_menuSwitch.store(menu, std::memory_order_relaxed);
  g_dumpSwitch.store(dump, std::memory_order_relaxed);
  g_debugMenuObject = 0;
  g_buildingDebugMenu = false;
  g_debugMenuNodes.clear();
  g_debugMenuNativeNodes.clear();
  g_debugMenuNativeLabels.clear();
  g_debugMenuVisibleNodes.clear();
  g_debugMenuBaseLabels.clear();
  g_currentMenu = kRootPage;
  g_pageShown = false;
  g_debugMenuActive = false;
  g_f4Refused = false;
  g_debugMenuDtorCalls.store(0);
}

// The title's menu build: r3 = the menu object.
PPC_FUNC(sub_824AB2E0) {
  // Read once, so the capture, the first page and the closing message agree on the same answer.
  const bool menuOn = MenuOn();
  {
    std::lock_guard<std::mutex> lock(g_menuMutex);
    // Set before the title's build runs, since the node hook compares each node with it. Clearing
    // the list here drops the nodes of an earlier build.
    g_debugMenuObject = ctx.r3.u32;
    g_debugMenuNodes.clear();
    g_buildingDebugMenu = menuOn;
  }
  __imp__sub_824AB2E0(ctx, base);
  // The title's build has returned, so capture ends, and the labelled nodes are sorted out from
  // the raw list.
  std::lock_guard<std::mutex> lock(g_menuMutex);
  g_buildingDebugMenu = false;
  g_debugMenuNativeNodes.clear();
  g_debugMenuNativeLabels.clear();
  size_t bools = 0, ints = 0, actions = 0, selectors = 0, others = 0;
  for (const uint32_t node : g_debugMenuNodes) {
    // The word at +20 is the address of the label. Nodes without one, or with an empty text, stay
    // out of the menu but still count in the total logged below.
    const uint32_t labelAt = HookU32(base, uint64_t(node) + 20);
    if (labelAt == 0) continue;
    std::string label = ReadGuestString(base, labelAt, kLabelMax);
    if (label.empty()) continue;
    const uint32_t kind = HookU32(base, node);
    switch (kind) {
      case kVtBool:
        ++bools;
        break;
      case kVtInt:
        ++ints;
        break;
      case kVtAction:
        ++actions;
        break;
      case kVtSelector:
        ++selectors;
        break;
      default:
        ++others;
        break;
    }
    if (DumpOn())
      std::fprintf(stderr, "[debug-node] %08X type=%08X value=%08X aux=%08X/%08X '%s'\n", node,
                   kind, HookU32(base, uint64_t(node) + 32), HookU32(base, uint64_t(node) + 36),
                   HookU32(base, uint64_t(node) + 40), label.c_str());
    g_debugMenuNativeNodes.push_back(node);
    g_debugMenuNativeLabels.push_back(std::move(label));
  }
  if (menuOn) ShowDebugMenuRoot(base);
  std::fprintf(stderr,
               "[debug] captured cDebugMenu object %08X root=%08X (%zu nodes, %zu labelled: %zu "
               "bool, %zu int, %zu action, %zu selector, %zu other) — F4 opens it%s\n",
               g_debugMenuObject, HookU32(base, uint64_t(g_debugMenuObject) + kRootOffset),
               g_debugMenuNodes.size(), g_debugMenuNativeNodes.size(), bools, ints, actions,
               selectors, others, menuOn ? "" : " (needs TG_DEBUG_MENU=1)");
}

// Called by the title once for each node it creates, the node in r3.
PPC_FUNC(sub_824A8528) {
  // Taken before the title's function runs, because that function works on the same registers and
  // may leave something else in r3.
  const uint32_t node = ctx.r3.u32;
  __imp__sub_824A8528(ctx, base);
  std::lock_guard<std::mutex> lock(g_menuMutex);
  // Collects only while the menu is being built, leaves out the menu object itself and keeps a
  // node that is reported twice only once. The order of first creation becomes the order on the
  // page.
  if (g_buildingDebugMenu && node != g_debugMenuObject &&
      std::find(g_debugMenuNodes.begin(), g_debugMenuNodes.end(), node) == g_debugMenuNodes.end())
    g_debugMenuNodes.push_back(node);
}

// The title's teardown of a menu object, r3 = the object.
PPC_FUNC(sub_824AA970) {
  g_debugMenuDtorCalls.fetch_add(1);
  const uint32_t object = ctx.r3.u32;
  uint32_t captured;
  {
    std::lock_guard<std::mutex> lock(g_menuMutex);
    captured = g_debugMenuObject;
  }
  // Only the captured object is kept, and only with the menu on: its nodes are still read and
  // changed from the host menu. Any other object goes through the title's teardown.
  if (object == captured && captured != 0 && MenuOn()) {
    std::fprintf(stderr, "[debug] preserving populated cDebugMenu %08X at teardown; root=%08X\n",
                 object, HookU32(base, uint64_t(object) + kRootOffset));
    // The skipped teardown still hands back the object's address in r3.
    ctx.r3.u64 = object;
    return;
  }
  __imp__sub_824AA970(ctx, base);
}

// Opens or closes the menu. Reopening keeps the page that was last shown, as only a first opening
// fills the root. The rest gathers evidence for the log and changes nothing.
void DebugTunables_ToggleFullDebugMenu(PPCContext&, uint8_t* base) {
  std::lock_guard<std::mutex> lock(g_menuMutex);
  if (!MenuOn()) {
    if (!g_f4Refused)
      std::fprintf(stderr,
                   "[debug] F4: ignored, TG_DEBUG_MENU is not set (the menu tree is only kept "
                   "alive under it)\n");
    g_f4Refused = true;
    return;
  }
  g_debugMenuActive = !g_debugMenuActive;
  if (g_debugMenuActive && !g_pageShown) ShowDebugMenuRoot(base);
  Out().setVisible(g_debugMenuActive);
  // Looks at guest memory again to tell whether the capture still holds: the object must start
  // with the menu's vtable, and the first labelled node must still read as the label stored at
  // build time.
  const bool objectIntact =
      g_debugMenuObject != 0 && HookU32(base, g_debugMenuObject) == kMenuVtable;
  bool labelIntact = false;
  if (!g_debugMenuNativeNodes.empty()) {
    const uint32_t labelAt = HookU32(base, uint64_t(g_debugMenuNativeNodes[0]) + 20);
    labelIntact =
        labelAt != 0 && ReadGuestString(base, labelAt, kLabelMax) == g_debugMenuNativeLabels[0];
  }
  const uint32_t dtors = g_debugMenuDtorCalls.load();
  std::fprintf(stderr,
               "[debug] F4: host debug-menu renderer %s (%zu retained nodes, %zu labelled; object "
               "%08X vtable %s, first node label %s; the destructor hook has run on %u object%s)\n",
               g_debugMenuActive ? "opened" : "closed", g_debugMenuNodes.size(),
               g_debugMenuNativeNodes.size(), g_debugMenuObject, objectIntact ? "INTACT" : "GONE",
               labelIntact ? "INTACT" : "GONE", dtors, dtors == 1 ? "" : "s");
}

// Handles at most one window action per call. The lookup and the changes to values happen under
// the mutex; a node's callback is only noted there and called at the end, after the lock is
// released.
void DebugTunables_PumpDebugMenu(PPCContext& ctx, uint8_t* base) {
  PPCFunc* callback = nullptr;
  uint32_t callbackAddress = 0;
  {
    std::lock_guard<std::mutex> lock(g_menuMutex);
    // While the menu is closed the window's action is not fetched at all.
    if (!g_debugMenuActive) return;
    uint32_t index = 0;
    int action = 0;
    if (!Out().consumeAction(index, action)) return;
    // The index must fall on the page shown now; one past its end is dropped.
    if (index >= g_debugMenuVisibleNodes.size()) return;
    const uint32_t id = g_debugMenuVisibleNodes[index];
    const std::string label = g_debugMenuBaseLabels[index];
    // -1 goes back to the root from any other page. On the root it falls through and does nothing,
    // since the entries there need a step.
    if (action == -1 && g_currentMenu != kRootPage) {
      ShowDebugMenuRoot(base);
      NotePage("ROOT");
      return;
    }
    // Either step toggles a switch or opens a page. Of the title's nodes, actions answer only to 1
    // and selectors only to 2.
    const bool step = action == 1 || action == 2;
    if (IsCustomBool(id)) {
      if (!step) return;
      const CustomBool& row = kCustomBools[id - kIdCustomBool];
      const TunableRow* t = DebugTunables_Find(row.tunable);
      if (t == nullptr) {
        std::fprintf(stderr, "[debug] '%s' (%s) is not in this title's table — nothing to toggle\n",
                     row.label, row.tunable);
        return;
      }
      // Zero turns into 1 and any other value into 0, so a byte of 5 counts as on and is switched
      // off.
      const bool on = PPC_LOAD_U8(t->address) == 0;
      PPC_STORE_U8(t->address, on ? 1 : 0);
      std::fprintf(stderr, "[debug] Tollgate bool '%s' (%s) @%08X -> %s\n", row.label, row.tunable,
                   t->address, OnOff(on));
      // Publishes the page again so that the text shown matches the byte just written.
      PublishDebugMenuLabels(base);
      return;
    }
    if (IsCategory(id)) {
      if (step) {
        ShowCustomMenu(base, int(id - kIdCategory));
        NotePage(kCustomCategoryNames[id - kIdCategory]);
      }
      return;
    }
    if (id == kIdNative) {
      if (step) {
        ShowNativeMenu(base);
        NotePage(kNativeEntry);
      }
      return;
    }
    const uint32_t kind = HookU32(base, id);
    const uint32_t value = HookU32(base, uint64_t(id) + 32);
    if (kind == kVtBool) {
      if (const uint8_t* byte = HookField(base, value, 1); value != 0 && byte != nullptr) {
        const bool on = *byte == 0;
        PPC_STORE_U8(value, on ? 1 : 0);
        std::fprintf(stderr, "[debug] menu bool '%s' -> %s\n", label.c_str(), OnOff(on));
      }
    } else if (kind == kVtInt) {
      if (value != 0 && HookField(base, value, 4) != nullptr) {
        const int32_t lo = int32_t(HookU32(base, uint64_t(id) + 36));
        const int32_t hi = int32_t(HookU32(base, uint64_t(id) + 40));
        // Counted in 64 bits, so that stepping past the largest 32-bit value does not overflow.
        // The bounds at +36 and +40 apply only when they are in order: with 0 and 3, a value of 3
        // stays at 3. Without usable bounds, 2147483647 goes on to -2147483648 when stored.
        int64_t next = int64_t(int32_t(HookU32(base, value))) + 1;
        if (lo <= hi) next = std::clamp<int64_t>(next, lo, hi);
        PPC_STORE_U32(value, uint32_t(next));
        std::fprintf(stderr, "[debug] menu integer '%s' -> %d\n", label.c_str(),
                     int32_t(uint32_t(next)));
      }
    } else if (kind == kVtAction) {
      if (action == 1 && value != 0) {
        // The node's value word is the address to call. If it does not lead to a translated
        // function, callback stays null and the action ends with a log line.
        callback = TitleFunction(base, value);
        if (callback == nullptr) {
          std::fprintf(stderr,
                       "[debug] menu action '%s' -> callback %08X is not title code — "
                       "refused\n",
                       label.c_str(), value);
        } else {
          std::fprintf(stderr, "[debug] menu action '%s' -> callback %08X\n", label.c_str(), value);
          callbackAddress = value;
        }
      }
    } else if (kind == kVtSelector) {
      const uint32_t indexAt = HookU32(base, uint64_t(id) + 36);
      const uint32_t count = HookU32(base, uint64_t(id) + 40);
      // The count is tested first because it is the divisor below. The index wraps round: with
      // four options, 3 is followed by 0.
      if (action == 2 && indexAt != 0 && count != 0 && HookField(base, indexAt, 4) != nullptr) {
        const uint32_t next = uint32_t((uint64_t(HookU32(base, indexAt)) + 1) % count);
        PPC_STORE_U32(indexAt, next);
        std::fprintf(stderr, "[debug] menu selector '%s' -> %u/%u\n", label.c_str(), next, count);
      }
    } else {
      std::fprintf(stderr, "[debug] menu item '%s': unsupported native type %08X\n", label.c_str(),
                   kind);
    }
    // Without a callback the work is complete, so the new values are published while the lock is
    // still held.
    if (callback == nullptr) {
      PublishDebugMenuLabels(base);
      return;
    }
  }
  // Sets up the registers for the indirect call: r3 carries the argument 1 and ctr the target
  // address, as a PowerPC branch through the count register would have it.
  ctx.r3.u64 = 1;
  ctx.ctr.u64 = callbackAddress;
  callback(ctx, base);
  // The lock is taken again because the callback may have changed values, or even the page, and
  // whatever is current now gets published.
  std::lock_guard<std::mutex> lock(g_menuMutex);
  PublishDebugMenuLabels(base);
}
