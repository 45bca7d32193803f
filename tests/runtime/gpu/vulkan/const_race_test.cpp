// The constant-race check at the end of recording: live windows against their record-time
// copies, what counts as affecting a draw, the tile grouping, the poison arm and the one line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gpu/vulkan/const_race_internal.h"
#include "tests/support/capture.h"

namespace {
using constrace::kWindowBytes;

using Capture = MemStream;

// A frame's arena: live windows the test may scribble on after the copies were taken.
struct Frame {
  std::vector<std::vector<uint8_t>> windows;
  std::vector<ConstRaceRef> refs;
  Frame() {
    windows.reserve(64);  // the references below point into these
    refs.reserve(16);
  }
  // A draw with fresh vertex and pixel windows; the shaders read every constant unless
  // register lists are given.
  ConstRaceRef& Draw(uint32_t vsOffset, uint32_t windowOffset, std::vector<uint16_t> vsRegs = {},
                     std::vector<uint16_t> psRegs = {}) {
    windows.emplace_back(kWindowBytes, uint8_t(windows.size()));
    uint8_t* vs = windows.back().data();
    windows.emplace_back(kWindowBytes, uint8_t(windows.size()));
    uint8_t* ps = windows.back().data();
    ConstRaceRef r;
    r.draw = uint32_t(refs.size());
    r.vsLive = vs, r.psLive = ps;
    r.vsOffset = vsOffset, r.windowOffset = windowOffset;
    r.vsCopy.assign(vs, vs + kWindowBytes);
    r.psCopy.assign(ps, ps + kWindowBytes);
    r.vsReadsAll = vsRegs.empty(), r.psReadsAll = psRegs.empty();
    r.vsRegs = std::move(vsRegs), r.psRegs = std::move(psRegs);
    refs.push_back(std::move(r));
    return refs.back();
  }
};

void Poke(uint8_t* window, uint32_t reg) { window[reg * 16 + 3] ^= 0x5A; }

struct Case {
  const char* name;
  std::function<void(Frame&)> build;
  bool poison;
  // draws, frames, vs, ps, projection, cross-tile, dirty frames, affected, affected in the
  // projection, affected frames
  uint64_t want[kRaceCount];
};

TEST(ConstRace, EachDrawAgainstItsRecordTimeCopy) {
  const std::vector<Case> cases = {
      {"nothing moved",
       [](Frame& f) { f.Draw(0, 0), f.Draw(0x1000, 0); },
       false,
       {2, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"a register the shader never reads",
       [](Frame& f) {
         Poke(f.Draw(0, 0, {4, 5}).vsLive, 9);
       },
       false,
       {1, 1, 1, 0, 0, 0, 1, 0, 0, 0}},
      {"a register the shader reads",
       [](Frame& f) {
         Poke(f.Draw(0, 0, {4, 5}).vsLive, 5);
       },
       false,
       {1, 1, 1, 0, 0, 0, 1, 1, 0, 1}},
      {"the projection of a shader reading everything",
       [](Frame& f) { Poke(f.Draw(0, 0).vsLive, 2); },
       false,
       {1, 1, 1, 0, 1, 0, 1, 1, 1, 1}},
      {"the projection of a shader listing only c8",
       [](Frame& f) { Poke(f.Draw(0, 0, {8}).vsLive, 1); },
       false,
       {1, 1, 1, 0, 1, 0, 1, 0, 0, 0}},
      {"the pixel window",
       [](Frame& f) { Poke(f.Draw(0, 0).psLive, 200); },
       false,
       {1, 1, 0, 1, 0, 0, 1, 1, 0, 1}},
      // A listed register past the window is skipped, never read.
      {"a listed register past the window",
       [](Frame& f) {
         Poke(f.Draw(0, 0, {300, 7}).vsLive, 255);
       },
       false,
       {1, 1, 1, 0, 0, 0, 1, 0, 0, 0}},
      {"a slot shared across both tiles",
       [](Frame& f) {
         ConstRaceRef& a = f.Draw(0x40, 0);
         ConstRaceRef& b = f.Draw(0x40, 0x2000);
         b.vsLive = a.vsLive;  // one slot
         b.vsCopy = a.vsCopy;
         Poke(a.vsLive, 100);
         f.Draw(0x80, 0);  // another slot, untouched
       },
       false,
       {3, 1, 2, 0, 0, 2, 1, 2, 0, 1}},
      {"the poison arm on a clean frame",
       [](Frame& f) { f.Draw(0, 0), f.Draw(0x1000, 0); },
       true,
       {2, 1, 1, 0, 1, 0, 1, 1, 1, 1}},
      {"no references: not a frame", [](Frame&) {}, true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    Frame f;
    c.build(f);
    std::atomic<uint64_t> race[kRaceCount] = {};
    constrace::State state;
    Capture cap;
    constrace::Check(7, f.refs, c.poison, race, state, cap.f);
    for (int k = 0; k < kRaceCount; ++k)
      EXPECT_EQ(race[k].load(), c.want[k]) << c.name << ", figure " << k;
    EXPECT_TRUE(f.refs.empty()) << c.name;
    const bool changed = c.want[kRaceVsChanged] + c.want[kRacePsChanged] != 0;
    EXPECT_EQ(cap.Text().empty(), !changed) << c.name << ": " << cap.Text();
  }
}

TEST(ConstRace, TheFirstChangeOfTheRunPrintsOnce) {
  std::atomic<uint64_t> race[kRaceCount] = {};
  constrace::State state;
  Capture cap;
  for (uint64_t frame : {40, 41}) {
    Frame f;
    f.Draw(0x40, 0);
    ConstRaceRef& b = f.Draw(0x40, 0x2000);
    b.vsLive = f.refs[0].vsLive;
    b.vsCopy = f.refs[0].vsCopy;
    Poke(b.vsLive, 0);
    constrace::Check(frame, f.refs, false, race, state, cap.f);
  }
  EXPECT_EQ(cap.Text(),
            "[vk] ** CONST RACE: frame 40 draw 0 — its constant window CHANGED between record and "
            "submit (vs=1 ps=0 projection=1, windowOffset=00000000, slot shared across BOTH "
            "TILES)\n");
  EXPECT_EQ(race[kRaceFrames].load(), 2u);
  EXPECT_EQ(race[kRaceDirtyFrames].load(), 2u);
}

TEST(ConstRace, TheDrawPathsListIsTakenOnce) {
  ConstRaceRef r;
  r.draw = 3;
  ConstRace_Add(r);
  ConstRace_Add(r);
  EXPECT_EQ(ConstRace_Take().size(), 2u);
  EXPECT_TRUE(ConstRace_Take().empty());
}
}  // namespace
