// The online-service glue as start-up, XAM, content and the shell use it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/cpu/core/guest_code.h"

struct TgQnetStatProperty {
  uint32_t propertyId = 0;
  uint32_t type = 0;
  int64_t intValue = 0;
  double realValue = 0;
  std::string text;
};

struct TgQnetStatView {
  uint32_t viewId = 0;
  std::vector<TgQnetStatProperty> properties;
};

void TgQnet_Start(uint32_t titleId);
void TgQnet_Shutdown(int milliseconds);
bool TgQnet_SignedIn();
bool TgQnet_SignedInToLive();
uint64_t TgQnet_Xuid(uint64_t fallback);
const char* TgQnet_Gamertag(const char* fallback);
std::string TgQnet_CapturesDir();
void TgQnet_RecordAchievements(const std::vector<uint16_t>& ids);
void TgQnet_RecordStats(const std::vector<TgQnetStatView>& views);
void TgQnet_SetPresence(uint32_t value);
// The session part of the published presence (0: none).
void TgQnet_SetPresenceSession(uint64_t sessionId, bool joinable);
// Where the signed-in account's gamertag goes at start so saves follow the profile; the
// content layer (above this one) installs it before TgQnet_Start.
void TgQnet_SetProfileSink(void (*sink)(const std::string& gamertag));

// Co-op session handling (TG_QNET_COOP at start, after a successful online start).
bool QnetSession_Enabled();
// Stores a user context the title set (whatever the user index); every host create carries
// all of them.
void QnetSession_SetContext(uint32_t contextId, uint32_t value);
// Offers one XGI message: false when it is not a session message (or handling is off);
// true with the answer in *result (0 with 997 in the overlapped's first word: pending).
// `buffer` is the host pointer of the guest message block (null for guest 0).
bool QnetSession_Dispatch(uint32_t message, uint8_t* buffer, uint32_t size, uint32_t overlapped,
                          uint32_t* result);
// Which sessions a search keeps: 0 any, 1 hosted by a friend, 2 hosted by `hostXuid`.
void QnetSession_SetSearchHostFilter(int filter, uint64_t hostXuid);

// Peer addresses: every peer XUID has a fake IPv4 address in 198.18.0.0/16 (host order
// here, big-endian in guest records) and a 36-byte network address record whose xboxId
// names the XUID. The maps only grow.
inline constexpr uint32_t kFakeNetBase = 0xC6120000u;
inline constexpr uint32_t kGuestXnAddrBytes = 36;
// The fake address of a peer, created on first use; 0 for XUID 0.
uint32_t QnetSession_InAddrForPeer(uint64_t xuid);
// The XUID behind a fake address, 0 when none is recorded.
uint64_t QnetSession_PeerForInAddr(uint32_t address);
// The fake address named by a guest address record (host pointer into guest memory); 0 for
// null, XUID 0 or a XUID without an address. Creates nothing.
uint32_t QnetSession_XnAddrToInAddr(const uint8_t* record);
// Fills the 36-byte record of the XUID behind `address`; false for null or an unknown address.
bool QnetSession_InAddrToXnAddr(uint32_t address, uint8_t* record);
// Fills the signed-in account's record; false (nothing written) when the pointer is null,
// session handling is off, the client is offline or no account is signed in.
bool QnetSession_LocalXnAddr(uint8_t* record);
// The game's UDP port handed to peering: TG_QNET_PEER_PORT (1-65535), else 3074. Read once.
uint16_t PeerPort();

bool QnetSocial_Dispatch(uint32_t message, uint8_t* buffer, uint32_t parameter, uint32_t* result);
bool QnetSocial_Enumerate(uint32_t handle, uint32_t buffer, uint32_t bufferSize,
                          be<uint32_t>* itemsReturned, uint32_t overlapped, uint32_t* result);

bool QnetStats_Enabled();
bool QnetStats_Dispatch(uint32_t message, uint8_t* buffer, uint32_t size, uint32_t overlapped,
                        uint32_t* result);
uint32_t QnetStats_CreateEnumerator(uint32_t titleId, uint32_t kind, uint64_t pivot, uint32_t rows,
                                    uint32_t specCount, const uint8_t* specs, be<uint32_t>* sizeOut,
                                    be<uint32_t>* handleOut);
bool QnetStats_Enumerate(uint32_t handle, uint32_t buffer, uint32_t bufferSize,
                         be<uint32_t>* itemsReturned, uint32_t overlapped, uint32_t* result);
