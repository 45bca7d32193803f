// Sessions, peer addresses and sockets are not handled yet: the title sees no co-op.
#include "runtime/kernel/online/online_internal.h"
#include "runtime/kernel/online/qnet_glue.h"

bool QnetSession_Enabled() { return false; }
void QnetSession_SetContext(uint32_t, uint32_t) {}
bool QnetSession_Dispatch(uint32_t, uint8_t*, uint32_t, uint32_t, uint32_t*) { return false; }
bool QnetSession_LocalXnAddr(uint8_t*) { return false; }
void QnetSession_Start() {}
void QnetSession_Shutdown() {}
void QnetSession_SelfTest() {}
bool QnetSession_PrefetchInviteSession(uint64_t) { return false; }
bool QnetSession_InviteSessionInfo(uint64_t, uint8_t*) { return false; }
void QnetSession_DrainSocialTicket(uint64_t) {}
