// The client worker: the op queue and its tickets, the completion step, the authenticated
// request with its token renewal, and the loop that syncs, performs and sleeps.
#include <algorithm>
#include <chrono>
#include <utility>

#include "qnet/client_impl.h"

namespace qnet {

// Runs the client's background loop and the queue that feeds it. EnqueueSessionOp gives an op a
// ticket and either stores a failed result or queues the op and wakes Run. Each pass of Run syncs
// when due, performs at most one queued op, pumps peering and the gateway, then sleeps until a
// deadline or the next wake. Results are kept in one map per family, keyed by ticket and guarded
// by mu. FamilyOf picks the map, so a new kind outside 10 to 29 needs its own case or counts as a
// session kind.
ResultFamily FamilyOf(uint32_t kind) {
  if (kind >= 10 && kind <= 29) return ResultFamily::kSocial;
  switch (kind) {
    case kTitleRead:
      return ResultFamily::kTitle;
    case kStatsRead:
      return ResultFamily::kStats;
    case kImageRead:
      return ResultFamily::kImage;
    case kGamercardRead:
      return ResultFamily::kGamercard;
    case kIssue:
      return ResultFamily::kIssue;
    default:
      return ResultFamily::kSession;
  }
}

// A transport error or status 0 gives r.error, or "unreachable" when that is empty. Otherwise
// r.ErrorCode() is used, and when it is empty the status stands in, so a bare 503 becomes
// "http_503".
void FailFromResponse(const Response& r, std::string& error, int64_t& status) {
  status = r.status;
  if (!r.error.empty() || r.status == 0) {
    error = r.error.empty() ? "unreachable" : r.error;
    return;
  }
  error = r.ErrorCode();
  if (error.empty()) error = "http_" + std::to_string(r.status);
}

Client::Impl::Impl() {
  // The steady clock does not jump when the system time is changed, so waits worked out from Now
  // stay right.
  now_ms = [] {
    return int64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count() /
                   1000000);
  };
}

int64_t Client::Impl::Now() const { return now_ms(); }

namespace {
template <class R>
R Failed(const std::string& code) {
  R r;
  r.ok = false;
  r.error = code;
  r.status = 0;
  return r;
}
}  // namespace

// The caller must hold mu, since the result maps are written here without locking. Images have a
// cap of their own.
void Client::Impl::StoreFailureLocked(uint32_t kind, uint64_t ticket, const std::string& code) {
  // Refusals obey the caps too: a caller that never polls them must not grow a map forever.
  switch (FamilyOf(kind)) {
    case ResultFamily::kSession:
      return EvictAndPut(session_results, kResultCap, ticket, Failed<SessionResult>(code));
    case ResultFamily::kSocial:
      return EvictAndPut(social_results, kResultCap, ticket, Failed<SocialResult>(code));
    case ResultFamily::kTitle:
      return EvictAndPut(title_results, kResultCap, ticket, Failed<TitleResult>(code));
    case ResultFamily::kStats:
      return EvictAndPut(stats_results, kResultCap, ticket, Failed<StatsResult>(code));
    case ResultFamily::kImage:
      return EvictAndPut(image_results, kImageResultCap, ticket, Failed<ImageResult>(code));
    case ResultFamily::kGamercard:
      return EvictAndPut(gamercard_results, kResultCap, ticket, Failed<GamercardResult>(code));
    case ResultFamily::kIssue:
      return EvictAndPut(issue_results, kResultCap, ticket, Failed<IssueResult>(code));
  }
}

// The flag is set under mu, so a wake that arrives while the worker is busy is kept and its next
// sleep is skipped; a bare notify would be lost.
void Client::Impl::Wake() {
  {
    std::lock_guard<std::mutex> g(mu);
    wake = true;
  }
  cv.notify_all();
}

uint64_t Client::Impl::EnqueueSessionOp(SessionOp op) {
  std::unique_lock<std::mutex> lock(mu);
  const char* refusal = nullptr;
  // The first reason that applies wins, so an offline client with a full queue gets "offline".
  // Only kAuth and kAuthForgot pass without an access token.
  if (offline)
    refusal = "offline";
  else if (!HasServer())
    refusal = "no_server";
  else if (access_token.empty() && op.kind != kAuth && op.kind != kAuthForgot)
    refusal = "signed_out";
  else if (ops.size() >= kMaxQueuedOps)
    refusal = "too_many_pending";
  // Taken before the refusal is handled, so the caller gets a ticket either way. It is copied
  // because op is moved into the queue.
  op.ticket = next_ticket++;
  const uint64_t ticket = op.ticket;
  if (refusal) {
    StoreFailureLocked(op.kind, ticket, refusal);
    return ticket;
  }
  ops.push_back(std::move(op));
  wake = true;
  lock.unlock();
  cv.notify_all();
  return ticket;
}

bool Client::Impl::PumpSessionOps() {
  SessionOp op;
  {
    std::lock_guard<std::mutex> g(mu);
    if (ops.empty()) return false;
    op = std::move(ops.front());
    ops.pop_front();
    // Set in the same locked step as the pop, so ForgetTicket finds a ticket either in ops or
    // here.
    inflight_ticket = op.ticket;
  }
  switch (op.kind) {
    case kAuth:
    case kAuthForgot:
      PerformAuthOp(std::move(op));
      break;
    case kTitleRead:
      PerformTitleOp(std::move(op));
      break;
    case kStatsRead:
      PerformStatsOp(std::move(op));
      break;
    case kImageRead:
      PerformImageOp(std::move(op));
      break;
    case kGamercardRead:
      PerformGamercardOp(std::move(op));
      break;
    case kIssue:
      PerformIssueOp(std::move(op));
      break;
    default: {
      Response r = Call(op.method, op.path, op.has_body ? &op.body : nullptr);
      if (FamilyOf(op.kind) == ResultFamily::kSocial)
        FinishSocialOp(std::move(op), r);
      else
        FinishSessionOp(std::move(op), r);
    }
  }
  return true;
}

// Every queued op gets a failed result before the queue is cleared. Both happen under one lock, so
// no op can slip in between and vanish without a result.
void Client::Impl::FailQueuedOps(const std::string& code) {
  std::lock_guard<std::mutex> g(mu);
  for (const SessionOp& op : ops) StoreFailureLocked(op.kind, op.ticket, code);
  ops.clear();
}

void Client::Impl::ForgetTicket(uint64_t ticket) {
  std::lock_guard<std::mutex> g(mu);
  session_results.erase(ticket);
  social_results.erase(ticket);
  title_results.erase(ticket);
  stats_results.erase(ticket);
  image_results.erase(ticket);
  gamercard_results.erase(ticket);
  issue_results.erase(ticket);
  // An op that is still queued is removed and never performed. One already taken by the worker
  // cannot be recalled, so its ticket goes into discard_ticket instead.
  auto it = std::find_if(ops.begin(), ops.end(),
                         [ticket](const SessionOp& op) { return op.ticket == ticket; });
  if (it != ops.end())
    ops.erase(it);
  else if (ticket != 0 && ticket == inflight_ticket)
    discard_ticket = ticket;
}

void Client::Impl::Log(LogLevel level, const std::string& text) const {
  if (options.on_log) options.on_log(level, text);
}

void Client::Impl::Emit(uint32_t kind) const {
  if (!options.on_event) return;
  Event e;
  e.kind = kind;
  e.title_id = options.title_id;
  options.on_event(e);
}

void Client::Impl::Emit(const Event& e) const {
  if (options.on_event) options.on_event(e);
}

void Client::Impl::SetConnected(bool c) {
  bool old;
  {
    std::lock_guard<std::mutex> g(mu);
    old = connected;
    connected = c;
    if (!c && identity.state == 2) identity.state = 1;
  }
  // Sent after mu is released, so the handler may call client methods that lock it.
  if (old != c) Emit(EventKind::kConnectionChanged);
}

void Client::Impl::SetStatus(std::string text) {
  std::lock_guard<std::mutex> g(mu);
  status = std::move(text);
}

std::string Client::Impl::OwnerText() const {
  std::lock_guard<std::mutex> g(mu);
  return HexU64(identity.xuid == kPlaceholderXuid ? 0 : identity.xuid);
}

std::vector<LocalStore::QueuedOp> Client::Impl::PendingWrites() {
  std::lock_guard<std::mutex> g(store_mu);
  return store.PendingOps();
}

int64_t Client::Impl::SendablePending() {
  const std::string owner = OwnerText();
  const std::vector<LocalStore::QueuedOp> queued = PendingWrites();
  int64_t n = 0;
  for (const auto& q : queued)
    if (OwnedBy(q.op, owner)) ++n;
  return n;
}

// Sends the request up to three times: once as it is, again if AdoptRotatedSession succeeds, and
// again if the status is still 401 and RefreshAccessToken succeeds. The bearer is set before each
// send because either step may have changed access_token.
Response Client::Impl::Call(std::string_view method, std::string_view path,
                            const json::Value* body) {
  transport.set_bearer(access_token);
  Response r = transport.Request(method, path, body);
  if (r.status != 401) return r;
  if (AdoptRotatedSession()) {
    transport.set_bearer(access_token);
    r = transport.Request(method, path, body);
  }
  if (r.status == 401 && !refresh_token.empty() && RefreshAccessToken()) {
    transport.set_bearer(access_token);
    r = transport.Request(method, path, body);
  }
  return r;
}

void Client::Impl::Run() {
  int64_t last_sync = 0;
  while (started.load()) {
    const int64_t t = Now();
    bool queued, sign_out, sync_now;
    uint64_t peering;
    {
      std::lock_guard<std::mutex> g(mu);
      queued = !ops.empty();
      peering = peering_session;
      sign_out = sign_out_requested;
      sync_now = sync_requested;
      // Cleared under the same lock as the read, so a request that comes during this pass is kept
      // for the next one.
      sync_requested = false;
    }
    if (sign_out) {
      PerformSignOut();
      queued = false;
    }
    bool may_back_off = true;
    int64_t retry_wait = kIdleWaitMs;
    const bool can_talk = !offline && !access_token.empty() && HasServer();
    if (can_talk) {
      const int64_t retry_at = sync_retry_ms.load();
      // Queued ops and peering cause quick passes, so a sync less than kIdleWaitMs old is not
      // repeated ahead of them.
      if ((queued || peering != 0) && t - last_sync < kIdleWaitMs) {
        may_back_off = false;
      } else if (!sync_now && t < retry_at) {
        // A wake inside a failure's back-off (a flush, a new write) tries nothing before
        // its time: a failing service is not asked again at the wake rate.
        may_back_off = false;
        retry_wait = retry_at - t;
      } else {
        bool ok = SyncIdentity();
        SetConnected(ok);
        last_sync = t;
        if (ok) {
          if (!launcher) SyncTitle();
          SyncSocial();
          if (DrainQueue()) {
            sync_backoff_ms = kFirstBackoffMs;
            sync_retry_ms = 0;
          } else {
            // A write the service did not take: tried again after the failure back-off.
            retry_wait = sync_backoff_ms;
            sync_retry_ms = t + retry_wait;
            sync_backoff_ms =
                int64_t(retry_wait) * 2 >= kMaxBackoffMs ? kMaxBackoffMs : int32_t(retry_wait * 2);
          }
          std::lock_guard<std::mutex> g(mu);
          status = "signed in as " + identity.gamertag;
          may_back_off = false;
        }
      }
    }
    // A performed op makes the wait 0, so the loop comes straight back for the next one.
    const int64_t op_wait = PumpSessionOps() ? 0 : kIdleWaitMs;
    const int64_t peer_wait = peering != 0 ? PumpPeering() : kIdleWaitMs;
    int64_t gateway_wait = kIdleWaitMs;
    if (!offline && !access_token.empty() && HasServer())
      gateway_wait = PumpGateway(t);
    else if (gateway_up.load())
      DropGateway("signed out");
    int64_t w = std::min({op_wait, peer_wait, gateway_wait, retry_wait});
    // Covers a failed identity sync when nothing else wants an early pass; a shorter wait from an
    // op, peering or the gateway skips this back-off.
    if (may_back_off && !offline && !access_token.empty() && w >= kIdleWaitMs) {
      const int32_t d = sync_backoff_ms;
      // A back-off of 4000 becomes 8000, or kMaxBackoffMs if that is not larger. The 64-bit
      // product keeps the comparison from overflowing.
      sync_backoff_ms = int64_t(d) * 2 >= kMaxBackoffMs ? kMaxBackoffMs : d * 2;
      SetStatus("offline: retrying in " + std::to_string(d / 1000) + "s");
      w = d;
      sync_retry_ms = t + d;
    }
    passes.fetch_add(1);
    std::unique_lock<std::mutex> lock(mu);
    // One fixed deadline serves the whole wait, so spurious wakeups do not lengthen the sleep. A
    // negative wait counts as 0.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(w, 0));
    while (started.load() && !wake) {
      if (cv.wait_until(lock, deadline) == std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= deadline)
        break;
    }
    wake = false;
  }
  if (gateway_up.load()) DropGateway("shutting down");
}

}  // namespace qnet
