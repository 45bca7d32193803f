// The kernel's file exports: opens resolve through the virtual file system and give a
// FileHandle; reads and writes are positioned and synchronous and complete the status
// block, the event and the APC before they return.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <sys/stat.h>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/core/guest_code.h"
#include "runtime/kernel/fs/file_handle_internal.h"
#include "runtime/kernel/fs/import_args_internal.h"
#include "runtime/kernel/fs/storage.h"
#include "runtime/kernel/objects/kernel_objects.h"
#include "runtime/kernel/objects/waits.h"

namespace fs = std::filesystem;

namespace {
// These codes travel to the guest as the return value of an import. When a lookup finds nothing,
// OpenStatusFor picks between the two not-found codes by how the name is written.
constexpr uint32_t kStatusNotImplemented = 0xC0000002u;
constexpr uint32_t kStatusNoSuchFile = 0xC000000Fu;
constexpr uint32_t kStatusEndOfFile = 0xC0000011u;
constexpr uint32_t kStatusAccessDenied = 0xC0000022u;
constexpr uint32_t kStatusNameNotFound = 0xC0000034u;
constexpr uint32_t kStatusNameCollision = 0xC0000035u;
constexpr uint32_t kStatusNotADirectory = 0xC0000103u;
constexpr uint32_t kStatusFileIsADirectory = 0xC000003Au;
// Stands for "use the stream's own position". Transfer substitutes it when the guest passes no
// offset, and a guest that stores -2 itself takes the same path. Other negative offsets reach
// SeekTo and are refused.
constexpr int64_t kCurrentPosition = -2;

std::atomic<uint32_t> g_opens{0};
std::atomic<uint32_t> g_misses{0};
// Holds MissKey forms of names that resolved in this run. MissPath looks here first, so a name
// that worked before and now misses is reported as a regression.
std::set<std::string> g_openedOk;
// Remembers for each missed name whether its folder held other files, so the directory check runs
// once per name however often the guest probes it.
std::map<std::string, bool> g_missClass;
// Guards g_openedOk and g_missClass together; the counters beside them are atomics and need no
// lock.
std::mutex g_missMutex;
std::atomic<uint64_t> g_fileIoOverlaps{0};

bool FileTrace() { return TG_ENV_CACHED(Env_Present, "TG_FILE_TRACE"); }
// When on, Transfer and SetInformation skip the handle's ioMutex, so one thread's seek can land
// between another's seek and its read.
bool FileRacy() { return TG_ENV_CACHED(Env_FirstCharOn, "TG_FILE_RACY"); }

// Folds the spellings of one path into one key: "GAME:\Data\A.bin" and "game:/data/a.bin" both
// give "game:/data/a.bin". The cast to unsigned char matters because tolower is undefined for
// negative values.
std::string MissKey(const std::string& guest) {
  std::string key = guest;
  for (char& c : key) c = c == '\\' ? '/' : char(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

// The not-found code depends on the name alone: "game:\a.bin" contains a backslash and gives
// kStatusNoSuchFile, while a bare "a.bin" gives kStatusNameNotFound.
uint32_t OpenStatusFor(const std::string& guest) {
  return guest.find('\\') != std::string::npos ? kStatusNoSuchFile : kStatusNameNotFound;
}

// Lowercased text before the first colon, so "Game:\x" gives "game"; a name without a colon gives
// an empty string.
std::string DeviceOf(const std::string& guest) {
  size_t colon = guest.find(':');
  if (colon == std::string::npos) return {};
  std::string device = guest.substr(0, colon);
  for (char& c : device) c = char(std::tolower(static_cast<unsigned char>(c)));
  return device;
}

// Besides thinning the log, this decides how files are written: NtCreateFile_x sends a truncating
// open through a partial file only when this is false. Adding a device here therefore also makes
// its saves overwrite in place.
bool ChattyDevice(const std::string& guest) {
  if (guest.find(':') == std::string::npos) return true;
  std::string device = DeviceOf(guest);
  return device == "game" || device == "d";
}

// The count covers all handles together. It logs the first overlap and then every 1024th, so a
// title that overlaps constantly does not flood stderr.
void NoteFileIoOverlap(const FileHandle& file) {
  uint64_t n = g_fileIoOverlaps.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n == 1 || n % 1024 == 0)
    std::fprintf(stderr, "[file] positional-IO OVERLAP #%llu on '%s'%s\n", (unsigned long long)n,
                 file.guestPath.c_str(),
                 FileRacy() ? " (TG_FILE_RACY=1: NOT serialized)" : " (serialized)");
}

// The error_code overload turns a missing or unreadable path into false instead of an exception.
bool IsDirectoryPath(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}
// Zero covers a failed stat and anything that is not a regular file, so a caller cannot tell an
// empty file from a missing one here.
uint64_t HostSize(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
}
// A failed status query reports type none, so it counts as absent. Links are followed, which makes
// a dangling link absent too.
bool PathExists(const std::string& p) {
  std::error_code ec;
  fs::file_type t = fs::status(p, ec).type();
  return t != fs::file_type::not_found && t != fs::file_type::none;
}

// The status block is optional for the guest, so a null one is skipped here and callers need no
// check of their own.
void SetStatus(_XIO_STATUS_BLOCK* status, uint32_t code, uint32_t information) {
  if (status == nullptr) return;
  status->Status = code;
  status->Information = information;
}

// Runs when an open finds no file and its disposition may not create one. It sorts the miss into
// regression, sibling miss or ordinary probe, logs by that class, and returns the status for the
// guest. The first two kinds are logged regardless of the limits below.
uint32_t MissPath(const std::string& guest) {
  uint32_t m = g_misses.fetch_add(1, std::memory_order_relaxed);
  std::string key = MissKey(guest);
  bool alarming = false;
  {
    std::lock_guard lock(g_missMutex);
    if (g_openedOk.count(key) != 0) {
      std::fprintf(stderr,
                   "[kernel] [file] **REGRESSED**: '%s' opened successfully earlier in this run "
                   "and now does not resolve. That is not the title probing for absent content — "
                   "it is ours.\n",
                   guest.c_str());
      alarming = true;
    } else if (g_missClass.count(key) == 0) {
      bool sibling = false;
      std::string translated = VfsTranslate(guest);
      // Cuts the host path to its folder: "/a/b/c.bin" becomes "/a/b". A translated path without a
      // separator leaves sibling false.
      if (size_t sep = translated.find_last_of("/\\"); sep != std::string::npos) {
        std::string dir = translated.substr(0, sep);
        std::error_code ec;
        // The final !ec is needed because is_empty returns false on an error, which would
        // otherwise read as a folder that holds files.
        sibling = fs::is_directory(dir, ec) && !fs::is_empty(dir, ec) && !ec;
      }
      if (sibling) {
        std::fprintf(stderr,
                     "[kernel] [file] SIBLING MISS: '%s' -- its directory exists and holds "
                     "files, so this is not the title probing for content we never shipped. "
                     "Check the extraction and the name translation.\n",
                     guest.c_str());
        alarming = true;
      }
      // Stored for false results as well; the entry's presence is what stops the next miss of this
      // name from scanning the folder again.
      g_missClass[key] = sibling;
    }
  }
  // m is the count before this miss, so the first 32 misses are logged. After that an ordinary
  // miss on a chatty device is silent unless tracing is on.
  if (alarming || m < 32 || FileTrace() || !ChattyDevice(guest))
    std::fprintf(stderr, "[kernel] NtCreateFile('%s') -> not found\n", guest.c_str());
  return OpenStatusFor(guest);
}

// The stream position moved to a byte offset: 0, or the status of a refused offset.
uint32_t SeekTo(FILE* stream, int64_t offset) {
  if (offset < 0) return kStatusInvalidParameter;
  // Seeking beyond the end of the file is accepted; a read from there then gets zero bytes and
  // reports end of file.
  return fseeko(stream, off_t(offset), SEEK_SET) == 0 ? kStatusSuccess : kStatusUnsuccessful;
}

using FileRef = HeldObject<FileHandle>;

// Gives 0 for null and for host memory outside the guest's range, such as a status block on a host
// stack, so the result can go to an APC or a log line without a further check.
uint32_t GuestAddressOf(const void* host) {
  return host != nullptr && MmIsGuestPointer(host) ? MmGetGuestAddress(host) : 0;
}

// Call this only after the status block is filled: a thread woken by the event, or the APC that
// receives the block's guest address, may read it at once.
void Complete(uint32_t event, uint32_t apcRoutine, uint32_t apcContext,
              const _XIO_STATUS_BLOCK* status) {
  SignalGuestEvent(event);
  if (apcRoutine != 0) QueueThreadApc(apcRoutine, apcContext, GuestAddressOf(status));
}

// Either transfer; `data` is the destination of a read or the source of a write.
uint32_t Transfer(bool write, uint32_t handle, uint32_t event, uint32_t apcRoutine,
                  uint32_t apcContext, _XIO_STATUS_BLOCK* status, void* data, uint32_t length,
                  be<int64_t>* offset) {
  // Preset so that each early return below leaves a failed status and zero bytes in the block
  // instead of what the guest had there.
  SetStatus(status, kStatusUnsuccessful, 0);
  FileRef ref(handle);
  FileHandle* file = ref.get();
  // Directories are opened without a stream, so a transfer on a directory handle ends here as
  // well.
  if (file == nullptr || file->stream == nullptr) return kStatusInvalidHandle;
  if (data == nullptr) return kStatusInvalidParameter;
  // The permission was fixed at open time. This return, like the ones above it, signals no event
  // and queues no APC.
  if (write && !file->writable) {
    std::fprintf(stderr,
                 "[kernel] NtWriteFile('%s', %u bytes): handle is READ-ONLY — the open did not ask "
                 "for write access\n",
                 file->guestPath.c_str(), length);
    return kStatusAccessDenied;
  }
  const int64_t at = offset != nullptr ? int64_t(*offset) : kCurrentPosition;
  // Raised before the lock is taken, so a thread that is merely waiting for its turn also counts
  // as an overlap. A previous value other than 0 means another transfer on this handle has not
  // finished.
  if (file->inFlight.fetch_add(1, std::memory_order_acq_rel) != 0) NoteFileIoOverlap(*file);
  // The seek and the transfer must share one lock because the stream has a single position.
  // Without it, a read at 0 and a read at 4096 on two threads could both take their bytes from
  // 4096.
  std::unique_lock<std::mutex> lock(file->ioMutex, std::defer_lock);
  if (!FileRacy()) lock.lock();
  uint32_t result = at == kCurrentPosition ? kStatusSuccess : SeekTo(file->stream, at);
  if (result != kStatusSuccess) {
    // A refused offset moves nothing and completes nothing.
    file->inFlight.fetch_sub(1, std::memory_order_acq_rel);
    return result;
  }
  size_t done = 0;
  int error = 0;
  {
    if (write) {
      done = std::fwrite(data, 1, length, file->stream);
      // Saved before the flush, which can overwrite errno.
      error = errno;
      // fwrite's count can miss a full disk that only the flush finds.
      if (std::fflush(file->stream) != 0 && done == length) {
        error = errno;
        // The data was accepted into the buffer but its flush failed, so the write is reported as
        // zero bytes and takes the failure path below. A write that was already short keeps its
        // own count and error.
        done = 0;
      }
      off_t position = ftello(file->stream);
      // Size only grows here: 16 bytes written at offset 100 end at 116, which raises a size of 50
      // to 116 but leaves 4096 alone. The position > 0 test keeps ftello's -1 from turning into a
      // huge unsigned value.
      if (position > 0 && uint64_t(position) > file->size) file->size = uint64_t(position);
      result = done < length ? kStatusUnsuccessful : kStatusSuccess;
    } else {
      done = std::fread(data, 1, length, file->stream);
      // A partial read succeeds and reports its count; end of file is returned only when bytes
      // were asked for and none came. A zero-length read succeeds.
      result = done == 0 && length != 0 ? kStatusEndOfFile : kStatusSuccess;
    }
  }
  file->inFlight.fetch_sub(1, std::memory_order_acq_rel);
  if (write) {
    std::fprintf(stderr,
                 "[kernel] NtWriteFile('%s', %u bytes @ %lld) -> %zu written, file is now %llu "
                 "bytes (apc=%08X event=%08X)\n",
                 file->guestPath.c_str(), length, (long long)(offset != nullptr ? at : -1), done,
                 (unsigned long long)file->size.load(), apcRoutine, event);
    if (result == kStatusUnsuccessful && done < length) {
      // The flag is sticky. Later successful writes do not clear it, and for a replacement Retire
      // then discards the partial file and keeps the previous save.
      file->failed = true;
      std::fprintf(stderr, "[kernel] NtWriteFile('%s'): SHORT WRITE — %s\n",
                   file->guestPath.c_str(), strerror(error != 0 ? error : EIO));
    }
  } else if (FileTrace()) {
    std::fprintf(stderr,
                 "[kernel] NtReadFile('%s', %u bytes @ %lld) -> %zu into %08X (apc=%08X "
                 "event=%08X)\n",
                 file->guestPath.c_str(), length, (long long)(offset != nullptr ? at : -1), done,
                 GuestAddressOf(data), apcRoutine, event);
  }
  // Information carries the byte count. It must be written before Complete, which lets the guest
  // look at the block.
  SetStatus(status, result, uint32_t(done));
  Complete(event, apcRoutine, apcContext, status);
  return result;
}
}  // namespace

// Follows guest pointers from the attributes to the string header and then to its bytes, checking
// each range before reading it. A null or refused pointer gives an empty string, which the callers
// answer with kStatusInvalidParameter.
std::string ObjectPath(const _XOBJECT_ATTRIBUTES* attributes) {
  if (attributes == nullptr) return {};
  uint32_t nameAddress = attributes->ObjectName.guest();
  if (nameAddress == 0) return {};
  auto* name =
      reinterpret_cast<const _XANSI_STRING*>(MmGetHostRange(nameAddress, sizeof(_XANSI_STRING)));
  if (name == nullptr || name->Buffer.guest() == 0) return {};
  uint16_t length = name->Length;
  const uint8_t* bytes = MmGetHostRange(name->Buffer.guest(), length);
  if (bytes == nullptr) return {};
  // The string is built from its stored length, so the guest's name does not need a terminator.
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

// Resolves the name, applies the disposition, then creates the handle and its stream. The order
// matters: name and disposition are settled before a kernel object exists, and once it does, a
// failure has to destroy it. The unnamed parameters are ignored.
uint32_t NtCreateFile_x(be<uint32_t>* handleOut, uint32_t access, _XOBJECT_ATTRIBUTES* attributes,
                        _XIO_STATUS_BLOCK* status, uint64_t*, uint32_t, uint32_t,
                        uint32_t disposition, uint32_t options) {
  // Cleared first so that a failed open leaves handle 0, which callers can test.
  if (handleOut != nullptr) *handleOut = 0;
  SetStatus(status, kStatusNoSuchFile, 0);
  const std::string guest = ObjectPath(attributes);
  if (guest.empty()) return kStatusInvalidParameter;
  // Write access comes from the access bits or from a disposition that creates or replaces. Access
  // 0x80100080 with disposition 1 matches neither and is read-only; 0x40100080 is writable through
  // 0x40000000. Disposition 3 does not grant writing by itself.
  const bool writable = (access & (0x40000000u | 0x10000000u | 0x2u | 0x4u)) != 0 ||
                        disposition == 0 || disposition == 2 || disposition == 4 ||
                        disposition == 5;
  std::string host = VfsResolveExisting(guest);
  // A write acts on the shipped path: an overlay (a mod, say) is never written through.
  if (writable && !host.empty() && VfsIsOverlayPath(host)) {
    host = VfsTranslate(guest);
    // When only the overlay has the file, the shipped path counts as missing. A creating
    // disposition then makes it there, and dispositions 1 and 4 report a miss.
    if (!PathExists(host)) host.clear();
  }
  const bool existed = !host.empty();
  bool directory = false;
  // Disposition 2 only creates, so an existing path is a collision and is left untouched.
  if (disposition == 2 && existed) return kStatusNameCollision;
  if (existed) {
    directory = IsDirectoryPath(host);
    if ((options & 0x40) != 0 && directory) return kStatusNotADirectory;
  } else if (disposition == 0 || disposition == 2 || disposition == 3 || disposition == 5) {
    host = VfsTranslate(guest);
    // An empty translation means no mounted device matches the name, so there is no host folder to
    // create it in.
    if (host.empty()) {
      std::fprintf(stderr,
                   "[kernel] NtCreateFile('%s', disposition %u): device is not mounted, so there "
                   "is nowhere to create it\n",
                   guest.c_str(), disposition);
      return OpenStatusFor(guest);
    }
    std::error_code ec;
    // The error is not examined here: if the folder could not be made, opening the file below
    // fails and reports it.
    fs::create_directories(fs::path(host).parent_path(), ec);
    // The name is about to start existing, so the file system layer is told to forget it, as
    // Retire does after its rename.
    VfsForget(guest);
  } else {
    return MissPath(guest);
  }
  if ((options & 0x1) != 0 && !directory) return kStatusFileIsADirectory;

  // Information tells the guest what happened: 0 superseded, 1 opened, 2 created, 3 overwritten.
  // Absence is tested first, so disposition 5 reports 2 on a new file and 3 on an existing one.
  uint32_t information = 1;
  bool truncate = false;
  const char* word = "opened";
  if (!existed) {
    information = 2, truncate = true, word = "created";
  } else if (disposition == 0) {
    information = 0, truncate = true, word = "superseded";
  } else if (disposition == 4 || disposition == 5) {
    information = 3, truncate = true, word = "overwritten";
  }

  FileHandle* file = CreateKernelObject<FileHandle>();
  if (file == nullptr) return kStatusNoMemory;
  const uint32_t handle = KernelHandleOf(file);
  file->guestPath = guest;
  {
    std::lock_guard lock(g_missMutex);
    // Directories are recorded too. A later miss under the same key is then logged by MissPath as
    // a regression.
    g_openedOk.insert(MissKey(guest));
  }
  file->hostPath = host;
  file->directory = directory;
  file->writable = writable;
  // A directory handle keeps a null stream, which is how Transfer and SetInformation recognise
  // that it has no data to move.
  if (!directory) {
    // "w+b" empties the file, while "r+b" keeps its content and allows writing. Truncation without
    // write access arises only for disposition 3 on a missing file, which is handled below.
    const char* mode = writable ? (truncate ? "w+b" : "r+b") : "rb";
    const char* failedCall = nullptr;
    // From here the guest writes to a partial file, and host keeps its old content, or stays
    // absent, until the last close renames the partial over it. Writable opens that keep the
    // content use "r+b" and change the file directly.
    if (writable && truncate && !ChattyDevice(guest)) {
      file->stream = OpenPartialBeside(host, &file->partialPath, &failedCall);
    } else {
      // An open-if without write access makes the empty file it then reads.
      if (!writable && !existed)
        if (FILE* made = std::fopen(host.c_str(), "ab")) std::fclose(made);
      file->stream = std::fopen(host.c_str(), mode);
    }
    // failedCall is set only when the partial file could not be made, which separates this message
    // from that of a plain fopen failure.
    if (file->stream == nullptr && failedCall != nullptr) {
      // The replacement's own file beside the save could not be made.
      std::fprintf(stderr,
                   "[kernel] NtCreateFile('%s'): resolved to %s but %s of the file beside it "
                   "failed: %s\n",
                   guest.c_str(), host.c_str(), failedCall, strerror(errno));
      DestroyKernelObject(handle);
      return kStatusUnsuccessful;
    }
    if (file->stream == nullptr) {
      std::fprintf(stderr,
                   "[kernel] NtCreateFile('%s'): resolved to %s but fopen(\"%s\") failed: %s\n",
                   guest.c_str(), host.c_str(), mode, strerror(errno));
      // The stream is null at this point, so Retire returns at once and touches no host file.
      DestroyKernelObject(handle);
      return kStatusUnsuccessful;
    }
    // A truncating open starts at 0 without asking the host, because with a partial file the path
    // still names the old save and would give its size.
    file->size = truncate ? 0 : HostSize(host);
  }
  // The handle is published only now, when nothing further can fail.
  if (handleOut != nullptr) *handleOut = handle;
  SetStatus(status, kStatusSuccess, information);
  if (!ChattyDevice(guest))
    std::fprintf(stderr,
                 "[kernel] NtCreateFile('%s') -> handle %08X, %s, disposition %u (%s), access "
                 "%08X\n",
                 guest.c_str(), handle, writable ? "WRITABLE" : "read-only", disposition, word,
                 access);
  uint32_t n = g_opens.fetch_add(1, std::memory_order_relaxed);
  // n starts at 0, so the first 512 opens are logged and after them every 64th, unless tracing
  // asks for all.
  if (n < 512 || n % 64 == 0 || FileTrace())
    std::fprintf(stderr, "[kernel] NtCreateFile #%u '%s' -> handle %08X (%llu bytes%s)\n", n,
                 guest.c_str(), handle, (unsigned long long)file->size.load(),
                 directory ? ", directory" : "");
  return kStatusSuccess;
}

uint32_t NtReadFile_x(uint32_t handle, uint32_t event, uint32_t apcRoutine, uint32_t apcContext,
                      _XIO_STATUS_BLOCK* status, void* buffer, uint32_t length,
                      be<int64_t>* offset) {
  return Transfer(false, handle, event, apcRoutine, apcContext, status, buffer, length, offset);
}

uint32_t NtWriteFile_x(uint32_t handle, uint32_t event, uint32_t apcRoutine, uint32_t apcContext,
                       _XIO_STATUS_BLOCK* status, const void* data, uint32_t length,
                       be<int64_t>* offset) {
  // Dropping const is sound because the write branch of Transfer only reads from the buffer.
  return Transfer(true, handle, event, apcRoutine, apcContext, status, const_cast<void*>(data),
                  length, offset);
}

namespace {
// Checks the attributes structure alone; the name it points to is checked by ObjectPath.
bool CheckedAttributes(const GuestArgs& a, int k, _XOBJECT_ATTRIBUTES** out) {
  return CheckedArg(a, k, sizeof(_XOBJECT_ATTRIBUTES), out);
}

// Fills the 56-byte record shared by NtQueryFullAttributesFile and information class 34. The size
// at offset 32 is rounded up to whole 2048-byte units, so 5000 becomes 6144, and offset 40 holds
// the exact size. Fields not set here stay zero. Values are stored big-endian for the guest.
void FillNetworkOpen(uint8_t* out, uint64_t size, bool directory) {
  std::memset(out, 0, 56);
  *reinterpret_cast<be<uint64_t>*>(out + 32) = (size + 2047) / 2048 * 2048;
  *reinterpret_cast<be<uint64_t>*>(out + 40) = size;
  *reinterpret_cast<be<uint32_t>*>(out + 48) = directory ? 0x10u : 0x20u;
}

// Serves both imports. An open has no disposition argument, so it is fixed at 1, which never
// creates, and its options come from argument 6 instead of 9.
void CreateImport(PPCContext& ctx, uint8_t* base, bool open) {
  GuestArgs a{ctx, base};
  be<uint32_t>* handleOut;
  _XOBJECT_ATTRIBUTES* attributes;
  _XIO_STATUS_BLOCK* status;
  // CheckedArg lets null pointers through. NtCreateFile_x tolerates a null handle or status
  // pointer and refuses null attributes through the empty path.
  if (!CheckedArg(a, 1, 4, &handleOut) || !CheckedAttributes(a, 3, &attributes) ||
      !CheckedArg(a, 4, sizeof(_XIO_STATUS_BLOCK), &status)) {
    GuestResult(ctx, kStatusInvalidParameter);
    return;
  }
  uint32_t disposition = open ? 1 : a.U32(8);
  uint32_t options = open ? a.U32(6) : a.U32(9);
  GuestResult(ctx, NtCreateFile_x(handleOut, a.U32(2), attributes, status, nullptr, 0, 0,
                                  disposition, options));
}

void TransferImport(PPCContext& ctx, uint8_t* base, bool write) {
  GuestArgs a{ctx, base};
  _XIO_STATUS_BLOCK* status;
  uint8_t* buffer;
  be<int64_t>* offset;
  // The buffer is checked against the full length in argument 7, so a range that runs out of guest
  // memory is refused before the stream moves. A null offset passes and means the current
  // position.
  if (!CheckedArg(a, 5, sizeof(_XIO_STATUS_BLOCK), &status) ||
      !CheckedArg(a, 6, a.U32(7), &buffer) || !CheckedArg(a, 8, 8, &offset)) {
    GuestResult(ctx, kStatusInvalidParameter);
    return;
  }
  GuestResult(ctx, Transfer(write, a.U32(1), a.U32(2), a.U32(3), a.U32(4), status, buffer, a.U32(7),
                            offset));
}
}  // namespace

TG_IMPORT(NtCreateFile) { CreateImport(ctx, base, false); }
TG_IMPORT(NtOpenFile) { CreateImport(ctx, base, true); }
TG_IMPORT(NtReadFile) { TransferImport(ctx, base, false); }
TG_IMPORT(NtWriteFile) { TransferImport(ctx, base, true); }

TG_IMPORT(NtQueryFullAttributesFile) {
  GuestArgs a{ctx, base};
  _XOBJECT_ATTRIBUTES* attributes;
  uint8_t* out;
  if (!CheckedAttributes(a, 1, &attributes) || !CheckedArg(a, 2, 56, &out)) {
    GuestResult(ctx, kStatusInvalidParameter);
    return;
  }
  // Cleared before the lookup, so a miss leaves zeros in the guest's record.
  if (out != nullptr) std::memset(out, 0, 56);
  std::string guest = ObjectPath(attributes);
  if (guest.empty()) {
    GuestResult(ctx, kStatusInvalidParameter);
    return;
  }
  // Overlays are not bypassed here, so the answer describes the same file a read-only open would
  // get.
  std::string host = VfsResolveExisting(guest);
  if (host.empty()) {
    if (FileTrace())
      std::fprintf(stderr, "[kernel] NtQueryFullAttributesFile('%s') -> not found\n",
                   guest.c_str());
    GuestResult(ctx, OpenStatusFor(guest));
    return;
  }
  // Tested after the lookup, so a missing name gets its not-found status even when the guest gave
  // no record.
  if (out == nullptr) {
    GuestResult(ctx, kStatusInvalidParameter);
    return;
  }
  bool directory = IsDirectoryPath(host);
  FillNetworkOpen(out, directory ? 0 : HostSize(host), directory);
  GuestResult(ctx, kStatusSuccess);
}

namespace {
// Builds the answer in a local record and copies out what fits, so a short guest buffer is never
// overrun. An unhandled class leaves the buffer untouched and the status block as
// InformationImport preset it.
uint32_t QueryInformation(FileHandle* file, _XIO_STATUS_BLOCK* status, uint8_t* buffer,
                          uint32_t length, uint32_t infoClass) {
  if (length == 0 || buffer == nullptr) return kStatusInvalidParameter;
  uint8_t record[56] = {};
  size_t recordSize = 0;
  const uint64_t size = file->size;  // a write on another thread may raise it meanwhile
  if (infoClass == 5) {
    *reinterpret_cast<be<uint64_t>*>(record) = (size + 2047) / 2048 * 2048;
    *reinterpret_cast<be<uint64_t>*>(record + 8) = size;
    *reinterpret_cast<be<uint32_t>*>(record + 16) = 1u;
    record[21] = file->directory;
    recordSize = 24;
  } else if (infoClass == 34) {
    FillNetworkOpen(record, size, file->directory != 0);
    recordSize = 56;
  } else if (infoClass == 14) {
    // A directory has no stream and reports position 0, as does a failed ftello.
    off_t position = file->stream != nullptr ? ftello(file->stream) : 0;
    *reinterpret_cast<be<uint64_t>*>(record) = uint64_t(position < 0 ? 0 : position);
    recordSize = 8;
  } else {
    std::fprintf(stderr, "[kernel] NtQueryInformationFile: unhandled class 0x%X on '%s' (len %u)\n",
                 infoClass, file->guestPath.c_str(), length);
    return kStatusNotImplemented;
  }
  // A long buffer gets a zeroed tail and a short one a cut record, while Information reports the
  // buffer length. Class 14 with 16 bytes returns 8 bytes of position, 8 zeros and Information 16.
  std::memset(buffer, 0, length);
  std::memcpy(buffer, record, std::min<size_t>(recordSize, length));
  SetStatus(status, kStatusSuccess, length);
  return kStatusSuccess;
}

// Only class 14, the stream position, can be set. The new position is the one Transfer uses when
// the guest passes no offset.
uint32_t SetInformation(FileHandle* file, _XIO_STATUS_BLOCK* status, uint8_t* buffer,
                        uint32_t length, uint32_t infoClass) {
  if (infoClass != 14 || length < 8 || buffer == nullptr || file->stream == nullptr) {
    std::fprintf(stderr, "[kernel] NtSetInformationFile: unhandled class 0x%X on '%s' (len %u)\n",
                 infoClass, file->guestPath.c_str(), length);
    return kStatusNotImplemented;
  }
  int64_t offset = *reinterpret_cast<be<int64_t>*>(buffer);
  uint32_t result;
  {
    // Takes the same lock as Transfer, so the position cannot move between another thread's seek
    // and its read or write.
    std::unique_lock<std::mutex> lock(file->ioMutex, std::defer_lock);
    if (!FileRacy()) lock.lock();
    result = SeekTo(file->stream, offset);
  }
  // After a refused offset the block keeps the failure preset by InformationImport, and the reason
  // is in the return value.
  if (result == kStatusSuccess) SetStatus(status, kStatusSuccess, length);
  return result;
}

// Both information imports: r3 handle, r4 status block, r5 buffer, r6 length, r7 class.
void InformationImport(PPCContext& ctx, uint8_t* base,
                       uint32_t (*op)(FileHandle*, _XIO_STATUS_BLOCK*, uint8_t*, uint32_t,
                                      uint32_t)) {
  GuestArgs a{ctx, base};
  _XIO_STATUS_BLOCK* status;
  uint8_t* buffer;
  // Read first because the buffer check depends on it.
  const uint32_t length = a.U32(4);
  if (!CheckedArg(a, 2, sizeof(_XIO_STATUS_BLOCK), &status) || !CheckedArg(a, 3, length, &buffer)) {
    GuestResult(ctx, kStatusInvalidParameter);
    return;
  }
  // Preset before the handle lookup, so a bad handle also leaves a failed status in the block.
  SetStatus(status, kStatusUnsuccessful, 0);
  FileRef ref(a.U32(1));
  GuestResult(ctx, ref.get() == nullptr ? kStatusInvalidHandle
                                        : op(ref.get(), status, buffer, length, a.U32(5)));
}
}  // namespace

TG_IMPORT(NtQueryInformationFile) { InformationImport(ctx, base, QueryInformation); }
TG_IMPORT(NtSetInformationFile) { InformationImport(ctx, base, SetInformation); }
