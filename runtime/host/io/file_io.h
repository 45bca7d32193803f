// Whole-file writes that a crash or a full disk cannot leave half done.
#pragma once

#include <string>
#include <string_view>

// Writes every byte, retrying short writes and interruptions; false on any error.
bool WriteAll(int fd, std::string_view data);

// Replaces `path` with `text` through "<path>.tmp": written whole, synced, renamed into
// place, then the directory synced. A failure removes the temporary file and leaves the
// old file as it was.
bool WriteFileAtomically(const std::string& path, const std::string& text);

// The same through the named temporary file `temp`. With `delete_and_retry`, a failed
// rename deletes `path` and renames once more (for file systems that refuse to rename over
// an existing file); when that fails too, the document is absent until the next write.
// The temporary file gets `mode` even when a stale one of another mode was left behind.
bool WriteFileReplacing(const std::string& temp, const std::string& path, std::string_view text,
                        bool delete_and_retry, unsigned mode = 0644);
