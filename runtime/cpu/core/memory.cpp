// Guest memory: the reservation, the physical windows and their self-test, huge pages,
// the null page and the dispatch table.
#include "runtime/cpu/core/memory.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/core/fatal.h"
#include "runtime/cpu/core/memory_internal.h"

Memory g_memory;

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TG_THREAD_SANITIZER 1
// The sanitizer's own annotation: races inside the range are expected, not reported.
extern "C" void AnnotateBenignRaceSized(const char* file, int line, const volatile void* address,
                                        long size, const char* description);
#endif
#endif

namespace {
constexpr uint64_t kSpace = 1ull << 32;
constexpr uint64_t kCodeEnd = uint64_t(PPC_CODE_BASE) + PPC_CODE_SIZE;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
  TgFatalAbort();
}

volatile uint32_t* Word(uint8_t* base, uint32_t guest) {
  return reinterpret_cast<volatile uint32_t*>(base + guest);
}

// Writes a pattern through each window and reads it back through all three.
void CheckAliasing(uint8_t* base) {
  bool broken = false;
  for (uint32_t w = 0; w < 3; ++w) {
    uint32_t pattern = 0xA5A50000u + w;
    *Word(base, kPhysicalWindows[w] + 0x1000) = pattern;
    for (uint32_t r = 0; r < 3; ++r) {
      uint32_t got = *Word(base, kPhysicalWindows[r] + 0x1000);
      if (got == pattern) continue;
      broken = true;
      std::fprintf(stderr,
                   "[mem] PHYSICAL ALIASING BROKEN: wrote %08X through %08zX, read %08X back "
                   "through %08zX. The three views are not one piece of memory, and a guest "
                   "allocator will corrupt itself the first time it frees through a converted "
                   "pointer.\n",
                   pattern, size_t(kPhysicalWindows[w]), got, size_t(kPhysicalWindows[r]));
    }
  }
  for (uint32_t window : kPhysicalWindows) *Word(base, window + 0x1000) = 0;
  if (broken) TgFatalAbort();
  std::fprintf(stderr,
               "[mem] physical aliasing OK: %08zX/%08zX/%08zX are one 512 MB region "
               "(TG_MEM_POISON_ALIAS=1 is the positive control)\n",
               size_t(kPhysicalWindows[0]), size_t(kPhysicalWindows[1]),
               size_t(kPhysicalWindows[2]));
}

std::string FirstLine(const char* path) {
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return "?";
  char line[64] = {};
  if (std::fgets(line, sizeof(line), f) == nullptr) line[0] = '\0';
  std::fclose(f);
  line[std::strcspn(line, "\n")] = '\0';
  return line;
}

void AdviseHugePages(uint8_t* base) {
  if (Env_Present("TG_NO_HUGEPAGES")) {
    std::fprintf(stderr, "[mem] MADV_HUGEPAGE: not advised (TG_NO_HUGEPAGES=1, the control arm)\n");
    return;
  }
  bool privateOk = madvise(base + 0x10000, 0xA0000000u - 0x10000u, MADV_HUGEPAGE) == 0;
  bool viewsOk = true;
  for (uint32_t window : kPhysicalWindows)
    viewsOk = madvise(base + window, kPhysicalSize, MADV_HUGEPAGE) == 0 && viewsOk;
  std::string thp = FirstLine("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string shmem = FirstLine("/sys/kernel/mm/transparent_hugepage/shmem_enabled");
  std::fprintf(stderr,
               "[mem] MADV_HUGEPAGE: private range %s, physical views %s | THP policy: %s | "
               "shmem: %s (the views get huge pages only under [advise]/[always]; "
               "TG_NO_HUGEPAGES=1 is the control)\n",
               privateOk ? "advised" : "refused", viewsOk ? "advised" : "refused", thp.c_str(),
               shmem.c_str());
}

void ProtectNullPage(uint8_t* base) {
  const char* mode = std::getenv("TG_NULL_PAGE_READABLE");
  size_t page = size_t(sysconf(_SC_PAGESIZE));
  int prot = PROT_NONE;
  const char* text = "no access (any null access faults)";
  if (mode != nullptr && std::strcmp(mode, "rw") == 0) {
    prot = PROT_READ | PROT_WRITE;
    text = "read/write (console behaviour)";
  } else if (mode != nullptr) {
    prot = PROT_READ;
    text = "read-only (null reads OK, null writes fault)";
  }
  if (mprotect(base, page, prot) != 0) std::fprintf(stderr, "runtime: mprotect null page\n");
  if (page != 4096)
    std::fprintf(stderr, "[mem] host page is %zu bytes: the null trap covers guest 0..%zX\n", page,
                 page - 1);
  std::fprintf(stderr, "[mem] guest page 0 is %s\n", text);
}
}  // namespace

namespace {
constexpr uint64_t kDispatchBytes = 2 * uint64_t(PPC_CODE_SIZE);

// Every write to the dispatch table once it is sealed: the pages are made writable for the
// moment of the write and read-only again before anyone else may write.
std::mutex g_tableMutex;
bool g_tableSealed = false;

// The dispatch table's host pages from `offset` for `bytes`, at `prot`.
void SetTableAccess(uint8_t* base, uint64_t offset, uint64_t bytes, int prot) {
  const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
  const uint64_t from = (uint64_t(PPC_DISPATCH_BASE) + offset) & ~(page - 1);
  const uint64_t to = (uint64_t(PPC_DISPATCH_BASE) + offset + bytes + page - 1) & ~(page - 1);
  if (mprotect(base + from, to - from, prot) != 0)
    Fail(prot == PROT_READ ? "runtime: mprotect dispatch table read-only"
                           : "runtime: mprotect dispatch table writable");
}

// Opens the table (or one slot's page of it) for writing while it lives; the table stays as
// it was while it is not yet sealed.
class TableWrite {
 public:
  TableWrite(uint8_t* base, uint64_t offset, uint64_t bytes)
      : lock_(g_tableMutex), base_(base), offset_(offset), bytes_(bytes) {
    if (g_tableSealed) SetTableAccess(base_, offset_, bytes_, PROT_READ | PROT_WRITE);
  }
  ~TableWrite() {
    if (g_tableSealed) SetTableAccess(base_, offset_, bytes_, PROT_READ);
  }
  TableWrite(const TableWrite&) = delete;
  TableWrite& operator=(const TableWrite&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
  uint8_t* base_;
  uint64_t offset_, bytes_;
};

// Checks a slot's address and stores it; the table must be writable.
bool StoreSlot(uint8_t* base, uint32_t guest, PPCFunc* host) {
  if (guest < PPC_CODE_BASE || guest >= kCodeEnd) {
    std::fprintf(stderr,
                 "[cpu] InsertFunction(%08X) REFUSED: outside the dispatch table's range "
                 "%08llX..%08llX — it would write %lld bytes past the table and could never be "
                 "called anyway\n",
                 guest, static_cast<unsigned long long>(PPC_CODE_BASE),
                 static_cast<unsigned long long>(kCodeEnd),
                 static_cast<long long>(2 * (int64_t(guest) - int64_t(kCodeEnd))));
    return false;
  }
  // An unaligned address would straddle two slots and clobber both neighbours.
  if (guest % 4 != 0) {
    std::fprintf(stderr,
                 "[cpu] InsertFunction(%08X) REFUSED: not a word address, its slot would overlap "
                 "its neighbours\n",
                 guest);
    return false;
  }
  auto* slot =
      reinterpret_cast<PPCFunc**>(base + PPC_DISPATCH_BASE + 2 * uint64_t(guest - PPC_CODE_BASE));
  __atomic_store_n(slot, host, __ATOMIC_RELEASE);
  return true;
}
}  // namespace

bool Memory::Init() {
  if (base != nullptr) return true;
  void* space = mmap(nullptr, kSpace, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (space == MAP_FAILED) Fail("runtime: mmap 4GB guest space");
  uint8_t* b = static_cast<uint8_t*>(space);

  int fd = memfd_create("xbox_physical", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, kPhysicalSize) != 0) Fail("runtime: memfd for physical memory");
  for (uint32_t window : kPhysicalWindows) {
    void* view =
        mmap(b + window, kPhysicalSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    if (view == MAP_FAILED) Fail("runtime: mmap physical view");
  }
  close(fd);

  if (Env_FirstCharOn("TG_MEM_POISON_ALIAS")) {
    std::fprintf(stderr,
                 "[mem] TG_MEM_POISON_ALIAS=%s — deliberately breaking the %08zX view. The "
                 "aliasing self-test MUST abort.\n",
                 std::getenv("TG_MEM_POISON_ALIAS"), size_t(kPhysicalWindows[1]));
    mmap(b + kPhysicalWindows[1], kPhysicalSize, PROT_READ | PROT_WRITE,
         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
  }
  CheckAliasing(b);
  AdviseHugePages(b);
  ProtectNullPage(b);
#ifdef TG_THREAD_SANITIZER
  // Guest memory is shared by guest threads and the command processor without host locks,
  // as on the console: the title's own protocols (ring pointers, fences, flags, its locks)
  // order it, so its races are the title's, not the host's.
  AnnotateBenignRaceSized(__FILE__, __LINE__, b, long(kSpace), "guest memory");
#endif

  base = b;
  size_t installed = 0, refused = 0;
  InstallFunctions(PPCFuncMappings, &installed, &refused);
  // Installed, the table is read-only: a guest store there ends in the fault report instead
  // of choosing where a checked indirect call jumps.
  {
    std::lock_guard lock(g_tableMutex);
    SetTableAccess(b, 0, kDispatchBytes, PROT_READ);
    g_tableSealed = true;
  }
  std::fprintf(stderr, "[mem] dispatch table: %zu entries installed, %zu refused\n", installed,
               refused);
  return true;
}

bool Memory::InsertFunction(uint32_t guest, PPCFunc* host) {
  const bool inTable = guest >= PPC_CODE_BASE && guest < kCodeEnd;
  if (!inTable) return StoreSlot(base, guest, host);
  TableWrite write(base, 2 * uint64_t(guest - PPC_CODE_BASE), sizeof(PPCFunc*));
  return StoreSlot(base, guest, host);
}

PPCFunc* Memory::FindFunction(uint32_t guest) const {
  if (base == nullptr || guest < PPC_CODE_BASE || guest >= kCodeEnd || guest % 4 != 0)
    return nullptr;
  auto* slot =
      reinterpret_cast<PPCFunc**>(base + PPC_DISPATCH_BASE + 2 * uint64_t(guest - PPC_CODE_BASE));
  return __atomic_load_n(slot, __ATOMIC_ACQUIRE);
}

void Memory_FillFunctionsForTest(uint32_t begin, uint32_t end, PPCFunc* host) {
  begin = std::max<uint32_t>(begin, PPC_CODE_BASE) & ~3u;
  end = uint32_t(std::min<uint64_t>(end, kCodeEnd));
  if (begin >= end) return;
  TableWrite write(g_memory.base, 2 * uint64_t(begin - PPC_CODE_BASE), 2 * uint64_t(end - begin));
  for (uint32_t a = begin; a < end; a += 4) StoreSlot(g_memory.base, a, host);
}

void Memory::InstallFunctions(const PPCFuncMapping* table, size_t* installed, size_t* refused) {
  size_t ok = 0, bad = 0;
  TableWrite write(base, 0, kDispatchBytes);
  for (size_t i = 0; table[i].host != nullptr; ++i) {
    bool fits = table[i].guest < kSpace && StoreSlot(base, uint32_t(table[i].guest), table[i].host);
    if (!fits && table[i].guest >= kSpace)
      std::fprintf(stderr, "[cpu] InsertFunction(%llX) REFUSED: not a 32-bit guest address\n",
                   static_cast<unsigned long long>(table[i].guest));
    (fits ? ok : bad) += 1;
  }
  if (installed != nullptr) *installed = ok;
  if (refused != nullptr) *refused = bad;
}
