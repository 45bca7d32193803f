// The leaderboard read: the request is checked here and refused at once when malformed,
// whatever the client's state; the worker's statistics step reads the views.
#include <memory>
#include <mutex>

#include "qnet/client_impl.h"

namespace qnet {

namespace {
bool Acceptable(const Client::StatsReadRequest& r) {
  if (r.specs.empty() || r.specs.size() > 64) return false;
  if (r.shape == Client::StatsReadRequest::ByXuid) return !r.xuids.empty() && r.xuids.size() <= 101;
  return r.row_count >= 1 && r.row_count <= 100;
}
}  // namespace

uint64_t Client::ReadStats(const StatsReadRequest& request) {
  Impl& s = *impl_;
  if (!Acceptable(request)) {
    std::lock_guard<std::mutex> g(s.mu);
    const uint64_t ticket = s.next_ticket++;
    s.StoreFailureLocked(kStatsRead, ticket, "bad_request");
    return ticket;
  }
  Impl::SessionOp op;
  op.kind = kStatsRead;
  op.stats_request = std::make_shared<const StatsReadRequest>(request);
  return s.EnqueueSessionOp(std::move(op));
}

}  // namespace qnet
