// The synthetic input script's parser, timeline and per-poll step, and the glue that
// feeds them the environment, the clock and the outside readings.
#include "runtime/kernel/xam/synthetic_input.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/hooks/hooks.h"
#include "runtime/gpu/renderer.h"
#include "runtime/kernel/xam/kbm/input.h"

namespace {
// Plays a comma-separated script of button names as pad states, driven by elapsed time.
// SyntheticInput_Poll builds the script once, on its first call, then asks SyntheticInput_Step for
// the state at the current time, forwards a debug key if one is due and copies out the pad. Step
// finds the entry for the moment, lets waits freeze the script's clock, and derives buttons,
// sticks and packet number from that entry. What must survive between polls, such as parked time,
// progress and fired keys, sits in atomics in the script and state.
constexpr int64_t kTapMs = 150;
constexpr uint16_t kButtonB = 0x2000;
constexpr uint16_t kButtonBack = 0x0020;
// A frame counts as the world from 2000 draws up, and the wait for it lets go only after 30 such
// polls in a row.
constexpr uint32_t kWorldDraws = 2000;
constexpr uint32_t kWorldStreak = 30;
// Used when the script has no entries: a START tap that repeats every press interval once the
// start delay is over.
const NamedButton kDefaultStart = {"START", 0x0010, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

[[gnu::format(printf, 2, 3)]] void Appendf(std::string& out, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // vsnprintf returns the length the full text would have had, so it is capped at the 511
  // characters really in the buffer. A negative result appends nothing.
  if (n > 0) out.append(line, std::min(size_t(n), sizeof line - 1));
}

const NamedButton* FindButton(std::string_view name) {
  for (const NamedButton& row : kButtons)
    if (name == row.name) return &row;
  return nullptr;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One or more digits, not 0, within 32 bits.
bool ParseDuration(std::string_view s, uint32_t& out) {
  if (!AllDigits(s)) return false;
  uint64_t v = 0;
  for (char c : s) {
    v = v * 10 + uint64_t(c - '0');
    // Checked after each digit, so v cannot overflow however long the input is. 4294967295 is
    // accepted and 4294967296 is refused.
    if (v > UINT32_MAX) return false;
  }
  if (v == 0) return false;
  out = uint32_t(v);
  return true;
}

// An optional "-" and one or more digits within -32768..32767.
bool ParseAxis(std::string_view s, int16_t& out) {
  bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  if (!AllDigits(s)) return false;
  int64_t v = 0;
  for (char c : s) {
    v = v * 10 + (c - '0');
    // The loop lets 32768 through because "-32768" needs it; the check after the sign is applied
    // then refuses a positive 32768.
    if (v > 32768) return false;
  }
  if (negative) v = -v;
  if (v > 32767) return false;
  out = int16_t(v);
  return true;
}

bool ApplyClause(std::string_view clause, NamedButton& e) {
  bool stick = clause.starts_with("LS") || clause.starts_with("RS");
  size_t slash = clause.find('/');
  // The slash must be at index 3 or later so that x has at least one character. "LS100/-200" has
  // it at 5, giving x = 100 and y = -200. A name such as LSUP has no slash and goes on to the
  // table lookup.
  if (stick && slash != std::string_view::npos && slash >= 3) {
    int16_t x, y;
    if (!ParseAxis(clause.substr(2, slash - 2), x) || !ParseAxis(clause.substr(slash + 1), y))
      return false;
    if (clause[0] == 'L') {
      e.leftX = x;
      e.leftY = y;
    } else {
      e.rightX = x;
      e.rightY = y;
    }
    return true;
  }
  const NamedButton* row = FindButton(clause);
  // Debug keys and waits are refused, since a compound can only describe a pad state.
  if (!row || row->hostEdge != 0 || row->wait != 0) return false;
  e.buttons |= row->buttons;
  // Only non-zero values are taken over, so in "LSUP+A" the A row does not reset the stick. An
  // explicit LS0/0 clause does set the stick to zero.
  if (row->leftX) e.leftX = row->leftX;
  if (row->leftY) e.leftY = row->leftY;
  if (row->rightX) e.rightX = row->rightX;
  if (row->rightY) e.rightY = row->rightY;
  if (row->leftTrigger) e.leftTrigger = row->leftTrigger;
  if (row->rightTrigger) e.rightTrigger = row->rightTrigger;
  return true;
}

bool ApplyClauses(std::string_view name, NamedButton& e) {
  for (;;) {
    size_t plus = name.find('+');
    if (!ApplyClause(name.substr(0, plus), e)) return false;
    if (plus == std::string_view::npos) return true;
    name.remove_prefix(plus + 1);
  }
}

void ParseToken(const std::string& token, ScriptSequence& out, std::string& log) {
  std::string_view name = token;
  uint32_t duration = 0;
  if (size_t at = name.find('@'); at != std::string_view::npos) {
    if (!ParseDuration(name.substr(at + 1), duration)) {
      Appendf(log,
              "[kernel] TG_FAKE_PRESS_SEQ: BAD DURATION in \"%s\" — expected NAME@MILLISECONDS "
              "with a non-zero count. ENTRY IGNORED; the rest of the sequence is now early.\n",
              token.c_str());
      ++out.unknown;
      return;
    }
    name = name.substr(0, at);
  }
  // A single stick clause such as LS100/0 also takes the compound path, because no table row can
  // hold its free values.
  bool compound = name.find('+') != std::string_view::npos ||
                  ((name.starts_with("LS") || name.starts_with("RS")) &&
                   name.find('/') != std::string_view::npos);
  if (compound) {
    NamedButton e{};
    if (!ApplyClauses(name, e)) {
      Appendf(log,
              "[kernel] TG_FAKE_PRESS_SEQ: BAD COMPOUND entry \"%s\" — expected clauses joined by "
              "'+', each LS<x>/<y>, RS<x>/<y> (axes in -32768..32767) or a pad-state name (A, "
              "START, LSUP, LT, ...; F-keys and WAITJUMP do not compose). ENTRY IGNORED.\n",
              token.c_str());
      ++out.unknown;
      return;
    }
    out.names.emplace_back(name);
    // The entry keeps a pointer into out.names, so that string must stay in place for as long as
    // the entry is used.
    e.name = out.names.back().c_str();
    // Compounds stay on for their whole interval instead of the 150 ms tap, and their sticks move
    // towards the next entry if that one glides too.
    e.hold = 1;
    e.glide = 1;
    e.duration = duration;
    out.entries.push_back(e);
    return;
  }
  const NamedButton* row = FindButton(name);
  if (!row) {
    Appendf(log,
            "[kernel] TG_FAKE_PRESS_SEQ: UNKNOWN entry \"%s\" IGNORED — the rest of the sequence "
            "is now one interval early.\n",
            token.c_str());
    ++out.unknown;
    return;
  }
  NamedButton e = *row;
  e.duration = duration;
  out.entries.push_back(e);
}

int64_t Length(const NamedButton& e, uint32_t pressMs) {
  return e.duration != 0 ? int64_t(e.duration) : int64_t(pressMs);
}

// One step of the FNV-1a hash, fed a whole value at a time instead of single bytes.
void FnvMix(uint64_t& h, uint64_t value) {
  h ^= value;
  h *= 0x100000001b3ull;
}
}  // namespace

void SyntheticInput_Parse(std::string_view text, ScriptSequence& out, std::string& log) {
  std::string token;
  auto finish = [&] {
    if (!token.empty()) ParseToken(token, out, log);
    token.clear();
  };
  for (char c : text) {
    // White space is dropped even inside a name, and letters are raised to upper case, so "a @
    // 500" becomes A@500. Empty items between commas are skipped.
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (c == ',') {
      finish();
      continue;
    }
    token += char(std::toupper(static_cast<unsigned char>(c)));
  }
  // The last entry has no comma after it and would be lost without this call.
  finish();
  if (!text.empty())
    Appendf(log,
            "[kernel] TG_FAKE_PRESS_SEQ: %zu synthetic inputs queued, one per interval (%zu "
            "unknown). SYNTHETIC INPUT IS ON — this run's progress is not evidence.\n",
            out.entries.size(), out.unknown);
}

// Each start is the sum of the lengths before it. With a press interval of 1000, the entries A and
// B@500 start at 0 and 1000, and the total is 1500.
Timeline SyntheticInput_BuildTimeline(const std::vector<NamedButton>& entries, uint32_t pressMs) {
  Timeline tl;
  tl.start.reserve(entries.size());
  for (const NamedButton& e : entries) {
    tl.start.push_back(tl.total);
    tl.total += Length(e, pressMs);
  }
  return tl;
}

std::string SyntheticInput_Schedule(const std::vector<NamedButton>& entries, const Timeline& tl,
                                    uint32_t pressMs) {
  std::string out;
  if (std::none_of(entries.begin(), entries.end(),
                   [](const NamedButton& e) { return e.duration != 0; }))
    return out;
  Appendf(out,
          "[kernel] TG_FAKE_PRESS_SEQ: hand-timed schedule, %.1f s total (offsets are from the "
          "TG_FAKE_START_MS delay, and from the WAITJUMP release if there is one):\n",
          double(tl.total) / 1000.0);
  for (size_t i = 0; i < entries.size(); ++i)
    Appendf(out, "[kernel]     %7.3fs  %-10s %5lld ms\n", double(tl.start[i]) / 1000.0,
            entries[i].name, static_cast<long long>(Length(entries[i], pressMs)));
  return out;
}

void SyntheticScript::Build(std::string_view text, std::string& log) {
  SyntheticInput_Parse(text, seq, log);
  // pressMs must be set before Build, as entries without their own duration get it as their length
  // here.
  timeline = SyntheticInput_BuildTimeline(seq.entries, pressMs);
  log += SyntheticInput_Schedule(seq.entries, timeline, pressMs);
  // One flag per entry, all starting false; Step indexes it with entry numbers, so it has to be
  // rebuilt whenever the entries change.
  fired = std::make_unique<std::atomic<bool>[]>(seq.entries.size());
}

// The packet number is left out, so the digest changes only with the input itself.
uint64_t SyntheticInput_Digest(const HostPadState& s) {
  uint64_t h = 0xcbf29ce484222325ull;
  FnvMix(h, s.buttons);
  FnvMix(h, uint16_t(s.leftX));
  FnvMix(h, uint16_t(s.leftY));
  FnvMix(h, uint16_t(s.rightX));
  FnvMix(h, uint64_t(uint16_t(s.rightY)) ^
                (uint64_t(s.leftTrigger) * 2 + uint64_t(s.rightTrigger) * 512));
  return h;
}

SyntheticStep SyntheticInput_Step(const SyntheticScript& script, SyntheticState& state,
                                  int64_t elapsedMs, const SyntheticExternals& ext) {
  SyntheticStep step;
  const int64_t E = elapsedMs;
  const int64_t S = script.startMs;
  const uint32_t P = script.pressMs;
  const long long seconds = E / 1000;
  const std::vector<NamedButton>& entries = script.seq.entries;
  const bool empty = entries.empty();

  // 1. Script time stops while parked.
  int64_t parkedSince = state.parkedSince.load();
  // Takes off both finished pauses and the one still running. At E = 10000 with 2000 ms already
  // parked and a pause since 9000, T is 7000 and stays there until the wait releases.
  int64_t T = E - state.parkedTotal.load() - (parkedSince >= 0 ? E - parkedSince : 0);

  // 2-3. The current entry and the offset into it.
  size_t q = 0;
  const NamedButton* cur = &kDefaultStart;
  int64_t start = 0;
  int64_t total = 0;
  if (!empty) {
    total = script.timeline.total;
    if (T > S) {
      int64_t rel = T - S;
      if (rel >= total) {
        q = entries.size() - 1;
      } else {
        // Finds the first entry starting after rel and steps back one. With starts 0 and 1000, rel
        // 999 gives entry 0 and rel 1000 gives entry 1.
        auto it = std::upper_bound(script.timeline.start.begin(), script.timeline.start.end(), rel);
        q = size_t(it - script.timeline.start.begin()) - 1;
      }
    }
    // A poll that comes late (a loaded machine) stops at the first wait it would step over:
    // a wait holds the script whether or not a poll landed inside its own interval.
    int64_t seen = state.reached.load();
    for (size_t j = size_t(seen + 1); j < q; ++j)
      if (entries[j].wait != 0) {
        q = j;
        break;
      }
    cur = &entries[q];
    start = script.timeline.start[q];
  }
  const int64_t length = Length(*cur, P);
  int64_t offset = T - S - start;
  // Past the end the last entry repeats. With a total of 1500 and a last entry starting at 1000
  // for 500 ms, T - S = 2100 gives 1100 % 500 = 100, which is inside the tap window again.
  if (T - S >= total && length >= 1) offset = ((offset % length) + length) % length;

  // 4. Waits.
  bool parked = false;
  if (!empty && cur->wait != 0) {
    bool holds;
    if (cur->wait == kWaitWorld) {
      uint32_t streak = 0;
      if (ext.lastFrameDraws >= kWorldDraws)
        streak = state.worldStreak.fetch_add(1) + 1;
      else
        state.worldStreak.store(0);
      holds = streak >= kWorldStreak;
    } else if (cur->wait == kWaitKeyboardPrompts) {
      holds = ext.keyboardPromptsServed;
    } else {
      holds = ext.screenRequestsServiced != 0;
    }
    if (!holds) {
      parked = true;
      int64_t none = -1;
      // Succeeds only while no pause is running, so the start of the pause is stored and logged
      // once, however many polls find the script parked.
      if (state.parkedSince.compare_exchange_strong(none, E))
        Appendf(step.log, "[kernel] TG_FAKE_PRESS_SEQ: %s parked at %llds — %s.\n", cur->name,
                seconds,
                cur->wait == kWaitWorld
                    ? "emitting nothing until the renderer draws a world-sized frame (a loading "
                      "screen must not be poked)"
                : cur->wait == kWaitKeyboardPrompts
                    ? "emitting nothing until the keyboard's prompts are being served"
                    : "repeating the preceding entry until a screen request reaches the frontend");
    } else if (int64_t was = state.parkedSince.exchange(-1); was >= 0) {
      // Moves the finished pause into the total, so script time goes on from where it froze. The
      // exchange hands the old start to one caller only, which keeps the pause from being added
      // twice.
      state.parkedTotal.fetch_add(E - was);
      Appendf(step.log,
              "[kernel] TG_FAKE_PRESS_SEQ: %s released at %llds — %s; the rest of the sequence "
              "now starts its intervals from here.\n",
              cur->name, seconds,
              cur->wait == kWaitWorld             ? "the world is rendering"
              : cur->wait == kWaitKeyboardPrompts ? "the keyboard's prompts are served"
                                                  : "the screen landed");
    }
  }

  // An entry counts as passed once a poll stood on it, a wait only once it let go.
  if (!empty) {
    // While parked the wait itself is not counted as passed, so the search for skipped waits still
    // begins at it on the next poll.
    const int64_t passed = int64_t(q) - (parked ? 1 : 0);
    int64_t seen = state.reached.load();
    // Raises the mark but never lowers it: a failed exchange reloads seen, and the loop ends once
    // another poll has got as far.
    while (seen < passed && !state.reached.compare_exchange_weak(seen, passed)) {
    }
  }

  // 5. What is emitted and whether it is on.
  NamedButton replay{};
  const NamedButton* src = cur;
  bool on = false;
  if (parked) {
    // Of the waits, only WAITJUMP keeps pressing while parked, by repeating the nearest earlier
    // entry that is not a wait. The others leave the entry's input off.
    if (cur->wait == kWaitJump) {
      for (size_t j = q; j-- > 0;) {
        if (entries[j].wait != 0) continue;
        replay = entries[j];
        replay.hostEdge = 0;
        replay.glide = 0;
        src = &replay;
        // Uses real time, because script time stands still during a pause and the tap would
        // otherwise never change. With P = 1000 and E = 7100 the offset is 100, so the tap is on.
        // P must not be zero.
        int64_t realOffset = E % int64_t(P);
        on = realOffset < kTapMs || replay.hold;
        break;
      }
    }
  } else {
    on = T > S && cur->wait == 0 && (offset < kTapMs || cur->hold);
  }

  // 6. Debug keys: the first unfired one up to the current entry, once per process.
  bool scan = !empty && (T > S || parked);
  // With edgeMiss set, a debug key is held back during its own tap window, so it goes out through
  // the late path.
  if (scan && script.edgeMiss && cur->hostEdge != 0 && on) scan = false;
  if (scan) {
    // Searches from the first entry, so a key whose window fell between two polls is still sent.
    // At most one goes out per poll, and the exchange on its flag lets only one caller send it.
    for (size_t i = 0; i <= q; ++i) {
      if (entries[i].hostEdge == 0 || script.fired[i].load()) continue;
      bool expected = false;
      if (!script.fired[i].compare_exchange_strong(expected, true)) continue;
      step.hostEdge = entries[i].hostEdge;
      Appendf(step.log,
              "[kernel] TG_FAKE_PRESS_SEQ: synthetic %s host debug edge at %llds (interval "
              "%zu%s). Needs TG_DEBUG_MENU=1 to have any effect.\n",
              entries[i].name, seconds, i,
              i == q && on ? "" : ", LATE — the 150 ms window was missed and this is the recovery");
      break;
    }
  }

  // 7. The pad.
  HostPadState& pad = step.pad;
  // Kept apart from the automatic B press so that the BACK check at the end sees only what the
  // script itself asked for.
  uint16_t entryButtons = on ? src->buttons : 0;
  pad.buttons = entryButtons | (ext.wantAutoBack ? kButtonB : 0);
  bool gliding = false;
  if (on) {
    pad.leftTrigger = src->leftTrigger;
    pad.rightTrigger = src->rightTrigger;
    pad.leftX = src->leftX;
    pad.leftY = src->leftY;
    pad.rightX = src->rightX;
    pad.rightY = src->rightY;
    // Both this entry and the next must glide, so the last entry of a script keeps its sticks
    // still.
    gliding = !parked && !empty && cur->glide && q + 1 < entries.size() && entries[q + 1].glide &&
              length >= 1;
    if (gliding) {
      const NamedButton& next = entries[q + 1];
      int64_t progress = std::min(T - S - start, length);
      auto glide = [&](int16_t own, int16_t to) {
        // Linear interpolation in 64 bits, since the gap between two axis values can reach 65535
        // and is multiplied by the progress. From 0 to 1000 over 500 ms, 250 ms gives 500.
        return int16_t(int64_t(own) + (int64_t(to) - int64_t(own)) * progress / length);
      };
      pad.leftX = glide(cur->leftX, next.leftX);
      pad.leftY = glide(cur->leftY, next.leftY);
      pad.rightX = glide(cur->rightX, next.rightX);
      pad.rightY = glide(cur->rightY, next.rightY);
    }
  }

  // 8. The device in use.
  step.padUsed =
      pad.buttons != 0 || pad.leftX != 0 || pad.leftY != 0 || pad.rightX != 0 || pad.rightY != 0;

  // 9. The packet number rises with every change.
  uint64_t digest = SyntheticInput_Digest(pad);
  // Storing and comparing in one exchange means the packet number rises only when the pad differs
  // from the last one stored.
  if (state.digest.exchange(digest) != digest) {
    pad.packet = state.packet.fetch_add(1) + 1;
    step.changed = true;
    // A glide changes the sticks on nearly every poll, so it is logged once per entry. The entry
    // number is stored only while gliding, as && stops there otherwise.
    bool logged = gliding && state.lastGlideLogged.exchange(int64_t(q)) == int64_t(q);
    if (!logged) {
      if (src->hold)
        Appendf(step.log,
                "[kernel] TG_FAKE_START_MS: synthetic %s %s at %llds (stick %d,%d / %d,%d, packet "
                "%u)\n",
                src->name, on ? "HELD" : "released", seconds, src->leftX, src->leftY, src->rightX,
                src->rightY, pad.packet);
      else
        Appendf(step.log, "[kernel] TG_FAKE_START_MS: synthetic %s %s at %llds (packet %u)\n",
                src->name, on ? "DOWN" : "up", seconds, pad.packet);
    }
  } else {
    pad.packet = state.packet.load();
  }

  // 10. BACK, which the title's map screen answers to, is worth a loud line.
  if ((entryButtons & kButtonBack) != 0 && state.backPolls.fetch_add(1) == 0)
    Appendf(step.log,
            "[kernel] TG_FAKE_PRESS_SEQ: BACK delivered to the guest at %llds (entry \"%s\") — the "
            "map screen is BACK, so an unexplained one here would mean the INPUT path opens it, "
            "not the title\n",
            seconds, src->name);
  return step;
}

int64_t SyntheticInput_NumberSwitch(const char* name) {
  return Env_Signed(name, 0, INT64_MIN, INT64_MAX);
}

const SyntheticSettings& SyntheticInput_Settings() {
  static const SyntheticSettings settings = [] {
    SyntheticSettings s{};
    s.startMs = std::max<int64_t>(0, SyntheticInput_NumberSwitch("TG_FAKE_START_MS"));
    int64_t press = SyntheticInput_NumberSwitch("TG_FAKE_PRESS_MS");
    // Without a press interval of its own, the script uses the start delay, and at least 1,
    // because Step divides by this value.
    s.pressMs = s.startMs >= 2 ? uint32_t(std::min<int64_t>(s.startMs, UINT32_MAX)) : 1;
    if (s.startMs > 0)
      std::fprintf(stderr,
                   "[kernel] TG_FAKE_START_MS=%lld — SYNTHETIC INPUT IS ON. This run's progress "
                   "is not evidence about any import; do not gate on it.\n",
                   static_cast<long long>(s.startMs));
    if (press > 0) {
      s.pressMs = uint32_t(std::min<int64_t>(press, UINT32_MAX));
      std::fprintf(stderr,
                   "[kernel] TG_FAKE_PRESS_MS=%lld — entries advance every %lld ms; the boot "
                   "delay stays TG_FAKE_START_MS. The 150 ms tap window is unchanged.\n",
                   static_cast<long long>(press), static_cast<long long>(press));
    }
    return s;
  }();
  return settings;
}

void SyntheticInput_Poll(HostPadState& out) {
  struct Running {
    SyntheticScript script;
    SyntheticState state;
    std::chrono::steady_clock::time_point first;
  };
  // Built on the first call and kept for the life of the process. The settings are copied in
  // before Build, which needs pressMs for the timeline.
  static Running* running = [] {
    auto* r = new Running;
    const SyntheticSettings& s = SyntheticInput_Settings();
    r->script.startMs = s.startMs;
    r->script.pressMs = s.pressMs;
    r->script.edgeMiss = Env_Present("TG_FAKE_PRESS_EDGE_MISS");
    std::string log;
    r->script.Build(Env_Value("TG_FAKE_PRESS_SEQ"), log);
    std::fputs(log.c_str(), stderr);
    // Read after the script is built, so the start delay counts from the first poll and not from
    // process start.
    r->first = std::chrono::steady_clock::now();
    return r;
  }();
  int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - running->first)
                        .count();
  SyntheticExternals ext{VkRenderer_LastFrameDraws(), DebugTunables_ScreenRequestsServiced(),
                         DebugTunables_WantAutoBack(), NativeKbm_KeyboardPromptsServed()};
  SyntheticStep step = SyntheticInput_Step(running->script, running->state, elapsed, ext);
  if (!step.log.empty()) std::fputs(step.log.c_str(), stderr);
  // The numbers are the hostEdge codes of the script's table rows; 0, meaning no key is due, falls
  // to the default.
  switch (step.hostEdge) {
    case 2:
      Host_RequestDebugJump();
      break;
    case 3:
      Host_RequestDebugEnter();
      break;
    case 4:
      Host_RequestDebugMenu();
      break;
    case 7:
      Host_RequestMark();
      break;
    case 8:
      Host_RequestBurstDump();
      break;
    case 9:
      Host_RequestSnapDump();
      break;
    default:
      break;
  }
  // Reported only when the script really moves something, so an idle script does not claim the
  // device in use for the pad.
  if (step.padUsed) NativeKbm_NoteDeviceInput(true);
  out = step.pad;
}
