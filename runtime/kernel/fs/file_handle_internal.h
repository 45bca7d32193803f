// The kernel object behind a guest file handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "runtime/kernel/objects/kernel_objects.h"

class FileHandle final : public KernelObject {
 public:
  FileHandle() = default;
  // Closes the stream; a handle writing beside its target puts the finished file in place,
  // durably, or throws the unfinished one away. The last close does it here, off the kernel
  // lock; the destructor only for a handle that never went through it.
  void Retire() override;
  ~FileHandle() override;

  FILE* stream = nullptr;
  std::string guestPath;
  std::string hostPath;
  // Non-empty while the writes go to a file beside the target (a save being replaced).
  std::string partialPath;
  uint8_t directory = 0;
  uint8_t writable = 0;
  std::atomic<uint64_t> size{0};
  std::mutex ioMutex;
  std::atomic<uint32_t> inFlight{0};
  // A short write or failed flush: the replacement is incomplete and never put in place.
  std::atomic<bool> failed{false};
};

// Opens a unique file beside `target` for writing, named for its writer:
// "<name>.tg-partial.<pid>.XXXXXX", with <name> shortened when the whole would pass the
// host's name limit. First removes the partial files of processes that are gone from the
// folder. On failure returns null with `failedCall` naming the call that failed (errno
// set by it).
FILE* OpenPartialBeside(const std::string& target, std::string* partialPath,
                        const char** failedCall);
// Removes the partial files in `dir` whose writer is gone: those naming a process that no
// longer runs, and the ownerless "<name>.tg-partial.XXXXXX" of earlier builds. A partial of
// a running process, this one included, is its writer's own.
void RemoveDeadPartials(const std::string& dir);
// Flushes the file and its folder entry to the disk.
bool SyncFileAndFolder(FILE* stream, const std::string& path);
// The marker in the names of unfinished replacements, which the save scan skips.
inline constexpr const char* kPartialMarker = ".tg-partial";

// Called on the closing thread just before a replacement is flushed to the disk; null for
// none. Lets a test hold a close inside its sync.
void FileHandle_SetBeforeSyncForTest(void (*hook)());
