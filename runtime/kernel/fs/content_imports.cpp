// XAM content: a save container is a folder in the save root, mounted as a file-system
// device while open; enumerators hand out one record per container.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/cpu/core/guest_code.h"
#include "runtime/kernel/fs/file_handle_internal.h"
#include "runtime/kernel/fs/import_args_internal.h"
#include "runtime/kernel/fs/storage.h"
#include "runtime/kernel/memory/heap.h"
#include "runtime/kernel/objects/kernel_objects.h"
#include "runtime/kernel/online/qnet_glue.h"
#include "runtime/kernel/xam/kbm/input.h"
#include "runtime/kernel/xam/xam_internal.h"

namespace fs = std::filesystem;

namespace {
constexpr uint32_t kOk = 0;
constexpr uint32_t kNotFound = 2;
constexpr uint32_t kNoMoreFiles = 18;
constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kAlreadyExists = 183;
constexpr uint32_t kFail = 0x80004005u;
// The HRESULT form of kNoMoreFiles: 18 is 0x12, in the low half of 0x80070012. The message path
// reports the end this way, XamEnumerate with the plain 18.
constexpr uint32_t kNoMoreItems = 0x80070012u;
// Device id and content type (4 + 4), 128 display characters of two bytes (256), and 44 bytes for
// the file name make 308.
constexpr uint32_t kContentDataBytes = 308;
// The content data followed by the title id: 308 + 4.
constexpr uint32_t kEnumRecordBytes = 312;
// Here the title id sits at offset 320, so the record ends at 324.
constexpr uint32_t kMessageRecordBytes = 324;
constexpr uint32_t kPrivateBytes = 48;

struct ContentItem {
  std::string fileName;
  uint32_t deviceId = 1;
  uint32_t contentType = 1;
  uint32_t titleId = 0;
};

// Held across both the device mount and the map update, so g_mounts and the mounted devices stay
// in step.
std::mutex g_mountMutex;
// Root name as the guest gave it, to the host folder mounted under it.
std::map<std::string, std::string> g_mounts;
class ContentEnumerator;
// Guards g_enumerators and each enumerator's cursor and privateAddress.
std::mutex g_enumMutex;
// Keyed by the guest address of the private block. The pointers own nothing: the destructor
// removes its entry before the object is gone.
std::map<uint32_t, ContentEnumerator*> g_enumerators;

// A snapshot of the saves taken at creation, plus a read position. Containers added or deleted
// later do not change the list. The object also owns its private block in the guest heap.
class ContentEnumerator final : public KernelObject {
 public:
  ContentEnumerator() = default;
  ~ContentEnumerator() override {
    // Zero means it was never registered, so there is no entry to erase and no block to free.
    if (privateAddress == 0) return;
    std::lock_guard lock(g_enumMutex);
    // The entry goes before the block is freed; otherwise the heap could hand the address to a new
    // enumerator whose entry this erase would then remove.
    g_enumerators.erase(privateAddress);
    g_heap.Free(MmGetHostAddress(privateAddress));
  }

  std::vector<ContentItem> items;
  uint64_t cursor = 0;
  uint32_t privateAddress = 0;
};

// Under g_enumMutex, held by the caller.
std::optional<ContentItem> NextItemLocked(ContentEnumerator& e) {
  // At the end the cursor stays put, so further calls keep returning nothing.
  if (e.cursor >= e.items.size()) return std::nullopt;
  return e.items[e.cursor++];
}

// Fills the first 308 bytes of a record in the guest's big-endian order; the caller must have
// checked that they fit.
void WriteContentData(uint8_t* out, const ContentItem& item) {
  *reinterpret_cast<be<uint32_t>*>(out) = item.deviceId;
  *reinterpret_cast<be<uint32_t>*>(out + 4) = item.contentType;
  // Each byte of the name widens to one 16-bit character. At most 127 are used, so the last one is
  // always the terminating zero.
  auto* display = reinterpret_cast<be<uint16_t>*>(out + 8);
  for (size_t i = 0; i < 128; ++i)
    display[i] = i < std::min<size_t>(item.fileName.size(), 127)
                     ? uint16_t(static_cast<unsigned char>(item.fileName[i]))
                     : uint16_t(0);
  std::memset(out + 264, 0, 44);
  // At most 41 bytes are copied over the cleared field, so a 50-byte name is cut to 41 and still
  // ends in a zero.
  std::memcpy(out + 264, item.fileName.data(), std::min<size_t>(item.fileName.size(), 41));
}

bool IsDirectory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Device and type do not filter anything: they are stamped on each item, with 0 turned into 1. A
// missing save root gives an empty list.
std::vector<ContentItem> ScanSaves(uint32_t deviceId, uint32_t contentType) {
  std::vector<ContentItem> items;
  const fs::path root = ContentSaveRoot();
  std::error_code ec;
  if (!IsDirectory(root)) return items;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!IsDirectory(it->path()) || name.find(kPartialMarker) != std::string::npos) continue;
    RemoveDeadPartials(it->path().string());
    bool holdsFile = false;
    std::error_code fec;
    for (fs::directory_iterator f(it->path(), fec), fend; !fec && f != fend; f.increment(fec)) {
      std::error_code sec;
      // A file still under a partial name does not make the folder a save.
      if (fs::is_regular_file(f->path(), sec) &&
          f->path().filename().string().find(kPartialMarker) == std::string::npos) {
        holdsFile = true;
        break;
      }
    }
    if (!holdsFile) {
      std::fprintf(stderr,
                   "[kernel] content: '%s' is an empty directory — not enumerating it as a save (a "
                   "create that never wrote its file)\n",
                   name.c_str());
      continue;
    }
    items.push_back(
        {name, deviceId == 0 ? 1u : deviceId, contentType == 0 ? 1u : contentType, XexTitleId()});
  }
  // Directory iteration has no defined order; sorting gives the guest the same sequence each time.
  std::sort(items.begin(), items.end(),
            [](const ContentItem& a, const ContentItem& b) { return a.fileName < b.fileName; });
  return items;
}

uint32_t MountContent(const char* import, const std::string& root, const uint8_t* contentData,
                      uint32_t flags, be<uint32_t>* dispositionOut, uint32_t overlapped) {
  // The name field is 42 bytes and need not be terminated, so it is taken by length;
  // ContentFolderName stops at the first NUL.
  std::string fileName(reinterpret_cast<const char*>(contentData + 264), 42);
  const std::string folderName = ContentFolderName(fileName);
  const fs::path folder = ContentSaveRoot() / folderName;
  const bool exists = IsDirectory(folder);
  uint32_t result = kOk;
  // The low four bits choose the mode: 1 wants a new container, 3 and 5 an existing one, and other
  // values take either. So mode 1 on an existing folder gives 183, and mode 3 on a missing one
  // gives 2.
  switch (flags & 0xF) {
    case 1:
      if (exists) result = kAlreadyExists;
      break;
    case 3:
    case 5:
      if (!exists) result = kNotFound;
      break;
    default:
      break;
  }
  if (!exists && result == kOk) {
    std::error_code ec;
    fs::create_directories(folder, ec);
  }
  // Uses the state from before the folder was created: 2 for one that was there, 1 for one that
  // was not. It is written on failure too.
  if (dispositionOut != nullptr) *dispositionOut = exists ? 2u : 1u;
  if (result == kOk) {
    std::lock_guard lock(g_mountMutex);
    VfsMountDevice(root, folder.string());
    g_mounts[root] = folder.string();
    std::fprintf(stderr,
                 "[kernel] %s('%s', content '%s', flags %08X, overlapped %08X) -> mounted at %s\n",
                 import, root.c_str(), folderName.c_str(), flags, overlapped, folder.c_str());
  } else {
    std::fprintf(stderr, "[kernel] %s('%s', content '%s', flags %08X, overlapped %08X) -> %u\n",
                 import, root.c_str(), folderName.c_str(), flags, overlapped, result);
  }
  // The work is already done here. With an overlapped block the real result goes into the block,
  // and the caller sees only kXamPending.
  if (overlapped == 0) return result;
  Xam_CompleteOverlapped(overlapped, result, 0);
  return kXamPending;
}

uint32_t CreateEnumerator(uint64_t xuid, uint32_t deviceId, uint32_t contentType, uint32_t flags,
                          be<uint32_t>* handleOut) {
  if (handleOut == nullptr) return kInvalidParameter;
  *handleOut = 0;
  auto* priv = static_cast<uint8_t*>(g_heap.Alloc(kPrivateBytes));
  if (priv == nullptr) return kFail;
  auto* e = CreateKernelObject<ContentEnumerator>();
  if (e == nullptr) {
    // No object owns the block yet, so it has to be freed by hand.
    g_heap.Free(priv);
    return kFail;
  }
  const uint32_t handle = KernelHandleOf(e);
  const uint32_t privAddress = MmGetGuestAddress(priv);
  // The list is filled before the enumerator enters the map, so a message cannot find it half
  // built.
  e->items = ScanSaves(deviceId, contentType);
  std::memset(priv, 0, kPrivateBytes);
  auto word = [&](uint32_t at, uint32_t v) { *reinterpret_cast<be<uint32_t>*>(priv + at) = v; };
  // These two words are the app (0xFE is 254) and message that ContentDispatchAppMessage accepts.
  word(0, 0xFE);
  word(4, 0x2000E);
  // The block carries its own guest address, the key under which the enumerator is registered.
  word(12, privAddress);
  *reinterpret_cast<be<uint64_t>*>(priv + 24) = xuid;
  word(32, deviceId);
  word(36, contentType);
  word(40, flags);
  word(44, uint32_t(e->items.size()));
  {
    std::lock_guard lock(g_enumMutex);
    // From here the destructor owns the block. Address and map entry are set under one lock, so
    // neither is seen without the other.
    e->privateAddress = privAddress;
    g_enumerators[privAddress] = e;
  }
  *handleOut = handle;
  std::fprintf(stderr,
               "[kernel] content enumerator %08X: xuid=%016llX device=%u type=%u flags=%08X -> %zu "
               "item(s) (priv %08X)\n",
               handle, (unsigned long long)xuid, deviceId, contentType, flags, e->items.size(),
               privAddress);
  return kOk;
}

using EnumeratorRef = HeldObject<ContentEnumerator>;

// rootArg is the position of the root name; content data, flags and the disposition pointer follow
// it in that order. The content data is required, while the disposition pointer may be null.
void CreateContentImport(PPCContext& ctx, uint8_t* base, const char* import, int rootArg,
                         uint32_t overlapped) {
  GuestArgs a{ctx, base};
  uint8_t* data;
  be<uint32_t>* dispositionOut;
  if (!CheckedArg(a, rootArg + 1, kContentDataBytes, &data) || data == nullptr ||
      !CheckedArg(a, rootArg + 3, 4, &dispositionOut) || a.U32(rootArg) == 0 ||
      !Xam_OverlappedUsable(overlapped)) {
    GuestResult(ctx, kInvalidParameter);
    return;
  }
  std::string root(GuestString(base, a.U32(rootArg), 256));
  GuestResult(ctx,
              MountContent(import, root, data, a.U32(rootArg + 2), dispositionOut, overlapped));
}

// Handed out by ordinal through ContentMintedExportForOrdinal, so it counts the call and records
// the context itself. It passes no overlapped block, so the result comes back directly.
void XamContentCreateInternal_x(PPCContext& ctx, uint8_t* base) {
  TG_KCALL_COUNT("XamContentCreateInternal");
  g_ppcContext = &ctx;
  CreateContentImport(ctx, base, "XamContentCreateInternal", 1, 0);
}

void XamContentAggregateCreateEnumerator_x(PPCContext& ctx, uint8_t* base) {
  TG_KCALL_COUNT("XamContentAggregateCreateEnumerator");
  g_ppcContext = &ctx;
  GuestArgs a{ctx, base};
  be<uint32_t>* out;
  if (!CheckedArg(a, 5, 4, &out)) {
    GuestResult(ctx, kInvalidParameter);
    return;
  }
  // A null out pointer is refused inside CreateEnumerator, before anything is allocated.
  GuestResult(ctx, CreateEnumerator(a.U64(1), a.U32(2), a.U32(3), a.U32(4), out));
}
}  // namespace

TG_IMPORT(XamContentCreateEx) {
  GuestArgs a{ctx, base};
  CreateContentImport(ctx, base, "XamContentCreateEx", 2, a.U32(9));
}

TG_IMPORT(XamContentClose) {
  GuestArgs a{ctx, base};
  const uint32_t overlapped = a.U32(2);
  // Checked before the unmount, so a bad overlapped block leaves the container mounted.
  if (!Xam_OverlappedUsable(overlapped)) {
    GuestResult(ctx, kInvalidParameter);
    return;
  }
  // Stays in place for a null root name; a name that is not mounted gives kNotFound instead.
  uint32_t result = kInvalidParameter;
  if (a.U32(1) != 0) {
    // Same 256 limit as at creation, so a long root name yields the same map key.
    std::string root(GuestString(base, a.U32(1), 256));
    std::lock_guard lock(g_mountMutex);
    auto it = g_mounts.find(root);
    if (it != g_mounts.end()) {
      VfsUnmountDevice(root);
      g_mounts.erase(it);
      std::fprintf(stderr, "[kernel] XamContentClose('%s') -> unmounted\n", root.c_str());
      result = kOk;
    } else {
      result = kNotFound;
    }
  }
  if (overlapped == 0) {
    GuestResult(ctx, result);
    return;
  }
  Xam_CompleteOverlapped(overlapped, result, 0);
  GuestResult(ctx, kXamPending);
}

TG_IMPORT(XamContentCreateEnumerator) {
  GuestArgs a{ctx, base};
  be<uint32_t>* out;
  if (!CheckedArg(a, 6, 4, &out)) {
    GuestResult(ctx, kInvalidParameter);
    return;
  }
  // Arguments 1 and 5 are not read, and the block records a user id of 0.
  GuestResult(ctx, CreateEnumerator(0, a.U32(2), a.U32(3), a.U32(4), out));
}

TG_IMPORT(XamGetPrivateEnumStructureFromHandle) {
  GuestArgs a{ctx, base};
  be<uint32_t>* out;
  if (!CheckedArg(a, 2, 4, &out) || out == nullptr) {
    GuestResult(ctx, kInvalidParameter);
    return;
  }
  *out = 0;
  EnumeratorRef ref(a.U32(1));
  if (ref.get() == nullptr) {
    GuestResult(ctx, kInvalidParameter);
    return;
  }
  // Declared after ref, so it unlocks first. If dropping ref destroys the enumerator, its
  // destructor takes this same mutex and would deadlock were it still held.
  std::lock_guard lock(g_enumMutex);
  *out = ref.get()->privateAddress;
  GuestResult(ctx, kOk);
}

TG_IMPORT(XamEnumerate) {
  GuestArgs a{ctx, base};
  const uint32_t handle = a.U32(1), buffer = a.U32(3), size = a.U32(4), overlapped = a.U32(6);
  be<uint32_t>* itemsOut;
  if (!CheckedArg(a, 5, 4, &itemsOut) || !Xam_OverlappedUsable(overlapped)) {
    GuestResult(ctx, kInvalidParameter);
    return;
  }
  uint32_t result = 0;
  // The social and stats enumerators get the first look at the handle. If one claims it, its
  // result is returned as it stands, and the code below touches neither the item count nor the
  // overlapped block.
  if (Xam_Glue().socialEnumerate(handle, buffer, size, itemsOut, overlapped, &result) ||
      Xam_Glue().statsEnumerate(handle, buffer, size, itemsOut, overlapped, &result)) {
    GuestResult(ctx, result);
    return;
  }
  if (itemsOut != nullptr) *itemsOut = 0;
  EnumeratorRef ref(handle);
  uint8_t* out = buffer == 0 ? nullptr : MmGetHostRange(buffer, size);
  uint32_t written = 0;
  // Tested before the cursor moves, so a bad or short buffer does not cost the guest an item.
  if (ref.get() == nullptr || out == nullptr || size < kEnumRecordBytes) {
    result = kInvalidParameter;
  } else {
    std::optional<ContentItem> item;
    {
      std::lock_guard lock(g_enumMutex);
      // The item is copied out, so the guest buffer can be written without the lock.
      item = NextItemLocked(*ref.get());
    }
    if (!item) {
      result = kNoMoreFiles;
    } else {
      // One record per call, however large the buffer. The first 8 bytes are skipped because
      // WriteContentData sets them.
      std::memset(out + 8, 0, kEnumRecordBytes - 8);
      WriteContentData(out, *item);
      *reinterpret_cast<be<uint32_t>*>(out + kContentDataBytes) = item->titleId;
      if (itemsOut != nullptr) *itemsOut = 1;
      written = 1;
      result = kOk;
    }
  }
  if (overlapped == 0) {
    GuestResult(ctx, result);
    return;
  }
  Xam_CompleteOverlapped(overlapped, result, written);
  GuestResult(ctx, kXamPending);
}

PPCFunc* ContentMintedExportForOrdinal(uint32_t ordinal) {
  if (ordinal == 625) return XamContentCreateInternal_x;
  if (ordinal == 633) return XamContentAggregateCreateEnumerator_x;
  return nullptr;
}

// False means the message belongs to someone else and *result is untouched; true means it was
// handled here, with failures reported through *result.
bool ContentDispatchAppMessage(uint32_t app, uint32_t message, uint8_t* params, uint32_t size,
                               be<uint32_t>* result) {
  if (app != 254 || message != 0x2000E || result == nullptr) return false;
  if (params == nullptr || (size >= 1 && size <= 31)) {
    *result = kFail;
    return true;
  }
  // The same address CreateEnumerator stored in the private block; it is only looked up in the
  // map, not followed as a pointer.
  const uint32_t privAddress = *reinterpret_cast<be<uint32_t>*>(params);
  const uint32_t buffer = *reinterpret_cast<be<uint32_t>*>(params + 12);
  const uint32_t bufferSize = *reinterpret_cast<be<uint32_t>*>(params + 16);
  const uint32_t countAddress = *reinterpret_cast<be<uint32_t>*>(params + 24);
  std::optional<ContentItem> item;
  {
    // One hold finds the enumerator and moves its cursor: a close on another thread cannot
    // free it in between.
    std::lock_guard lock(g_enumMutex);
    auto it = g_enumerators.find(privAddress);
    if (it == g_enumerators.end()) {
      std::fprintf(stderr, "[kernel] enumerate message for unknown enumerator %08X\n", privAddress);
      *result = kFail;
      return true;
    }
    if (countAddress != 0)
      if (auto* count = reinterpret_cast<be<uint32_t>*>(MmGetHostRange(countAddress, 4)))
        *count = 0;
    item = NextItemLocked(*it->second);
  }
  if (!item) {
    *result = kNoMoreItems;
    return true;
  }
  uint8_t* out = buffer == 0 || bufferSize < kMessageRecordBytes
                     ? nullptr
                     : MmGetHostRange(buffer, bufferSize);
  if (out == nullptr) {
    *result = kFail;
    return true;
  }
  // Clears the whole buffer the guest offered, so the gap between the content data (ending at 308)
  // and the title id at 320 reads as zero.
  std::memset(out, 0, bufferSize);
  WriteContentData(out, *item);
  *reinterpret_cast<be<uint32_t>*>(out + 320) = item->titleId;
  std::fprintf(stderr, "[kernel] enumerate: item '%s' (device %u type %u)\n",
               item->fileName.c_str(), item->deviceId, item->contentType);
  *result = kOk;
  return true;
}
