// Device-follow prompts: finding the prompt art and the string bank in guest memory by
// their content, and writing the version of the device in use over every copy found.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "runtime/cpu/core/env.h"
#include "runtime/kernel/xam/kbm_internal.h"

namespace kbm {
// Locates copies of the prompt arts and of the string bank by comparing bytes, then overwrites
// them with the keyboard or pad version. Scan picks one differing block per glyph, runs the
// aligned pass over the first range, falls back to an unaligned search for glyphs still without an
// address, and looks for the bank last. Both glyph passes hand their hits to ConfirmGlyphAt, which
// compares the whole art and records its address. SwapPass walks the recorded addresses and drops
// those whose bytes no longer match, so a glyph left with none is searched for again by the next
// Scan.
std::atomic<uint64_t> g_kbAmbiguousRefusals{0};

namespace {
constexpr size_t kBlock = 64;
constexpr size_t kBankHeader = 4096;

bool Legacy() { return TG_ENV_CACHED(Env_On, "TG_KBM_SCAN_LEGACY"); }

double MsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Copied with memcpy because p need not be 8-byte aligned. The value is in host byte order, which
// is fine as keys are compared only with other keys made here.
uint64_t Key(const uint8_t* p) {
  uint64_t k;
  std::memcpy(&k, p, 8);
  return k;
}

// Keeps the top byte of the product, so the result is 0 to 255 and fits the 256-entry table in
// AlignedPass.
unsigned Bucket(uint64_t key) { return unsigned((key * 0x9E3779B97F4A7C15ull) >> 56); }

struct Probe {
  uint64_t key;
  size_t glyph;
  const uint8_t* block;
  Probe* next;
};

bool Equals(const uint8_t* at, const std::vector<uint8_t>& v) {
  return std::memcmp(at, v.data(), v.size()) == 0;
}

// Needs a block offset other than SIZE_MAX; Scan skips glyphs without a differing block before
// calling this. Both arts are searched for, since memory may hold either version.
size_t UnalignedPass(uint8_t* base, SwapGlyph& g, size_t block, GuestRange range) {
  size_t recorded = 0;
  const uint8_t* hay = base + range.begin;
  const size_t length = range.end - range.begin;
  for (const auto* art : {&g.keyboard, &g.pad}) {
    const uint8_t* needle = art->data() + block;
    size_t from = 0;
    while (from + kBlock <= length) {
      const uint8_t* hit = FindBytes(hay + from, length - from, needle, kBlock);
      if (hit == nullptr) break;
      if (ConfirmGlyphAt(base, g, block, hit, range)) ++recorded;
      from = size_t(hit - hay) + kBlock;
    }
  }
  return recorded;
}

bool WordingsMatch(const uint8_t* copy, const PromptData& data) {
  for (const SwapString& s : data.strings)
    if (!Equals(copy + s.offset, s.keyboard) && !Equals(copy + s.offset, s.pad)) return false;
  return true;
}

void BankPass(uint8_t* base, PromptData& data, const GuestRange* ranges, size_t count) {
  const auto started = std::chrono::steady_clock::now();
  size_t found = 0;
  for (size_t r = 0; r < count; ++r) {
    const GuestRange range = ranges[r];
    // Later ranges are a fallback: once one range has given a bank, the remaining ones are
    // skipped. Copies within the same range are all collected.
    if (r > 0 && found > 0) continue;
    if (range.end - range.begin < kBankHeader) continue;
    const uint8_t* hay = base + range.begin;
    const size_t length = range.end - range.begin;
    size_t from = 0;
    while (from + data.bankFp.size() <= length) {
      const uint8_t* hit =
          FindBytes(hay + from, length - from, data.bankFp.data(), data.bankFp.size());
      if (hit == nullptr) break;
      // Moves on by one byte only, so a rejected fingerprint hit cannot hide a real bank that
      // starts inside it.
      from = size_t(hit - hay) + 1;
      // The remaining length is tested first, so the header and wordings are compared only when at
      // least 4096 bytes follow the hit. Each wording may be in its keyboard or its pad form,
      // because an earlier swap may have changed it.
      if (size_t(hay + length - hit) < kBankHeader || !Equals(hit, data.bankHdr) ||
          !WordingsMatch(hit, data))
        continue;
      const uint32_t at = uint32_t(hit - base);
      data.bankAddrs.push_back(at);
      ++found;
      std::fprintf(stderr, "[kbm] device-follow scan: string bank at %08X\n", at);
    }
  }
  std::fprintf(stderr, "[kbm] device-follow scan: string-bank pass %zu found in %.1f ms\n", found,
               MsSince(started));
  if (found == 0)
    std::fprintf(stderr,
                 "[kbm] device-follow scan: string bank NOT found — prompt wording stays as booted "
                 "this round\n");
}

// Copies `to` over the bytes at `at` when they still hold `a` or `b`; compared again just
// before the copy, since the title may have reused the memory since the last look.
bool SwapIfKnown(uint8_t* at, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
                 const std::vector<uint8_t>& to) {
  if (!Equals(at, a) && !Equals(at, b)) return false;
  // Bytes that are already right count as a live copy but are not written again.
  if (Equals(at, to)) return true;
  if (Equals(at, a) || Equals(at, b)) std::memcpy(at, to.data(), to.size());
  return true;
}
}  // namespace

// The first whole 64-byte block at which the two arts differ; SIZE_MAX when none.
size_t DifferingBlock(const SwapGlyph& g) {
  // The loop is bounded by the pad art alone, so the keyboard art must be at least as long. A tail
  // shorter than 64 bytes is not looked at: in a 130-byte art only the blocks at 0 and 64 are
  // compared.
  for (size_t at = 0; at + kBlock <= g.pad.size(); at += kBlock)
    if (std::memcmp(g.pad.data() + at, g.keyboard.data() + at, kBlock) != 0) return at;
  return SIZE_MAX;
}

// The 64-byte aligned positions of the physical arena, looked up by their first 8 bytes
// in a table of the wanted blocks.
size_t AlignedPass(uint8_t* base, std::vector<SwapGlyph>& glyphs, const std::vector<size_t>& block,
                   GuestRange range, size_t& candidates) {
  std::vector<Probe> probes;
  probes.reserve(glyphs.size() * 2);
  for (size_t i = 0; i < glyphs.size(); ++i) {
    if (!glyphs[i].addrs.empty() || block[i] == SIZE_MAX) continue;
    ++candidates;
    // Each glyph gives two probes, one per art, because the copy in memory may show either device.
    for (const auto* art : {&glyphs[i].keyboard, &glyphs[i].pad}) {
      const uint8_t* b = art->data() + block[i];
      probes.push_back({Key(b), i, b, nullptr});
    }
  }
  if (probes.empty()) return 0;
  Probe* table[256] = {};
  // Chaining starts only after the last push_back, because the table and the next links hold
  // addresses of elements inside the vector.
  for (Probe& p : probes) {
    Probe*& head = table[Bucket(p.key)];
    p.next = head;
    head = &p;
  }
  size_t recorded = 0;
  const uint8_t* p = base + range.begin;
  const uint8_t* end = base + range.end;
  for (; p + kBlock <= end; p += kBlock) {
    const uint64_t key = Key(p);
    // The whole chain is walked even after a match, since several glyphs can share the same 64
    // bytes. ConfirmGlyphAt then decides by the full art.
    for (Probe* q = table[Bucket(key)]; q != nullptr; q = q->next)
      if (q->key == key && std::memcmp(p, q->block, kBlock) == 0 &&
          ConfirmGlyphAt(base, glyphs[q->glyph], block[q->glyph], p, range))
        ++recorded;
  }
  return recorded;
}

// Finds the first occurrence of the needle by letting memchr look for one chosen byte of it and
// comparing the whole needle around each hit. The choice of byte affects only speed, not the
// result.
const uint8_t* FindBytesAnchored(const uint8_t* hay, size_t length, const uint8_t* needle, size_t n,
                                 bool firstByte) {
  if (n > length) return nullptr;
  if (n == 0) return hay;
  size_t anchor = 0;
  if (!firstByte) {
    uint32_t count[256] = {};
    for (size_t i = 0; i < n; ++i) ++count[needle[i]];
    uint32_t best = UINT32_MAX;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t v = needle[i];
      // The byte seen least often in the needle wins, and the earliest on a tie. 0x00 and 0xFF
      // carry a penalty of 64: in 00 00 41 42 42 the scores are 66, 66, 1, 2, 2, so the anchor is
      // index 2.
      const uint32_t score = count[v] + (v == 0x00 || v == 0xFF ? 64 : 0);
      if (score < best) {
        best = score;
        anchor = i;
      }
    }
  }
  const uint8_t want = needle[anchor];
  const uint8_t* p = hay + anchor;
  // One past the last place the anchor byte can stand. With length 10, n 4 and anchor 2, the last
  // start is 6, the last anchor position 8 and end 9, so the memcmp below stays inside the
  // haystack.
  const uint8_t* end = hay + (length - n) + anchor + 1;
  while (p < end) {
    p = static_cast<const uint8_t*>(std::memchr(p, want, size_t(end - p)));
    if (p == nullptr) return nullptr;
    const uint8_t* start = p - anchor;
    if (std::memcmp(start, needle, n) == 0) return start;
    ++p;
  }
  return nullptr;
}

const uint8_t* FindBytes(const uint8_t* hay, size_t length, const uint8_t* needle, size_t n) {
  return FindBytesAnchored(hay, length, needle, n, Legacy());
}

bool ConfirmGlyphAt(uint8_t* base, SwapGlyph& glyph, size_t offset, const uint8_t* hit,
                    GuestRange range) {
  // An art reaching out of the range searched could start in the no-access null page.
  if (size_t(hit - base) < offset) return false;
  const size_t start = size_t(hit - base) - offset;
  // For example, a hit at 0x1040 with block offset 0x80 puts the start at 0xFC0, which is refused
  // when the range begins at 0x1000.
  if (start < range.begin || start + glyph.pad.size() > range.end) return false;
  const uint8_t* at = base + start;
  const bool isPad = Equals(at, glyph.pad);
  if (!isPad) {
    if (!Equals(at, glyph.keyboard)) return false;
    // For an ambiguous glyph a match on the keyboard art is not accepted as proof; only its pad
    // art can claim an address.
    if (glyph.ambiguous) {
      g_kbAmbiguousRefusals.fetch_add(1);
      return false;
    }
  }
  const uint32_t address = uint32_t(start);
  // An address already recorded returns false, so callers do not count the same copy twice.
  if (std::find(glyph.addrs.begin(), glyph.addrs.end(), address) != glyph.addrs.end()) return false;
  glyph.addrs.push_back(address);
  return true;
}

void SwapPass(uint8_t* base, PromptData& data, bool pad, SwapCounts& counts) {
  for (SwapGlyph& g : data.glyphs) {
    const std::vector<uint8_t>& to = pad ? g.pad : g.keyboard;
    // The predicate does the swap as well as the test: returning true forgets the address, because
    // the bytes there are neither art any more.
    std::erase_if(g.addrs, [&](uint32_t a) {
      if (SwapIfKnown(base + a, g.keyboard, g.pad, to)) {
        ++counts.copies;
        return false;
      }
      ++counts.dropped;
      return true;
    });
  }
  std::erase_if(data.bankAddrs, [&](uint32_t a) {
    // The header decides whether the bank is still there. A single wording that matches neither
    // form is left alone and uncounted, and the bank address is kept.
    if (!Equals(base + a, data.bankHdr)) {
      ++counts.dropped;
      return true;
    }
    for (const SwapString& s : data.strings)
      if (SwapIfKnown(base + a + s.offset, s.keyboard, s.pad, pad ? s.pad : s.keyboard))
        ++counts.wordings;
    return false;
  });
}

void Scan(uint8_t* base, PromptData& data, bool firstScan, const GuestRange* ranges,
          size_t rangeCount) {
  const bool legacy = Legacy();
  const auto started = std::chrono::steady_clock::now();
  std::fprintf(stderr, "[kbm] device-follow scan: START (%s finder, %s)\n",
               legacy ? "legacy first-byte memchr+memcmp" : "aligned pass + rarest-byte memchr",
               firstScan ? "every range" : "physical arena only");
  const size_t searched = firstScan ? rangeCount : std::min<size_t>(rangeCount, 1);
  std::vector<size_t> block(data.glyphs.size());
  for (size_t i = 0; i < data.glyphs.size(); ++i) block[i] = DifferingBlock(data.glyphs[i]);
  size_t recorded = 0;
  if (!legacy && rangeCount > 0) {
    const auto t0 = std::chrono::steady_clock::now();
    size_t candidates = 0;
    std::vector<bool> wanted(data.glyphs.size());
    // Noted before AlignedPass fills the address lists; otherwise glyphs known from earlier scans
    // would be reported as located by this pass.
    for (size_t i = 0; i < data.glyphs.size(); ++i)
      wanted[i] = block[i] != SIZE_MAX && data.glyphs[i].addrs.empty();
    const size_t copies = AlignedPass(base, data.glyphs, block, ranges[0], candidates);
    recorded += copies;
    size_t located = 0;
    for (size_t i = 0; i < data.glyphs.size(); ++i)
      if (wanted[i] && !data.glyphs[i].addrs.empty()) ++located;
    std::fprintf(stderr,
                 "[kbm] device-follow scan: aligned pass located %zu of %zu glyphs (%zu copies) in "
                 "%.1f ms\n",
                 located, candidates, copies, MsSince(t0));
  }
  for (size_t i = 0; i < data.glyphs.size(); ++i) {
    SwapGlyph& g = data.glyphs[i];
    if (!g.addrs.empty() || block[i] == SIZE_MAX) continue;
    // Stops at the first range that yields a copy, so later ranges serve only glyphs not found
    // yet.
    for (size_t r = 0; r < searched && g.addrs.empty(); ++r)
      if (ranges[r].end - ranges[r].begin >= kBlock)
        recorded += UnalignedPass(base, g, block[i], ranges[r]);
  }
  size_t located = 0;
  for (const SwapGlyph& g : data.glyphs) located += !g.addrs.empty();
  std::fprintf(stderr,
               "[kbm] device-follow scan: %zu of %zu glyphs located (%zu copies, %zu ambiguous "
               "claims refused)\n",
               located, data.glyphs.size(), recorded, size_t(g_kbAmbiguousRefusals.load()));
  std::fprintf(stderr, "[kbm] device-follow scan: END, %.3f s\n", MsSince(started) / 1000.0);
  // The bank search gets every range, even when the glyph search was limited to the first one.
  if (!data.strings.empty() && data.bankAddrs.empty()) BankPass(base, data, ranges, rangeCount);
}
}  // namespace kbm
