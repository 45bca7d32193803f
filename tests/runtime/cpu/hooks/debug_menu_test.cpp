// The debug menu over test guest memory with the stand-in's build: what is captured, the
// pages and their labels, every action kind, the F4 checks, and the action callback run
// through the dispatch table (checked, and with no lock held while it runs).
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cpu/core/memory.h"
#include "runtime/cpu/hooks/hooks.h"
#include "runtime/cpu/hooks/hooks_internal.h"
#include "tests/runtime/cpu/hooks/hooks_sandbox.h"
#include "tests/support/capture.h"
#include "tests/support/text.h"

namespace {
using namespace standin_hooks;
// Plays the title's side of the debug menu: the fixture calls the build and teardown hooks as the
// title would, feeds queued key actions to the poll, and collects what the menu shows in globals.
// The order is build, then F4 to open, then actions; an action sent to a closed menu has no
// effect. Many tests change a node's words after the build, because the menu reads values, limits
// and callbacks from guest memory when it uses them. Page positions count labelled nodes only, so
// the fifth item is the sixth node.
constexpr uint32_t kGodMode = 0x82A74557;
constexpr uint32_t kNode = kMenuNodeSize;
// The stand-in's nodes in creation order: switch, number, selector, other, unlabelled, action.
constexpr uint32_t kSwitchNode = kMenuNodes, kNumberNode = kMenuNodes + kNode,
                   kSelectorNode = kMenuNodes + 2 * kNode, kActionNode = kMenuNodes + 5 * kNode;

// What the outputs below last received. They are globals because the callbacks capture nothing,
// and MenuSandbox clears them for each test.
std::vector<std::string> g_items;
bool g_visible = false;
std::deque<std::pair<uint32_t, int>> g_actions;
// Stands in for the host's renderer and keyboard. The third callback hands over one queued action
// per call and returns false once the queue is empty, leaving its arguments untouched.
const DebugMenuOutputs kOutputs{[](const std::vector<std::string>& items) { g_items = items; },
                                [](bool visible) { g_visible = visible; },
                                [](uint32_t& index, int& action) {
                                  if (g_actions.empty()) return false;
                                  std::tie(index, action) = g_actions.front();
                                  g_actions.pop_front();
                                  return true;
                                }};

const std::vector<std::string> kRoot = {"PLAYER / WEAPONS >", "ZOMBIES / AI >",
                                        "VEHICLES >",         "WORLD / RENDERING >",
                                        "UI / GAME FLOW >",   "ORIGINAL ENGINE DEBUG ITEMS >"};

// Forces the menu and node-dump switches by argument, so these tests need no environment or child
// process. The destructor body runs before the HooksSandbox base is destroyed, so guest memory
// still exists while the outputs are detached and the state is reset.
struct MenuSandbox : HooksSandbox {
  explicit MenuSandbox(int menu = 1, int dump = 0) {
    DebugMenu_ResetForTest(menu, dump);
    DebugMenu_SetOutputsForTest(&kOutputs);
    g_items.clear();
    g_visible = false;
    g_actions.clear();
    g.base[kGodMode] = 0;
  }
  ~MenuSandbox() {
    DebugMenu_SetOutputsForTest(nullptr);
    DebugMenu_ResetForTest(-1, -1);
  }
  std::string Build() {
    g.ctx.r3.u64 = kMenuObject;
    return CaptureStderr([&] { sub_824AB2E0(g.ctx, g.base); });
  }
  std::string F4() {
    return CaptureStderr([&] { DebugTunables_ToggleFullDebugMenu(g.ctx, g.base); });
  }
  // One key press: the action is queued first, then the poll picks it up. The returned text holds
  // only what this press logged.
  std::string Act(uint32_t index, int action) {
    g_actions.emplace_back(index, action);
    return CaptureStderr([&] { DebugTunables_PumpDebugMenu(g.ctx, g.base); });
  }
  std::string Teardown(uint32_t object) {
    g.ctx.r3.u64 = object;
    return CaptureStderr([&] { sub_824AA970(g.ctx, g.base); });
  }
};

TEST(DebugMenu, BuildCapturesTheLabelledNodes) {
  MenuSandbox s(1, 1);
  const std::string err = s.Build();
  EXPECT_TRUE(Has(err,
                  "[debug] captured cDebugMenu object 82B3E880 root=82B3E900 (6 nodes, 5 "
                  "labelled: 1 bool, 1 int, 1 action, 1 selector, 1 other) — F4 opens it\n"))
      << err;
  // Two nodes separate this address from the selector's below: 82B3E960 - 82B3E900 = 0x60, so a
  // node takes 0x30 bytes.
  EXPECT_TRUE(Has(err,
                  "[debug-node] 82B3E900 type=8206C738 value=82B3EA40 aux=00000000/00000000 "
                  "'STANDIN SWITCH'\n"))
      << err;
  // For a selector, value is the table of option texts, the first aux word is the address of the
  // current index and the second is the number of options.
  EXPECT_TRUE(Has(err,
                  "[debug-node] 82B3E960 type=8206C8E4 value=82B3EA4C aux=82B3EA48/00000003 "
                  "'STANDIN SELECTOR'\n"))
      << err;
  EXPECT_EQ(g_items, kRoot) << "the build shows the root page";
  EXPECT_FALSE(g_visible);
}

TEST(DebugMenu, NothingCapturedOrOpenedWithoutTheSwitch) {
  MenuSandbox s(0);
  const std::string built = s.Build();
  EXPECT_TRUE(Has(built, "(0 nodes, 0 labelled: 0 bool, 0 int, 0 action, 0 selector, 0 other)"))
      << built;
  EXPECT_TRUE(Has(built, " — F4 opens it (needs TG_DEBUG_MENU=1)\n")) << built;
  // The build hook still logs the object here, but no page is sent to the outputs.
  EXPECT_TRUE(g_items.empty());
  // Declarators are initialised left to right, so first really is the earlier press and carries
  // the one-time message.
  const std::string first = s.F4(), second = s.F4();
  EXPECT_EQ(first,
            "[debug] F4: ignored, TG_DEBUG_MENU is not set (the menu tree is only kept alive "
            "under it)\n");
  EXPECT_EQ(second, "") << "once per run";
  EXPECT_FALSE(g_visible);
  // The teardown runs: the stand-in's clears word 0.
  s.Teardown(kMenuObject);
  // Compare the next test, where a captured object keeps this word.
  EXPECT_EQ(s.g.U32(kMenuObject), 0u);
}

TEST(DebugMenu, TeardownSkippedOnlyForTheCapturedObject) {
  MenuSandbox s;
  s.Build();
  // Gives the second object the same first word as a real menu, so it is told apart by its address
  // and not by its contents.
  s.g.Put32(kOtherObject, kMenuVtable);
  EXPECT_EQ(s.Teardown(kMenuObject),
            "[debug] preserving populated cDebugMenu 82B3E880 at teardown; root=82B3E900\n");
  EXPECT_EQ(s.g.ctx.r3.u32, kMenuObject);
  EXPECT_EQ(s.g.U32(kMenuObject), kMenuVtable);
  EXPECT_EQ(s.Teardown(kOtherObject), "");
  EXPECT_EQ(s.g.U32(kOtherObject), 0u);

  // The count of 2 includes the skipped teardown: the hook counts each object it is called for,
  // whether or not the title's code then runs.
  const std::string open = s.F4();
  EXPECT_TRUE(Has(open,
                  "[debug] F4: host debug-menu renderer opened (6 retained nodes, 5 labelled; "
                  "object 82B3E880 vtable INTACT, first node label INTACT; the destructor hook "
                  "has run on 2 objects)\n"))
      << open;
  EXPECT_TRUE(g_visible);
  // The title overwrote the object and the first label: both checks say so.
  s.g.Put32(kMenuObject, 0);
  // The word at offset 20 of a node points to its label, so this changes the text itself and
  // leaves the pointer alone.
  s.g.base[s.g.U32(kSwitchNode + 20)] = 'X';
  EXPECT_TRUE(Has(s.F4(),
                  "renderer closed (6 retained nodes, 5 labelled; object 82B3E880 vtable "
                  "GONE, first node label GONE;"));
  EXPECT_FALSE(g_visible);
}

TEST(DebugMenu, F4OpensClosesAndReopensTheSamePage) {
  MenuSandbox s;
  s.Build();
  s.F4();
  EXPECT_EQ(g_items, kRoot);
  // Index 2 on the root page is VEHICLES, a page of nine items.
  s.Act(2, 1);
  ASSERT_EQ(g_items.size(), 9u);
  EXPECT_EQ(g_items[0], "SHOW VEHICLE INFO : OFF");
  s.F4();
  EXPECT_FALSE(g_visible);
  // The label checked after reopening is still OFF, so the press did not reach the switch either.
  EXPECT_EQ(s.Act(0, 1), "") << "a closed menu takes no action";
  s.F4();
  EXPECT_TRUE(g_visible);
  EXPECT_EQ(g_items[0], "SHOW VEHICLE INFO : OFF") << "reopening keeps the page";
}

// Steps from the root page of a fresh build; each pokes guest memory first when asked.
TEST(DebugMenu, ActionsAndTheirLabels) {
  struct Step {
    uint32_t index;
    int action;
    uint32_t poke, pokeValue;  // a word written before the step (0: none)
    size_t items;              // items on the page afterwards
    size_t at;                 // and the label at this index
    const char* label;
    const char* log;  // expected in the step's output ("" for none at all)
  };
  // Actions: 1 is Return, 2 is Right, -1 goes back to the root. The number steps by one within
  // 0..3: 3 stays 3, and -16 (0xFFFFFFF0) becomes 0. Writing 5 to its lower limit puts that above
  // the upper one, and the limits stop applying: 0 goes to 1 and 9 to 10. Right moves the selector
  // and wraps by the option count: 2 goes to 0, and 7 to (7+1) mod 3 = 2. Return leaves it alone,
  // and an index with no option shows as the plain number.
  const Step steps[] = {
      {0, 1, 0, 0, 10, 0, "WADE GOD MODE : OFF",
       "[debug] menu page 'PLAYER / WEAPONS >' (10 items)\n"},
      {0, 1, 0, 0, 10, 0, "WADE GOD MODE : ON",
       "[debug] Tollgate bool 'WADE GOD MODE' (wade_in_god_mode) @82A74557 -> ON\n"},
      {0, 2, 0, 0, 10, 0, "WADE GOD MODE : OFF", "-> OFF\n"},
      {10, 1, 0, 0, 10, 9, "SHOW COMBO SEQUENCE COUNTER : OFF", ""},
      {3, -1, 0, 0, 6, 5, "ORIGINAL ENGINE DEBUG ITEMS >", "[debug] menu page 'ROOT' (6 items)\n"},
      {0, -1, 0, 0, 6, 0, "PLAYER / WEAPONS >", ""},
      {5, 2, 0, 0, 5, 0, "STANDIN SWITCH : OFF",
       "[debug] menu page 'ORIGINAL ENGINE DEBUG ITEMS >' (5 items)\n"},
      {0, 2, 0, 0, 5, 0, "STANDIN SWITCH : ON", "[debug] menu bool 'STANDIN SWITCH' -> ON\n"},
      {1, 1, 0, 0, 5, 1, "STANDIN NUMBER : 1", "[debug] menu integer 'STANDIN NUMBER' -> 1\n"},
      {1, 2, kMenuInt, 3, 5, 1, "STANDIN NUMBER : 3", "'STANDIN NUMBER' -> 3\n"},
      {1, 1, kMenuInt, 0xFFFFFFF0, 5, 1, "STANDIN NUMBER : 0", "-> 0\n"},
      {1, 1, kNumberNode + 36, 5, 5, 1, "STANDIN NUMBER : 1", "-> 1\n"},
      {1, 2, kMenuInt, 9, 5, 1, "STANDIN NUMBER : 10", "-> 10\n"},
      {2, 1, kMenuIndex, 2, 5, 2, "STANDIN SELECTOR : HIGH", ""},
      {2, 2, 0, 0, 5, 2, "STANDIN SELECTOR : LOW",
       "[debug] menu selector 'STANDIN SELECTOR' -> 0/3\n"},
      {2, 2, 0, 0, 5, 2, "STANDIN SELECTOR : MID", "-> 1/3\n"},
      {2, 2, kMenuIndex, 7, 5, 2, "STANDIN SELECTOR : HIGH", "-> 2/3"},
      {2, 1, kMenuIndex, 7, 5, 2, "STANDIN SELECTOR : 7", ""},
      {3, 1, 0, 0, 5, 3, "STANDIN OTHER",
       "[debug] menu item 'STANDIN OTHER': unsupported native type 8206C000\n"},
      {4, 2, 0, 0, 5, 4, "STANDIN ACTION", ""},
      {7, 1, 0, 0, 5, 0, "STANDIN SWITCH : ON", ""},
      {0, -1, 0, 0, 6, 0, "PLAYER / WEAPONS >", "[debug] menu page 'ROOT' (6 items)\n"},
  };
  MenuSandbox s;
  s.Build();
  s.F4();
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& st = steps[i];
    // The poke comes before the action, so the step works on the new value and not on what the
    // last step left.
    if (st.poke != 0) s.g.Put32(st.poke, st.pokeValue);
    const std::string err = s.Act(st.index, st.action);
    ASSERT_EQ(g_items.size(), st.items) << "step " << i;
    EXPECT_EQ(g_items[st.at], st.label) << "step " << i;
    // An empty log demands complete silence; testing for an empty substring would pass on any
    // output.
    if (st.log[0] == '\0')
      EXPECT_EQ(err, "") << "step " << i;
    else
      EXPECT_TRUE(Has(err, st.log)) << "step " << i << "\n" << err;
  }
  // Two presses brought the byte back to 0, while the title's own switch was turned on once and
  // stays on.
  EXPECT_EQ(s.g.base[kGodMode], 0);
  EXPECT_EQ(s.g.base[kMenuBool], 1);
  EXPECT_EQ(s.g.U32(kMenuActionCalls), 0u) << "Right on an action node runs nothing";
}

TEST(DebugMenu, ReturnOnTheActionNodeRunsTheTitleCallbackOnce) {
  MenuSandbox s;
  s.Build();
  s.F4();
  s.Act(5, 1);
  // Item 4 is the action node: the unlabelled node before it is left off the page.
  const std::string err = s.Act(4, 1);
  EXPECT_TRUE(Has(err, "[debug] menu action 'STANDIN ACTION' -> callback 829BCF00\n")) << err;
  EXPECT_EQ(s.g.U32(kMenuActionCalls), 1u);
  // The callback gets 1 as its argument, and its own address is in ctr, as for a PowerPC indirect
  // call.
  EXPECT_EQ(s.g.U32(kMenuActionValue), 1u);
  EXPECT_EQ(s.g.ctx.ctr.u32, kMenuActionCallback);
}

// A host function in the dispatch table stands for the title's callback: it sees r3 = 1
// and ctr, and polls the menu itself, which a lock held across it would deadlock.
TEST(DebugMenu, CallbackRunsWithoutTheMenuLock) {
  constexpr uint32_t kHostCallback = 0x829BCF40;
  // Static because a lambda without captures cannot reach ordinary locals. They are reset below so
  // that a repeated run starts from zero.
  static int calls = 0;
  static uint64_t seenR3 = 0, seenCtr = 0;
  calls = 0;
  MenuSandbox s;
  ASSERT_TRUE(g_memory.InsertFunction(kHostCallback, [](PPCContext& ctx, uint8_t* base) {
    ++calls;
    seenR3 = ctx.r3.u64;
    seenCtr = ctx.ctr.u64;
    // Index 0 on the page still open is STANDIN SWITCH, so the nested poll has a visible effect to
    // check.
    g_actions.emplace_back(0, 1);
    DebugTunables_PumpDebugMenu(ctx, base);
  }));
  s.Build();
  s.F4();
  s.Act(5, 1);
  // Written after the page is open: the callback address is read from the node when the action
  // runs.
  s.g.Put32(kActionNode + 32, kHostCallback);
  s.Act(4, 1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seenR3, 1u);
  EXPECT_EQ(seenCtr, kHostCallback);
  EXPECT_EQ(s.g.base[kMenuBool], 1) << "the nested poll toggled the switch";
  EXPECT_EQ(g_items[0], "STANDIN SWITCH : ON");
  // g_memory outlives the sandbox, so the entry is set back to null before other tests use the
  // table.
  ASSERT_TRUE(g_memory.InsertFunction(kHostCallback, nullptr));
}

TEST(DebugMenu, CallbacksThatAreNotTitleCodeAreRefused) {
  // A new sandbox for each address keeps the call counter at zero. 829BCF02 lies two bytes into
  // the real callback, where no PowerPC instruction can start, as they are four bytes long and
  // aligned.
  for (uint32_t wild : {0x12345678u, 0xA0001000u, 0x829BCF02u, 0x829BCF44u, 0x829DC4B8u}) {
    MenuSandbox s;
    s.Build();
    s.F4();
    s.Act(5, 1);
    s.g.Put32(kActionNode + 32, wild);
    char want[128];
    std::snprintf(want, sizeof want,
                  "[debug] menu action 'STANDIN ACTION' -> callback %08X is not title code — "
                  "refused\n",
                  wild);
    EXPECT_EQ(s.Act(4, 1), want);
    EXPECT_EQ(s.g.U32(kMenuActionCalls), 0u);
  }
}

// Field and text addresses in the null page or at the top of the space read as 0 and empty.
TEST(DebugMenu, WildNodeFieldsReadAsZero) {
  MenuSandbox s;
  s.Build();
  s.F4();
  s.Act(5, 1);
  s.g.Put32(kSwitchNode + 32, 0x20);
  // A four-byte word here would run past 0xFFFFFFFF. 0xFFFFFFFD further down tests the same edge
  // for the selector's index.
  s.g.Put32(kNumberNode + 32, 0xFFFFFFFE);
  // The first entry of the option table: the selector is at index 0, so its text is now looked up
  // in the null page.
  s.g.Put32(kMenuOptions, 0x8);
  std::string err = s.Act(0, 1);
  EXPECT_EQ(err, "");
  EXPECT_EQ(g_items[0], "STANDIN SWITCH : OFF");
  EXPECT_EQ(g_items[1], "STANDIN NUMBER : 0");
  EXPECT_EQ(g_items[2], "STANDIN SELECTOR : ");
  // Return would normally step the number and log it; with no usable address there is neither a
  // write nor a line.
  EXPECT_EQ(s.Act(1, 1), "");
  s.g.Put32(kSelectorNode + 36, 0xFFFFFFFD);
  EXPECT_EQ(s.Act(2, 2), "");
  // The first label now points into the null page: it reads empty, no longer as captured.
  s.g.Put32(kSwitchNode + 20, 0x30);
  EXPECT_TRUE(Has(s.F4(), "first node label GONE;"));
}
}  // namespace
