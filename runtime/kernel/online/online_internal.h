// The online glue's pieces shared between its files and its tests: result codes, the
// glue-to-glue calls, the guest records' helpers, the two enumerator classes and the
// guest scratch blocks of the self-tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "qnet/client.h"
#include "runtime/cpu/core/memory.h"
#include "runtime/kernel/objects/kernel_objects.h"

// Guest result codes of the glue.
inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorNoMoreFiles = 18;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorIoPending = 997;
inline constexpr uint32_t kErrorNotFound = 1168;
inline constexpr uint32_t kErrorNotLoggedOn = 1245;
inline constexpr uint32_t kErrorFunctionFailed = 1627;
inline constexpr uint32_t kEFail = 0x80004005u;
inline constexpr uint32_t kEInvalidArg = 0x80070057u;
inline constexpr uint32_t kXOnlineNotLoggedOn = 0x80151802u;
inline constexpr uint32_t kXOnlineSessionNotFound = 0x80155200u;
inline constexpr uint32_t kConnectionEstablished = 0x001510F0u;

// Notifications the glue posts.
inline constexpr uint32_t kNotifySigninChanged = 10;
inline constexpr uint32_t kNotifyConnection = 0x02000001u;
inline constexpr uint32_t kNotifyInviteAccepted = 0x02000002u;
inline constexpr uint32_t kNotifyFriendsPresence = 0x04000001u;
inline constexpr uint32_t kNotifyFriendAdded = 0x04000002u;
inline constexpr uint32_t kNotifyFriendRemoved = 0x04000003u;

// --- the glue's own seams (tests replace them) ---

// Posts a guest notification; true when a listener took it. PostGuestNotification unless
// a test installed another.
using QnetNotifySink = bool (*)(uint32_t id, uint32_t parameter);
void QnetGlue_SetNotifySink(QnetNotifySink sink);
bool QnetGlue_Notify(uint32_t id, uint32_t parameter);
// The steady clock in whole milliseconds; tests inject their own.
using QnetClock = int64_t (*)();
void QnetGlue_SetClock(QnetClock clock);
// Back to not started, the grace read again at next use, names and presence cleared.
void QnetGlue_ResetForTest();
// Marks the glue started over the port in force, as a successful start leaves it, without
// starting anything (tests of the started paths).
void QnetGlue_StartedForTest(bool onlineAllowed, uint32_t titleId = 0x4D5307A2u);
// The title id the glue was started with (0 before).
uint32_t QnetGlue_TitleId();
// The client's two callbacks as the glue installs them.
void QnetGlue_OnEventForTest(const qnet::Event& event);
void QnetGlue_OnLogForTest(qnet::LogLevel level, const std::string& text);

// --- social glue ---
void QnetSocial_OnFriendsChanged();
void QnetSocial_OnConnectionChanged(bool up);
void QnetSocial_OnInviteReceived(uint64_t inviteId, uint64_t inviter, uint32_t titleId,
                                 uint64_t sessionId, bool takenHere);
void QnetSocial_OnInviteSessionReady(uint64_t sessionId, bool found);
void QnetSocial_SelfTest();
void QnetSocial_ResetForTest();

// --- statistics glue ---
void QnetStats_Start();
void QnetStats_Shutdown();
void QnetStats_SelfTest();
// Whether the completion thread is to go on (also the online read test's stop flag).
bool QnetStats_Running();
// Starts the online read test on a thread that the statistics shutdown joins.
void QnetStats_StartReadTest();
// Drops pending reads; runs one completion round on the calling thread (tests).
void QnetStats_ResetForTest();
void QnetStats_RoundForTest();
// Handling on or off without a completion thread (tests run the rounds themselves).
void QnetStats_EnableForTest(bool on);

// --- session and network glue (filled by their own areas) ---
void QnetSession_Start();
void QnetSession_Shutdown();
void QnetSession_SelfTest();
bool QnetSession_PrefetchInviteSession(uint64_t sessionId);
bool QnetSession_InviteSessionInfo(uint64_t sessionId, uint8_t* record);
void QnetSession_DrainSocialTicket(uint64_t ticket);
void QnetNet_SelfTest();

// --- guest records ---

// A host pointer to `length` bytes at a guest address, or null when the address is 0 or
// the range leaves guest memory.
inline uint8_t* GuestRange(uint32_t address, uint64_t length) {
  if (address == 0 || g_memory.base == nullptr) return nullptr;
  return MmGetHostRange(address, length);
}

inline uint32_t LoadBe32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t LoadBe64(const uint8_t* p) { return uint64_t(LoadBe32(p)) << 32 | LoadBe32(p + 4); }
inline uint16_t LoadBe16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline void StoreBe16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void StoreBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
inline void StoreBe64(uint8_t* p, uint64_t v) {
  StoreBe32(p, uint32_t(v >> 32));
  StoreBe32(p + 4, uint32_t(v));
}

// The argument block of XFriendsCreateEnumerator and XInviteGetAcceptedInfo.
inline constexpr uint32_t kArgumentListBytes = 516;
inline constexpr uint32_t kArgumentListEntries = 32;
// The count word of a list at a guest address; false when the list leaves guest memory.
bool ArgumentCount(uint32_t list, uint32_t* count);
// The guest address of entry i (its value's low 32 bits); 0 when missing.
uint32_t ArgumentAddress(uint32_t list, uint32_t index);
// The word at entry i's address; false when the address is 0 or leaves guest memory.
bool ReadArgument(uint32_t list, uint32_t index, uint32_t* value);

inline constexpr uint32_t kGuestFriendBytes = 196;
inline constexpr uint32_t kFriendOnline = 0x00000001u;
inline constexpr uint32_t kFriendPlaying = 0x00000002u;
inline constexpr uint32_t kFriendJoinable = 0x00000010u;
inline constexpr uint32_t kFriendSentRequest = 0x40000000u;
inline constexpr uint32_t kFriendReceivedRequest = 0x80000000u;

// UTF-8 to at most `capacity` UTF-16 units (the console's rules); returns the units.
std::vector<uint16_t> Utf8ToUtf16Units(const std::string& text, size_t capacity);
// One 196-byte GuestOnlineFriend record.
void WriteFriend(uint8_t* record, const qnet::Client::Friend& f);

class FriendsEnumerator final : public KernelObject {
 public:
  FriendsEnumerator() = default;
  explicit FriendsEnumerator(std::vector<qnet::Client::Friend> snapshot)
      : snapshot(std::move(snapshot)) {}
  std::vector<qnet::Client::Friend> snapshot;
  uint64_t cursor = 0;
};

// --- leaderboards ---
inline constexpr uint32_t kStatsSpecBytesGlue = 136;
inline constexpr uint32_t kMaxStatsColumns = 64;
inline constexpr uint32_t kEnumByRank = 1;
inline constexpr uint32_t kEnumByRating = 3;

// Converts `count` GuestStatsSpec records; false when one asks for more than 64 columns.
bool ReadSpecs(const uint8_t* specs, uint32_t count, std::vector<qnet::Client::StatsReadSpec>& out);
// The bytes the results of `rows` rows per spec need.
uint64_t WrapperBufferSize(uint32_t rows, const std::vector<qnet::Client::StatsReadSpec>& specs);
// Writes an answer in the console's leaderboard layout into a guest buffer; 0 or 122.
uint32_t WriteResults(uint32_t buffer, uint32_t size,
                      const std::vector<qnet::Client::StatsReadSpec>& specs,
                      const qnet::Client::StatsResult& answer);
// The guest code of a failed leaderboard read's error text.
uint32_t StatsErrorCode(const std::string& error);

class StatsEnumerator final : public KernelObject {
 public:
  qnet::Client::StatsReadRequest request;
  uint32_t requiredSize = 0;
  std::atomic<bool> issued{false};
};

// --- self-tests ---

// One zero-filled block of the guest user heap, freed with the scratch.
class GuestScratch {
 public:
  explicit GuestScratch(size_t size);
  ~GuestScratch();
  GuestScratch(const GuestScratch&) = delete;
  GuestScratch& operator=(const GuestScratch&) = delete;
  uint8_t* host() const { return host_; }
  uint32_t guest() const { return guest_; }
  bool ok() const { return host_ != nullptr; }
  // Leaves the block allocated for good (a read that may still complete into it).
  void Keep() { kept_ = true; }

 private:
  uint8_t* host_ = nullptr;
  uint32_t guest_ = 0;
  bool kept_ = false;
};

// Logs one failed check and counts it.
void SelfTestFailed(std::atomic<int>& counter, const char* file, int line, const char* condition);
#define QNET_CHECK(counter, condition)                                         \
  do {                                                                         \
    if (!(condition)) SelfTestFailed(counter, __FILE__, __LINE__, #condition); \
  } while (0)

// The statistics self-test's online read; its stop flag is the statistics shutdown's.
void OnlineReadTest();
// The social self-test's failure count after it ran (tests).
int QnetSocial_SelfTestFailures();
int QnetStats_SelfTestFailures();
// Whether the online read test ran to its summary line.
bool QnetStats_OnlineReadTestFinished();
