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

bool QnetSession_Enabled();
void QnetSession_SetContext(uint32_t contextId, uint32_t value);
bool QnetSession_Dispatch(uint32_t message, uint8_t* buffer, uint32_t size, uint32_t overlapped,
                          uint32_t* result);
bool QnetSession_LocalXnAddr(uint8_t* record);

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
