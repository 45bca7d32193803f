// Statistics, achievement and content-enumeration requests through XMsgStartIORequest, and the
// online glue's session, statistics and social messages (through both imports), whose blocks,
// arrays and texts lie anywhere in guest memory's last page, running off its end included,
// with the block's size given, short or 0: the import and the routing never read outside guest
// memory, a glue handler is reached only with a block that holds what it reads, and what they
// record is what the bytes say.
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/cpu/core/guest_code.h"
#include "runtime/cpu/core/imports.h"
#include "runtime/cpu/core/memory.h"
#include "runtime/kernel/xam/kbm/input.h"
#include "runtime/kernel/xam/xam_internal.h"
#include "tests/support/guest_memory.h"

namespace {
constexpr uint32_t kPage = 0xFFFFF000u;
std::vector<std::vector<uint16_t>> g_achievements;
std::vector<std::vector<TgQnetStatView>> g_stats;

// The glue's messages and the block bytes each reads; the last four go through
// XMsgInProcessCall to the social glue, whose record has no size, or read no block.
struct GlueMessage {
  uint32_t app, message, bytes;
  bool inProcess;
};
constexpr GlueMessage kGlue[16] = {
    {0xFB, 0x000B0007, 32, false}, {0xFB, 0x000B0010, 28, false}, {0xFB, 0x000B0011, 16, false},
    {0xFB, 0x000B0012, 20, false}, {0xFB, 0x000B0013, 20, false}, {0xFB, 0x000B0014, 16, false},
    {0xFB, 0x000B0015, 16, false}, {0xFB, 0x000B001B, 20, false}, {0xFB, 0x000B001C, 36, false},
    {0xFB, 0x000B001D, 24, false}, {0xFB, 0x000B001E, 24, false}, {0xFB, 0x000B0021, 28, false},
    {0xFC, 0x00058004, 4, true},   {0xFC, 0x00058006, 4, true},   {0xFC, 0x0005800E, 20, true},
    {0xFB, 0x000B0026, 0, false},
};
constexpr uint32_t kGlueAnswer = 0x1234;
const GlueMessage* g_sent = nullptr;
bool g_reached = false;

// A glue handler as the real ones read: every byte it declares, from a block that must hold
// them all.
bool GlueHandler(uint32_t message, uint8_t* buffer, uint32_t size, bool sized, uint32_t* result) {
  if (g_sent == nullptr || message != g_sent->message) return false;
  g_reached = true;
  const uint32_t bytes = g_sent->bytes;
  if (bytes != 0) {
    if (buffer == nullptr || (sized && size < bytes)) __builtin_trap();
    const uint32_t at = MmGetGuestAddress(buffer);
    if (!MmIsGuestPointer(buffer) || uint64_t(at) + bytes > (uint64_t(1) << 32)) __builtin_trap();
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; i < bytes; ++i) sum = uint8_t(sum + buffer[i]);
  }
  *result = kGlueAnswer;
  return true;
}

uint32_t Word(const uint8_t* base, uint32_t at) {
  be<uint32_t> value;
  std::memcpy(&value, base + at, sizeof value);
  return value;
}
// A guest address inside the last page, from a fuzzed word.
uint32_t InPage(uint32_t w) { return kPage | (w & 0xFFF); }
// Inside guest memory and clear of the dispatch table's read-only pages, as imports check.
bool Fits(uint32_t at, uint64_t bytes) {
  return bytes <= (uint64_t(1) << 32) - at &&
         (at >= kDispatchTablePagesEnd || at + bytes <= kDispatchTablePagesBegin);
}

// The ids a well-formed achievement request forwards, or false when it must be refused.
bool ExpectedAchievements(const uint8_t* base, uint32_t request, std::vector<uint16_t>& ids) {
  const uint32_t count = Word(base, request), array = Word(base, request + 4);
  if (array < 0x1000 || count > 4096 || !Fits(array, 8ull * count)) return false;
  for (uint32_t i = 0; i < count; ++i)
    if (uint32_t id = Word(base, array + 8 * i + 4); id <= 0xFFFF) ids.push_back(uint16_t(id));
  return true;
}

void CheckStats(const uint8_t* base, uint32_t request, const TgQnetStatView* views) {
  const uint32_t array = Word(base, request + 20);
  for (uint32_t v = 0; v < Word(base, request + 16); ++v) {
    const uint32_t props = Word(base, array + 12 * v + 8);
    const TgQnetStatView& view = views[v];
    if (view.viewId != Word(base, array + 12 * v)) __builtin_trap();
    size_t kept = 0;
    for (uint32_t p = 0; p < Word(base, array + 12 * v + 4); ++p) {
      const uint32_t at = props + 24 * p;
      const uint8_t type = base[at + 8];
      if (type > 7) continue;
      const TgQnetStatProperty& property = view.properties.at(kept++);
      if (property.propertyId != Word(base, at) || property.type != type) __builtin_trap();
      if ((type == 0 || type == 1) && property.intValue != int32_t(Word(base, at + 16)))
        __builtin_trap();
      if (property.text.size() > 4096) __builtin_trap();
    }
    if (kept != view.properties.size()) __builtin_trap();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint8_t* const base = EnsureTestGuestMemory();
  static bool installed = [] {
    Xam_Glue().sessionDispatch = [](uint32_t message, uint8_t* buffer, uint32_t size, uint32_t,
                                    uint32_t* result) {
      return GlueHandler(message, buffer, size, true, result);
    };
    Xam_Glue().statsDispatch = Xam_Glue().sessionDispatch;
    Xam_Glue().socialDispatch = [](uint32_t message, uint8_t* buffer, uint32_t, uint32_t* result) {
      return GlueHandler(message, buffer, 0, false, result);
    };
    Xam_Glue().sessionEnabled = [] { return true; };
    Xam_Glue().statsEnabled = [] { return true; };
    Xam_Glue().recordAchievements = [](const std::vector<uint16_t>& ids) {
      g_achievements.push_back(ids);
    };
    Xam_Glue().recordStats = [](const std::vector<TgQnetStatView>& v) { g_stats.push_back(v); };
    return true;
  }();
  (void)installed;
  if (size < 1) return 0;
  // The whole last page from the input; the request record sits in it too.
  std::memset(base + kPage, 0, 0x1000);
  std::memcpy(base + kPage, data + 1, std::min<size_t>(size - 1, 0x1000));
  // Addresses named by the records are pulled into the last page, so that ranges run off the
  // end of guest memory; a zero stays zero.
  for (uint32_t at = kPage; at + 4 <= kPage + 0x1000u; at += 4)
    if (uint32_t w = Word(base, at); w != 0 && (data[0] & 0x80) != 0)
      *reinterpret_cast<be<uint32_t>*>(base + at) = InPage(w) & ~3u;
  const uint32_t request = InPage(uint32_t(data[0]) * 16) & ~3u;
  const uint32_t available = uint32_t(0 - request);
  // The block's size: as much as fits (up to 24 bytes), none given, or short; or a content
  // enumeration with no size, whose block runs off the end when it starts late in the page.
  const uint32_t mode = data[0] & 0x60;
  g_sent = nullptr;
  g_reached = false;
  if (size > 0x1001) {
    // Past the page: a glue message, and its size (else as much as fits).
    const GlueMessage& m = kGlue[data[0x1001] & 0xF];
    g_sent = &m;
    const uint32_t given = size > 0x1002 ? data[0x1002] & 0x3F : std::min(available, 40u);
    static PPCContext glueCtx;
    glueCtx = PPCContext{};
    glueCtx.r3.u64 = m.app;
    glueCtx.r4.u64 = m.message;
    if (m.inProcess) {
      glueCtx.r5.u64 = request;
      __imp__XMsgInProcessCall(glueCtx, base);
    } else {
      glueCtx.r6.u64 = request;
      glueCtx.r7.u64 = given;
      __imp__XMsgStartIORequest(glueCtx, base);
    }
    // The in-process record is checked for its 32 bytes; a sized block for its size, which
    // must cover what the handler reads.
    const bool fits =
        m.bytes == 0 || (m.inProcess ? available >= 32 : given >= m.bytes && given <= available);
    const uint32_t refusal = m.app == 0xFC ? 0x80070057u : 87;
    if (g_reached != fits) __builtin_trap();
    if (glueCtx.r3.u32 != (fits ? kGlueAnswer : refusal)) __builtin_trap();
    return 0;
  }
  const bool content = mode == 0x60;
  const uint32_t given = mode == 0x00   ? std::min(available, 24u)
                         : mode == 0x40 ? 1 + (data[0] & 0xF)
                                        : 0;
  const bool achievements = !content && (data[0] & 1) != 0;
  g_achievements.clear();
  g_stats.clear();
  static PPCContext ctx;
  ctx = PPCContext{};
  ctx.r3.u64 = content ? 0xFE : 0xFB;
  ctx.r4.u64 = content ? 0x0002000E : achievements ? 0x000B0008 : 0x000B0025;
  ctx.r6.u64 = request;
  ctx.r7.u64 = given;
  __imp__XMsgStartIORequest(ctx, base);
  const uint32_t result = ctx.r3.u32;
  if (content) {
    // No enumerator lives in the last page: refused, whether read or not.
    if (result != 0x80004005u || !g_achievements.empty() || !g_stats.empty()) __builtin_trap();
  } else if (achievements) {
    std::vector<uint16_t> ids;
    const bool good = given >= 8 && ExpectedAchievements(base, request, ids);
    if ((result == 0) != good) __builtin_trap();
    if (good && (g_achievements.size() != 1 || g_achievements[0] != ids)) __builtin_trap();
    if (!good && !g_achievements.empty()) __builtin_trap();
  } else {
    if (given < 24 && (result == 0 || !g_stats.empty())) __builtin_trap();
    if (result != 0 && !g_stats.empty()) __builtin_trap();
    if (result == 0) {
      if (g_stats.size() != 1 || g_stats[0].size() != Word(base, request + 16)) __builtin_trap();
      CheckStats(base, request, g_stats[0].data());
    }
  }
  return 0;
}
