// The native keyboard-and-mouse pieces among themselves: the title's input tables, the
// phase of the feature, the splice and the key-to-source table the feed reads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kbm {
// The title's input-command tables (guest addresses of the loaded image).
inline constexpr uint32_t kCommandNames = 0x829EF930;
inline constexpr uint32_t kTokenNames = 0x82A0A860;
inline constexpr uint32_t kTokenVk = 0x82A0A9E0;
inline constexpr uint32_t kTokenMouse = 0x82A0AB60;
inline constexpr uint32_t kRowsPointer = 0x82AF0EC4;
inline constexpr uint32_t kRowCount = 0x82AF0EC8;
inline constexpr uint32_t kControllerPointer = 0x82AF07B0;
inline constexpr uint32_t kSetSource = 0x827FF3A0;
inline constexpr uint32_t kCommands = 316;
inline constexpr uint32_t kTokens = 95;
inline constexpr uint32_t kRowBytes = 24;

enum Phase : uint32_t { kUnverified = 0, kWaiting = 1, kLive = 2, kDeclined = 3 };
extern std::atomic<uint32_t> g_phase;
// Host virtual key to keyboard token; 0 = unmapped. Complete before the phase goes live.
extern uint16_t g_vkToSrc[256];
// Bindings written by the last ApplySplice.
extern std::atomic<uint32_t> g_lastApplied;

uint32_t Load32(const uint8_t* base, uint32_t guest);
void Store32(uint8_t* base, uint32_t guest, uint32_t value);
// A name of the title's tables; empty for a pointer into the null page.
std::string_view TitleName(const uint8_t* base, uint32_t pointer);
bool IsKeyboardToken(const uint8_t* base, uint32_t token);
// The first token named `name`, or -1.
int FindToken(const uint8_t* base, std::string_view name);

// One resolved key binding: command in bits 0..15, then source 1, mode 1, source 2, mode 2
// and combiner a byte each.
struct MapParse {
  std::vector<uint64_t> bindings;
  int folded = 0;
  int bad = 0;
  std::string log;  // the per-line messages, in order
};
// Parses key-binding text against the title's names.
MapParse ParseMap(const uint8_t* base, std::string_view text);
void BuildSplice(uint8_t* base);
uint32_t ApplySplice(uint8_t* base);
int LookupMode(std::string_view name);

// Back to the state of a fresh process (tests).
void ResetSpliceForTests();
}  // namespace kbm

extern const char kKbmDefaultMap[];

namespace kbm {
// The device the player used last is the controller (keyboard prompts and mouse look
// follow it); false also while keyboard prompts are switched off.
bool PadInUse();
struct TestKey {
  long ms;
  uint16_t vk;
};
// A TG_KBM_TEST_KEYS list: "ms:vk" items (ms decimal, vk hexadecimal) separated by commas,
// up to the first character that begins no item.
std::vector<TestKey> ParseTestKeys(std::string_view text);
// Back to the state of a fresh process (tests): the feeds, the carry, the accumulators
// and the device in use.
void ResetFeedForTests();
void ResetPromptsForTests();
// The device the prompt worker served last (0 keyboard, 1 pad), -1 before its first serve.
int ServedDeviceForTests();
// What the one-time load took from the keyboard overlay: its glyphs, its wordings and whether
// the device worker started; false while the load has not run.
bool PromptsLoadedForTests(size_t* glyphs, size_t* wordings, bool* workerUp);
}  // namespace kbm

// --- device-follow prompts ---

namespace kbm {
// One prompt art the overlay changed: both versions and where a copy was found.
struct SwapGlyph {
  std::string name;
  uint8_t reserved[16] = {};
  std::vector<uint8_t> pad;
  std::vector<uint8_t> keyboard;
  std::vector<uint32_t> addrs;  // guest offsets
  bool ambiguous = false;
};

// One wording of the overlay's string bank that follows the device.
struct SwapString {
  std::string name;
  uint32_t offset = 0;
  std::vector<uint8_t> keyboard;
  std::vector<uint8_t> pad;
};

struct PromptData {
  std::vector<SwapGlyph> glyphs;
  bool glyphsComplete = false;
  std::vector<SwapString> strings;
  std::vector<uint8_t> bankFp;   // the bank's first 64 bytes
  std::vector<uint8_t> bankHdr;  // its first 4096 bytes
  std::vector<uint32_t> bankAddrs;
};

struct GuestRange {
  uint32_t begin, end;
};
inline constexpr GuestRange kScanRanges[] = {
    {0xA0000000u, 0xBFFF0000u}, {0x40000000u, 0x7FE00000u}, {0x10000u, 0x40000000u}};

// Reads "glyph_swap.bin"; true when every entry was read (the entries read whole before a
// fault stay in `out`). Lines go to `log`.
bool ReadGlyphSwap(std::string_view bytes, std::vector<SwapGlyph>& out, std::string& log);
// Takes the wordings that follow the device from a string bank file's bytes.
void ReadStringBank(std::string_view bytes, const std::string& path, PromptData& data,
                    std::string& log);

const uint8_t* FindBytes(const uint8_t* hay, size_t length, const uint8_t* needle,
                         size_t needleLength);
// The same with the anchor chosen here: the needle's first byte, or its rarest one.
const uint8_t* FindBytesAnchored(const uint8_t* hay, size_t length, const uint8_t* needle,
                                 size_t needleLength, bool firstByte);
// Records the art that `hit` (its block at `offset`) would belong to, when the whole art
// lies inside `range` and reads as one of the glyph's versions; true when the address is new.
bool ConfirmGlyphAt(uint8_t* base, SwapGlyph& glyph, size_t offset, const uint8_t* hit,
                    GuestRange range);
extern std::atomic<uint64_t> g_kbAmbiguousRefusals;
// Keystrokes queued for the title's controller update and not yet taken.
size_t KbmFeed_QueuedKeysForTesting();
// The first whole 64-byte block at which a glyph's two arts differ; SIZE_MAX when none.
size_t DifferingBlock(const SwapGlyph& glyph);
// The scan's aligned pass over `range` for the glyphs without an address (their differing
// blocks in `block`); returns the addresses recorded and counts the glyphs searched.
size_t AlignedPass(uint8_t* base, std::vector<SwapGlyph>& glyphs, const std::vector<size_t>& block,
                   GuestRange range, size_t& candidates);

struct SwapCounts {
  size_t copies = 0, wordings = 0, dropped = 0;
};
// Writes device `pad`'s versions over every listed copy that still holds one of them.
void SwapPass(uint8_t* base, PromptData& data, bool pad, SwapCounts& counts);
// Searches for the glyphs without an address and for the string bank.
void Scan(uint8_t* base, PromptData& data, bool firstScan, const GuestRange* ranges,
          size_t rangeCount);

// What the worker remembers between device changes.
struct WorkerState {
  int served = -1;  // the device last served; none at start
  bool scanned = false;
  std::chrono::steady_clock::time_point lastScanEnd{};
};
// Serves one device change at `now`.
void ServeDevice(uint8_t* base, PromptData& data, WorkerState& state, uint32_t device,
                 std::chrono::steady_clock::time_point now, const GuestRange* ranges,
                 size_t rangeCount);
// The worker's loop: serves every device change it reads, napping 60 ms between reads,
// until `stop` (null: never).
void RunWorker(uint8_t* base, PromptData& data, const GuestRange* ranges, size_t rangeCount,
               const std::atomic<bool>* stop);
}  // namespace kbm

// TG_KBM_LOOK_SCALE read afresh: the mouse-look scale, a number above 0; 0.00027 when unset or
// unusable.
float Kbm_LookScaleSwitch();
