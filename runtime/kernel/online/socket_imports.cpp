// The title's Winsock UDP sockets over the peer channel: each guest socket is a record in
// one table; a datagram to a player's fake address travels to that player as one peer
// datagram with a 4-byte port header in front, and arriving datagrams are routed to the
// socket bound to their destination port. Stream sockets are refused: the punched path
// carries datagrams only.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/cpu/core/imports.h"
#include "runtime/cpu/core/memory.h"
#include "runtime/kernel/online/client_port.h"
#include "runtime/kernel/online/net_internal.h"
#include "runtime/kernel/online/online_internal.h"
#include "runtime/kernel/online/qnet_glue.h"

namespace {
// The status every import returns while the session is not enabled.
constexpr uint32_t kNotImplemented = 0xC0000002u;
constexpr uint32_t kFamilyInet = 2;
constexpr uint32_t kTypeStream = 1;
constexpr uint32_t kTypeDatagram = 2;
// Datagrams to either broadcast value are reported as sent but go nowhere; see SendToAddress.
constexpr uint32_t kBroadcast = 0xFFFFFFFFu;
constexpr uint32_t kFakeNetBroadcast = 0xC613FFFFu;
// The largest packet on the channel: a full payload plus the port header. It sizes the stack
// buffers for both directions.
constexpr uint32_t kReadableBytes = kMaxGuestPayload + kPortHeaderBytes;
// Bounds how long one routing pass can hold the table mutex when datagrams keep arriving.
constexpr int kRoutePerPass = 64;
constexpr size_t kInetTextLimit = 64;

// A datagram after routing: the header has been removed, its source port kept, and its destination
// port already used to choose the socket.
struct GuestDatagram {
  uint64_t xuid = 0;
  uint16_t srcPort = 0;
  std::vector<uint8_t> payload;
};

// A new socket is blocking, has port 0 until it is bound, and counts as unconnected while
// connectedAddr is 0. The inbox holds datagrams that were routed here by a call made for another
// socket or by a readiness check.
struct GuestSocket {
  uint32_t family = kFamilyInet;
  uint32_t protocol = 0;
  uint16_t boundPort = 0;
  bool nonblocking = false;
  uint32_t connectedAddr = 0;
  uint16_t connectedPort = 0;
  std::deque<GuestDatagram> inbox;
};

// Guards the table, every field of its sockets and the handle counter. Functions ending in Locked
// expect the caller to hold it.
std::mutex g_socketsMutex;
std::map<uint32_t, GuestSocket> g_sockets;
uint32_t g_nextSocket = 0x1000;
// Each guest thread sees its own last error. Successful calls do not clear it, so it has meaning
// only after a failed one.
thread_local int t_lastError = 0;

// Records the error and yields the failure value in one step, so that a failing path is a single
// return.
uint32_t Fail(int error) {
  t_lastError = error;
  return kSocketError;
}

// The variable is read once, at the first call, and later changes have no effect. Unset, empty and
// exactly "0" mean off; any other text turns tracing on.
bool NetTrace() {
  static const bool on = [] {
    const char* v = std::getenv("TG_NET_LOG");
    return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
  }();
  return on;
}

void SleepOneMs() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// A full inbox loses its oldest datagram to make room, so a socket that is never read cannot grow
// without limit and the newest data survives.
void Push(GuestSocket& socket, GuestDatagram datagram) {
  if (socket.inbox.size() >= kMaxInbox) socket.inbox.pop_front();
  socket.inbox.push_back(std::move(datagram));
}

// Pulls up to 64 waiting peer datagrams and routes each by its destination port. With a
// taker, the first one for the taker's port is handed back instead of queued (its own inbox
// was empty). The table mutex is held: the order is table, then the agent.
bool RouteLocked(uint32_t takerHandle, GuestSocket* taker, GuestDatagram* taken) {
  QnetClientPort& port = QnetPort();
  uint8_t buffer[kReadableBytes];
  for (int pass = 0; pass < kRoutePerPass && port.PendingDatagrams() > 0; ++pass) {
    uint64_t xuid = 0;
    const int n = port.RecvFrom(xuid, buffer, sizeof buffer);
    if (n < 0) break;
    // A packet shorter than the header has no ports and is discarded. One of exactly 4 bytes is a
    // valid empty datagram.
    if (n < int(kPortHeaderBytes)) continue;
    // Source port first, then destination, both big-endian, as SendToAddress writes them. Bytes 03
    // E8 0B B8 mean from port 1000 to port 3000.
    const uint16_t src = LoadBe16(buffer), dst = LoadBe16(buffer + 2);
    const size_t length = size_t(n) - kPortHeaderBytes;
    GuestDatagram d{
        xuid, src,
        std::vector<uint8_t>(buffer + kPortHeaderBytes, buffer + kPortHeaderBytes + length)};
    // The taker is tested before the table search, so it wins over another socket bound to the
    // same port. The pass ends here and later datagrams stay with the client.
    if (taker != nullptr && taker->boundPort == dst) {
      if (NetTrace())
        std::fprintf(stderr,
                     "[kernel] [net] recv %u<-%u peer %016" PRIX64 " %zuB -> sock %08X (mine)\n",
                     dst, src, xuid, length, takerHandle);
      *taken = std::move(d);
      return true;
    }
    // The map is ordered by handle, so when several sockets share a port the lowest handle
    // receives the datagram. A socket that was never bound matches only destination port 0.
    auto other = std::find_if(g_sockets.begin(), g_sockets.end(), [&](const auto& entry) {
      return &entry.second != taker && entry.second.boundPort == dst;
    });
    // The datagram has already left the client, so without a matching socket it is lost, as UDP
    // allows.
    if (other == g_sockets.end()) {
      if (NetTrace())
        std::fprintf(stderr,
                     "[kernel] [net] DROP recv to port %u<-%u peer %016" PRIX64
                     " %zuB: no socket bound to %u\n",
                     dst, src, xuid, length, dst);
      continue;
    }
    if (NetTrace())
      std::fprintf(stderr,
                   "[kernel] [net] recv %u<-%u peer %016" PRIX64 " %zuB -> sock %08X inbox (%zu)\n",
                   dst, src, xuid, length, other->first, other->second.inbox.size());
    Push(other->second, std::move(d));
  }
  return false;
}

// Sends `length` bytes from a socket bound to `srcPort`; the table mutex is not held.
uint32_t SendToAddress(uint16_t srcPort, uint32_t address, uint16_t port, const uint8_t* bytes,
                       uint32_t length) {
  if (address == kBroadcast || address == kFakeNetBroadcast) return length;
  // The fake address is only a key to a player. An address that belongs to no player is an
  // unreachable host.
  const uint64_t xuid = QnetSession_PeerForInAddr(address);
  if (xuid == 0) return Fail(kWsaEHOSTUNREACH);
  // Must come before the copy, because packet has room for kMaxGuestPayload bytes after the
  // header.
  if (length > kMaxGuestPayload) return Fail(kWsaEMSGSIZE);
  uint8_t packet[kReadableBytes];
  StoreBe16(packet, srcPort);
  StoreBe16(packet + 2, port);
  std::memcpy(packet + kPortHeaderBytes, bytes, length);
  QnetClientPort& channel = QnetPort();
  const int sent = channel.SendTo(xuid, packet, length + kPortHeaderBytes);
  if (NetTrace())
    std::fprintf(stderr, "[kernel] [net] send %u->%u peer %016" PRIX64 " %uB -> %d\n", srcPort,
                 port, xuid, length, sent);
  // A failed send to a peer whose state is below 2 is reported as would-block, which tells the
  // title to try again. From 2 up it is reported as an unreachable host.
  if (sent < 0) return Fail(channel.peer_state(xuid) < 2 ? kWsaEWOULDBLOCK : kWsaEHOSTUNREACH);
  // The title is told its own payload length, without the 4 header bytes.
  return length;
}

// The sockets of a guest fd set that the table knows, in the set's order.
std::vector<uint32_t> KnownInSetLocked(const uint8_t* set) {
  std::vector<uint32_t> known;
  // The count comes from guest memory, so it is clamped to the entries a set can hold before the
  // loop reads them.
  const uint32_t count = std::min(LoadBe32(set), kFdSetEntries);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t handle = LoadBe32(set + 4 + 4 * i);
    if (g_sockets.count(handle) != 0) known.push_back(handle);
  }
  return known;
}

// Writes the count and then the handles. The kept list comes from the same set and is never
// longer, so it fits. Entries past the new count keep their old contents and are ignored by
// readers that honour the count.
void RewriteSet(uint8_t* set, const std::vector<uint32_t>& kept) {
  StoreBe32(set, uint32_t(kept.size()));
  for (size_t i = 0; i < kept.size(); ++i) StoreBe32(set + 4 + 4 * i, kept[i]);
}
}  // namespace

bool QnetNet_Enabled() { return QnetSession_Enabled(); }

int NetLastError() { return t_lastError; }
void NetSetLastError(int error) { t_lastError = error; }

// Accepts only IPv4 datagram sockets. The family is tested first, so a stream socket of another
// family fails with the family error.
uint32_t NetDll_socket_x(uint32_t, uint32_t family, uint32_t type, uint32_t protocol) {
  if (family != kFamilyInet) return Fail(kWsaEAFNOSUPPORT);
  if (type == kTypeStream) {
    std::fprintf(stderr,
                 "[kernel] [qnet] socket(SOCK_STREAM) refused: no stream transport over the "
                 "punched path\n");
    return Fail(kWsaEPROTONOSUPPORT);
  }
  if (type != kTypeDatagram) return Fail(kWsaEPROTONOSUPPORT);
  uint32_t handle = 0;
  {
    std::lock_guard lock(g_socketsMutex);
    if (g_sockets.size() >= kMaxSockets) return Fail(kWsaENETDOWN);
    handle = g_nextSocket++;
    // Indexing the map inserts a fresh record with the defaults of GuestSocket: unbound, blocking
    // and unconnected.
    GuestSocket& s = g_sockets[handle];
    s.protocol = protocol;
  }
  std::fprintf(stderr, "[kernel] [qnet] socket(AF_INET, SOCK_DGRAM, proto %u) -> %08X\n", protocol,
               handle);
  return handle;
}

// Erasing the record also discards its queued datagrams. A thread waiting in NetDll_recvfrom_x on
// this handle fails to find it on its next round and returns kWsaENOTSOCK.
uint32_t NetDll_closesocket_x(uint32_t, uint32_t handle) {
  {
    std::lock_guard lock(g_socketsMutex);
    if (g_sockets.erase(handle) == 0) return Fail(kWsaENOTSOCK);
  }
  std::fprintf(stderr, "[kernel] [qnet] closesocket(%08X)\n", handle);
  return 0;
}

// The argument is the guest address of one word, which is output for FIONREAD and input for
// FIONBIO.
uint32_t NetDll_ioctlsocket_x(uint32_t, uint32_t handle, uint32_t command, uint32_t argument) {
  uint8_t* word = GuestRange(argument, 4);
  if (word == nullptr) return Fail(kWsaEINVAL);
  std::unique_lock lock(g_socketsMutex);
  auto it = g_sockets.find(handle);
  if (it == g_sockets.end()) return Fail(kWsaENOTSOCK);
  if (command == kFionread) {
    // Routed first, so a datagram bound for another port does not count as readable here.
    RouteLocked(handle, nullptr, nullptr);
    // Reports the largest possible packet instead of the real size, so a title that allocates what
    // it is told can hold whichever datagram comes next.
    StoreBe32(word, it->second.inbox.empty() ? 0 : kReadableBytes);
    return 0;
  }
  if (command == kFionbio) {
    const uint32_t value = LoadBe32(word);
    it->second.nonblocking = value != 0;
    lock.unlock();
    std::fprintf(stderr, "[kernel] [qnet] ioctlsocket(%08X, FIONBIO, %u)\n", handle, value);
    return 0;
  }
  return Fail(kWsaEOPNOTSUPP);
}

// Options are accepted for any known socket and only logged. Nothing is stored, so they do not
// change how the socket behaves.
uint32_t NetDll_setsockopt_x(uint32_t, uint32_t handle, uint32_t level, uint32_t option, uint32_t,
                             uint32_t) {
  {
    std::lock_guard lock(g_socketsMutex);
    if (g_sockets.count(handle) == 0) return Fail(kWsaENOTSOCK);
  }
  std::fprintf(stderr, "[kernel] [qnet] setsockopt(%08X, level %04X, option %04X) accepted\n",
               handle, level, option);
  return 0;
}

// Only the port matters, since routing compares nothing else; the address in the record is not
// looked at. Ports already in use are not refused.
uint32_t NetDll_bind_x(uint32_t, uint32_t handle, uint32_t address, uint32_t length) {
  const uint8_t* addr = GuestRange(address, kSockAddrBytes);
  if (addr == nullptr || length < kSockAddrBytes || LoadBe16(addr) != kFamilyInet) {
    // The table is consulted even for a bad address, because an unknown handle is the error to
    // report first.
    std::lock_guard lock(g_socketsMutex);
    return Fail(g_sockets.count(handle) == 0 ? kWsaENOTSOCK : kWsaEINVAL);
  }
  const uint16_t port = LoadBe16(addr + 2);
  {
    std::lock_guard lock(g_socketsMutex);
    auto it = g_sockets.find(handle);
    if (it == g_sockets.end()) return Fail(kWsaENOTSOCK);
    it->second.boundPort = port;
  }
  std::fprintf(stderr, "[kernel] [qnet] bind(%08X, port %u)\n", handle, port);
  return 0;
}

// Sends nothing: it only remembers the default destination for NetDll_send_x. Receiving is not
// narrowed to that peer, and connecting to address 0 makes the socket unconnected again.
uint32_t NetDll_connect_x(uint32_t, uint32_t handle, uint32_t address, uint32_t length) {
  const uint8_t* addr = GuestRange(address, kSockAddrBytes);
  std::lock_guard lock(g_socketsMutex);
  auto it = g_sockets.find(handle);
  if (it == g_sockets.end()) return Fail(kWsaENOTSOCK);
  if (addr == nullptr || length < kSockAddrBytes) return Fail(kWsaEINVAL);
  it->second.connectedPort = LoadBe16(addr + 2);
  it->second.connectedAddr = LoadBe32(addr + 4);
  return 0;
}

// The port is copied out under the mutex and the mutex released before sending, which keeps other
// sockets usable meanwhile. A socket that was never bound sends with source port 0, so replies to
// it carry destination port 0.
uint32_t NetDll_sendto_x(uint32_t, uint32_t handle, uint32_t buffer, uint32_t length, uint32_t,
                         uint32_t to, uint32_t toLength) {
  const uint8_t* bytes = GuestRange(buffer, length);
  const uint8_t* dest = GuestRange(to, kSockAddrBytes);
  if (bytes == nullptr || dest == nullptr || toLength < kSockAddrBytes) return Fail(kWsaEINVAL);
  uint16_t srcPort = 0;
  {
    std::lock_guard lock(g_socketsMutex);
    auto it = g_sockets.find(handle);
    if (it == g_sockets.end()) return Fail(kWsaENOTSOCK);
    srcPort = it->second.boundPort;
  }
  return SendToAddress(srcPort, LoadBe32(dest + 4), LoadBe16(dest + 2), bytes, length);
}

uint32_t NetDll_send_x(uint32_t, uint32_t handle, uint32_t buffer, uint32_t length, uint32_t) {
  const uint8_t* bytes = GuestRange(buffer, length);
  if (bytes == nullptr) return Fail(kWsaEINVAL);
  uint16_t srcPort = 0, port = 0;
  uint32_t address = 0;
  {
    std::lock_guard lock(g_socketsMutex);
    auto it = g_sockets.find(handle);
    if (it == g_sockets.end()) return Fail(kWsaENOTSOCK);
    if (it->second.connectedAddr == 0) return Fail(kWsaENOTCONN);
    srcPort = it->second.boundPort;
    address = it->second.connectedAddr;
    port = it->second.connectedPort;
  }
  return SendToAddress(srcPort, address, port, bytes, length);
}

// Takes the next datagram from the inbox or straight from the channel, and waits on a blocking
// socket. All guest pointers are checked before the loop, so a bad argument never costs a
// datagram. A zero-length buffer is refused.
uint32_t NetDll_recvfrom_x(uint32_t, uint32_t handle, uint32_t buffer, uint32_t length, uint32_t,
                           uint32_t from, uint32_t fromLength) {
  uint8_t* out = length == 0 ? nullptr : GuestRange(buffer, length);
  if (out == nullptr) return Fail(kWsaEINVAL);
  uint8_t* sender = nullptr;
  uint8_t* senderLength = nullptr;
  if (from != 0 && (sender = GuestRange(from, kSockAddrBytes)) == nullptr) return Fail(kWsaEINVAL);
  if (fromLength != 0 && (senderLength = GuestRange(fromLength, 4)) == nullptr)
    return Fail(kWsaEINVAL);
  // A sender record shorter than 16 bytes would be overrun: refused, the datagram kept.
  if (sender != nullptr && senderLength != nullptr && LoadBe32(senderLength) < kSockAddrBytes)
    return Fail(kWsaEINVAL);
  GuestDatagram d;
  while (true) {
    std::unique_lock lock(g_socketsMutex);
    // Looked up afresh each round, because the mutex is free during the sleep and another thread
    // may have closed the socket.
    auto it = g_sockets.find(handle);
    if (it == g_sockets.end()) return Fail(kWsaENOTSOCK);
    GuestSocket& s = it->second;
    // The inbox comes first: its datagrams left the channel earlier than anything still waiting
    // there, so arrival order is kept.
    if (!s.inbox.empty()) {
      d = std::move(s.inbox.front());
      s.inbox.pop_front();
      break;
    }
    if (RouteLocked(handle, &s, &d)) break;
    const bool nonblocking = s.nonblocking;
    // Released before the sleep so that other threads can use the table; a waiting reader would
    // otherwise block every socket call.
    lock.unlock();
    if (nonblocking) return Fail(kWsaEWOULDBLOCK);
    SleepOneMs();
  }
  // A datagram is consumed whole. With 100 bytes waiting and a 40-byte buffer, 40 are returned and
  // the other 60 are dropped.
  const uint32_t n = uint32_t(std::min<size_t>(d.payload.size(), length));
  // An empty datagram has no payload storage to copy from.
  if (n != 0) std::memcpy(out, d.payload.data(), n);
  if (sender != nullptr) {
    // Clears the whole 16-byte record, because only its first 8 bytes are filled in: family, port
    // and address.
    std::memset(sender, 0, kSockAddrBytes);
    StoreBe16(sender, kFamilyInet);
    StoreBe16(sender + 2, d.srcPort);
    // The reverse of the lookup in SendToAddress, so a title can reply by sending to the address
    // it received.
    StoreBe32(sender + 4, QnetSession_InAddrForPeer(d.xuid));
  }
  if (senderLength != nullptr) StoreBe32(senderLength, kSockAddrBytes);
  return n;
}

// Checks the sets about once a millisecond until something is ready or the deadline passes. A null
// set is skipped and a null timeout means no deadline. The title's sets are read in each round but
// rewritten only at the end.
uint32_t NetDll_select_x(uint32_t, uint32_t readSet, uint32_t writeSet, uint32_t exceptSet,
                         uint32_t timeout) {
  uint8_t* reads = nullptr;
  uint8_t* writes = nullptr;
  uint8_t* excepts = nullptr;
  const uint8_t* limit = nullptr;
  if ((readSet != 0 && (reads = GuestRange(readSet, kFdSetBytes)) == nullptr) ||
      (writeSet != 0 && (writes = GuestRange(writeSet, kFdSetBytes)) == nullptr) ||
      (exceptSet != 0 && (excepts = GuestRange(exceptSet, kFdSetBytes)) == nullptr) ||
      (timeout != 0 && (limit = GuestRange(timeout, 8)) == nullptr))
    return Fail(kWsaEINVAL);
  // Nothing to wait for and no deadline would hold the thread for ever.
  if (reads == nullptr && writes == nullptr && limit == nullptr) return Fail(kWsaEINVAL);
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline{};
  if (limit != nullptr) {
    // Both words are signed and widened before the multiplication: 2 seconds and 500000
    // microseconds give 2500000. A zero or negative timeout gives a deadline already reached, so
    // the sets are checked exactly once.
    const int64_t seconds = int32_t(LoadBe32(limit)), micros = int32_t(LoadBe32(limit + 4));
    deadline = Clock::now() + std::chrono::microseconds(seconds * 1'000'000 + micros);
  }
  std::vector<uint32_t> keptReads, keptWrites;
  bool readable = false;
  while (true) {
    {
      std::lock_guard lock(g_socketsMutex);
      if (reads != nullptr) {
        // Routed first: a datagram waiting for another port must not make these readable.
        RouteLocked(0, nullptr, nullptr);
        keptReads = KnownInSetLocked(reads);
        // The lookup with at cannot throw: the list was built from the table under this same lock.
        readable = std::any_of(keptReads.begin(), keptReads.end(),
                               [](uint32_t h) { return !g_sockets.at(h).inbox.empty(); });
      }
      // Every known socket counts as writable, so a write set naming one ends the wait in the
      // first round.
      if (writes != nullptr) keptWrites = KnownInSetLocked(writes);
    }
    if (readable || !keptWrites.empty()) break;
    if (limit != nullptr && Clock::now() >= deadline) break;
    SleepOneMs();
  }
  // Reached without a readable socket when the deadline passed or only the write set was ready.
  // The read set must then be returned empty.
  if (!readable) keptReads.clear();
  if (reads != nullptr) RewriteSet(reads, keptReads);
  if (writes != nullptr) RewriteSet(writes, keptWrites);
  // No exceptional condition is ever reported, so the set is emptied through its count alone.
  if (excepts != nullptr) StoreBe32(excepts, 0);
  return uint32_t(keptReads.size() + keptWrites.size());
}

// Accepts exactly four decimal parts from 0 to 255, separated by single dots and ended by a zero
// byte. Anything else, including a trailing space, gives 0xFFFFFFFF. Leading zeros do not mean
// octal: 010 is ten.
uint32_t NetDll_inet_addr_x(uint32_t text) {
  const uint8_t* start = GuestRange(text, 1);
  if (start == nullptr) return 0xFFFFFFFFu;
  // The scan stops after 64 bytes or at the end of the 32-bit guest address space, whichever comes
  // first, so unterminated text cannot carry it further. The subtraction is done in 64 bits
  // because 2 to the power 32 does not fit in 32.
  const size_t available = std::min<uint64_t>(kInetTextLimit, (uint64_t(1) << 32) - text);
  uint32_t value = 0;
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= available || start[i] != '.') return 0xFFFFFFFFu;
      ++i;
    }
    uint32_t number = 0;
    size_t digits = 0;
    while (i < available && start[i] >= '0' && start[i] <= '9') {
      number = number * 10 + uint32_t(start[i] - '0');
      // Tested after every digit, so a long run of digits is refused long before the number could
      // overflow. For 300 the third digit takes 30 to 300 and fails.
      if (number > 255) return 0xFFFFFFFFu;
      ++i;
      ++digits;
    }
    if (digits == 0) return 0xFFFFFFFFu;
    // The first part ends up in the highest byte: parts 1, 2, 3 and 4 give 0x01020304.
    value = value << 8 | number;
  }
  if (i >= available || start[i] != '\0') return 0xFFFFFFFFu;
  return value;
}

// Searches the set alone, without the socket table or its mutex. After a select this is how a
// title asks whether its handle was kept.
uint32_t NetDll___WSAFDIsSet_x(uint32_t handle, uint32_t set) {
  const uint8_t* s = GuestRange(set, kFdSetBytes);
  if (s == nullptr) return 0;
  const uint32_t count = std::min(LoadBe32(s), kFdSetEntries);
  for (uint32_t i = 0; i < count; ++i)
    if (LoadBe32(s + 4 + 4 * i) == handle) return 1;
  return 0;
}

// Copies the state under the mutex, so the caller holds a snapshot and no pointer into the table.
// For an unknown handle out is left as it was.
bool NetSocketView(uint32_t handle, GuestSocketView* out) {
  std::lock_guard lock(g_socketsMutex);
  auto it = g_sockets.find(handle);
  if (it == g_sockets.end()) return false;
  *out = {it->second.boundPort, it->second.nonblocking, it->second.connectedAddr,
          it->second.connectedPort, it->second.inbox.size()};
  return true;
}

// The handle counter is not reset, so handles from before the clear do not come back to life on
// new sockets.
void NetCloseAllForTest() {
  std::lock_guard lock(g_socketsMutex);
  g_sockets.clear();
}

// --- the imports ---

#define NET_IMPORT(name)                                                  \
  TG_IMPORT(name) {                                                       \
    if (!QnetSession_Enabled()) return GuestResult(ctx, kNotImplemented); \
    GuestArgs a{ctx, base};                                               \
    GuestResult(ctx, name##_body(a));                                     \
  }

namespace {
uint32_t NetDll_socket_body(const GuestArgs& a) {
  return NetDll_socket_x(a.U32(1), a.U32(2), a.U32(3), a.U32(4));
}
uint32_t NetDll_closesocket_body(const GuestArgs& a) {
  return NetDll_closesocket_x(a.U32(1), a.U32(2));
}
// Only verifies the handle. The socket stays in the table and can still send and receive
// afterwards.
uint32_t NetDll_shutdown_body(const GuestArgs& a) {
  std::lock_guard lock(g_socketsMutex);
  return g_sockets.count(a.U32(2)) == 0 ? Fail(kWsaENOTSOCK) : 0;
}
uint32_t NetDll_ioctlsocket_body(const GuestArgs& a) {
  return NetDll_ioctlsocket_x(a.U32(1), a.U32(2), a.U32(3), a.U32(4));
}
uint32_t NetDll_setsockopt_body(const GuestArgs& a) {
  return NetDll_setsockopt_x(a.U32(1), a.U32(2), a.U32(3), a.U32(4), a.U32(5), a.U32(6));
}
uint32_t NetDll_bind_body(const GuestArgs& a) {
  return NetDll_bind_x(a.U32(1), a.U32(2), a.U32(3), a.U32(4));
}
uint32_t NetDll_connect_body(const GuestArgs& a) {
  return NetDll_connect_x(a.U32(1), a.U32(2), a.U32(3), a.U32(4));
}
// Shared by listen and accept, which have no meaning for datagram sockets. An unknown handle is
// still told apart from a known one.
uint32_t Unsupported(uint32_t handle) {
  std::lock_guard lock(g_socketsMutex);
  return Fail(g_sockets.count(handle) == 0 ? kWsaENOTSOCK : kWsaEOPNOTSUPP);
}
uint32_t NetDll_listen_body(const GuestArgs& a) { return Unsupported(a.U32(2)); }
uint32_t NetDll_accept_body(const GuestArgs& a) { return Unsupported(a.U32(2)); }
// Argument 2 is skipped, because each guest set carries its own count.
uint32_t NetDll_select_body(const GuestArgs& a) {
  return NetDll_select_x(a.U32(1), a.U32(3), a.U32(4), a.U32(5), a.U32(6));
}
// The same path as recvfrom, with both sender addresses zero so that no sender record is written.
uint32_t NetDll_recv_body(const GuestArgs& a) {
  return NetDll_recvfrom_x(a.U32(1), a.U32(2), a.U32(3), a.U32(4), a.U32(5), 0, 0);
}
uint32_t NetDll_recvfrom_body(const GuestArgs& a) {
  return NetDll_recvfrom_x(a.U32(1), a.U32(2), a.U32(3), a.U32(4), a.U32(5), a.U32(6), a.U32(7));
}
uint32_t NetDll_send_body(const GuestArgs& a) {
  return NetDll_send_x(a.U32(1), a.U32(2), a.U32(3), a.U32(4), a.U32(5));
}
uint32_t NetDll_sendto_body(const GuestArgs& a) {
  return NetDll_sendto_x(a.U32(1), a.U32(2), a.U32(3), a.U32(4), a.U32(5), a.U32(6), a.U32(7));
}
uint32_t NetDll_inet_addr_body(const GuestArgs& a) { return NetDll_inet_addr_x(a.U32(1)); }
uint32_t NetDll_WSAGetLastError_body(const GuestArgs&) { return uint32_t(t_lastError); }
uint32_t NetDll___WSAFDIsSet_body(const GuestArgs& a) {
  return NetDll___WSAFDIsSet_x(a.U32(1), a.U32(2));
}
}  // namespace

// Each line defines the guest entry point and forwards to the function of the same name with _body
// added, so a new import needs that function first. The session check runs on every call, before
// any argument is read.
NET_IMPORT(NetDll_socket)
NET_IMPORT(NetDll_closesocket)
NET_IMPORT(NetDll_shutdown)
NET_IMPORT(NetDll_ioctlsocket)
NET_IMPORT(NetDll_setsockopt)
NET_IMPORT(NetDll_bind)
NET_IMPORT(NetDll_connect)
NET_IMPORT(NetDll_listen)
NET_IMPORT(NetDll_accept)
NET_IMPORT(NetDll_select)
NET_IMPORT(NetDll_recv)
NET_IMPORT(NetDll_recvfrom)
NET_IMPORT(NetDll_send)
NET_IMPORT(NetDll_sendto)
NET_IMPORT(NetDll_inet_addr)
NET_IMPORT(NetDll_WSAGetLastError)
NET_IMPORT(NetDll___WSAFDIsSet)
