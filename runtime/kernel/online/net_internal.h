// The emulated sockets and the XNet and QoS answers, shared by their files, the network
// self-test and the tests: result codes, the typed bodies the imports wrap, and views of the
// socket table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/kernel/online/qnet_glue.h"

// Winsock's failure result and error numbers.
inline constexpr uint32_t kSocketError = 0xFFFFFFFFu;
inline constexpr int kWsaEINVAL = 10022;
inline constexpr int kWsaEWOULDBLOCK = 10035;
inline constexpr int kWsaENOTSOCK = 10038;
inline constexpr int kWsaEMSGSIZE = 10040;
inline constexpr int kWsaEPROTONOSUPPORT = 10043;
inline constexpr int kWsaEOPNOTSUPP = 10045;
inline constexpr int kWsaEAFNOSUPPORT = 10047;
inline constexpr int kWsaENETDOWN = 10050;
inline constexpr int kWsaENOTCONN = 10057;
inline constexpr int kWsaEHOSTUNREACH = 10065;

inline constexpr uint32_t kFionbio = 0x8004667Eu;
inline constexpr uint32_t kFionread = 0x4004667Fu;
inline constexpr uint32_t kMaxSockets = 64;
inline constexpr size_t kMaxInbox = 8192;
inline constexpr uint32_t kMaxGuestPayload = 2016;
inline constexpr uint32_t kPortHeaderBytes = 4;
inline constexpr uint32_t kSockAddrBytes = 16;
inline constexpr uint32_t kFdSetBytes = 260;
inline constexpr uint32_t kFdSetEntries = 64;
inline constexpr uint32_t kXnAddrRecordBytes = 36;
inline constexpr uint32_t kQosInfoBytes = 24;
inline constexpr uint32_t kQosHeaderBytes = 8;
inline constexpr uint32_t kMaxQosTargets = 64;

// Whether the socket family is live (co-op session handling on).
bool QnetNet_Enabled();

// The typed bodies of the imports; guest pointers are guest addresses (0 for none), the
// first argument is the XNet caller type (ignored). Socket results are kSocketError with the
// calling thread's last error set, or a count, length or handle.
uint32_t NetDll_socket_x(uint32_t caller, uint32_t family, uint32_t type, uint32_t protocol);
uint32_t NetDll_closesocket_x(uint32_t caller, uint32_t handle);
uint32_t NetDll_ioctlsocket_x(uint32_t caller, uint32_t handle, uint32_t command,
                              uint32_t argument);
uint32_t NetDll_setsockopt_x(uint32_t caller, uint32_t handle, uint32_t level, uint32_t option,
                             uint32_t value, uint32_t length);
uint32_t NetDll_bind_x(uint32_t caller, uint32_t handle, uint32_t address, uint32_t length);
uint32_t NetDll_select_x(uint32_t caller, uint32_t readSet, uint32_t writeSet, uint32_t exceptSet,
                         uint32_t timeout);
uint32_t NetDll_sendto_x(uint32_t caller, uint32_t handle, uint32_t buffer, uint32_t length,
                         uint32_t flags, uint32_t to, uint32_t toLength);
uint32_t NetDll_inet_addr_x(uint32_t text);
// recv and recvfrom: `from` and `fromLength` 0 for recv.
uint32_t NetDll_recvfrom_x(uint32_t caller, uint32_t handle, uint32_t buffer, uint32_t length,
                           uint32_t flags, uint32_t from, uint32_t fromLength);
uint32_t NetDll_connect_x(uint32_t caller, uint32_t handle, uint32_t address, uint32_t length);
uint32_t NetDll_send_x(uint32_t caller, uint32_t handle, uint32_t buffer, uint32_t length,
                       uint32_t flags);
uint32_t NetDll___WSAFDIsSet_x(uint32_t handle, uint32_t set);

// XNet and QoS: 0 or a Winsock error number, the last error untouched.
uint32_t NetDll_XNetXnAddrToInAddr_x(uint32_t caller, uint32_t record, uint32_t sessionId,
                                     uint32_t out);
uint32_t NetDll_XNetInAddrToXnAddr_x(uint32_t caller, uint32_t ip, uint32_t record,
                                     uint32_t sessionIdOut);
uint32_t NetDll_XNetQosLookup_x(uint32_t caller, uint32_t count, uint32_t addresses,
                                uint32_t sessionIds, uint32_t keys, uint32_t serviceCount,
                                uint32_t serviceAddresses, uint32_t serviceIds, uint32_t probes,
                                uint32_t bitsPerSecond, uint32_t flags, uint32_t event,
                                uint32_t resultOut);
uint32_t NetDll_XNetQosServiceLookup_x(uint32_t caller, uint32_t flags, uint32_t event,
                                       uint32_t resultOut);
uint32_t NetDll_XNetQosRelease_x(uint32_t caller, uint32_t block);
uint32_t NetDll_XNetQosListen_x(uint32_t caller, uint32_t sessionId, uint32_t data,
                                uint32_t dataSize, uint32_t bitsPerSecond, uint32_t flags);

// Fills one GuestQosInfo of a member reached in `rttMs` (capped at 65535).
void WriteQosMemberEntry(uint8_t* entry, uint32_t rttMs);

// The calling thread's last error (written by failures only).
int NetLastError();
void NetSetLastError(int error);

// What the table holds for a handle; false when it is unknown.
struct GuestSocketView {
  uint16_t boundPort = 0;
  bool nonblocking = false;
  uint32_t connectedAddr = 0;
  uint16_t connectedPort = 0;
  size_t inbox = 0;
};
bool NetSocketView(uint32_t handle, GuestSocketView* out);
// Closes every socket (tests; handles still are never given out again).
void NetCloseAllForTest();
// Forgets the QoS blocks the lookups issued, freeing them (tests).
void NetReleaseQosBlocksForTest();
// The network self-test's failure count after it ran (tests).
int QnetNet_SelfTestFailures();
