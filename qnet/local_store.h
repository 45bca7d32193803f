// The online client's documents on disk: one framed JSON file per key in one directory,
// written for the owner alone, and the offline write queue. Every change of the queue reads
// the file back and writes it under an exclusive lock of the folder's queue, so processes
// sharing the folder lose none of each other's writes; within a process the owner
// serialises every call. Failures come back only through results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qnet/json.h"

namespace qnet {

// "achievements-" and the title id in 8 lower-case hex digits.
std::string AchievementsDoc(uint32_t title_id);
// 32-bit FNV-1a.
uint32_t Checksum(std::string_view bytes);
// Appends v least significant byte first.
void PutU32(std::string& out, uint32_t v);
// The 16-byte header ("QNLV", version 1, length, checksum) and the payload.
std::string Frame(std::string_view payload);
// The payload of a well-formed frame with ok true; otherwise "" and ok false.
std::string Unframe(std::string_view file_bytes, bool& ok);

class LocalStore {
 public:
  struct QueuedOp {
    uint64_t seq = 0;
    json::Value op;
  };

  // Ops kept at most; the oldest go first.
  static constexpr size_t kQueueCap = 512;

  bool Open(const std::filesystem::path& dir);
  std::filesystem::path PathFor(std::string_view key) const;
  json::Value Load(std::string_view key) const;
  bool Save(std::string_view key, const json::Value& doc);
  bool Remove(std::string_view key);

  uint64_t Enqueue(json::Value op);
  std::vector<QueuedOp> PendingOps() const;
  bool Acknowledge(const std::vector<uint64_t>& seqs);
  size_t PendingCount() const;

  // Reads the queue once; ReloadQueue reads it again when the file changed since.
  void LoadQueue() const;
  void ReloadQueue() const;
  bool WriteQueue();

  std::filesystem::path dir;
  bool enabled = false;
  mutable bool queue_loaded = false;
  mutable uint64_t next_seq = 1;
  mutable std::vector<QueuedOp> ops;
  // The queue file as last read or written here (FileIdentity), so an unchanged file is
  // not read again.
  mutable std::string queue_file;
};

}  // namespace qnet
