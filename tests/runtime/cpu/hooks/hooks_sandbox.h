// Test guest memory as the stand-in title leaves it for the hooks: its hook data written,
// its hook record cleared, and a guest context to call the overrides with. Cases that need
// an environment of their own run in a fresh copy of the test program (RunSelfTestsWith):
// the hooks read their switches once per process.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "generated/ppc_recomp_shared.h"
#include "generated/standin_hooks.h"
#include "tests/support/guest_call.h"
#include "tests/support/guest_memory.h"
#include "tests/support/process.h"
#include "tests/support/standin_hook_data.h"

struct HooksSandbox {
  GuestCall g;
  HooksSandbox() {
    WriteStandinHookData(g.base);
    std::memset(g.base + standin_hooks::kRecord, 0, 0x1000);
  }
  uint32_t Transitions() const { return g.U32(standin_hooks::kTransitionCount); }
  // Entry i of the stand-in's transition log: {manager, hash, r5, lr}.
  uint32_t Logged(uint32_t i, uint32_t word) const {
    return g.U32(standin_hooks::kTransitions + i * standin_hooks::kTransitionSize + 4 * word);
  }
  // The override of the screen transition with r3 = manager, r4 = hash; r3 afterwards.
  uint32_t Transition(uint32_t manager, uint32_t hash) {
    g.ctx.r3.u64 = manager;
    g.ctx.r4.u64 = hash;
    g.ctx.r5.u64 = 0x55;
    g.ctx.lr = 0x82000100;
    sub_82812410(g.ctx, g.base);
    return g.ctx.r3.u32;
  }
  uint8_t Byte(uint32_t address) const { return g.base[address]; }
};

// The hash the stand-in's string hash gives `text`.
inline uint32_t StandinHash(const std::string& text) {
  return standin_hooks::Fnv1a(text.data(), uint32_t(text.size()));
}

// Each environment case, by name: the variables it sets.
using HookEnvCases = std::map<std::string, std::map<std::string, std::string>>;

// Runs the test `childTest` in a fresh program once per case, with TG_TEST_HOOK_CASE naming
// the case, its variables set and the rest of `switches` removed.
inline void ExpectEachCaseInAChild(const char* childTest, const HookEnvCases& cases,
                                   std::initializer_list<const char*> switches) {
  for (auto [name, vars] : cases) {
    vars["TG_TEST_HOOK_CASE"] = name;
    std::vector<std::string> unset;
    for (const char* v : switches)
      if (!vars.contains(v)) unset.push_back(v);
    std::string output;
    EXPECT_TRUE(RunSelfTestsWith(childTest, vars, &output, unset)) << name << "\n" << output;
  }
}
