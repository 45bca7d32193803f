// Device-follow prompts: the device the player used last, and a low-priority worker that
// rewrites the prompt art and a few wordings of the keyboard overlay in guest memory
// with the version of that device.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/core/memory.h"
#include "runtime/cpu/thread_budget.h"
#include "runtime/host/host.h"
#include "runtime/kernel/xam/kbm/input.h"
#include "runtime/kernel/xam/kbm_internal.h"

namespace kbm {
namespace {
constexpr uint32_t kKeyboard = 0, kPad = 1;
// ReadGlyphSwap refuses the file when a count or length exceeds these, before anything is sized
// from it.
constexpr uint32_t kMaxGlyphs = 64, kMaxName = 64, kMaxArt = 0x20000;
constexpr size_t kBankHeader = 4096;
constexpr auto kNap = std::chrono::milliseconds(60);
constexpr auto kScanGap = std::chrono::seconds(20);

// The only signal from the input side to the worker: NativeKbm_NoteDeviceInput stores it,
// RunWorker polls it. It holds just the latest device, not a queue of changes.
std::atomic<uint32_t> g_wantedDevice{kKeyboard};
std::atomic<bool> g_deviceWorkerUp{false};
// Claimed by the first caller that needs the load and not cleared again here, so Load runs at most
// once per process.
std::atomic<bool> g_loadStarted{false};
std::atomic<bool> g_loaded{false};
// The device whose version the prompt worker served last; -1 before the first.
std::atomic<int> g_servedDevice{-1};
// Load fills this before it starts the worker thread, which then works on it without a lock. Code
// on other threads must not change it once the worker is up.
PromptData g_data;

std::string ReadWhole(const std::filesystem::path& path, bool* opened) {
  std::ifstream in(path, std::ios::binary);
  *opened = bool(in);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The search resumes one byte after each hit, so overlapping matches count too. `first` is written
// only when there is a match.
size_t Occurrences(std::string_view hay, std::string_view needle, size_t* first) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) {
    if (n == 0) *first = at;
    ++n;
  }
  return n;
}

const char* LanguageCode(int language) {
  switch (language) {
    case 2:
      return "ja";
    case 4:
      return "fr";
    case 5:
      return "es";
    case 6:
      return "it";
    case 7:
      return "ko";
    default:
      return "en";
  }
}

void DeviceWorker(uint8_t* base) {
  ThreadBudget_NameSelf("tg-kbm-scan");
  ThreadBudget_SetLowPriority(true);
  RunWorker(base, g_data, kScanRanges, std::size(kScanRanges), nullptr);
}

}  // namespace

// A device that flips and flips back between two reads is never served. `served` starts at -1, so
// the first read is always served, even for the keyboard. There is no nap after a serve, so a
// change made during a long scan is picked up at once.
void RunWorker(uint8_t* base, PromptData& data, const GuestRange* ranges, size_t rangeCount,
               const std::atomic<bool>* stop) {
  WorkerState state;
  while (stop == nullptr || !stop->load()) {
    const uint32_t device = g_wantedDevice.load();
    if (int(device) == state.served) {
      std::this_thread::sleep_for(kNap);
      continue;
    }
    ServeDevice(base, data, state, device, std::chrono::steady_clock::now(), ranges, rangeCount);
    g_servedDevice.store(state.served);
  }
}

namespace {
// Runs on the thread that reported the input, file reads included; only the scanning and rewriting
// move to the worker.
void Load() {
  std::string log;
  bool opened = false;
  const std::filesystem::path dir = HostPaths::Root() / "assets" / "game_kbm";
  // Only a stamped overlay is a finished generation; an unfinished one gives nothing.
  std::error_code ec;
  if (!std::filesystem::exists(dir / ".tg_overlay_version", ec)) {
    std::fprintf(stderr,
                 "[kbm] %s has no stamp (its generation did not finish) — prompt art and "
                 "wording stay as booted\n",
                 dir.c_str());
    // Set on this path too, so that further input from the same device returns early in
    // NativeKbm_NoteDeviceInput.
    g_loaded.store(true);
    return;
  }
  const std::string glyphs = ReadWhole(dir / "glyph_swap.bin", &opened);
  g_data.glyphsComplete = opened && ReadGlyphSwap(glyphs, g_data.glyphs, log);
  if (!g_data.glyphsComplete)
    log += "[kbm] glyph_swap.bin missing/bad — prompt art stays as booted\n";
  const std::filesystem::path bankPath =
      dir / "data" / "frontend" /
      (std::string("str_") + LanguageCode(Settings_EffectiveLanguage()) + ".bcs");
  const std::string bank = ReadWhole(bankPath, &opened);
  ReadStringBank(opened ? std::string_view(bank) : std::string_view(), bankPath.string(), g_data,
                 log);
  std::fputs(log.c_str(), stderr);
  g_loaded.store(true);
  // Either source alone is worth a worker: wordings can follow the device without the art, and the
  // art without wordings.
  if (g_data.glyphsComplete || !g_data.strings.empty()) {
    g_deviceWorkerUp.store(true);
    std::thread(DeviceWorker, g_memory.base).detach();
  }
}
}  // namespace

// Layout: "KBSW", a little-endian count, then per entry the name length, art length, name, 16
// reserved bytes, pad art and keyboard art. A 5-byte name with 64-byte art takes 8 + 5 + 16 + 128
// = 157 bytes.
bool ReadGlyphSwap(std::string_view bytes, std::vector<SwapGlyph>& out, std::string& log) {
  auto p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t at = 0;
  // `at` advances only over bytes already checked here, so it never passes the end and the
  // subtraction cannot wrap.
  auto have = [&](size_t n) { return bytes.size() - at >= n; };
  if (!have(8) || std::memcmp(p, "KBSW", 4) != 0) return false;
  const uint32_t count = Le32(p + 4);
  at = 8;
  if (count == 0 || count > kMaxGlyphs) return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (!have(8)) return false;
    const uint32_t nameLength = Le32(p + at), artLength = Le32(p + at + 4);
    if (nameLength > kMaxName || artLength > kMaxArt) return false;
    at += 8;
    if (!have(size_t(nameLength) + 16 + 2 * size_t(artLength))) return false;
    SwapGlyph g;
    g.name.assign(bytes.data() + at, nameLength);
    at += nameLength;
    std::memcpy(g.reserved, p + at, 16);
    at += 16;
    g.pad.assign(p + at, p + at + artLength);
    at += artLength;
    g.keyboard.assign(p + at, p + at + artLength);
    at += artLength;
    out.push_back(std::move(g));
  }
  // Reached only when every entry was read; an early return leaves the ambiguous flags unset.
  for (size_t i = 0; i < out.size(); ++i)
    for (size_t j = i + 1; j < out.size(); ++j)
      if (out[i].keyboard == out[j].keyboard) {
        out[i].ambiguous = out[j].ambiguous = true;
        log += "[kbm] glyph_swap: " + out[i].name + " and " + out[j].name +
               " carry identical keyboard art — neither will be located by it\n";
      }
  return true;
}

void ReadStringBank(std::string_view bank, const std::string& path, PromptData& data,
                    std::string& log) {
  struct Fixed {
    const char* name;
    std::string_view keyboard, pad;
  };
  // Both versions of a wording have the same length, 12, 12 and 11 bytes, so one can overwrite the
  // other in place. The explicit lengths keep the embedded and closing NULs, which a plain literal
  // would lose.
  static const Fixed kFixed[] = {
      {"title PRESS/ENTER pair", std::string_view("PRESS\0ENTER\0", 12),
       std::string_view("PRESS\0START\0", 12)},
      {"PRESS ENTER", std::string_view("PRESS ENTER\0", 12), std::string_view("PRESS START\0", 12)},
      {"grapple tutorial", "A / D KEYS ", "LEFT STICK "},
  };
  char line[512];
  if (bank.size() >= kBankHeader) {
    for (const Fixed& f : kFixed) {
      size_t first = 0;
      const size_t n = Occurrences(bank, f.keyboard, &first);
      // With no match there is no offset, and with several there is no telling which one is meant.
      if (n == 1) {
        data.strings.push_back({f.name, uint32_t(first), Bytes(f.keyboard), Bytes(f.pad)});
      } else {
        std::snprintf(line, sizeof line,
                      "[kbm] string-follow: %s occurs %zu times in %s (expected 1) — that string "
                      "stays as booted\n",
                      f.name, n, path.c_str());
        log += line;
      }
    }
    auto p = reinterpret_cast<const uint8_t*>(bank.data());
    const uint32_t n = Le32(p);
    // The count is followed by n ids, then n offsets, 4 bytes each. For n = 3 the ids start at 4
    // and the offsets at 16, ending at 28, and (28 - 4) / 8 = 3 just passes. Dividing avoids the
    // overflow that n * 8 could have.
    if (n >= 1 && (bank.size() - 4) / 8 >= n) {
      for (uint32_t i = 0; i < n; ++i) {
        if (Le32(p + 4 + 4 * size_t(i)) != 4049) continue;
        const uint32_t offset = Le32(p + 4 + 4 * size_t(n) + 4 * size_t(i));
        const std::string_view mash("MASH\0", 5);
        // The bank holds at least 4096 bytes here, so the subtraction cannot wrap.
        if (offset <= bank.size() - 5 && bank.substr(offset, 5) == mash) {
          data.strings.push_back({"struggle label MASH/LS", offset, Bytes(mash),
                                  Bytes(std::string_view("LS \0\0", 5))});
        } else {
          std::snprintf(
              line, sizeof line,
              "[kbm] string-follow: id 4049 is not MASH in %s — the label stays as booted\n",
              path.c_str());
          log += line;
        }
        break;
      }
    }
  }
  // Wordings are recorded only from a bank of at least kBankHeader bytes, so both copies have
  // their full length.
  if (!data.strings.empty()) {
    data.bankFp = Bytes(bank.substr(0, 64));
    data.bankHdr = Bytes(bank.substr(0, kBankHeader));
    std::snprintf(line, sizeof line,
                  "[kbm] string-follow: %zu wording(s) in %s follow the device\n",
                  data.strings.size(), path.c_str());
  } else {
    std::snprintf(line, sizeof line,
                  "[kbm] string-follow: no overlay string bank — prompt wording stays as booted\n");
  }
  log += line;
}

void ServeDevice(uint8_t* base, PromptData& data, WorkerState& state, uint32_t device,
                 std::chrono::steady_clock::time_point now, const GuestRange* ranges,
                 size_t rangeCount) {
  const bool pad = device == kPad;
  SwapCounts counts;
  SwapPass(base, data, pad, counts);
  // A glyph that is never found keeps this true on every change; the gap below keeps that from
  // costing a full scan each time.
  bool want = counts.dropped > 0 || (!data.strings.empty() && data.bankAddrs.empty());
  for (const SwapGlyph& g : data.glyphs) want = want || g.addrs.empty();
  // The first scan runs at once. If a scan ended at 100 s, a change at 115 s only rewrites known
  // copies, while one at 121 s may scan again.
  if (want && (!state.scanned || now - state.lastScanEnd > kScanGap)) {
    const auto started = std::chrono::steady_clock::now();
    Scan(base, data, !state.scanned, ranges, rangeCount);
    state.scanned = true;
    // The gap runs from the scan's end; `now` is the caller's clock, the duration ours.
    state.lastScanEnd = now + (std::chrono::steady_clock::now() - started);
    // Copies the scan has just located still need this device's version.
    SwapPass(base, data, pad, counts);
  }
  std::fprintf(stderr, "[kbm] prompt art -> %s (%zu copies swapped, %zu wording(s)%s)\n",
               pad ? "PAD" : "KEYBOARD", counts.copies, counts.wordings,
               counts.dropped > 0 ? ", stale addresses dropped" : "");
  // Set whatever was found, so nothing is retried until the device changes again.
  state.served = int(device);
}

// Answers from the wanted device, so it can change before the worker has rewritten the prompts.
bool PadInUse() { return g_wantedDevice.load() == kPad; }
bool PromptsLoadedForTests(size_t* glyphs, size_t* wordings, bool* workerUp) {
  *glyphs = g_data.glyphs.size();
  *wordings = g_data.strings.size();
  *workerUp = g_deviceWorkerUp.load();
  return g_loaded.load();
}
int ServedDeviceForTests() { return g_servedDevice.load(); }
// The loaded data, the load flags and a running worker stay as they are.
void ResetPromptsForTests() {
  g_wantedDevice.store(kKeyboard);
  g_servedDevice.store(-1);
}
}  // namespace kbm

bool NativeKbm_KeyboardPromptsServed() { return kbm::g_servedDevice.load() == int(kbm::kKeyboard); }

void NativeKbm_NoteDeviceInput(bool pad) {
  using namespace kbm;
  // With the switch set the wanted device is never updated and stays the keyboard, which keeps
  // PadInUse false.
  if (g_phase.load() != kLive || TG_ENV_CACHED(Env_On, "TG_NO_KB_PROMPTS")) return;
  const uint32_t device = pad ? kPad : kKeyboard;
  const uint32_t before = g_wantedDevice.exchange(device);
  if (before == device && g_loaded.load()) return;
  // Later callers leave without waiting for the load. Their device is already stored, and the
  // worker reads it on its next turn.
  if (g_loadStarted.exchange(true)) return;
  Load();
}
