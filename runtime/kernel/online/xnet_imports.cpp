// The XNet address conversions and the QoS lookups: addresses are look-ups in the fake
// address scheme, and every quality lookup is answered at once and complete, with the round
// trip the peer channel measured. The result blocks live in the guest user heap; only blocks
// issued here go back to it on release, so a stray or repeated release cannot corrupt it.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "runtime/cpu/core/imports.h"
#include "runtime/cpu/core/memory.h"
#include "runtime/kernel/memory/heap.h"
#include "runtime/kernel/objects/waits.h"
#include "runtime/kernel/online/client_port.h"
#include "runtime/kernel/online/net_internal.h"
#include "runtime/kernel/online/online_internal.h"
#include "runtime/kernel/online/qnet_glue.h"

namespace {
// Answers the title's address conversions and quality lookups from the session and peer-channel
// state this process already holds, without sending a probe. A lookup passes through address, peer
// id and measured round trip into a block on the guest heap. That block's guest address is entered
// in g_qosBlocks, and release takes it out again before freeing the memory. The _x functions do
// the work on plain arguments, while the imports at the end gate them on the session being enabled
// and unpack the guest registers.
constexpr uint32_t kNotImplemented = 0xC0000002u;
constexpr uint32_t kInvalid = uint32_t(kWsaEINVAL);
constexpr uint32_t kNetDown = uint32_t(kWsaENETDOWN);
constexpr uint32_t kBitsPerSecond = 1000000;
constexpr uint8_t kFlagsContacted = 3;
// Both flag values share bit 0; bit 1 marks an entry with an answer (3) and bit 2 one without (5).
constexpr uint8_t kFlagsDisabled = 5;
// The stack words of the lookup's five last arguments: r1 + 0x50 to r1 + 0x78.
constexpr uint32_t kStackArgsAt = 0x50;
// Five arguments in 8-byte slots: 5 * 8 = 0x28.
constexpr uint32_t kStackArgsBytes = 0x28;

// Guards g_qosBlocks only; heap calls are made outside it.
std::mutex g_qosMutex;
// Guest addresses of blocks issued and not yet released.
std::set<uint32_t> g_qosBlocks;

void FillEntry(uint8_t* entry, uint8_t flags, uint16_t received, uint32_t rttMs) {
  std::memset(entry, 0, kQosInfoBytes);
  // Clamped before narrowing: 70000 ms becomes 65535, where the cast alone would wrap it to 4464.
  const uint16_t rtt = uint16_t(std::min<uint32_t>(rttMs, 65535));
  entry[0] = flags;
  StoreBe16(entry + 2, 1);
  StoreBe16(entry + 4, received);
  StoreBe16(entry + 12, rtt);
  StoreBe16(entry + 14, rtt);
  StoreBe32(entry + 16, kBitsPerSecond);
  StoreBe32(entry + 20, kBitsPerSecond);
}

// A zeroed block of `entries` entries from the guest heap, recorded as issued; null when the
// heap is exhausted.
uint8_t* IssueBlock(uint32_t entries, uint32_t* guest) {
  // One header followed by the entries back to back, sized in size_t so that the product is not
  // cut to 32 bits.
  const size_t bytes = kQosHeaderBytes + size_t(kQosInfoBytes) * entries;
  auto* block = static_cast<uint8_t*>(g_heap.Alloc(bytes));
  if (block == nullptr) return nullptr;
  std::memset(block, 0, bytes);
  StoreBe32(block, entries);
  *guest = MmGetGuestAddress(block);
  // The block enters the set only once it is zeroed and carries its count, and `guest` stays
  // untouched when allocation fails.
  std::lock_guard lock(g_qosMutex);
  g_qosBlocks.insert(*guest);
  return block;
}
}  // namespace

void WriteQosMemberEntry(uint8_t* entry, uint32_t rttMs) {
  FillEntry(entry, kFlagsContacted, 1, rttMs);
}

uint32_t NetDll_XNetXnAddrToInAddr_x(uint32_t, uint32_t record, uint32_t, uint32_t out) {
  uint8_t* word = GuestRange(out, 4);
  if (word == nullptr) return kInvalid;
  const uint8_t* xnaddr = nullptr;
  // A zero record address is passed on as a null record, while a nonzero one that cannot be read
  // is refused before the output word is touched.
  if (record != 0 && (xnaddr = GuestRange(record, kXnAddrRecordBytes)) == nullptr) return kInvalid;
  const uint32_t ip = QnetSession_XnAddrToInAddr(xnaddr);
  // Stored even when the conversion gives 0, so a failed call leaves 0 in the output rather than
  // an old address.
  StoreBe32(word, ip);
  return ip != 0 ? 0 : kInvalid;
}

uint32_t NetDll_XNetInAddrToXnAddr_x(uint32_t, uint32_t ip, uint32_t record,
                                     uint32_t sessionIdOut) {
  uint8_t* xnaddr = GuestRange(record, kXnAddrRecordBytes);
  uint8_t* sid = nullptr;
  // The optional session id output is checked before the conversion runs, so a bad pointer fails
  // the call with the address record unwritten.
  if (sessionIdOut != 0 && (sid = GuestRange(sessionIdOut, 8)) == nullptr) return kInvalid;
  if (xnaddr == nullptr || !QnetSession_InAddrToXnAddr(ip, xnaddr)) return kInvalid;
  if (sid != nullptr) StoreBe64(sid, QnetPort().peering_session());
  return 0;
}

uint32_t NetDll_XNetQosListen_x(uint32_t, uint32_t, uint32_t, uint32_t dataSize, uint32_t,
                                uint32_t flags) {
  // Listening needs no state here: the request is logged and reported as a success.
  std::fprintf(stderr, "[kernel] [qnet] XNetQosListen(flags %02X, %u bytes) accepted\n", flags,
               dataSize);
  return 0;
}

uint32_t NetDll_XNetQosLookup_x(uint32_t, uint32_t count, uint32_t addresses, uint32_t, uint32_t,
                                uint32_t serviceCount, uint32_t, uint32_t, uint32_t, uint32_t,
                                uint32_t, uint32_t event, uint32_t resultOut) {
  uint8_t* out = GuestRange(resultOut, 4);
  if (out == nullptr) return kInvalid;
  // Cleared before the remaining checks, so a later failure leaves the caller a null result
  // instead of a stale block address.
  StoreBe32(out, 0);
  if (count == 0 || count > kMaxQosTargets || serviceCount != 0) return kInvalid;
  // The list holds guest pointers, 4 bytes each, and every one of them leads to an address record
  // of its own.
  const uint8_t* records = GuestRange(addresses, uint64_t(count) * 4);
  if (records == nullptr) return kInvalid;
  QnetClientPort& port = QnetPort();
  if (!port.online()) return kNetDown;
  uint32_t guest = 0;
  uint8_t* block = IssueBlock(count, &guest);
  if (block == nullptr) return kNetDown;
  // Entries keep the order of the request. A target that leads to no peer gets a disabled entry
  // and does not fail the others.
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* record = GuestRange(LoadBe32(records + 4 * i), kXnAddrRecordBytes);
    const uint32_t ip = QnetSession_XnAddrToInAddr(record);
    const uint64_t xuid = ip != 0 ? QnetSession_PeerForInAddr(ip) : 0;
    uint8_t* entry = block + kQosHeaderBytes + kQosInfoBytes * i;
    if (xuid != 0) {
      qnet::Client::PeerEndpointInfo info;
      // A known peer whose endpoint is not available still counts as contacted, with a round trip
      // of 0.
      WriteQosMemberEntry(entry, port.PeerEndpoint(xuid, info) ? info.rtt_ms : 0);
    } else {
      FillEntry(entry, kFlagsDisabled, 0, 0);
    }
  }
  std::fprintf(stderr, "[kernel] [qnet] XNetQosLookup: %u target(s) answered at once\n", count);
  // The result pointer must be in place before the event fires, or a waiting guest thread could
  // wake and read the 0 stored earlier.
  StoreBe32(out, guest);
  SignalGuestEvent(event);
  return 0;
}

uint32_t NetDll_XNetQosServiceLookup_x(uint32_t, uint32_t, uint32_t event, uint32_t resultOut) {
  uint8_t* out = GuestRange(resultOut, 4);
  if (out == nullptr) return kInvalid;
  StoreBe32(out, 0);
  if (!QnetPort().online()) return kNetDown;
  uint32_t guest = 0;
  uint8_t* block = IssueBlock(1, &guest);
  if (block == nullptr) return kNetDown;
  // The service answer is a single contacted entry with a round trip of 0, published in the same
  // order as a peer lookup.
  FillEntry(block + kQosHeaderBytes, kFlagsContacted, 1, 0);
  StoreBe32(out, guest);
  SignalGuestEvent(event);
  return 0;
}

uint32_t NetDll_XNetQosRelease_x(uint32_t, uint32_t block) {
  {
    std::lock_guard lock(g_qosMutex);
    // Erasing decides who owns the block: of two racing releases only one finds the address. It
    // must precede the free, since the heap could otherwise hand the address out again and this
    // erase would drop the new block's record.
    if (block == 0 || g_qosBlocks.erase(block) == 0) return kInvalid;
  }
  g_heap.Free(MmGetHostAddress(block));
  return 0;
}

void NetReleaseQosBlocksForTest() {
  std::set<uint32_t> blocks;
  {
    std::lock_guard lock(g_qosMutex);
    // The swap empties the shared set in one step under the lock; the blocks are then freed from
    // the local copy.
    blocks.swap(g_qosBlocks);
  }
  for (uint32_t b : blocks) g_heap.Free(MmGetHostAddress(b));
}

// --- the imports ---

#define XNET_IMPORT(name, ...)                                            \
  TG_IMPORT(name) {                                                       \
    if (!QnetSession_Enabled()) return GuestResult(ctx, kNotImplemented); \
    GuestArgs a{ctx, base};                                               \
    GuestResult(ctx, name##_x(__VA_ARGS__));                              \
  }

XNET_IMPORT(NetDll_XNetXnAddrToInAddr, a.U32(1), a.U32(2), a.U32(3), a.U32(4))
XNET_IMPORT(NetDll_XNetInAddrToXnAddr, a.U32(1), a.U32(2), a.U32(3), a.U32(4))
XNET_IMPORT(NetDll_XNetQosListen, a.U32(1), a.U32(2), a.U32(3), a.U32(4), a.U32(5), a.U32(6))
XNET_IMPORT(NetDll_XNetQosServiceLookup, a.U32(1), a.U32(2), a.U32(3), a.U32(4))
XNET_IMPORT(NetDll_XNetQosRelease, a.U32(1), a.U32(2))

TG_IMPORT(NetDll_XNetQosLookup) {
  // Written out instead of using XNET_IMPORT because the stack range has to be checked before the
  // arguments are read.
  if (!QnetSession_Enabled()) return GuestResult(ctx, kNotImplemented);
  GuestArgs a{ctx, base};
  // The last five arguments sit in the caller's frame; a frame off guest memory is a missing
  // argument.
  if (MmGetHostRange(ctx.r1.u32 + kStackArgsAt, kStackArgsBytes, base) == nullptr ||
      uint64_t(ctx.r1.u32) + kStackArgsAt + kStackArgsBytes > (uint64_t(1) << 32))
    return GuestResult(ctx, kInvalid);
  // Arguments 9 to 13 come from the stack words checked above, so this call must stay behind that
  // check.
  GuestResult(ctx, NetDll_XNetQosLookup_x(a.U32(1), a.U32(2), a.U32(3), a.U32(4), a.U32(5),
                                          a.U32(6), a.U32(7), a.U32(8), a.U32(9), a.U32(10),
                                          a.U32(11), a.U32(12), a.U32(13)));
}
