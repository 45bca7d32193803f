// The tunable table, the TG_DEBUG_TUNABLES walk, the preset at the configuration load and
// the DebugJump and DebugEnter requests through the frontend's transition manager.
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "runtime/cpu/hooks/hooks.h"
#include "runtime/cpu/hooks/hooks_internal.h"
#include "tests/runtime/cpu/hooks/hooks_sandbox.h"
#include "tests/support/capture.h"
#include "tests/support/process.h"
#include "tests/support/text.h"

namespace {
constexpr uint32_t kManager = 0x829BE000;

TEST(DebugTunablesTable, RowsInOrderAndTheNamedOnesInPlace) {
  const auto table = DebugTunables_Table();
  ASSERT_EQ(table.size(), 287u);
  EXPECT_EQ(table.front().address, 0x82A7433Fu);
  EXPECT_EQ(table.back().address, 0x82A74632u);
  std::set<std::string> names;
  for (size_t i = 0; i < table.size(); ++i) {
    // insert reports false for a name already present, so a duplicate row fails and is named.
    EXPECT_TRUE(names.insert(table[i].name).second) << table[i].name;
    // Strictly less, so two rows cannot share an address either.
    if (i > 0) EXPECT_LT(table[i - 1].address, table[i].address) << table[i].name;
  }
  struct Named {
    const char* name;
    uint32_t address;
    uint32_t readers;  // 0: not fixed
  };
  // The first five rows also fix the reader count. A wrong address here would make a menu switch
  // flip some other byte, so these are written out again instead of being taken from the table.
  const Named named[] = {
      {"limited_debug_menu", 0x82A7433F, 1},
      {"enable_dev_features", 0x82A744A4, 3},
      {"display_fe_screen_info", 0x82A744E6, 1},
      {"enable_dev_only_debug_tiwwchnt", 0x82A744F4, 2},
      {"enable_debug_jump_menu", 0x82A744FF, 3},
      // The debug menu's curated switches.
      {"wade_in_god_mode", 0x82A74557, 0},
      {"wade_ghost_mode", 0x82A7455A, 0},
      {"infinite_prop_durability", 0x82A74567, 0},
      {"get_all_combo_cards", 0x82A7456A, 0},
      {"enable_all_skill_moves", 0x82A7455D, 0},
      {"disable_death_sequence", 0x82A7456B, 0},
      {"show_wade_info", 0x82A74561, 0},
      {"weapon_show_debug_info", 0x82A74566, 0},
      {"show_jump_height", 0x82A74571, 0},
      {"show_combo_seq_counter", 0x82A74570, 0},
      {"zombies_ignore_all_humans", 0x82A74559, 0},
      {"zombie_show_debug_info", 0x82A7450C, 0},
      {"npc_show_debug_info", 0x82A74598, 0},
      {"show_zombie_los", 0x82A74572, 0},
      {"force_queen_bees_to_spawn", 0x82A74564, 0},
      {"draw_damage_logs", 0x82A74500, 0},
      {"vehicle_show_info", 0x82A745B2, 0},
      {"vehicle_show_health_info", 0x82A745B3, 0},
      {"vehicle_show_suspension", 0x82A745BC, 0},
      {"vehicle_show_center_of_mass", 0x82A745BA, 0},
      {"vehicle_plot_enviro_collision", 0x82A745BB, 0},
      {"vehicle_enable_debug_buttons", 0x82A745B7, 0},
      {"vehicle_camera_free_look", 0x82A745B0, 0},
      {"vehicle_disable_procedural_animation", 0x82A745B8, 0},
      {"hide_actors_in_vehicle", 0x82A745B6, 0},
      {"enable_collision_viewer", 0x82A745AB, 0},
      {"enable_aabb_viewer", 0x82A745AC, 0},
      {"enable_visual_debugger", 0x82A745AA, 0},
      {"show_camera_info", 0x82A745A8, 0},
      {"enable_stationary_cam", 0x82A7456E, 0},
      {"disable_time_of_day", 0x82A7459E, 0},
      {"wade_gravity_test", 0x82A745AD, 0},
      {"debug_show_loading_time", 0x82A744FE, 0},
      {"display_guide_arrow_debug_info", 0x82A745CD, 0},
      {"missions_everything_unlocked", 0x82A745CC, 0},
      {"notebook_show_all", 0x82A744E8, 0},
      {"disable_tutorials", 0x82A745D4, 0},
      {"disable_movies", 0x82A745C7, 0},
      {"disable_casefiles_popup", 0x82A744E7, 0},
      {"disable_vibration", 0x82A745D5, 0},
  };
  for (const Named& n : named) {
    const TunableRow* row = DebugTunables_Find(n.name);
    // Must stop the test, since the next line reads through the pointer.
    ASSERT_NE(row, nullptr) << n.name;
    EXPECT_EQ(row->address, n.address) << n.name;
    if (n.readers != 0) EXPECT_EQ(row->readers, n.readers) << n.name;
  }
  // Lookup is exact: neither letter case nor a trailing space is forgiven.
  EXPECT_EQ(DebugTunables_Find("Skip_Movie"), nullptr);
  EXPECT_EQ(DebugTunables_Find("skip_movie "), nullptr);
}

TEST(DebugTunablesList, ValueRuleAndExactNames) {
  constexpr uint32_t kSkipMovie = 0x82A744BB;
  struct Case {
    const char* list;
    uint8_t byte;  // skip_movie afterwards, from 9
    size_t written;
    const char* line;
  };
  // A bare name means 1. After the first '=' blanks, a sign and digits are read up to the first
  // other character, so "  +7x9" is 7, and text with no digits is 0. The low byte is kept: 256
  // becomes 0 and -1 becomes 255. Empty entries between commas are skipped, but "=4" has an empty
  // name and is reported. A leading space belongs to the name. An unknown name does not stop the
  // list: "nope,skip_movie=2" still writes one byte.
  const Case cases[] = {
      {"skip_movie", 1, 1,
       "[debug] skip_movie                           @82A744BB  9 -> 1   (1 reader)\n"},
      {"skip_movie=256", 0, 1, "9 -> 0 "},
      {"skip_movie=-1", 255, 1, "9 -> 255 "},
      {"skip_movie=", 0, 1, "9 -> 0 "},
      {"skip_movie=  +7x9", 7, 1, "9 -> 7 "},
      {"skip_movie=x7", 0, 1, "9 -> 0 "},
      {"skip_movie=1=2", 1, 1, "9 -> 1 "},
      {",,skip_movie=3,", 3, 1, "9 -> 3 "},
      {"Skip_Movie", 9, 0,
       "[debug] TG_DEBUG_TUNABLES: unknown name 'Skip_Movie' — 287 known names are in "
       "runtime/cpu/debug_tunables_table.inc\n"},
      {" skip_movie=4", 9, 0, "unknown name ' skip_movie'"},
      {"=4", 9, 0, "unknown name ''"},
      {"nope,skip_movie=2", 2, 1, "unknown name 'nope'"},
  };
  HooksSandbox s;
  for (const Case& c : cases) {
    // The sandbox is shared by all rows, so the byte goes back to 9, a value no row produces by
    // writing.
    s.g.base[kSkipMovie] = 9;
    size_t written = 0;
    const std::string err =
        CaptureStderr([&] { written = DebugTunables_ApplyList(c.list, s.g.base); });
    EXPECT_EQ(s.Byte(kSkipMovie), c.byte) << c.list;
    // Counts bytes written, not entries read.
    EXPECT_EQ(written, c.written) << c.list;
    EXPECT_TRUE(Has(err, c.line)) << c.list << "\n" << err;
  }
}

// Cases run in a fresh program, each under its own environment (TG_TEST_HOOK_CASE names it).
const std::map<std::string, std::function<void(HooksSandbox&)>>& Cases() {
  // Keys are the names the parent test passes down; static keeps the returned reference valid.
  static const std::map<std::string, std::function<void(HooksSandbox&)>> cases = {
      {"list-beats-preset",
       [](HooksSandbox& s) {
         const std::string err = CaptureStderr([&] { sub_824A4C90(s.g.ctx, s.g.base); });
         // The title's own configuration load still runs inside the hook.
         EXPECT_EQ(s.g.U32(standin_hooks::kConfigLoaded), 1u);
         // This one is named in TG_DEBUG_TUNABLES; the other bytes checked here are not, so their
         // values come without the list's help.
         EXPECT_EQ(s.Byte(0x82A7433F), 1) << "limited_debug_menu";
         EXPECT_EQ(s.Byte(0x82A744A4), 0) << "enable_dev_features";
         // One byte below the first table row, so the list cannot name it; only the preset sets
         // it.
         EXPECT_EQ(s.Byte(0x82A7433E), 1) << "test_mode";
         for (uint32_t at : {0x82A744F4u, 0x82A744FFu, 0x82A744E6u}) EXPECT_EQ(s.Byte(at), 1);
         EXPECT_TRUE(Has(err, "[debug] TG_DEBUG_MENU=yes — enabling the title's own debug menu"))
             << err;
         EXPECT_TRUE(Has(err,
                         "[debug] test_mode                            @82A7433E  0 -> 1   "
                         "(byte; see header note)\n"))
             << err;
         EXPECT_TRUE(Has(err, "[debug] tunables applied at the entry-point config load"));
       }},
      {"menu-zero",
       [](HooksSandbox& s) {
         const std::string err = CaptureStderr([&] { sub_824A4C90(s.g.ctx, s.g.base); });
         // Runs from test_mode to the last table row, so a single stray preset byte fails the
         // case.
         for (uint32_t at = 0x82A7433E; at <= 0x82A74632; ++at) ASSERT_EQ(s.Byte(at), 0) << at;
         EXPECT_FALSE(Has(err, "[debug]")) << err;
         // Requests only need the switch to be present.
         EXPECT_EQ(s.Transition(kManager, 0x1111), 1u);
         CaptureStderr([&] { DebugTunables_RequestDebugJump(s.g.ctx, s.g.base); });
         ASSERT_EQ(s.Transitions(), 2u);
         // Entry 0 is the title's own transition, entry 1 the request: manager, hash of the screen
         // name, then a zero argument.
         EXPECT_EQ(s.Logged(1, 0), kManager);
         EXPECT_EQ(s.Logged(1, 1), StandinHash("DebugJump"));
         EXPECT_EQ(s.Logged(1, 2), 0u);
         EXPECT_EQ(DebugTunables_ScreenRequestsServiced(), 1);
       }},
      {"menu-unset",
       [](HooksSandbox& s) {
         // With a manager already known, the missing switch is the one reason left for the request
         // to be ignored.
         EXPECT_EQ(s.Transition(kManager, 0x1111), 1u);
         const std::string err =
             CaptureStderr([&] { DebugTunables_RequestDebugEnter(s.g.ctx, s.g.base); });
         EXPECT_TRUE(Has(err, "[debug] DebugEnter: ignored, TG_DEBUG_MENU is not set\n")) << err;
         EXPECT_EQ(s.Transitions(), 1u);
         EXPECT_EQ(DebugTunables_ScreenRequestsServiced(), 0);
       }},
      {"held-request",
       [](HooksSandbox& s) {
         std::string err = CaptureStderr([&] {
           DebugTunables_RequestDebugJump(s.g.ctx, s.g.base);
           DebugTunables_RequestDebugEnter(s.g.ctx, s.g.base);
           // A pump with no manager sends nothing and must keep the request for later.
           DebugTunables_PumpPendingScreen(s.g.ctx, s.g.base);
         });
         EXPECT_TRUE(Has(err,
                         "[debug] DebugJump: no frontend transition manager yet at 0s — "
                         "request HELD until the first screen transition captures one\n"))
             << err;
         EXPECT_EQ(s.Transitions(), 0u);
         // The title's transition only supplies the manager; the held request goes out at the next
         // pump, whose output is captured below.
         EXPECT_EQ(s.Transition(kManager, 0x2222), 1u);
         err = CaptureStderr([&] {
           DebugTunables_PumpPendingScreen(s.g.ctx, s.g.base);
           // The second pump checks that a serviced request is cleared: the total stays at two
           // transitions, the title's and one request.
           DebugTunables_PumpPendingScreen(s.g.ctx, s.g.base);
         });
         EXPECT_TRUE(Has(err, "[debug] servicing the HELD DebugEnter request at 0s\n")) << err;
         EXPECT_FALSE(Has(err, "DebugJump")) << "the second request replaced the first";
         ASSERT_EQ(s.Transitions(), 2u);
         EXPECT_EQ(s.Logged(1, 1), StandinHash("DebugEnter"));
         EXPECT_EQ(DebugTunables_ScreenRequestsServiced(), 1);
       }},
      {"screen-trace",
       [](HooksSandbox& s) {
         const std::string err = CaptureStderr([&] {
           s.Transition(kManager, 0xAAAA0001);
           s.Transition(kManager, 0xAAAA0001);
           EXPECT_EQ(s.Transition(kManager, StandinHash("OptionsVisual")), 0u);
           s.Transition(kManager, 0xAAAA0002);
         });
         EXPECT_EQ(s.Transitions(), 3u) << "the Visuals screen is swallowed";
         EXPECT_TRUE(Has(err, "[screen] transition -> hash AAAA0001 at 0s   <-- FIRST TIME\n"));
         // The newline right after the time keeps this from matching the first-time line, so it
         // proves that the repeat was traced as well.
         EXPECT_TRUE(Has(err, "[screen] transition -> hash AAAA0001 at 0s\n"));
         EXPECT_TRUE(Has(err, "[screen] transition -> hash AAAA0002 at 0s   <-- FIRST TIME\n"));
         char visuals[16];
         std::snprintf(visuals, sizeof visuals, "%08X", StandinHash("OptionsVisual"));
         EXPECT_FALSE(Has(err, std::string("hash ") + visuals)) << err;
       }},
  };
  return cases;
}

TEST(DebugTunablesChild, Case) {
  const char* name = std::getenv("TG_TEST_HOOK_CASE");
  // Without a case name there are no switches to match a body to, so a plain run of the program
  // skips this.
  if (name == nullptr) GTEST_SKIP() << "run by DebugTunablesEnvironment";
  HooksSandbox s;
  Cases().at(name)(s);
}

TEST(DebugTunablesEnvironment, EachCaseUnderItsOwnSwitches) {
  const HookEnvCases env = {
      {"list-beats-preset",
       {{"TG_DEBUG_MENU", "yes"}, {"TG_DEBUG_TUNABLES", "limited_debug_menu=1"}}},
      {"menu-zero", {{"TG_DEBUG_MENU", "0"}}},
      {"menu-unset", {}},
      {"held-request", {{"TG_DEBUG_MENU", ""}}},
      {"screen-trace", {{"TG_SCREEN_TRACE", ""}}},
  };
  // A case missing from either side fails here, before any child is started.
  ASSERT_EQ(env.size(), Cases().size());
  // The last argument names the switches involved; TG_NO_PC_OPTIONS is among them although no case
  // sets it.
  ExpectEachCaseInAChild(
      "DebugTunablesChild.Case", env,
      {"TG_DEBUG_MENU", "TG_DEBUG_TUNABLES", "TG_SCREEN_TRACE", "TG_NO_PC_OPTIONS"});
}
}  // namespace
