// File helpers of the host shell, for every writer that must not lose data.
#pragma once

#include <cstddef>
#include <string>

// Writes all `size` bytes, continuing after partial writes and interruptions; false on any
// other error (the rest is not written).
bool WriteAll(int fd, const void* data, size_t size);
inline bool WriteAll(int fd, const std::string& text) {
  return WriteAll(fd, text.data(), text.size());
}

// Writes the whole file beside the old one ("<path>.tmp"), syncs it and renames it into
// place, then syncs the folder: a crash or a full disk leaves either the old file or the new
// one, never a part of either. On failure the temporary file is removed and the old file
// stays.
bool WriteFileAtomically(const std::string& path, const std::string& text);
