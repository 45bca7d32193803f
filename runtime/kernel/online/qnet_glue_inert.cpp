// The online service is not built yet: the default profile plays offline.
#include "runtime/kernel/online/qnet_glue.h"

// Answers the glue's calls as a client that is never signed in: nothing is started, recorded or
// published, and the identity getters hand the caller's fallback back. The dispatch and enumerate
// functions return false without touching *result, so a caller may read that word only after true.
void TgQnet_Start(uint32_t) {}
void TgQnet_Shutdown(int) {}
bool TgQnet_SignedIn() { return false; }
bool TgQnet_SignedInToLive() { return false; }
uint64_t TgQnet_Xuid(uint64_t fallback) { return fallback; }
const char* TgQnet_Gamertag(const char* fallback) { return fallback; }
std::string TgQnet_CapturesDir() { return {}; }
void TgQnet_RecordAchievements(const std::vector<uint16_t>&) {}
void TgQnet_RecordStats(const std::vector<TgQnetStatView>&) {}
void TgQnet_SetPresence(uint32_t) {}

bool QnetSession_Enabled() { return false; }
void QnetSession_SetContext(uint32_t, uint32_t) {}
bool QnetSession_Dispatch(uint32_t, uint8_t*, uint32_t, uint32_t, uint32_t*) { return false; }
bool QnetSession_LocalXnAddr(uint8_t*) { return false; }
bool QnetSocial_Dispatch(uint32_t, uint8_t*, uint32_t, uint32_t*) { return false; }
bool QnetSocial_Enumerate(uint32_t, uint32_t, uint32_t, be<uint32_t>*, uint32_t, uint32_t*) {
  return false;
}
bool QnetStats_Enabled() { return false; }
bool QnetStats_Dispatch(uint32_t, uint8_t*, uint32_t, uint32_t, uint32_t*) { return false; }
uint32_t QnetStats_CreateEnumerator(uint32_t, uint32_t, uint64_t, uint32_t, uint32_t,
                                    const uint8_t*, be<uint32_t>*, be<uint32_t>* handleOut) {
  // Only the handle is cleared, so a caller that overlooks the error code holds no stale one;
  // *sizeOut stays as it was.
  if (handleOut != nullptr) *handleOut = 0u;
  return 87;
}
bool QnetStats_Enumerate(uint32_t, uint32_t, uint32_t, be<uint32_t>*, uint32_t, uint32_t*) {
  return false;
}
