// Peer addresses: the title's network code addresses peers by IPv4 and by a 36-byte address
// record; peers here are XUIDs on the client's peer channel. Each XUID gets a stable fake
// address in 198.18.0.0/16 (its low 16 bits as suffix) and a record naming it.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "qnet/client.h"
#include "runtime/cpu/core/env.h"
#include "runtime/kernel/online/client_port.h"
#include "runtime/kernel/online/online_internal.h"
#include "runtime/kernel/online/qnet_glue.h"
#include "runtime/kernel/online/qnet_session_internal.h"

namespace qnet_session {
namespace {
// Both only grow; under g_mutex.
std::map<uint64_t, uint32_t> g_addressForXuid;
std::map<uint32_t, uint64_t> g_xuidForAddress;
}  // namespace

uint32_t AddressForXuid(uint64_t xuid) {
  if (xuid == 0) return 0;
  auto it = g_addressForXuid.find(xuid);
  if (it != g_addressForXuid.end()) return it->second;
  const uint32_t address = kFakeNetBase | uint32_t(xuid & 0xFFFF);
  g_addressForXuid[xuid] = address;
  // Two XUIDs sharing a suffix share the address; datagrams to it reach the later one.
  g_xuidForAddress[address] = xuid;
  return address;
}

void FillXnAddrLocked(uint8_t* record, uint64_t xuid) {
  std::memset(record, 0, kGuestXnAddrBytes);
  const uint32_t address = AddressForXuid(xuid);
  StoreBe32(record, address);
  StoreBe32(record + 4, address);
  StoreBe16(record + 8, kRecordPort);
  // A locally administered unicast hardware address.
  record[10] = 0x02;
  record[11] = 0x58;
  StoreBe32(record + 12, uint32_t(xuid));
  StoreBe32(record + 16, address);
  StoreBe32(record + 20, uint32_t(xuid >> 32));
  StoreBe64(record + 24, xuid);
  record[32] = 4;
}

void WriteSessionInfoLocked(uint8_t* record, const qnet::Client::SessionInfo& session) {
  std::memset(record, 0, kSessionInfoBytes);
  StoreBe64(record, session.session_id);
  FillXnAddrLocked(record + 8, session.host_xuid);
  std::memcpy(record + 44, session.key, 16);
}

void ClearAddressesLocked() {
  g_addressForXuid.clear();
  g_xuidForAddress.clear();
}

uint16_t PeerPortFromText(const char* text) {
  uint64_t port = 0;
  if (text != nullptr && Env_ParseNumber(text, 1, 65535, &port)) return uint16_t(port);
  return kRecordPort;
}

}  // namespace qnet_session

using namespace qnet_session;

uint16_t PeerPort() {
  static const uint16_t port = PeerPortFromText(std::getenv("TG_QNET_PEER_PORT"));
  return port;
}

uint32_t QnetSession_InAddrForPeer(uint64_t xuid) {
  std::lock_guard lock(g_mutex);
  return AddressForXuid(xuid);
}

uint64_t QnetSession_PeerForInAddr(uint32_t address) {
  std::lock_guard lock(g_mutex);
  auto it = g_xuidForAddress.find(address);
  return it != g_xuidForAddress.end() ? it->second : 0;
}

uint32_t QnetSession_XnAddrToInAddr(const uint8_t* record) {
  if (record == nullptr) return 0;
  const uint64_t xuid = LoadBe64(record + 24);
  if (xuid == 0) return 0;
  std::lock_guard lock(g_mutex);
  auto it = g_addressForXuid.find(xuid);
  return it != g_addressForXuid.end() ? it->second : 0;
}

bool QnetSession_InAddrToXnAddr(uint32_t address, uint8_t* record) {
  if (record == nullptr) return false;
  std::lock_guard lock(g_mutex);
  auto it = g_xuidForAddress.find(address);
  if (it == g_xuidForAddress.end()) return false;
  FillXnAddrLocked(record, it->second);
  return true;
}

bool QnetSession_LocalXnAddr(uint8_t* record) {
  if (record == nullptr || !QnetSession_Enabled()) return false;
  QnetClientPort& port = QnetPort();
  if (!port.online()) return false;
  const uint64_t xuid = port.identity().xuid;
  if (xuid == qnet::kPlaceholderXuid || xuid == 0) return false;
  std::lock_guard lock(g_mutex);
  FillXnAddrLocked(record, xuid);
  return true;
}
