// Feeds arbitrary text to the synthetic input script as TG_FAKE_PRESS_SEQ, then steps the
// parsed script over a stretch of time: entries must keep their invariants and the clock
// arithmetic must stay defined whatever the durations.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/kernel/xam/synthetic_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  SyntheticScript script;
  script.startMs = 5;
  script.pressMs = 40;
  std::string log;
  script.Build(text, log);
  for (const NamedButton& e : script.seq.entries) {
    if (e.name == nullptr) __builtin_trap();
    if (e.glide && (e.hostEdge != 0 || e.wait != 0)) __builtin_trap();
  }
  if (script.timeline.start.size() != script.seq.entries.size()) __builtin_trap();
  SyntheticState state;
  SyntheticExternals ext{2000, 1, false};
  for (int64_t ms = 0; ms < 2000; ms += 7) SyntheticInput_Step(script, state, ms, ext);
  SyntheticInput_Step(script, state, script.timeline.total + 5, ext);
  return 0;
}
