// Whole-file reads, and whole-file writes that a crash or a full disk cannot leave half done.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Writes every byte, retrying short writes and interruptions; false on any error.
bool WriteAll(int fd, std::string_view data);

// The whole file into `out`; false when it cannot be opened or read whole. A file larger
// than `limit` bytes is not read: `out` is left empty, `*tooLarge` (when given) is set and
// the result is true.
bool ReadFileBytes(const std::string& path, std::string& out, uint64_t limit = UINT64_MAX,
                   bool* tooLarge = nullptr);

// Creates or truncates `path` with `mode` and writes `data` whole, synced to the disk unless
// `sync` is false (for files whose reader checks them anyway); false on any error. No
// rename: for a temporary file its caller renames into place.
bool WriteFileWhole(const std::string& path, std::string_view data, unsigned mode = 0644,
                    bool sync = true);

// Replaces `path` with `text` through a temporary file of its own, "<path>.tmp.<pid>.<n>",
// created exclusively (two writers never share one): written whole, synced, renamed into
// place, then the directory synced. A failure removes the temporary file and leaves the
// old file as it was. Temporary files of `path` left by processes that are gone are removed.
bool WriteFileAtomically(const std::string& path, const std::string& text);

// The same through the named temporary file `temp`. With `delete_and_retry`, a failed
// rename deletes `path` and renames once more (for file systems that refuse to rename over
// an existing file); when that fails too, the document is absent until the next write.
// The temporary file gets `mode` even when a stale one of another mode was left behind.
bool WriteFileReplacing(const std::string& temp, const std::string& path, std::string_view text,
                        bool delete_and_retry, unsigned mode = 0644);

// True when no process `pid` runs (one this process may not signal still runs).
bool ProcessGone(long pid);

// Test seam: called with the temporary file's path once its bytes are synced, before the
// rename.
extern void (*g_fileWriteBeforeRename)(const std::string& temp);
