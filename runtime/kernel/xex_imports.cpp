// The loader-related imports: module handles, header fields, module sections, the
// execution id, title-terminate registrations, and XexGetProcedureAddress, which mints
// callable guest addresses for the XAM exports the title resolves at run time.
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/core/imports.h"
#include "runtime/cpu/core/memory.h"
#include "runtime/cpu/crash.h"
#include "runtime/kernel/fs/storage.h"
#include "runtime/kernel/objects/kernel_objects.h"
#include "runtime/kernel/rtl.h"
#include "runtime/kernel/xex.h"

namespace {
// Answers the title's loader calls, taking arguments from guest registers and returning a status
// or an address. Module names are matched by the substring "xam", and header and resource queries
// are passed to the lookups over the published headers. XexGetProcedureAddress filters the
// ordinal, then Mint installs a host function at an unused address in the code range, so the title
// can call it like any guest function. Mint, the stub and the reset share the mint state under
// g_mintedMutex, while the terminate list is guarded by g_kernelLock.
constexpr uint32_t kStatusNotFound = 0xC0000225u;
constexpr uint32_t kCodeEnd = PPC_CODE_BASE + PPC_CODE_SIZE;

// Ordinals outside this list are refused before Mint runs, so they use up no slot. The smallest
// region ChooseMintRegion accepts has 8 slots, enough for these 8 ordinals.
constexpr uint32_t kResolvable[] = {0xAFF, 0xB00, 0xB0B, 0xB10, 0x305, 0x30B, 0x279, 0x271};

std::mutex g_mintedMutex;
// Zero means no region has been chosen, which makes the next Mint call scan for one.
uint32_t g_mintBase = 0;
uint32_t g_mintEnd = 0;
std::map<uint32_t, uint32_t> g_mintedOrdinals;  // minted address -> ordinal

// Pairs of the guest record's address and the routine read from it at registration; removal goes
// by the record's address.
std::vector<std::pair<uint32_t, uint32_t>> g_titleTerminateNotifications;

// A guest string of at most 255 characters, bounded by guest memory; empty for the null page.
std::string GuestName(const uint8_t* base, uint32_t address) {
  return std::string(GuestString(base, address, 255));
}

// The longest run of empty dispatch slots in the code range (the first wins a tie).
void ChooseMintRegion() {
  // Runs under g_mintedMutex, which Mint holds. Addresses advance by 4 because a PowerPC
  // instruction takes 4 bytes.
  uint32_t bestStart = 0, bestLength = 0, runStart = 0, runLength = 0;
  for (uint32_t a = PPC_CODE_BASE; a < kCodeEnd; a += 4) {
    if (g_memory.FindFunction(a) == nullptr) {
      if (runLength++ == 0) runStart = a;
      if (runLength > bestLength) {
        bestLength = runLength;
        bestStart = runStart;
      }
    } else {
      runLength = 0;
    }
  }
  if (bestLength >= 16) {
    // Minting starts halfway into the run: 2 * bestLength is half its size in bytes. A run of 16
    // slots at 0x82200000 gives 0x82200020 to 0x82200040, or 8 slots, and the mask keeps the start
    // aligned when the length is odd.
    g_mintBase = (bestStart + 2 * bestLength) & ~3u;
    g_mintEnd = bestStart + 4 * bestLength;
    std::fprintf(stderr,
                 "[kernel] xam export thunks will be minted from %08X (longest unmapped run in "
                 "the code range: %u slots at %08X..%08X)\n",
                 g_mintBase, bestLength, bestStart, g_mintEnd);
  } else {
    std::fprintf(stderr,
                 "[kernel] no unmapped run of at least 16 slots in the code range (best %u slots "
                 "at %08X) — xam export minting is disabled\n",
                 bestLength, bestStart);
  }
}

// The minted address of a resolvable ordinal, or 0 when minting refuses it.
uint32_t Mint(uint32_t ordinal) {
  // One lock spans the search and the insertion, so two threads asking for the same ordinal get
  // the same address.
  std::lock_guard<std::mutex> lock(g_mintedMutex);
  if (g_mintBase == 0) ChooseMintRegion();
  // A repeated request returns the address already minted. The map is keyed by address for the
  // stub's sake, so finding an ordinal takes a scan.
  for (const auto& [address, ord] : g_mintedOrdinals)
    if (ord == ordinal) return address;
  // Entries are never removed singly, so the map's size gives the next free slot: the third
  // ordinal lands at g_mintBase + 8.
  uint32_t address = g_mintBase + 4 * uint32_t(g_mintedOrdinals.size());
  if (g_mintBase == 0 || address >= g_mintEnd) {
    std::fprintf(stderr,
                 "[kernel] XexGetProcedureAddress: out of mint slots at %08X (region "
                 "%08X..%08X)\n",
                 address, g_mintBase, g_mintEnd);
    return 0;
  }
  // The region was empty when it was chosen, but a function may have been inserted there since.
  if (g_memory.FindFunction(address) != nullptr) {
    std::fprintf(stderr,
                 "[kernel] XexGetProcedureAddress: mint slot %08X is ALREADY a mapped guest "
                 "function — refusing to shadow it\n",
                 address);
    return 0;
  }
  PPCFunc* body = ContentMintedExportForOrdinal(ordinal);
  if (!g_memory.InsertFunction(address, body != nullptr ? body : MintedExportStub)) return 0;
  // Recorded only after the insertion succeeds, so a failed attempt uses up no slot and a retry
  // gets the same address.
  g_mintedOrdinals[address] = ordinal;
  return address;
}
}  // namespace

// All ordinals without a body share this function. It tells them apart by the count register,
// which holds the target of an indirect guest call and so the minted address; an address not in
// the map is logged as ordinal 0.
void MintedExportStub(PPCContext& ctx, uint8_t*) {
  uint32_t ordinal = 0;
  {
    std::lock_guard<std::mutex> lock(g_mintedMutex);
    auto it = g_mintedOrdinals.find(ctx.ctr.u32);
    if (it != g_mintedOrdinals.end()) ordinal = it->second;
  }
  TG_WARN_CAPPED(32,
                 "[kernel] xam export ordinal 0x%X called (lr=%08X) — unimplemented, returning "
                 "failure\n",
                 ordinal, uint32_t(ctx.lr));
  // r3 carries a PowerPC function's return value, and 0xC0000002 is STATUS_NOT_IMPLEMENTED.
  ctx.r3.u64 = 0xC0000002u;
}

void XexMintResetForTests() {
  std::lock_guard<std::mutex> lock(g_mintedMutex);
  // The dispatch slots are reset before the map is cleared, because the map is the only record of
  // which addresses were minted.
  for (const auto& [address, ord] : g_mintedOrdinals) g_memory.InsertFunction(address, nullptr);
  g_mintedOrdinals.clear();
  g_mintBase = 0;
  g_mintEnd = 0;
}

// The match is case-sensitive and may fall anywhere in the name. Any other name, an empty one
// included, yields the title's own header address.
TG_IMPORT(XexGetModuleHandle) {
  GuestArgs a{ctx, base};
  auto* out = a.Ptr<be<uint32_t>>(2);
  if (out == nullptr) return GuestResult(ctx, kStatusInvalidParameter);
  std::string name = GuestName(base, a.U32(1));
  *out = name.find("xam") != std::string::npos ? kXamModuleHandle : g_xexHeaderBase;
  GuestResult(ctx, 0);
}

// Loads nothing: a name containing "xam" gets the fixed handle, and any other fails with the
// output zeroed. The output pointer is optional here, unlike in XexGetModuleHandle.
TG_IMPORT(XexLoadImage) {
  GuestArgs a{ctx, base};
  auto* out = a.Ptr<be<uint32_t>>(4);
  const uint32_t nameAt = a.U32(1);
  std::string name = GuestName(base, nameAt);
  if (name.find("xam") != std::string::npos) {
    if (out != nullptr) *out = kXamModuleHandle;
    std::fprintf(stderr, "[kernel] XexLoadImage('%s') -> %08X\n", name.c_str(), kXamModuleHandle);
    return GuestResult(ctx, 0);
  }
  if (out != nullptr) *out = 0;
  std::fprintf(stderr, "[kernel] XexLoadImage('%s') -> NOT_FOUND\n",
               nameAt == 0 ? "(null)" : name.c_str());
  GuestResult(ctx, kStatusNotFound);
}

// The result is a guest address, or 0 for a missing field, and not a status code.
TG_IMPORT(RtlImageXexHeaderField) {
  GuestArgs a{ctx, base};
  GuestResult(ctx, XexHeaderField(a.U32(1), a.U32(2)));
}

// Hands out the address of the structure inside the published headers, not a copy of it. When the
// key is missing the output is still written, as 0.
TG_IMPORT(XamGetExecutionId) {
  auto* out = GuestArgs{ctx, base}.Ptr<be<uint32_t>>(1);
  if (out == nullptr) return GuestResult(ctx, kStatusInvalidParameter);
  uint32_t info = XexHeaderField(0, 0x00040006);
  *out = info;
  if (info == 0) {
    std::fprintf(stderr, "[kernel] XamGetExecutionId: this XEX has no EXECUTION_INFO header\n");
    return GuestResult(ctx, kStatusNotFound);
  }
  GuestResult(ctx, 0);
}

// The search covers the published headers whichever module is passed, since that argument is just
// logged. Either output may be null, and both read 0 on a miss.
TG_IMPORT(XexGetModuleSection) {
  GuestArgs a{ctx, base};
  std::string name = GuestName(base, a.U32(2));
  auto* addressOut = a.Ptr<be<uint32_t>>(3);
  auto* sizeOut = a.Ptr<be<uint32_t>>(4);
  uint32_t address = 0, size = 0;
  bool found = XexFindResource(name.c_str(), address, size);
  if (addressOut != nullptr) *addressOut = address;
  if (sizeOut != nullptr) *sizeOut = size;
  std::fprintf(stderr, "[kernel] XexGetModuleSection module=%08X name='%s' -> %08X %u bytes%s\n",
               a.U32(1), name.c_str(), address, size, found ? "" : " (NOT FOUND)");
  GuestResult(ctx, found ? 0 : kStatusNotFound);
}

TG_IMPORT(XexGetProcedureAddress) {
  GuestArgs a{ctx, base};
  const uint32_t module = a.U32(1), ordinal = a.U32(2);
  auto* out = a.Ptr<be<uint32_t>>(3);
  bool resolvable = false;
  for (uint32_t r : kResolvable) resolvable = resolvable || r == ordinal;
  if (!resolvable) {
    std::fprintf(stderr,
                 "[kernel] XexGetProcedureAddress module=%08X ord=0x%X -> NOT_FOUND (not one of "
                 "the resolvable set)\n",
                 module, ordinal);
    RvDumpGuestBacktrace("XexGetProcedureAddress (refused ordinal)");
    if (out != nullptr) *out = 0;
    return GuestResult(ctx, kStatusNotFound);
  }
  uint32_t address = Mint(ordinal);
  // A failed mint gives 0, so the output is cleared before the failure status is returned.
  if (out != nullptr) *out = address;
  if (address == 0) return GuestResult(ctx, kStatusNotFound);
  std::fprintf(stderr, "[kernel] XexGetProcedureAddress module=%08X ord=0x%X -> %08X\n", module,
               ordinal, address);
  GuestResult(ctx, 0);
}

// A nonzero second argument registers and zero unregisters. Registering one record twice keeps two
// entries, and a single removal drops both.
TG_IMPORT(ExRegisterTitleTerminateNotification) {
  GuestArgs a{ctx, base};
  const uint32_t record = a.U32(1);
  const uint32_t create = a.U32(2);
  if (record == 0) return;
  const uint32_t routine = PPC_LOAD_U32(record);
  std::lock_guard<std::recursive_mutex> lock(g_kernelLock);
  auto& list = g_titleTerminateNotifications;
  if (create != 0) {
    list.emplace_back(record, routine);
    std::fprintf(stderr,
                 "[kernel] ExRegisterTitleTerminateNotification + %08X routine=%08X (%zu "
                 "registered)\n",
                 record, routine, list.size());
    return;
  }
  std::erase_if(list, [record](const auto& e) { return e.first == record; });
  std::fprintf(stderr, "[kernel] ExRegisterTitleTerminateNotification - %08X (%zu remain)\n",
               record, list.size());
}

// Reports success and ignores the requested count.
TG_IMPORT(FscSetCacheElementCount) { GuestResult(ctx, 0); }
