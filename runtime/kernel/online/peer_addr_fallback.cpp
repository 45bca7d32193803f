// Weak stand-ins for the peer addresses until the session area defines them.
#include <cstring>
#include <map>
#include <mutex>

#include "runtime/kernel/online/net_internal.h"
#include "runtime/kernel/online/online_internal.h"

namespace {
// The two maps are one table seen from both ends: QnetSession_InAddrForPeer fills them together
// under this mutex, and the other lookups only read them, so a peer is unknown until its address
// was asked for once.
std::mutex g_fallbackMutex;
std::map<uint64_t, uint32_t> g_fallbackAddr;
std::map<uint32_t, uint64_t> g_fallbackXuid;
}  // namespace

// Weak, so the linker takes an ordinary definition instead where one is linked in. The low 16 bits
// of the XUID go under a fixed prefix: one ending in 0x1234 gets 0xC6121234, 198.18.18.52.
__attribute__((weak)) uint32_t QnetSession_InAddrForPeer(uint64_t xuid) {
  if (xuid == 0) return 0;
  std::lock_guard lock(g_fallbackMutex);
  auto it = g_fallbackAddr.find(xuid);
  if (it != g_fallbackAddr.end()) return it->second;
  const uint32_t a = 0xC6120000u | uint32_t(xuid & 0xFFFF);
  g_fallbackAddr[xuid] = a;
  g_fallbackXuid[a] = xuid;
  return a;
}
__attribute__((weak)) uint64_t QnetSession_PeerForInAddr(uint32_t address) {
  std::lock_guard lock(g_fallbackMutex);
  auto it = g_fallbackXuid.find(address);
  return it == g_fallbackXuid.end() ? 0 : it->second;
}
__attribute__((weak)) uint32_t QnetSession_XnAddrToInAddr(const uint8_t* record) {
  if (record == nullptr) return 0;
  std::lock_guard lock(g_fallbackMutex);
  auto it = g_fallbackAddr.find(LoadBe64(record + 24));
  return it == g_fallbackAddr.end() ? 0 : it->second;
}
__attribute__((weak)) bool QnetSession_InAddrToXnAddr(uint32_t address, uint8_t* record) {
  if (record == nullptr) return false;
  // Takes and releases the mutex itself; holding it here would deadlock, as std::mutex is not
  // recursive.
  const uint64_t xuid = QnetSession_PeerForInAddr(address);
  if (xuid == 0) return false;
  std::memset(record, 0, 36);
  StoreBe32(record, address);
  StoreBe64(record + 24, xuid);
  return true;
}
