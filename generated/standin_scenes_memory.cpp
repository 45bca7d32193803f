// Scenes of guest memory and the loader: allocation, query and free through the memory
// imports, a kernel variable bound at load, the module's own headers and resources, and
// a XAM export minted at run time.
#include <cstring>

#include "standin.h"

namespace {
constexpr uint32_t kMemCommit = 0x1000, kMemReserve = 0x2000, kMemRelease = 0x8000;

// Calls an import through its thunk as translated code does.
#define STANDIN_IMPORT(name)                     \
  do {                                           \
    ctx.lr = 0x829B1FF0;                         \
    PPC_CALL_INDIRECT_FUNC(STANDIN_THUNK(name)); \
  } while (0)

void PutGuestString(uint8_t* base, uint32_t at, const char* text) {
  std::memcpy(base + at, text, std::strlen(text) + 1);
}

// NtAllocateVirtualMemory with the base and size in the two words at `locals`.
uint32_t AllocateVirtual(PPCContext& ctx, uint8_t* base, uint32_t locals, uint32_t at,
                         uint32_t size, uint32_t type) {
  PPC_STORE_U32(locals, at);
  PPC_STORE_U32(locals + 4, size);
  ctx.r3.u64 = locals;
  ctx.r4.u64 = locals + 4;
  ctx.r5.u64 = type;
  ctx.r6.u64 = 4;
  STANDIN_IMPORT(NtAllocateVirtualMemory);
  return ctx.r3.u32;
}

uint32_t ReleaseVirtual(PPCContext& ctx, uint8_t* base, uint32_t locals, uint32_t at) {
  PPC_STORE_U32(locals, at);
  ctx.r3.u64 = locals;
  ctx.r4.u64 = locals + 4;
  ctx.r5.u64 = kMemRelease;
  STANDIN_IMPORT(NtFreeVirtualMemory);
  return ctx.r3.u32;
}

uint32_t QueryVirtual(PPCContext& ctx, uint8_t* base, uint32_t address, uint32_t info) {
  ctx.r3.u64 = address;
  ctx.r4.u64 = info;
  STANDIN_IMPORT(NtQueryVirtualMemory);
  return ctx.r3.u32;
}
}  // namespace

// A fresh virtual allocation: page-rounded size, 64 KiB-aligned zeroed base, committed
// while it lives and free after its release.
PPC_FUNC_IMPL(sub_829B1000) {
  StandinEnterFrame(ctx, base, 0x100);
  const uint32_t locals = ctx.r1.u32 + 0x20;
  STANDIN_CHECK(AllocateVirtual(ctx, base, locals, 0, 0x1800, kMemCommit) == 0, 1);
  const uint32_t block = PPC_LOAD_U32(locals);
  STANDIN_CHECK(block != 0 && block % 0x10000 == 0 && PPC_LOAD_U32(locals + 4) == 0x2000, 2);
  STANDIN_CHECK(PPC_LOAD_U32(block + 0x17FC) == 0, 3);
  PPC_STORE_U32(block + 0x1000, 0x12345678);
  const uint32_t info = locals + 0x10;
  STANDIN_CHECK(QueryVirtual(ctx, base, block + 0x1234, info) == 0, 4);
  STANDIN_CHECK(PPC_LOAD_U32(info) == block + 0x1000 && PPC_LOAD_U32(info + 4) == block, 5);
  STANDIN_CHECK(PPC_LOAD_U32(info + 16) == 0x1000 && PPC_LOAD_U32(info + 24) == 0x20000, 6);
  STANDIN_CHECK(ReleaseVirtual(ctx, base, locals, block) == 0, 7);
  QueryVirtual(ctx, base, block + 0x1234, info);
  STANDIN_CHECK(PPC_LOAD_U32(info + 16) == 0x10000 && PPC_LOAD_U32(info + 20) == 1, 8);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B1000);

// A reservation at a fixed address of the 64 KiB-page arena, a second one refused, and a
// commit inside it that allocates nothing.
PPC_FUNC_IMPL(sub_829B1010) {
  StandinEnterFrame(ctx, base, 0x100);
  const uint32_t locals = ctx.r1.u32 + 0x20;
  STANDIN_CHECK(AllocateVirtual(ctx, base, locals, 0x50000000, 0x12345, kMemReserve) == 0, 1);
  STANDIN_CHECK(PPC_LOAD_U32(locals) == 0x50000000 && PPC_LOAD_U32(locals + 4) == 0x20000, 2);
  STANDIN_CHECK(AllocateVirtual(ctx, base, locals, 0x50000000, 0x12345, kMemReserve) == 0xC0000017u,
                3);
  STANDIN_CHECK(AllocateVirtual(ctx, base, locals, 0x50011000, 0x10, kMemCommit) == 0, 4);
  STANDIN_CHECK(PPC_LOAD_U32(locals + 4) == 0x10000, 5);
  PPC_STORE_U32(0x5001FFFC, 0xFEEDFACE);
  STANDIN_CHECK(PPC_LOAD_U32(0x5001FFFC) == 0xFEEDFACE, 6);
  STANDIN_CHECK(ReleaseVirtual(ctx, base, locals, 0x50000000) == 0, 7);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B1010);

// Physical memory: an aligned block seen through its aliases, its physical address, and
// its release.
PPC_FUNC_IMPL(sub_829B1020) {
  StandinEnterFrame(ctx, base, 0x100);
  ctx.r3.u64 = 0;
  ctx.r4.u64 = 0x3000;
  ctx.r5.u64 = 4;
  ctx.r6.u64 = 0;
  ctx.r7.u64 = 0xFFFFFFFF;
  ctx.r8.u64 = 0x1000;
  STANDIN_IMPORT(MmAllocatePhysicalMemoryEx);
  const uint32_t block = ctx.r3.u32;
  STANDIN_CHECK(block >= 0xA0000000u && block % 0x1000 == 0, 1);
  ctx.r3.u64 = block;
  STANDIN_IMPORT(MmGetPhysicalAddress);
  const uint32_t physical = ctx.r3.u32;
  STANDIN_CHECK(physical == (block & 0x1FFFFFFF), 2);
  PPC_STORE_U32(physical | 0xE0000000u, 0xA11A5ED0);
  STANDIN_CHECK(PPC_LOAD_U32(block) == 0xA11A5ED0, 3);
  STANDIN_CHECK(PPC_LOAD_U32(physical | 0xC0000000u) == 0xA11A5ED0, 4);
  ctx.r3.u64 = 0;
  ctx.r4.u64 = block;
  STANDIN_IMPORT(MmFreePhysicalMemory);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B1020);

// XAM and pool allocations from the user heap; a missing result pointer is refused.
PPC_FUNC_IMPL(sub_829B1030) {
  StandinEnterFrame(ctx, base, 0x100);
  const uint32_t locals = ctx.r1.u32 + 0x20;
  ctx.r3.u64 = 0;
  ctx.r4.u64 = 100;
  ctx.r5.u64 = locals;
  STANDIN_IMPORT(XamAlloc);
  const uint32_t xam = PPC_LOAD_U32(locals);
  STANDIN_CHECK(ctx.r3.u64 == 0 && xam >= 0x88000000u && xam < 0xA0000000u, 1);
  ctx.r3.u64 = 0;
  ctx.r4.u64 = 100;
  ctx.r5.u64 = 0;
  STANDIN_IMPORT(XamAlloc);
  STANDIN_CHECK(ctx.r3.u64 == 0xC000000Du, 2);
  ctx.r3.u64 = xam;
  STANDIN_IMPORT(XamFree);
  STANDIN_CHECK(ctx.r3.u64 == 0, 3);
  ctx.r3.u64 = 0x40;
  ctx.r4.u64 = 0x54475354;
  ctx.r5.u64 = 0;
  STANDIN_IMPORT(ExAllocatePoolTypeWithTag);
  const uint32_t pool = ctx.r3.u32;
  STANDIN_CHECK(pool >= 0x88000000u && pool < 0xA0000000u, 4);
  ctx.r3.u64 = pool;
  STANDIN_IMPORT(ExFreePool);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B1030);

// Kernel variables bound at load: the GPU clock, the kernel version and the module handle.
PPC_FUNC_IMPL(sub_829B1040) {
  StandinEnterFrame(ctx, base, 0x100);
  const uint32_t clock = PPC_LOAD_U32(StandinVariableSlot("VdGpuClockInMHz"));
  STANDIN_CHECK(clock != 0 && PPC_LOAD_U32(clock) == 500, 1);
  const uint32_t version = PPC_LOAD_U32(StandinVariableSlot("XboxKrnlVersion"));
  STANDIN_CHECK(PPC_LOAD_U16(version) == 2 && PPC_LOAD_U16(version + 4) == 1888, 2);
  const uint32_t locals = ctx.r1.u32 + 0x20;
  ctx.r3.u64 = 0;
  ctx.r4.u64 = locals;
  STANDIN_IMPORT(XexGetModuleHandle);
  const uint32_t handle = PPC_LOAD_U32(locals);
  STANDIN_CHECK(ctx.r3.u64 == 0 && handle != 0, 3);
  const uint32_t moduleVar = PPC_LOAD_U32(StandinVariableSlot("XexExecutableModuleHandle"));
  STANDIN_CHECK(PPC_LOAD_U32(moduleVar) == handle, 4);
  const uint32_t line = PPC_LOAD_U32(StandinVariableSlot("ExLoadedCommandLine"));
  STANDIN_CHECK(std::strcmp(reinterpret_cast<const char*>(base + line), "default.xex") == 0, 5);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B1040);

// The module's own headers: the execution information with the title id and a named
// resource.
PPC_FUNC_IMPL(sub_829B1050) {
  StandinEnterFrame(ctx, base, 0x100);
  const uint32_t locals = ctx.r1.u32 + 0x20;
  ctx.r3.u64 = locals;
  STANDIN_IMPORT(XamGetExecutionId);
  const uint32_t exec = PPC_LOAD_U32(locals);
  STANDIN_CHECK(ctx.r3.u64 == 0 && PPC_LOAD_U32(exec + 0x0C) == 0x4D5307A2, 1);
  ctx.r3.u64 = 0;
  ctx.r4.u64 = 0x00040006;
  STANDIN_IMPORT(RtlImageXexHeaderField);
  STANDIN_CHECK(ctx.r3.u32 == exec, 2);
  const uint32_t name = locals + 0x40;
  PutGuestString(base, name, "tgscene");
  ctx.r3.u64 = 0;
  ctx.r4.u64 = name;
  ctx.r5.u64 = locals + 8;
  ctx.r6.u64 = locals + 12;
  STANDIN_IMPORT(XexGetModuleSection);
  const uint32_t resource = PPC_LOAD_U32(locals + 8);
  STANDIN_CHECK(ctx.r3.u64 == 0 && resource >= 0x82000000u && PPC_LOAD_U32(locals + 12) > 4, 3);
  STANDIN_CHECK(std::memcmp(base + resource, "Pale", 4) == 0, 4);
  PutGuestString(base, name, "tgscen");
  ctx.r4.u64 = name;
  STANDIN_IMPORT(XexGetModuleSection);
  STANDIN_CHECK(ctx.r3.u64 == 0xC0000225u && PPC_LOAD_U32(locals + 8) == 0, 5);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B1050);

// A XAM export resolved at run time: minted once, called through the dispatch table,
// and refused for an ordinal outside the resolvable set.
PPC_FUNC_IMPL(sub_829B1060) {
  StandinEnterFrame(ctx, base, 0x100);
  const uint32_t locals = ctx.r1.u32 + 0x20;
  ctx.r3.u64 = 0x30002000;
  ctx.r4.u64 = 0xAFF;  // XamPartyGetUserList
  ctx.r5.u64 = locals;
  STANDIN_IMPORT(XexGetProcedureAddress);
  const uint32_t minted = PPC_LOAD_U32(locals);
  STANDIN_CHECK(ctx.r3.u64 == 0 && minted >= 0x82150000u && minted < 0x829DC4B8u, 1);
  ctx.r3.u64 = 0x30002000;
  ctx.r4.u64 = 0xAFF;
  ctx.r5.u64 = locals + 4;
  STANDIN_IMPORT(XexGetProcedureAddress);
  STANDIN_CHECK(PPC_LOAD_U32(locals + 4) == minted, 2);
  ctx.ctr.u64 = minted;
  ctx.lr = 0x829B1064;
  ctx.r3.u64 = 0;
  PPC_CALL_INDIRECT_FUNC(ctx.ctr.u32);
  STANDIN_CHECK(ctx.r3.u64 == 0xC0000002u, 3);
  ctx.r3.u64 = 0x30002000;
  ctx.r4.u64 = 0x100;
  ctx.r5.u64 = locals + 8;
  STANDIN_IMPORT(XexGetProcedureAddress);
  STANDIN_CHECK(ctx.r3.u64 == 0xC0000225u && PPC_LOAD_U32(locals + 8) == 0, 4);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B1060);
