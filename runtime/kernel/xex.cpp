// XEX header services: the published header copy, header queries, and binding of the
// import address table's data slots. Offsets and record addresses come from the file,
// so each one is held to the published headers or the image before it is used.
#include "runtime/kernel/xex.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "runtime/cpu/core/guest_code.h"
#include "runtime/cpu/core/memory.h"
#include "runtime/kernel/memory/heap.h"
#include "runtime/loader/image.h"

// Copies a XEX file's headers into guest memory, binds the image's import slots and answers
// lookups against the copy. PublishXexHeaders has to run before ResolveXexDataImports, since one
// kernel variable is filled with g_xexHeaderBase as it stands at that moment. Later queries go
// through XexHeaderField, which finds a key in the header directory and checks where its data
// starts. The title id and resource lookups add PublishedStructure, which also checks that the
// whole structure fits in the copy.
uint32_t g_xexHeaderBase = 0;
uint32_t g_keTimeStampBundle = 0;

namespace {
// Length of the published copy in bytes, which may be less than the header size the file claims.
uint32_t g_xexHeaderSize = 0;

// A data export the title can import: the name only feeds the log, and bytes is the size of the
// zeroed block allocated for it.
struct KernelVariable {
  uint32_t ordinal;
  const char* name;
  uint32_t bytes;
};
constexpr KernelVariable kVars[] = {
    {0x0E, "ExEventObjectType", 64},
    {0x1B, "ExThreadObjectType", 64},
    {0x59, "KeDebugMonitorData", 4},
    {0xAD, "KeTimeStampBundle", 24},
    {0x156, "XboxHardwareInfo", 16},
    {0x158, "XboxKrnlVersion", 8},
    {0x193, "XexExecutableModuleHandle", 4},
    {0x1AE, "ExLoadedCommandLine", 1024},
    {0x1BE, "VdGlobalDevice", 4},
    {0x1BF, "VdGlobalXamDevice", 4},
    {0x1C0, "VdGpuClockInMHz", 4},
    {0x1C1, "VdHSIOCalibrationLock", 28},
    {0x266, "KeCertMonitorData", 4},
};

const KernelVariable* LookupKernelVariable(uint32_t ordinal) {
  for (const KernelVariable& v : kVars)
    if (v.ordinal == ordinal) return &v;
  return nullptr;
}

// The local base is there for the PPC_LOAD_U32 macro, which picks it up by name. No range check is
// made here, so callers check the address first.
uint32_t GuestU32(uint32_t address) {
  uint8_t* base = g_memory.base;
  return PPC_LOAD_U32(address);
}

// Expects a block that is already zeroed and writes just the fields that start out otherwise. An
// ordinal without a case, or a null v, keeps its zeros.
void WriteInitialContents(const KernelVariable* v, uint32_t block) {
  uint8_t* base = g_memory.base;
  if (v == nullptr) return;
  switch (v->ordinal) {
    case 0xAD:
      __atomic_exchange_n(&g_keTimeStampBundle, block, __ATOMIC_SEQ_CST);
      break;
    case 0x156:
      PPC_STORE_U8(block + 4, 6);
      break;
    case 0x158:
      PPC_STORE_U16(block + 0, 2);
      PPC_STORE_U16(block + 2, 0);
      PPC_STORE_U16(block + 4, 1888);
      PPC_STORE_U16(block + 6, 0);
      break;
    case 0x193:
      // The handle is copied by value, so headers published after this point would not reach the
      // variable.
      PPC_STORE_U32(block, g_xexHeaderBase);
      break;
    case 0x1AE:
      // sizeof counts the terminating NUL, so 12 of the 1024 bytes are written and the rest stay
      // zero.
      std::memcpy(base + block, "default.xex", sizeof("default.xex"));
      break;
    case 0x1C0:
      PPC_STORE_U32(block, 500);
      break;
    default:
      break;
  }
}
}  // namespace

// The size field at 0x08 is capped by the file's real length: a claim of 0x3000 bytes in a
// 0x2000-byte file copies 0x2000. Returns 0 when that field can't be read or the heap has no room.
uint32_t PublishXexHeaders(const uint8_t* file, size_t fileSize) {
  BeBytes f{file, fileSize};
  auto headerSize = f.U32(0x08);
  if (!headerSize) return 0;
  size_t n = std::min<size_t>(*headerSize, fileSize);
  void* copy = g_heap.Alloc(n);
  if (copy == nullptr) return 0;
  std::memcpy(copy, file, n);
  uint32_t guest = MmGetGuestAddress(copy);
  // The size is set before the base is exchanged, so a thread that acquires the new base in
  // XexHeaderField also sees its size.
  g_xexHeaderSize = uint32_t(n);
  __atomic_exchange_n(&g_xexHeaderBase, guest, __ATOMIC_SEQ_CST);
  std::fprintf(stderr, "[loader] XEX headers published at %08X (%u bytes)\n", guest, unsigned(n));
  return guest;
}

// Reads the library name table first, then each library's record list behind it, and writes into
// guest memory for every slot that lies inside the declared image.
void ResolveXexDataImports(const uint8_t* file, size_t fileSize) {
  BeBytes f{file, fileSize};
  auto imp = f.XexHeader(0x000103FF);
  if (!imp) {
    std::fprintf(stderr, "[kernel] XEX declares no import libraries — nothing to resolve\n");
    return;
  }
  // The image the records may point into, as the file declares it.
  uint64_t imageBase = 0, imageEnd = 0;
  // Requiring 0x114 bytes covers the fallback base at +0x110. Without this block both bounds stay
  // 0, so the range check below rejects every slot that reaches it.
  if (auto security = f.U32(0x10); security && f.Has(*security, 0x114)) {
    imageBase = f.XexHeader(0x00010201).value_or(*f.U32(*security + 0x110ull));
    imageEnd = imageBase + *f.U32(*security + 4ull);
  }
  auto tableSize = f.U32(*imp + 4ull);
  auto nameCount = f.U32(*imp + 8ull);
  if (!tableSize || !nameCount || !f.Has(*imp + 12ull, *tableSize)) {
    std::fprintf(stderr, "[loader] import descriptions run past the end of the file\n");
    return;
  }
  std::vector<std::string> names;
  uint64_t at = *imp + 12ull, tableEnd = at + *tableSize;
  for (uint32_t i = 0; i < *nameCount && at < tableEnd; ++i) {
    // The length is bounded by the table's end, so a last name without a NUL can't run into the
    // library blocks.
    size_t length = strnlen(reinterpret_cast<const char*>(file + at), size_t(tableEnd - at));
    if (names.size() < 32) names.emplace_back(reinterpret_cast<const char*>(file + at), length);
    // Skips the NUL and rounds up to 4 bytes: a 12-character name at 0x100 puts the next one at
    // 0x110.
    at = (at + length + 1 + 3) & ~uint64_t(3);
  }

  uint8_t* base = g_memory.base;
  unsigned functions = 0, variables = 0;
  uint64_t pos = tableEnd;
  for (uint32_t k = 0; k < *nameCount; ++k) {
    auto index = f.U16(pos + 0x24);
    auto records = f.U16(pos + 0x26);
    // The record count sits behind the name index, so once it has been read, the index is known to
    // be present too.
    if (!records || !f.Has(pos + 40, uint64_t(*records) * 4)) {
      std::fprintf(stderr, "[loader] import library %u runs past the end of the file\n", k);
      break;
    }
    const char* library = *index < names.size() ? names[*index].c_str() : "?";
    auto record = [&](uint32_t j) { return *f.U32(pos + 40 + 4ull * j); };
    for (uint32_t j = 0; j < *records; ++j) {
      uint32_t slot = record(j);
      if (slot > 0x8214FFFFu) continue;  // a thunk in the code range
      if (slot < imageBase || uint64_t(slot) + 4 > imageEnd || slot < 0x10000) {
        std::fprintf(stderr, "[loader] import record %08X of %s lies outside the image — skipped\n",
                     slot, library);
        continue;
      }
      // A function import is a slot record followed by its thunk record. The slot receives the
      // thunk's address, and the next pass skips the thunk record through the code-range test
      // above.
      if (j + 1 < *records && record(j + 1) >= 0x82150000u) {
        PPC_STORE_U32(slot, record(j + 1));
        ++functions;
        continue;
      }
      uint32_t hostOrder = 0;
      std::memcpy(&hostOrder, base + slot, 4);
      uint32_t ordinal = hostOrder & 0xFFFF;
      const KernelVariable* v = LookupKernelVariable(ordinal);
      // An unlisted ordinal still gets 16 zeroed bytes, so the title has memory to read.
      uint32_t bytes = v != nullptr ? v->bytes : 16;
      void* block = g_heap.Alloc(bytes);
      uint32_t guest = MmGetGuestAddress(block);
      if (block != nullptr) {
        std::memset(block, 0, bytes);
        WriteInitialContents(v, guest);
        std::fprintf(
            stderr, "[loader] data import %s!%s (ord 0x%X) -> 0x%08X (%u bytes)\n", library,
            v != nullptr ? v->name : "<unknown ordinal: compare it with the kernel export table>",
            ordinal, guest, bytes);
      }
      PPC_STORE_U32(slot, guest);
      ++variables;
    }
    // A library takes 40 bytes plus 4 per record, so one with 3 records moves pos on by 52.
    pos += 40 + uint64_t(*records) * 4;
  }
  std::fprintf(stderr, "[loader] resolved %u function IAT slots + %u kernel variables\n", functions,
               variables);
  // These totals belong to one particular image. A mismatch is just logged, and the slots already
  // bound stay bound.
  if (functions != 247 || variables != 13)
    std::fprintf(stderr,
                 "[loader] WARNING: expected 247 function slots + 13 variables from this image "
                 "(the title's import table and its translated thunk list agree on those "
                 "numbers) — got %u and %u\n",
                 functions, variables);
}

// Walks the 8-byte key and value entries from +0x18, with their count at +0x14, and returns the
// address of the first match's data.
uint32_t XexHeaderField(uint32_t header, uint32_t key) {
  const uint32_t published = __atomic_load_n(&g_xexHeaderBase, __ATOMIC_ACQUIRE);
  const uint32_t h = header != 0 ? header : published;
  // Nothing that starts in the lowest 64 KiB is a header (and the null page faults).
  if (h < 0x10000 || MmGetHostRange(h, 0x18) == nullptr) return 0;
  const uint32_t count = GuestU32(h + 0x14);
  if (count > 256) {
    std::fprintf(stderr,
                 "[kernel] XexHeaderField: %08X does not look like a XEX header (count=%u)\n", h,
                 count);
    return 0;
  }
  // Passing the published address explicitly gets the same tight bounds as passing 0. Another
  // header has no known size and is held to guest memory alone.
  const bool bounded = h == published;
  if (bounded && 0x18ull + 8ull * count > g_xexHeaderSize) return 0;
  if (MmGetHostRange(h, 0x18ull + 8ull * count) == nullptr) return 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t entry = h + 0x18 + 8 * i;
    if (GuestU32(entry) != key) continue;
    // A low key byte of 0 or 1 means the value word is itself the data, as with 0x00010201. For
    // 0x00040006 the word is an offset from the header's start.
    if ((key & 0xFF) <= 1) return entry + 4;
    uint32_t offset = GuestU32(entry + 4);
    if (bounded && offset >= g_xexHeaderSize) {
      std::fprintf(stderr,
                   "[kernel] XexHeaderField: key %08X points outside the published headers "
                   "(offset %08X of %u bytes)\n",
                   key, offset, g_xexHeaderSize);
      return 0;
    }
    // A title-passed header's field must still lie below the top of guest memory.
    if (MmGetHostRange(h, uint64_t(offset) + 1) == nullptr) return 0;
    return h + offset;
  }
  return 0;
}

namespace {
// The published-header address of a structure of `bytes` bytes under `key`, or 0 when
// it is missing or would run past the copy.
uint32_t PublishedStructure(uint32_t key, uint32_t bytes) {
  uint32_t at = XexHeaderField(0, key);
  if (at == 0) return 0;
  // The sum is taken in 64 bits so it can't wrap. A 16-byte structure may start no later than 16
  // bytes before the end of the copy.
  uint64_t end = uint64_t(g_xexHeaderBase) + g_xexHeaderSize;
  return uint64_t(at) + bytes <= end ? at : 0;
}
}  // namespace

// The id is the last word of the 16 bytes checked, so the read stays inside the copy.
uint32_t XexTitleId() {
  uint32_t exec = PublishedStructure(0x00040006, 0x10);
  return exec == 0 ? 0 : GuestU32(exec + 0x0C);
}

// Both outputs are cleared first, so a failed lookup leaves them 0. The first matching entry wins,
// and a name longer than 8 characters is compared by its first 8.
bool XexFindResource(const char* name, uint32_t& address, uint32_t& size) {
  address = 0;
  size = 0;
  if (name == nullptr || name[0] == '\0') return false;
  uint32_t info = PublishedStructure(0x000002FF, 4);
  if (info == 0) return false;
  // The size word counts itself: 36 leaves 32 bytes, or two entries. A value below 4 wraps to a
  // huge number, which the upper limit rejects.
  uint32_t n = GuestU32(info) - 4;
  if (n < 16 || n >= 0xFFFD) return false;
  uint32_t entries = n / 16;
  // The first check covered just the size word; this one covers the whole list before the loop
  // reads it.
  if (PublishedStructure(0x000002FF, 4 + 16 * entries) == 0) return false;
  for (uint32_t i = 0; i < entries; ++i) {
    uint32_t e = info + 4 + 16 * i;
    // NUL-padded 8-byte names: a shorter name must end where the entry's ends.
    if (std::strncmp(reinterpret_cast<const char*>(g_memory.base + e), name, 8) != 0) continue;
    address = GuestU32(e + 8);
    size = GuestU32(e + 12);
    return true;
  }
  return false;
}
