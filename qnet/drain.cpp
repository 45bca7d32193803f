// The offline write queue: a write stamped with its account and queued, and the pass that
// sends the queue in order. A write leaves the queue only once its answer came (a 2xx, or a
// rejection that would block the queue for ever), and only the writes this pass sent are
// acknowledged, so one queued meanwhile waits for the next pass and none is ever lost. A
// process killed between a send and its acknowledgement sends that write again next time.
#include <mutex>
#include <utility>

#include "qnet/client_impl.h"

namespace qnet {

namespace {
using json::Kind;
using json::Value;

bool EightHex(const Value& v) {
  if (v.kind != Kind::kString || v.text.size() != 8) return false;
  for (char c : v.text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

enum class Verdict { kAcknowledge, kStop };

// Busy answers keep the write for later, like a failing service: dropping a rate-limited
// unlock would lose it.
bool Transient4xx(int64_t status) { return status == 408 || status == 425 || status == 429; }
}  // namespace

void Client::Impl::StampOwner(Value& write) {
  uint64_t xuid;
  {
    std::lock_guard<std::mutex> g(mu);
    xuid = identity.xuid;
  }
  if (xuid != 0 && xuid != kPlaceholderXuid) write.Set("xuid", Value::String(HexU64(xuid)));
}

uint64_t Client::Impl::QueueWrite(Value write) {
  StampOwner(write);
  uint64_t seq;
  {
    std::lock_guard<std::mutex> g(store_mu);
    seq = store.Enqueue(std::move(write));
  }
  RefreshPending();
  Wake();
  return seq;
}

void Client::Impl::RefreshPending() {
  const std::string owner = OwnerText();
  std::lock_guard<std::mutex> g(store_mu);
  int64_t n = 0;
  for (const auto& q : store.PendingOps())
    if (OwnedBy(q.op, owner)) ++n;
  pending_writes.store(n);
}

bool Client::Impl::DrainQueue() {
  const std::vector<LocalStore::QueuedOp> queued = PendingWrites();
  if (queued.empty()) {
    // Recounted rather than set to 0: a caller may have queued one since the copy.
    RefreshPending();
    return true;
  }
  const std::string owner = OwnerText();
  const std::string own_title = HexU32(options.title_id);
  std::vector<uint64_t> acknowledged;
  size_t held = 0;
  bool stopped = false;
  for (const LocalStore::QueuedOp& q : queued) {
    const Value& w = q.op;
    const std::string kind = w["kind"].AsString();
    if (!OwnedBy(w, owner)) {
      ++held;
      continue;
    }
    std::string method = "POST", path;
    Value body = Value::Object();
    if (kind == "unlock" || kind == "stats") {
      std::string title = own_title;
      if (w.Has("title")) {
        // The text goes into the request path: only an id may.
        if (!EightHex(w["title"])) {
          Log(LogLevel::kWarning,
              "dropping malformed queued " + kind + " (title is not 8 hex digits)");
          acknowledged.push_back(q.seq);
          continue;
        }
        title = w["title"].text;
      }
      if (kind == "unlock") {
        path = "/v1/me/titles/" + title + "/achievements/unlock";
        body.Set("achievement_ids", w["ids"]);
        if (w.Has("at")) body.Set("client_unlocked_at", w["at"]);
      } else {
        path = "/v1/me/titles/" + title + "/stats";
        body.Set("views", w["views"]);
      }
    } else if (kind == "setting") {
      method = "PUT";
      path = "/v1/me/settings";
      Value one = Value::Object();
      one.Set("id", w["id"]);
      one.Set("value", w["value"]);
      Value list = Value::Array();
      list.Push(std::move(one));
      body.Set("settings", std::move(list));
    } else {
      Log(LogLevel::kWarning, "dropping unknown queued operation: " + kind);
      acknowledged.push_back(q.seq);
      continue;
    }
    const Response r = Call(method, path, &body);
    Verdict v;
    if (!r.error.empty() || r.status == 0) {
      v = Verdict::kStop;
    } else if (r.status >= 200 && r.status <= 299) {
      v = Verdict::kAcknowledge;
    } else if (r.status == 401 || Transient4xx(r.status)) {
      v = Verdict::kStop;
    } else if (r.status >= 400 && r.status <= 499) {
      Log(LogLevel::kWarning, "server rejected a queued " + kind + " (" + std::to_string(r.status) +
                                  " " + r.ErrorCode() + "); dropping it");
      v = Verdict::kAcknowledge;
    } else {
      v = Verdict::kStop;
    }
    if (v == Verdict::kStop) {
      stopped = true;
      break;
    }
    acknowledged.push_back(q.seq);
  }
  if (held > 0)
    Log(LogLevel::kDebug,
        std::to_string(held) + " queued operation(s) belong to another account; holding them");
  if (!acknowledged.empty()) {
    std::lock_guard<std::mutex> g(store_mu);
    store.Acknowledge(acknowledged);
  }
  RefreshPending();
  return !stopped;
}

}  // namespace qnet
