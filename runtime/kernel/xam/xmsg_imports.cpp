// Application messages: the online glue first, then the built-in statistics, achievement and
// user-context handlers, then content, then a refusal reported once per pair. Every array and
// text a request names is checked against guest memory before anything is recorded.
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/cpu/core/imports.h"
#include "runtime/cpu/core/memory.h"
#include "runtime/cpu/threads.h"
#include "runtime/kernel/objects/waits.h"
#include "runtime/kernel/xam/kbm/input.h"
#include "runtime/kernel/xam/xam_internal.h"

namespace {
constexpr uint32_t kOk = 0;
constexpr uint32_t kFail = 0x80004005u;
constexpr uint32_t kInvalidParameter = 0xC000000Du;
constexpr uint32_t kGameInterface = 0xFB;
constexpr uint32_t kSocial = 0xFC;
constexpr uint32_t kMaxViews = 64;
constexpr uint32_t kMaxProperties = 64;
constexpr uint32_t kMaxAchievements = 4096;
constexpr uint32_t kMaxPropertyBytes = 4096;
// The in-process messages carry no size: their records are at least this long.
constexpr uint32_t kInProcessRecordBytes = 32;

std::mutex g_achievementMutex;
std::set<std::pair<uint32_t, uint32_t>> g_achievements;
std::mutex g_unhandledMutex;
std::set<std::pair<uint32_t, uint32_t>> g_unhandled;

// Guest records need not be aligned: their fields are copied out, never dereferenced in place.
template <typename T>
T Load(const uint8_t* p) {
  be<T> value;
  std::memcpy(&value, p, sizeof value);
  return value;
}
uint32_t Word(const uint8_t* p, uint32_t at) { return Load<uint32_t>(p + at); }

// One property; false when its data leaves guest memory.
bool ReadProperty(const uint8_t* p, TgQnetStatProperty& out, bool& keep) {
  out.propertyId = Word(p, 0);
  out.type = p[8];
  keep = true;
  const uint32_t value = Word(p, 16);
  const uint64_t wide = Load<uint64_t>(p + 16);
  switch (out.type) {
    case 0:
    case 1:
      out.intValue = int32_t(value);
      break;
    case 2:
    case 7:
      out.intValue = int64_t(wide);
      break;
    case 3:
      out.realValue = std::bit_cast<double>(wide);
      break;
    case 5:
      out.realValue = std::bit_cast<float>(value);
      break;
    case 4:
    case 6: {
      const uint32_t length = value, at = Word(p, 20);
      if (at == 0 || length < 1 || length > kMaxPropertyBytes) break;
      const uint8_t* data = MmGetHostRange(at, length);
      if (data == nullptr) return false;
      if (out.type == 6) {
        out.text.assign(reinterpret_cast<const char*>(data), length);
        break;
      }
      for (uint32_t i = 0; i + 1 < length; i += 2) {
        const uint16_t c = Load<uint16_t>(data + i);
        if (c == 0) break;
        if (c < 128) out.text.push_back(char(c));
      }
      break;
    }
    default:
      std::fprintf(stderr, "[kernel] XSessionWriteStats: property %08X has unknown type %u\n",
                   out.propertyId, out.type);
      keep = false;
      break;
  }
  return true;
}

uint32_t WriteStats(const uint8_t* buffer, uint32_t size) {
  if (buffer == nullptr || size < 24) return kFail;
  const uint32_t count = Word(buffer, 16), array = Word(buffer, 20);
  const uint8_t* views = count <= kMaxViews ? MmGetHostRange(array, uint64_t(12) * count) : nullptr;
  if (array == 0 || views == nullptr) {
    std::fprintf(stderr, "[kernel] XSessionWriteStats: implausible request (views=%u array=%08X)\n",
                 count, array);
    return kFail;
  }
  std::vector<TgQnetStatView> out;
  for (uint32_t v = 0; v < count; ++v) {
    const uint8_t* view = views + 12 * v;
    const uint32_t n = Word(view, 4), at = Word(view, 8);
    const uint8_t* props = n <= kMaxProperties ? MmGetHostRange(at, uint64_t(24) * n) : nullptr;
    if (at == 0 || props == nullptr) {
      std::fprintf(stderr,
                   "[kernel] XSessionWriteStats: view %u has an implausible property list "
                   "(count=%u array=%08X)\n",
                   Word(view, 0), n, at);
      return kFail;
    }
    TgQnetStatView& record = out.emplace_back();
    record.viewId = Word(view, 0);
    for (uint32_t i = 0; i < n; ++i) {
      TgQnetStatProperty property;
      bool keep;
      if (!ReadProperty(props + 24 * i, property, keep)) return kFail;
      if (keep) record.properties.push_back(std::move(property));
    }
    const size_t kept = record.properties.size();
    std::fprintf(stderr, "[kernel] stats: view %u, %zu propert%s\n", record.viewId, kept,
                 kept == 1 ? "y" : "ies");
  }
  Xam_Glue().recordStats(out);
  return kOk;
}

uint32_t WriteAchievements(const uint8_t* buffer, uint32_t size) {
  if (buffer == nullptr || size < 8) return kFail;
  const uint32_t count = Word(buffer, 0), array = Word(buffer, 4);
  const uint8_t* entries =
      count <= kMaxAchievements ? MmGetHostRange(array, uint64_t(8) * count) : nullptr;
  if (array == 0 || entries == nullptr) {
    std::fprintf(stderr,
                 "[kernel] XUserWriteAchievements: implausible request (count=%u array=%08X)\n",
                 count, array);
    return kFail;
  }
  std::vector<uint16_t> forward;
  {
    std::lock_guard lock(g_achievementMutex);
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t user = Word(entries, 8 * i), id = Word(entries, 8 * i + 4);
      if (g_achievements.insert({user, id}).second)
        std::fprintf(stderr, "[kernel] achievement unlocked: user %u id %u (%zu earned)\n", user,
                     id, g_achievements.size());
      if (id <= 0xFFFF) forward.push_back(uint16_t(id));
    }
  }
  Xam_Glue().recordAchievements(forward);
  return kOk;
}

uint32_t SetUserContext(const uint8_t* buffer, uint32_t size) {
  if (buffer == nullptr || size < 24) return kFail;
  const uint32_t user = Word(buffer, 0), id = Word(buffer, 16), value = Word(buffer, 20);
  Xam_Glue().sessionSetContext(id, value);
  if (id == 0x8001) Xam_Glue().setPresence(value);
  std::fprintf(stderr, "[kernel] XGI user %u context %04X = %u\n", user, id, value);
  return kOk;
}

std::optional<uint32_t> GameInterfaceMessage(uint32_t message, uint8_t* buffer, uint32_t size,
                                             uint32_t overlapped) {
  uint32_t result = 0;
  if (Xam_Glue().sessionDispatch(message, buffer, size, overlapped, &result) ||
      Xam_Glue().statsDispatch(message, buffer, size, overlapped, &result))
    return result;
  switch (message) {
    case 0x000B0025:
      return WriteStats(buffer, size);
    case 0x000B0008:
      return WriteAchievements(buffer, size);
    case 0x000B0006:
      return SetUserContext(buffer, size);
    default:
      return std::nullopt;
  }
}

// Which handlers a declared message reaches: the built-in and content handlers always, the
// session and statistics glue only while that glue is on (else the message goes on past it).
enum class Reach { kAlways, kSessionGlue, kStatsGlue };

// The parameter-block bytes each handler reads, whatever size the request gives, and the code
// a block that cannot hold them is refused with. A built-in handler's size of 0 says nothing
// about the block; the glue's handlers take the size as the block's length, so for them a size
// below the bytes read (0 included) and a null block are refused too.
struct Declared {
  uint32_t app, message, bytes, refusal;
  Reach reach;
};
constexpr uint32_t kGlueRefusal = 87;             // the session and statistics glue's
constexpr uint32_t kSocialRefusal = 0x80070057u;  // the social glue's
constexpr Declared kDeclared[] = {
    {kGameInterface, 0x000B0025, 24, kFail, Reach::kAlways},  // statistics write: +16, +20
    {kGameInterface, 0x000B0008, 8, kFail, Reach::kAlways},   // achievements: +0, +4
    {kGameInterface, 0x000B0006, 24, kFail, Reach::kAlways},  // user context: +0, +16, +20
    {0xFE, 0x0002000E, 28, kFail, Reach::kAlways},            // content enumeration: +0 to +24
    // The session glue's messages.
    {kGameInterface, 0x000B0007, 32, kGlueRefusal, Reach::kSessionGlue},  // set property
    {kGameInterface, 0x000B0010, 28, kGlueRefusal, Reach::kSessionGlue},  // create
    {kGameInterface, 0x000B0011, 16, kGlueRefusal, Reach::kSessionGlue},  // delete
    {kGameInterface, 0x000B0012, 20, kGlueRefusal, Reach::kSessionGlue},  // join members
    {kGameInterface, 0x000B0013, 20, kGlueRefusal, Reach::kSessionGlue},  // leave members
    {kGameInterface, 0x000B0014, 16, kGlueRefusal, Reach::kSessionGlue},  // start
    {kGameInterface, 0x000B0015, 16, kGlueRefusal, Reach::kSessionGlue},  // end
    {kGameInterface, 0x000B001B, 20, kGlueRefusal, Reach::kSessionGlue},  // search by id
    {kGameInterface, 0x000B001C, 36, kGlueRefusal, Reach::kSessionGlue},  // search
    {kGameInterface, 0x000B001D, 24, kGlueRefusal, Reach::kSessionGlue},  // details
    {kGameInterface, 0x000B001E, 24, kGlueRefusal, Reach::kSessionGlue},  // migrate
    // The statistics glue's read: +0 to +24 (its flush reads no block).
    {kGameInterface, 0x000B0021, 28, kGlueRefusal, Reach::kStatsGlue},
    // The social glue's in-process calls that read or write their record.
    {kSocial, 0x00058004, 4, kSocialRefusal, Reach::kAlways},   // sign-in state: +0
    {kSocial, 0x00058006, 4, kSocialRefusal, Reach::kAlways},   // NAT type: +0
    {kSocial, 0x0005800E, 20, kSocialRefusal, Reach::kAlways},  // mute query: +0, +8, +16
};

// The declaration of the handler a message would reach, or null when it reads no block.
const Declared* DeclaredFor(uint32_t app, uint32_t message) {
  for (const Declared& d : kDeclared) {
    if (d.app != app || d.message != message) continue;
    if (d.reach == Reach::kSessionGlue && !Xam_Glue().sessionEnabled()) return nullptr;
    if (d.reach == Reach::kStatsGlue && !Xam_Glue().statsEnabled()) return nullptr;
    return &d;
  }
  return nullptr;
}

// The host block of a guest request (null for guest 0), or false when the handler it reaches
// would be handed a shorter block or one that leaves guest memory: the request is then refused
// with the declaration's code before any handler runs.
bool RequestBlock(const Declared* declared, uint32_t address, uint32_t size, uint32_t checked,
                  uint8_t** block) {
  const uint32_t reads = declared != nullptr ? declared->bytes : 0;
  *block = address == 0 ? nullptr : MmGetHostRange(address, std::max(checked, reads));
  if (reads == 0) return true;
  if (declared->reach != Reach::kAlways) return *block != nullptr && size >= reads;
  if (address == 0) return declared->app != kSocial;
  return *block != nullptr && (size == 0 || size >= reads);
}

// The overlapped of an import as a guest address; 0 also when the record leaves memory.
uint32_t CheckedOverlappedAddress(uint32_t address) {
  bool ok;
  return Xam_CheckedOverlapped(address, &ok) != nullptr ? address : 0;
}
}  // namespace

uint32_t DispatchAppMessage(uint32_t app, uint32_t message, uint8_t* buffer, uint32_t size,
                            uint32_t overlapped) {
  if (app == kGameInterface)
    if (auto result = GameInterfaceMessage(message, buffer, size, overlapped)) return *result;
  be<uint32_t> result{0};
  if (ContentDispatchAppMessage(app, message, buffer, size, &result)) return result;
  bool first;
  {
    std::lock_guard lock(g_unhandledMutex);
    first = g_unhandled.insert({app, message}).second;
  }
  if (first)
    std::fprintf(stderr,
                 "[xam] no handler for app %02X message %08X (%u-byte buffer) — returning E_FAIL\n",
                 app, message, size);
  return kFail;
}

TG_IMPORT(XMsgStartIORequest) {
  GuestArgs a{ctx, base};
  const uint32_t app = a.U32(1), message = a.U32(2), size = a.U32(5);
  const uint32_t given = a.U32(3);
  const uint32_t overlapped = CheckedOverlappedAddress(given);
  if (given != 0 && overlapped == 0) return GuestResult(ctx, kInvalidParameter);
  uint8_t* buffer = nullptr;
  const Declared* declared = DeclaredFor(app, message);
  const bool usable = RequestBlock(declared, a.U32(4), size, size, &buffer);
  Xam_BeginDispatch(overlapped);
  const uint32_t result =
      usable ? DispatchAppMessage(app, message, buffer, size, overlapped) : declared->refusal;
  const bool completedMeanwhile = Xam_EndDispatch(overlapped);
  if (overlapped == 0) return GuestResult(ctx, result);
  auto* record = reinterpret_cast<GuestOverlapped*>(base + overlapped);
  // The glue completed it on its own thread, or left it pending for later: as it is.
  const bool glueOwns =
      app == kGameInterface && result == 0 && Xam_OverlappedResult(record) == kXamPending;
  if (!completedMeanwhile && !glueOwns) CompleteOverlapped(record, result, size);
  GuestResult(ctx, 0);
}

TG_IMPORT(XMsgInProcessCall) {
  GuestArgs a{ctx, base};
  const uint32_t app = a.U32(1), message = a.U32(2);
  uint8_t* buffer = nullptr;
  const Declared* declared = DeclaredFor(app, message);
  if (!RequestBlock(declared, a.U32(3), 0, kInProcessRecordBytes, &buffer))
    return GuestResult(ctx, declared->refusal);
  if (app == kSocial) {
    uint32_t result = 0;
    if (Xam_Glue().socialDispatch(message, buffer, a.U32(4), &result))
      return GuestResult(ctx, result);
  }
  GuestResult(ctx, DispatchAppMessage(app, message, buffer, 0, 0));
}

TG_IMPORT(XMsgCompleteIORequest) {
  GuestArgs a{ctx, base};
  const uint32_t result = a.U32(2), extended = a.U32(3), length = a.U32(4);
  bool ok;
  auto* record = Xam_CheckedOverlapped(a.U32(1), &ok);
  if (record == nullptr) return;
  static std::atomic<int> reported{0};
  if (reported.fetch_add(1, std::memory_order_relaxed) < 8)
    std::fprintf(stderr,
                 "[kernel] XMsgCompleteIORequest(%08X, result=%u, extended=%08X, length=%u)\n",
                 a.U32(1), result, extended, length);
  Xam_CompleteOverlappedWith(record, result, length, extended);
}

TG_IMPORT(XamGetOverlappedResult) {
  GuestArgs a{ctx, base};
  bool ok;
  auto* record = Xam_CheckedOverlapped(a.U32(1), &ok);
  if (record == nullptr) return GuestResult(ctx, kInvalidParameter);
  if (a.U32(3) != 0 && Xam_OverlappedResult(record) == kXamPending) {
    GuestThread::WaitScope scope(GuestThread::WaitKind::kSleep);
    constexpr int kPolls = 10000;
    int polls = 0;
    while (Xam_OverlappedResult(record) == kXamPending && polls < kPolls) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ++polls;
    }
    if (Xam_OverlappedResult(record) == kXamPending)
      std::fprintf(stderr,
                   "[xam] overlapped %08X still pending after %d ms — nothing completed it\n",
                   a.U32(1), kPolls);
  }
  const uint32_t result = Xam_OverlappedResult(record);
  if (auto* length = a.Ptr<be<uint32_t>>(2, 4)) *length = record->length;
  GuestResult(ctx, result);
}
