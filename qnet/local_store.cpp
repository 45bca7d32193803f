// The local document store: framed files replaced through a rename, and the write queue.
#include "qnet/local_store.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/cpu/core/env.h"
#include "runtime/host/io/file_io.h"

namespace qnet {

namespace {
constexpr char kMagic[4] = {'Q', 'N', 'L', 'V'};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderBytes = 16;
constexpr char kQueueKey[] = "queue";
constexpr char kQueueLock[] = "queue.lock";
// The documents hold the account's e-mail address and tokens: the owner's alone.
constexpr unsigned kDocumentMode = 0600;

// An exclusive lock of the folder's queue for one read-modify-write: another process on the
// same folder waits until the change is on disk. The lock is taken on a file of its own, as
// queue.bin is replaced by a rename and a lock on the old file would not hold the new one.
// Without a lock file (a folder that refuses it) the change goes ahead unlocked.
class QueueFileLock {
 public:
  explicit QueueFileLock(const std::filesystem::path& dir) {
    fd_ =
        open((dir / kQueueLock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kDocumentMode);
    if (fd_ < 0) return;
    while (flock(fd_, LOCK_EX) != 0)
      if (errno != EINTR) break;
  }
  ~QueueFileLock() {
    if (fd_ >= 0) close(fd_);  // closing lets the lock go
  }
  QueueFileLock(const QueueFileLock&) = delete;
  QueueFileLock& operator=(const QueueFileLock&) = delete;

 private:
  int fd_ = -1;
};

// Which file a path names and which version of it: device, inode, size and change time;
// empty when it cannot be looked at.
std::string FileIdentity(const std::filesystem::path& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {};
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_nsec);
}

uint32_t GetU32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// Keys are file-name stems: a separator or a zero byte would reach outside the folder or
// cut the name short, so such keys are refused instead of trusted.
bool GoodKey(std::string_view key) {
  return !key.empty() && key.find('/') == std::string_view::npos &&
         key.find('\0') == std::string_view::npos;
}

// The whole file, or false when it cannot be opened or read, is empty, or is larger than
// any frame the store writes (so a stray huge file is never read).
bool ReadSmallFile(const std::filesystem::path& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
            uint64_t(st.st_size) <= kHeaderBytes + json::kMaxDocumentBytes;
  if (ok) {
    out.resize(size_t(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = read(fd, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += size_t(n);
    }
    // A file that shrank under us is a torn one; the frame check refuses a grown one.
    ok = done == out.size();
  }
  close(fd);
  return ok;
}
}  // namespace

std::string AchievementsDoc(uint32_t title_id) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "achievements-%08" PRIx32, title_id);
  return buf;
}

uint32_t Checksum(std::string_view bytes) {
  uint32_t h = 0x811C9DC5u;
  for (char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

void PutU32(std::string& out, uint32_t v) {
  char b[4] = {char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF), char(v >> 24 & 0xFF)};
  out.append(b, 4);
}

std::string Frame(std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + kHeaderBytes);
  out.append(kMagic, 4);
  PutU32(out, kVersion);
  PutU32(out, uint32_t(payload.size()));
  PutU32(out, Checksum(payload));
  out.append(payload);
  return out;
}

std::string Unframe(std::string_view file_bytes, bool& ok) {
  ok = false;
  if (file_bytes.size() < kHeaderBytes) return {};
  if (file_bytes.substr(0, 4) != std::string_view(kMagic, 4)) return {};
  if (GetU32(file_bytes.data() + 4) != kVersion) return {};
  if (file_bytes.size() - kHeaderBytes != GetU32(file_bytes.data() + 8)) return {};
  std::string_view payload = file_bytes.substr(kHeaderBytes);
  if (GetU32(file_bytes.data() + 12) != Checksum(payload)) return {};
  ok = true;
  return std::string(payload);
}

bool LocalStore::Open(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec && !std::filesystem::is_directory(path, ec)) return false;
  // Creating a directory can succeed where writing in it cannot; find out now.
  const std::filesystem::path probe = path / ".qnet-write-probe";
  int fd =
      open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kDocumentMode);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, "x");
  ok = close(fd) == 0 && ok;
  unlink(probe.c_str());
  if (!ok) return false;
  dir = path;
  enabled = true;
  return true;
}

std::filesystem::path LocalStore::PathFor(std::string_view key) const {
  std::string name(key);
  name += ".bin";
  return dir / name;
}

json::Value LocalStore::Load(std::string_view key) const {
  if (!enabled || !GoodKey(key)) return {};
  std::string bytes;
  if (!ReadSmallFile(PathFor(key), bytes)) return {};
  bool framed = false;
  std::string payload = Unframe(bytes, framed);
  if (!framed) return {};
  json::ParseResult parsed = json::Parse(payload);
  if (!parsed.ok) return {};
  return std::move(parsed.value);
}

bool LocalStore::Save(std::string_view key, const json::Value& doc) {
  if (!enabled || !GoodKey(key)) return false;
  std::string text = doc.Serialize();
  // A text the reader refuses would be a lost write reported as done.
  if (text.size() > json::kMaxDocumentBytes) return false;
  std::string temp(key);
  temp += ".tmp";
  return WriteFileReplacing((dir / temp).string(), PathFor(key).string(), Frame(text), true,
                            kDocumentMode);
}

bool LocalStore::Remove(std::string_view key) {
  if (!enabled || !GoodKey(key)) return false;
  std::error_code ec;
  std::filesystem::remove(PathFor(key), ec);
  return !ec;
}

void LocalStore::LoadQueue() const {
  if (queue_loaded) return;
  queue_loaded = true;
  ops.clear();
  next_seq = 1;
  if (!enabled) return;
  // Taken before the read: a replacement in between makes the next check read again.
  queue_file = FileIdentity(PathFor(kQueueKey));
  json::Value doc = Load(kQueueKey);
  uint64_t stored_next = uint64_t(doc["next_seq"].AsInt(1));
  if (stored_next != 0) next_seq = stored_next;
  auto list = doc.members.find("ops");
  if (doc.kind != json::Kind::kObject || list == doc.members.end() ||
      list->second.kind != json::Kind::kArray)
    return;
  for (json::Value& element : list->second.items) {
    // A negative seq would wrap next_seq to 0, the number that means "not queued".
    int64_t stored = element["seq"].AsInt(0);
    if (stored <= 0) continue;
    uint64_t seq = uint64_t(stored);
    QueuedOp q;
    q.seq = seq;
    if (element.kind == json::Kind::kObject) {
      auto it = element.members.find("op");
      if (it != element.members.end()) q.op = std::move(it->second);
    }
    ops.push_back(std::move(q));
    if (seq >= next_seq) next_seq = seq + 1;
  }
}

bool LocalStore::WriteQueue() {
  json::Value doc = json::Value::Object();
  doc.Set("next_seq", json::Value::Int(int64_t(next_seq)));
  json::Value list = json::Value::Array();
  list.items.reserve(ops.size());
  for (const QueuedOp& q : ops) {
    json::Value entry = json::Value::Object();
    entry.Set("op", q.op);
    entry.Set("seq", json::Value::Int(int64_t(q.seq)));
    list.items.push_back(std::move(entry));
  }
  doc.Set("ops", std::move(list));
  if (!Save(kQueueKey, doc)) return false;
  queue_file = FileIdentity(PathFor(kQueueKey));
  return true;
}

void LocalStore::ReloadQueue() const {
  // Every write replaces the file through a rename, so one this store did not read or write
  // itself has another identity.
  if (queue_loaded && !queue_file.empty() && queue_file == FileIdentity(PathFor(kQueueKey))) return;
  queue_loaded = false;
  LoadQueue();
}

uint64_t LocalStore::Enqueue(json::Value op) {
  if (!enabled) return 0;
  // What another process on this folder queued or acknowledged since is read back first.
  QueueFileLock lock(dir);
  ReloadQueue();
  if (ops.size() >= kQueueCap) {
    size_t drop = ops.size() - (kQueueCap - 1);
    TG_WARN_CAPPED(8,
                   "[qnet] offline queue full (512 writes): dropped the oldest (seq %" PRIu64 ")\n",
                   ops[drop - 1].seq);
    ops.erase(ops.begin(), ops.begin() + std::ptrdiff_t(drop));
  }
  const uint64_t seq = next_seq++;
  ops.push_back(QueuedOp{seq, std::move(op)});
  if (WriteQueue()) return seq;
  ops.pop_back();
  --next_seq;
  return 0;
}

std::vector<LocalStore::QueuedOp> LocalStore::PendingOps() const {
  if (enabled) ReloadQueue();
  return ops;
}

bool LocalStore::Acknowledge(const std::vector<uint64_t>& seqs) {
  if (!enabled || seqs.empty()) return true;
  QueueFileLock lock(dir);
  ReloadQueue();
  auto acked = [&](const QueuedOp& q) {
    return std::find(seqs.begin(), seqs.end(), q.seq) != seqs.end();
  };
  auto keep_end = std::remove_if(ops.begin(), ops.end(), acked);
  if (keep_end == ops.end()) return true;
  ops.erase(keep_end, ops.end());
  return WriteQueue();
}

size_t LocalStore::PendingCount() const {
  if (enabled) ReloadQueue();
  return ops.size();
}

}  // namespace qnet
