// XAM's private pieces shared by its import files, the content imports and the tests: the
// table through which every call into the online glue goes (tests install signed-in or
// recording fakes), the listener and session objects, the dispatch-in-progress record of
// overlapped completions and the network random source's seed.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/cpu/core/guest_code.h"
#include "runtime/kernel/objects/kernel_objects.h"
#include "runtime/kernel/online/qnet_glue.h"
#include "runtime/kernel/xam/kbm/input.h"

struct XamGlue {
  bool (*signedInToLive)() = TgQnet_SignedInToLive;
  uint64_t (*xuid)(uint64_t fallback) = TgQnet_Xuid;
  const char* (*gamertag)(const char* fallback) = TgQnet_Gamertag;
  void (*recordAchievements)(const std::vector<uint16_t>& ids) = TgQnet_RecordAchievements;
  void (*recordStats)(const std::vector<TgQnetStatView>& views) = TgQnet_RecordStats;
  void (*setPresence)(uint32_t value) = TgQnet_SetPresence;
  void (*sessionSetContext)(uint32_t contextId, uint32_t value) = QnetSession_SetContext;
  bool (*sessionDispatch)(uint32_t message, uint8_t* buffer, uint32_t size, uint32_t overlapped,
                          uint32_t* result) = QnetSession_Dispatch;
  bool (*sessionEnabled)() = QnetSession_Enabled;
  bool (*localXnAddr)(uint8_t* record) = QnetSession_LocalXnAddr;
  bool (*socialDispatch)(uint32_t message, uint8_t* buffer, uint32_t parameter,
                         uint32_t* result) = QnetSocial_Dispatch;
  bool (*socialEnumerate)(uint32_t handle, uint32_t buffer, uint32_t bufferSize,
                          be<uint32_t>* itemsReturned, uint32_t overlapped,
                          uint32_t* result) = QnetSocial_Enumerate;
  bool (*statsEnabled)() = QnetStats_Enabled;
  bool (*statsDispatch)(uint32_t message, uint8_t* buffer, uint32_t size, uint32_t overlapped,
                        uint32_t* result) = QnetStats_Dispatch;
  uint32_t (*statsCreateEnumerator)(uint32_t titleId, uint32_t kind, uint64_t pivot, uint32_t rows,
                                    uint32_t specCount, const uint8_t* specs, be<uint32_t>* sizeOut,
                                    be<uint32_t>* handleOut) = QnetStats_CreateEnumerator;
  bool (*statsEnumerate)(uint32_t handle, uint32_t buffer, uint32_t bufferSize,
                         be<uint32_t>* itemsReturned, uint32_t overlapped,
                         uint32_t* result) = QnetStats_Enumerate;
};

// The glue in force; a default-constructed table is the real glue. Set before the calls.
XamGlue& Xam_Glue();

// A notification listener: the areas it wants and its queue in arrival order. Linked into
// the process-wide list by XamNotifyCreateListener; the destructor unlinks it.
class NotifyListener final : public KernelObject {
 public:
  NotifyListener() = default;
  explicit NotifyListener(uint64_t areas) : areas(areas) {}
  ~NotifyListener() override;

  uint64_t areas = 0;
  std::mutex mutex;
  std::deque<std::pair<uint32_t, uint32_t>> queue;
};

// The title's name for an online session; the glue maps it to its sessions.
class SessionHandle final : public KernelObject {};

// Overlapped records whose request is being dispatched: a completion that arrives for one of
// them (on any thread) is recorded, so the dispatcher leaves the request as it was completed.
void Xam_BeginDispatch(uint32_t overlapped);
// Ends the record; true when the request was completed meanwhile.
bool Xam_EndDispatch(uint32_t overlapped);

// Completes with an extended error (CompleteOverlapped passes 0).
void Xam_CompleteOverlappedWith(GuestOverlapped* overlapped, uint32_t result, uint32_t length,
                                uint32_t extendedError);

// The overlapped's result word, read with acquire (paired with the completer's release).
uint32_t Xam_OverlappedResult(const GuestOverlapped* overlapped);

// A guest overlapped record the import may use: address 0 gives null with `ok` true, an
// address whose 28 bytes leave guest memory or that is not 4-byte aligned gives null with `ok`
// false.
GuestOverlapped* Xam_CheckedOverlapped(uint32_t address, bool* ok);
// Whether an import may take the overlapped it was given: 0 (none) or a record as above.
inline bool Xam_OverlappedUsable(uint32_t address) {
  bool ok;
  Xam_CheckedOverlapped(address, &ok);
  return ok;
}

// Fixes the network random source's state (tests).
void NetRandom_SetStateForTest(uint32_t state);
