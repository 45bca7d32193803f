// Passes of the worker whose services are not built yet. Each answers with the wait its
// caller expects, and every performer completes its op, so no ticket stays in flight.
#include <utility>

#include "qnet/client_impl.h"

namespace qnet {

namespace {
template <class R>
R FromResponse(const Response& resp) {
  R r;
  r.status = resp.status;
  r.ok = resp.error.empty() && resp.status >= 200 && resp.status <= 299;
  if (!r.ok) FailFromResponse(resp, r.error, r.status);
  return r;
}
}  // namespace

void Client::Impl::SyncSocial() {}
void Client::Impl::DrainQueue() {}

void Client::Impl::FinishSocialOp(SessionOp op, const Response& r) {
  StoreResult(social_results, kResultCap, op, FromResponse<SocialResult>(r));
}

int64_t Client::Impl::PumpGateway(int64_t) { return kIdleWaitMs; }

void Client::Impl::DropGateway(const std::string&) {
  gateway.Close(1000, "");
  gateway_up.store(false);
}

int64_t Client::Impl::PumpPeering() { return kIdleWaitMs; }

}  // namespace qnet
