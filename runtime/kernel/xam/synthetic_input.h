// The synthetic input script: a scripted pad for user 0 in unattended runs. A pure core
// (parser, timeline, one step per poll with the clock and the outside readings passed in)
// and the glue that reads the environment and the clock for XamInputGetState.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/host/host.h"

// One script entry; the rows of kButtons are the names the script understands.
struct NamedButton {
  const char* name;
  uint16_t buttons;
  int16_t leftX, leftY, rightX, rightY;
  uint8_t hold;      // 1: on for the whole interval; 0: only in its first 150 ms
  int32_t hostEdge;  // 0, or the debug key raised: 2, 3, 4, 7, 8, 9
  int32_t wait;      // 0, kWaitJump, kWaitWorld or kWaitKeyboardPrompts
  uint8_t leftTrigger, rightTrigger;
  uint32_t duration;  // milliseconds; 0: the default interval
  uint8_t glide;      // sticks move linearly towards the next glide entry
};

inline constexpr int32_t kWaitJump = 1;
inline constexpr int32_t kWaitWorld = 2;
inline constexpr int32_t kWaitKeyboardPrompts = 3;
inline constexpr size_t kButtonCount = 30;
extern const NamedButton kButtons[kButtonCount];

struct ScriptSequence {
  std::vector<NamedButton> entries;
  size_t unknown = 0;
  // Names of clause-built entries; a deque so the entries' pointers stay valid.
  std::deque<std::string> names;
};

// Parses the script text; every message line goes to `log`.
void SyntheticInput_Parse(std::string_view text, ScriptSequence& out, std::string& log);

struct Timeline {
  std::vector<int64_t> start;  // ms after the boot delay
  int64_t total = 0;
};

Timeline SyntheticInput_BuildTimeline(const std::vector<NamedButton>& entries, uint32_t pressMs);
// The hand-timed schedule, or nothing when no entry carries its own duration.
std::string SyntheticInput_Schedule(const std::vector<NamedButton>& entries, const Timeline& tl,
                                    uint32_t pressMs);

// Everything built once: the settings, the parsed sequence and its timeline.
struct SyntheticScript {
  int64_t startMs = 0;   // S: the boot delay
  uint32_t pressMs = 1;  // P: the default interval
  bool edgeMiss = false;
  ScriptSequence seq;
  Timeline timeline;
  std::unique_ptr<std::atomic<bool>[]> fired;

  // Parses `text` and builds the timeline; the start-up lines go to `log`.
  void Build(std::string_view text, std::string& log);
};

uint64_t SyntheticInput_Digest(const HostPadState& s);

// What changes from poll to poll; every field atomic so two polling threads share it.
struct SyntheticState {
  std::atomic<uint32_t> packet{1};
  std::atomic<uint64_t> digest{SyntheticInput_Digest(HostPadState{})};
  std::atomic<int64_t> lastGlideLogged{-1};
  std::atomic<int64_t> parkedSince{-1};
  std::atomic<int64_t> parkedTotal{0};
  std::atomic<uint32_t> worldStreak{0};
  std::atomic<uint64_t> backPolls{0};
  // The furthest entry passed (-1: none yet); a wait beyond it is never stepped over.
  std::atomic<int64_t> reached{-1};
};

struct SyntheticExternals {
  uint32_t lastFrameDraws = 0;
  int screenRequestsServiced = 0;
  bool wantAutoBack = false;
  bool keyboardPromptsServed = false;
};

struct SyntheticStep {
  HostPadState pad;      // packet included
  int32_t hostEdge = 0;  // the debug key to raise on the host, or 0
  bool padUsed = false;  // buttons or sticks not neutral
  bool changed = false;  // this poll raised the packet number
  std::string log;
};

// One scripted poll, `elapsedMs` after the first one.
SyntheticStep SyntheticInput_Step(const SyntheticScript& script, SyntheticState& state,
                                  int64_t elapsedMs, const SyntheticExternals& ext);

// The environment's boot delay and interval, read once (with their start-up lines).
struct SyntheticSettings {
  int64_t startMs;
  uint32_t pressMs;
};
const SyntheticSettings& SyntheticInput_Settings();
// The scripted record for user 0; raises the host edges and notes the pad as in use.
void SyntheticInput_Poll(HostPadState& out);

// TG_FAKE_START_MS or TG_FAKE_PRESS_MS read afresh as a decimal integer; 0 when unset or
// unusable.
int64_t SyntheticInput_NumberSwitch(const char* name);
