// Native keyboard and mouse, first half: checks that the loaded image carries the title's
// input-command system, waits for the title's own pad map of port 0 and splices key
// bindings into its free source slots. The title's command logic does the rest.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/core/guest_code.h"
#include "runtime/host/host.h"
#include "runtime/kernel/xam/kbm/input.h"
#include "runtime/kernel/xam/kbm_internal.h"

namespace kbm {
// Runs a small state machine, advanced by NativeKbm_Pump on each poll, that ends in kLive or
// kDeclined. Verify must pass first; then the number of bound rows has to stay the same for a run
// of polls, which shows that the title has finished filling its map. BuildSplice then turns the
// binding text into packed entries in g_splice, and ApplySplice writes those into the guest rows,
// so the two must run in that order. The phase is atomic and can be queried through
// NativeKbm_Active, while the binding list and the poll counters are plain variables used without
// a lock.
std::atomic<uint32_t> g_phase{kUnverified};
uint16_t g_vkToSrc[256];
std::atomic<uint32_t> g_lastApplied{0};

namespace {
constexpr uint32_t kStableCount = 150;
constexpr uint32_t kStablePolls = 120;
// The position in this list is the number written into the title's rows, so the order must not
// change. The same holds for kCombiners, where "or" is 3, the value ApplySplice writes directly.
constexpr const char* kModes[] = {"held", "pressed", "released",          "repeat", "accelrepeat",
                                  "tap1", "tap2",    "quicktimedrelease", "none"};
constexpr const char* kCombiners[] = {"none", "and", "not", "or"};

std::vector<uint64_t> g_splice;
uint32_t g_waitCount = 0;
uint32_t g_stablePolls = 0;

uint32_t RowsPointer(const uint8_t* base) { return Load32(base, kRowsPointer); }
uint32_t RowCount(const uint8_t* base) { return Load32(base, kRowCount); }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The index of `name` among `names`, matched case-insensitively; -1 when absent.
template <size_t N>
int IndexOfLower(std::string_view name, const char* const (&names)[N]) {
  // Only the searched name is lowered, so the entries of the list must themselves be lower case.
  const std::string lower = Lower(name);
  for (size_t i = 0; i < N; ++i)
    if (lower == names[i]) return int(i);
  return -1;
}

int LookupCombiner(std::string_view name) { return IndexOfLower(name, kCombiners); }

// Command names are compared exactly, case included, unlike modes and combiners. A null name
// pointer is skipped, and the lowest matching index wins.
int FindCommand(const uint8_t* base, std::string_view name) {
  for (uint32_t i = 0; i < kCommands; ++i) {
    const uint32_t p = Load32(base, kCommandNames + 4 * i);
    if (p != 0 && TitleName(base, p) == name) return int(i);
  }
  return -1;
}

bool IsSeparator(char c) {
  return c == '\t' || c == '\r' || c == ' ' || c == '(' || c == ')' || c == ',';
}

// The views returned point into the caller's text and are valid only as long as it is. Text from
// "//" on is dropped, and runs of separators count as one, so "CMD (KEY_A, held)" gives three
// tokens. A carriage return is a separator too, which lets files with CRLF line ends parse.
std::vector<std::string_view> Tokens(std::string_view line) {
  if (size_t cut = line.find("//"); cut != std::string_view::npos) line = line.substr(0, cut);
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSeparator(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsSeparator(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

void Append(std::string& log, const char* format, auto... args) {
  // A message longer than 511 characters is cut off by snprintf.
  char line[512];
  std::snprintf(line, sizeof line, format, args...);
  log += line;
}

// The title's boolean-named rows still at hand: the rows among the first min(count, 316)
// whose source 1 is set.
uint32_t BoundRows(const uint8_t* base, uint32_t rows, uint32_t count) {
  // Limits the walk to the command rows, and the whole stretch is checked for host mapping before
  // the first row is read.
  const uint32_t n = std::min(count, kCommands);
  const uint8_t* host = MmGetHostRange(rows, uint64_t(n) * kRowBytes, const_cast<uint8_t*>(base));
  if (host == nullptr) return 0;
  uint32_t bound = 0;
  for (uint32_t i = 0; i < n; ++i)
    if (Load32(base, rows + i * kRowBytes + 4) != 0) ++bound;
  return bound;
}

// Probes known places in the image before anything is written: two names in the title's tables and
// one function start. Only when all three hold is the virtual-key table filled.
bool Verify(uint8_t* base) {
  const uint32_t key = Load32(base, kTokenNames + 4);
  if (key == 0 || TitleName(base, key) != "KEY_A") {
    std::fprintf(stderr,
                 "[kbm] verify FAILED: token table at %08X does not read KEY_A — native KB/M "
                 "DISABLED (v1 merge stays)\n",
                 kTokenNames);
    return false;
  }
  const uint32_t cam = Load32(base, kCommandNames + 4 * 216);
  if (cam == 0 || TitleName(base, cam) != "COMMAND_USER_CAM_LEFTRIGHT") {
    std::fprintf(stderr,
                 "[kbm] verify FAILED: command 216 is not COMMAND_USER_CAM_LEFTRIGHT — native KB/M "
                 "DISABLED\n");
    return false;
  }
  if (g_memory.FindFunction(kSetSource) == nullptr) {
    std::fprintf(stderr,
                 "[kbm] verify FAILED: %08X is not a function start — native KB/M DISABLED\n",
                 kSetSource);
    return false;
  }
  // Zero stands for "no token", which works because the loop starts at token 1. If two tokens
  // share a virtual key, the higher token number wins.
  std::fill(std::begin(g_vkToSrc), std::end(g_vkToSrc), uint16_t(0));
  for (uint32_t k = 1; k <= 94; ++k) {
    if (!IsKeyboardToken(base, k)) continue;
    const uint32_t vk = Load32(base, kTokenVk + 4 * k);
    if (vk <= 255) g_vkToSrc[vk] = uint16_t(k);
  }
  return true;
}
}  // namespace

// Guest memory is big-endian, and be<> converts to host order. The address is not checked here;
// that is left to the caller.
uint32_t Load32(const uint8_t* base, uint32_t guest) {
  return reinterpret_cast<const be<uint32_t>*>(base + guest)->get();
}

void Store32(uint8_t* base, uint32_t guest, uint32_t value) {
  *reinterpret_cast<be<uint32_t>*>(base + guest) = value;
}

std::string_view TitleName(const uint8_t* base, uint32_t pointer) {
  // Null and other pointers into the first page yield an empty name instead of a read from that
  // page.
  if (pointer < kNullPageBytes) return {};
  return GuestString(base, pointer, 256);
}

bool IsKeyboardToken(const uint8_t* base, uint32_t token) {
  // The range test comes first, so the mouse table is read only for tokens 1 to 94.
  return token >= 1 && token <= 94 && Load32(base, kTokenMouse + 4 * token) == 0;
}

int FindToken(const uint8_t* base, std::string_view name) {
  for (uint32_t k = 0; k < kTokens; ++k) {
    const uint32_t p = Load32(base, kTokenNames + 4 * k);
    if (p != 0 && TitleName(base, p) == name) return int(k);
  }
  return -1;
}

int LookupMode(std::string_view name) { return IndexOfLower(name, kModes); }

MapParse ParseMap(const uint8_t* base, std::string_view text) {
  MapParse out;
  int number = 0;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    ++number;
    // Marks the line that ends with the text itself. Text ending in a newline gives one more,
    // empty line, which has no tokens and is ignored.
    const bool last = end == text.size();
    at = end + 1;
    const auto t = Tokens(line);
    if (!t.empty()) {
      // A binding has exactly six tokens: command, source 1, mode 1, source 2, mode 2, combiner. A
      // bad line is logged and skipped without affecting the others.
      if (t.size() != 6) {
        Append(out.log, "[kbm] map line %d malformed (%zu tokens) — skipped\n", number, t.size());
        ++out.bad;
      } else {
        const int cmd = FindCommand(base, t[0]);
        const int s1 = FindToken(base, t[1]), m1 = LookupMode(t[2]);
        const int s2 = FindToken(base, t[3]), m2 = LookupMode(t[4]);
        const int comb = LookupCombiner(t[5]);
        // Any -1 must be caught before packing, since its set bits would spill over the
        // neighbouring fields.
        if (cmd < 0 || s1 < 0 || m1 < 0 || s2 < 0 || m2 < 0 || comb < 0) {
          Append(out.log, "[kbm] map line %d (%s): unresolved name — skipped\n", number,
                 std::string(t[0]).c_str());
          ++out.bad;
        } else if (IsKeyboardToken(base, uint32_t(s1)) || IsKeyboardToken(base, uint32_t(s2))) {
          // Layout from bit 0: command in 16 bits, then source 1, mode 1, source 2, mode 2 and
          // combiner in 8 bits each. Command 216 with source 5, mode 1, source 0, mode 8 and
          // combiner 0 packs to 0x0800010500D8; ApplySplice unpacks the same layout.
          out.bindings.push_back(uint64_t(cmd) | uint64_t(s1) << 16 | uint64_t(m1) << 24 |
                                 uint64_t(s2) << 32 | uint64_t(m2) << 40 | uint64_t(comb) << 48);
        } else {
          ++out.folded;
        }
      }
    }
    if (last) break;
  }
  return out;
}

void BuildSplice(uint8_t* base) {
  g_splice.clear();
  const std::filesystem::path path = HostPaths::Root() / "kbmap.txt";
  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // A missing, unreadable or empty file selects the built-in map. A file holding only comments is
  // not empty, so it replaces the defaults with no bindings, and the pump then declines.
  if (!text.empty()) {
    std::fprintf(stderr, "[kbm] bindings: %s (%zu bytes, player override)\n", path.c_str(),
                 text.size());
  } else {
    std::fprintf(
        stderr, "[kbm] bindings: built-in PH2-PC defaults (create <root>/kbmap.txt to override)\n");
    text = kKbmDefaultMap;
  }
  MapParse parsed = ParseMap(base, text);
  std::fputs(parsed.log.c_str(), stderr);
  g_splice = std::move(parsed.bindings);
  std::fprintf(stderr,
               "[kbm] map: %zu key bindings resolved, %d mouse-side lines folded into the source "
               "merge, %d bad\n",
               g_splice.size(), parsed.folded, parsed.bad);
}

uint32_t ApplySplice(uint8_t* base) {
  const uint32_t rows = RowsPointer(base);
  if (rows == 0) return 0;
  const uint32_t count = RowCount(base);
  const bool trace = TG_ENV_CACHED(Env_On, "TG_KBM_TRACE");
  uint32_t applied = 0, noSlot = 0;
  for (uint64_t e : g_splice) {
    const uint32_t cmd = uint32_t(e & 0xFFFF);
    const uint32_t s1 = uint32_t(e >> 16) & 0xFF, m1 = uint32_t(e >> 24) & 0xFF;
    const uint32_t s2 = uint32_t(e >> 32) & 0xFF, m2 = uint32_t(e >> 40) & 0xFF;
    const uint32_t comb = uint32_t(e >> 48) & 0xFF;
    const uint32_t row = rows + cmd * kRowBytes;
    // A command past the title's rows has no row of its own: writing there would land in
    // whatever follows the table.
    if (cmd >= count || MmGetHostRange(row, kRowBytes, base) == nullptr) {
      ++noSlot;
      continue;
    }
    // A zero source 1 means the row is unused, so the binding is written whole. Because the rows
    // are reread for each entry, a second binding of the same command sees what the first one
    // wrote.
    if (Load32(base, row + 4) == 0) {
      base[row] = 1;
      Store32(base, row + 4, s1);
      Store32(base, row + 8, m1);
      Store32(base, row + 12, s2);
      Store32(base, row + 16, m2);
      Store32(base, row + 20, comb);
      ++applied;
    } else if (Load32(base, row + 12) != 0) {
      if (trace) {
        const uint32_t p = Load32(base, kCommandNames + 4 * cmd);
        std::fprintf(stderr, "[kbm]   no free slot for cmd %u (%s)\n", cmd,
                     std::string(TitleName(base, p)).c_str());
      }
      ++noSlot;
    } else {
      // Only source 2 is left, so one keyboard source goes in, the first if it is one. ParseMap
      // keeps only bindings with at least one keyboard source, so otherwise it is the second.
      // Combiner 3, "or", lets the title's own source and the key each trigger the command.
      const bool first = IsKeyboardToken(base, s1);
      Store32(base, row + 12, first ? s1 : s2);
      Store32(base, row + 16, first ? m1 : m2);
      Store32(base, row + 20, 3);
      ++applied;
    }
  }
  std::fprintf(stderr,
               "[kbm] splice: %u of %zu key bindings applied to port 0 (%u had no free slot)\n",
               applied, g_splice.size(), noSlot);
  g_lastApplied.store(applied);
  return applied;
}

// Resets only the host-side state; rows already written in guest memory are not restored.
void ResetSpliceForTests() {
  g_phase.store(kUnverified);
  g_lastApplied.store(0);
  g_splice.clear();
  g_waitCount = 0;
  g_stablePolls = 0;
  std::fill(std::begin(g_vkToSrc), std::end(g_vkToSrc), uint16_t(0));
}
}  // namespace kbm

using namespace kbm;

bool NativeKbm_Enabled() {
  // Presence turns it off, whatever the value ("0" included).
  static const bool disabled = Env_Present("TG_NO_NATIVE_KBM");
  return !disabled;
}

bool NativeKbm_Active() { return g_phase.load() == kLive; }

void NativeKbm_Pump(PPCContext&, uint8_t* base) {
  if (!NativeKbm_Enabled()) return;
  const uint32_t phase = g_phase.load();
  if (phase == kLive || phase == kDeclined) return;
  if (phase == kUnverified) {
    if (!Verify(base)) {
      // Declining is final: later polls return at the phase check, so the image is verified only
      // once.
      g_phase.store(kDeclined);
      return;
    }
    g_phase.store(kWaiting);
    std::fprintf(stderr,
                 "[kernel] [kbm] image verify OK — waiting for the title's own padmap parse\n");
    return;
  }
  const uint32_t rows = RowsPointer(base), count = RowCount(base);
  if (rows == 0 || count == 0) return;
  const uint32_t bound = BoundRows(base, rows, count);
  // Any change of the count restarts the wait. If 160 rows are first seen at poll 1, polls 2 to
  // 120 raise the counter to 119, and poll 121 brings it to 120 and splices.
  if (bound < kStableCount || bound != g_waitCount) {
    g_waitCount = bound;
    g_stablePolls = 0;
    return;
  }
  if (++g_stablePolls < kStablePolls) return;
  BuildSplice(base);
  if (ApplySplice(base) > 0) {
    g_phase.store(kLive);
  } else {
    std::fprintf(stderr, "[kbm] nothing spliced — declining native KB/M (v1 merge stays)\n");
    g_phase.store(kDeclined);
  }
}
