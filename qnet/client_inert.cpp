// Passes of the worker whose services are not built yet. Each answers with the wait its
// caller expects, and every performer completes its op, so no ticket stays in flight.
#include <utility>

#include "qnet/client_impl.h"

namespace qnet {

namespace {
template <class R>
R NotAvailable() {
  R r;
  r.ok = false;
  r.error = "not_available";
  return r;
}

template <class R>
R FromResponse(const Response& resp) {
  R r;
  r.status = resp.status;
  r.ok = resp.error.empty() && resp.status >= 200 && resp.status <= 299;
  if (!r.ok) FailFromResponse(resp, r.error, r.status);
  return r;
}
}  // namespace

void Client::Impl::FinishSessionOp(SessionOp op, const Response& r) {
  StoreResult(session_results, kResultCap, op, FromResponse<SessionResult>(r));
}

int64_t Client::Impl::PumpPeering() { return kIdleWaitMs; }

void Client::Impl::PerformTitleOp(SessionOp op) {
  StoreResult(title_results, kResultCap, op, NotAvailable<TitleResult>());
}
void Client::Impl::PerformStatsOp(SessionOp op) {
  StoreResult(stats_results, kResultCap, op, NotAvailable<StatsResult>());
}
void Client::Impl::PerformImageOp(SessionOp op) {
  StoreResult(image_results, kImageResultCap, op, NotAvailable<ImageResult>());
}
void Client::Impl::PerformGamercardOp(SessionOp op) {
  StoreResult(gamercard_results, kResultCap, op, NotAvailable<GamercardResult>());
}
void Client::Impl::PerformIssueOp(SessionOp op) {
  StoreResult(issue_results, kResultCap, op, NotAvailable<IssueResult>());
}

}  // namespace qnet
