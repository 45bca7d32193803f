// The op queue and its tickets: refusals, polling, forgetting and the result caps.
#include <string>

#include <gtest/gtest.h>

#include "tests/qnet/client_harness.h"

namespace {
using qnet::Client;
using Op = Client::Impl::SessionOp;

// Exercises the op queue of Client::Impl directly, without any test calling Start, so an accepted
// op stays in ops until the test removes it. EnqueueSessionOp gives out a ticket either way: an
// accepted op joins ops and sets wake, while a refused one files a failure straight into the
// result map of its family. StoreResult files finished ops in the same maps under a cap, and Poll
// or Forget takes them out again. Poll answers 0 for an unknown ticket, 1 for pending, 2 for
// success and 3 for failure.
Op MakeOp(uint32_t kind, std::string path = "/v1/thing") {
  Op op;
  op.method = "GET";
  op.path = std::move(path);
  op.kind = kind;
  return op;
}

class ClientQueue : public ClientHarness {};

// A refusal still uses up a ticket, so the caller learns the reason through Poll like any other
// failure. Sign-in and recovery kinds must pass without an access token, since a signed-out client
// could not sign in otherwise.
TEST_F(ClientQueue, FirstTicketIsOneAndRefusalsStoreFailuresWithoutWaking) {
  struct Case {
    const char* name;
    bool offline, server, token;
    uint32_t kind;
    const char* code;  // "" = queued
  } cases[] = {
      {"offline", true, true, true, 1, "offline"},
      {"no server", false, false, true, 1, "no_server"},
      {"no token", false, true, false, 10, "signed_out"},
      {"no token, sign-in", false, true, false, qnet::kAuth, ""},
      {"no token, recovery", false, true, false, qnet::kAuthForgot, ""},
      {"queued", false, true, true, 30, ""},
  };
  for (const Case& c : cases) {
    // A new client for each case restarts the ticket counter, which is why each case expects
    // ticket 1.
    Client client;
    Client::Impl& s = client.impl();
    s.offline = c.offline;
    if (c.server) s.transport.set_base_url(api.base_url());
    if (c.token) s.access_token = "at";
    const uint64_t t = s.EnqueueSessionOp(MakeOp(c.kind));
    EXPECT_EQ(t, 1u) << c.name;
    EXPECT_EQ(s.next_ticket, 2u) << c.name;
    if (*c.code) {
      EXPECT_FALSE(s.wake) << c.name;
      EXPECT_TRUE(s.ops.empty()) << c.name;
      Client::SessionResult sr;
      Client::SocialResult so;
      // The result type passed to Poll has to match the family of the kind: kind 10 is social, so
      // its refusal is read through so and not sr.
      int got = qnet::FamilyOf(c.kind) == qnet::ResultFamily::kSocial ? client.Poll(t, so)
                                                                      : client.Poll(t, sr);
      EXPECT_EQ(got, 3) << c.name;
      // Only one of the two results was filled and the other still has an empty error, so the
      // joined text equals the single code.
      EXPECT_EQ(sr.error + so.error, c.code) << c.name;
      EXPECT_EQ(sr.status + so.status, 0) << c.name;
    } else {
      EXPECT_TRUE(s.wake) << c.name;
      ASSERT_EQ(s.ops.size(), 1u) << c.name;
      EXPECT_EQ(s.ops.front().ticket, 1u) << c.name;
    }
  }
}

TEST_F(ClientQueue, SixtyFifthOpIsRefusedAsTooManyPending) {
  Client client;
  Client::Impl& s = client.impl();
  s.transport.set_base_url(api.base_url());
  s.access_token = "at";
  for (int i = 0; i < 64; ++i) s.EnqueueSessionOp(MakeOp(1));
  // The 64 accepted ops left wake set, so it is cleared here to show that the refused one does not
  // set it again.
  s.wake = false;
  const uint64_t t = s.EnqueueSessionOp(MakeOp(1));
  EXPECT_EQ(t, 65u);
  EXPECT_FALSE(s.wake);
  Client::SessionResult r;
  EXPECT_EQ(client.Poll(t, r), 3);
  EXPECT_EQ(r.error, "too_many_pending");
}

TEST_F(ClientQueue, PollAnswersQueuedInFlightStoredAndUnknown) {
  Client client;
  Client::Impl& s = client.impl();
  s.transport.set_base_url(api.base_url());
  s.access_token = "at";
  const uint64_t queued = s.EnqueueSessionOp(MakeOp(1));
  Client::SessionResult r;
  EXPECT_EQ(client.Poll(queued, r), 1);
  // Ticket 9 was never in ops, so the in-flight mark alone has to make Poll answer 1.
  s.inflight_ticket = 9;
  EXPECT_EQ(client.Poll(9, r), 1);
  Op done = MakeOp(1);
  done.ticket = 9;
  Client::SessionResult ok;
  ok.ok = true;
  // Storing the result also clears the in-flight mark, so ticket 9 goes from pending to finished
  // in one call.
  s.StoreResult(s.session_results, qnet::kResultCap, done, ok);
  EXPECT_EQ(s.inflight_ticket, 0u);
  EXPECT_EQ(client.Poll(9, r), 2);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(client.Poll(9, r), 0) << "a polled result is moved out";
  EXPECT_EQ(client.Poll(77, r), 0);
  // Another family's poll does not see it.
  Client::SocialResult so;
  // The op is still in ops, and a queued ticket answers 1 even when polled with the result type of
  // another family.
  EXPECT_EQ(client.Poll(queued, so), 1);
}

TEST_F(ClientQueue, ForgetDropsStoredQueuedAndInFlight) {
  Client client;
  Client::Impl& s = client.impl();
  s.transport.set_base_url(api.base_url());
  s.access_token = "at";
  const uint64_t queued = s.EnqueueSessionOp(MakeOp(1));
  const uint64_t flying = s.EnqueueSessionOp(MakeOp(10));
  // Going offline only now leaves the first two ops queued, while the third is refused and becomes
  // a stored image failure at once.
  s.offline = true;
  const uint64_t stored = s.EnqueueSessionOp(MakeOp(50));
  client.Forget(queued);
  EXPECT_EQ(s.ops.size(), 1u);
  Client::ImageResult img;
  client.Forget(stored);
  EXPECT_EQ(client.Poll(stored, img), 0);
  s.ops.clear();
  // Emptying ops and setting the mark by hand imitates a worker that has taken the op and is
  // waiting for its answer.
  s.inflight_ticket = flying;
  client.Forget(flying);
  // An op in flight cannot be pulled back, so Forget notes its ticket and StoreResult later drops
  // the result and clears both marks.
  EXPECT_EQ(s.discard_ticket, flying);
  Op op = MakeOp(10);
  op.ticket = flying;
  s.StoreResult(s.social_results, qnet::kResultCap, op, Client::SocialResult{});
  EXPECT_EQ(s.discard_ticket, 0u);
  EXPECT_EQ(s.inflight_ticket, 0u);
  Client::SocialResult so;
  EXPECT_EQ(client.Poll(flying, so), 0);
}

TEST_F(ClientQueue, CapsEvictTheLowestTicket) {
  struct Case {
    uint32_t kind;
    size_t cap;
  } cases[] = {{1, 128}, {30, 128}, {50, 64}};
  for (const Case& c : cases) {
    Client client;
    Client::Impl& s = client.impl();
    // One result more than the cap is stored, so with a cap of 128 ticket 129 pushes out ticket 1
    // and ticket 2 becomes the lowest left.
    for (uint64_t t = 1; t <= c.cap + 1; ++t) {
      Op op = MakeOp(c.kind);
      op.ticket = t;
      if (c.kind == 1)
        s.StoreResult(s.session_results, c.cap, op, Client::SessionResult{});
      else if (c.kind == 30)
        s.StoreResult(s.title_results, c.cap, op, Client::TitleResult{});
      else
        s.StoreResult(s.image_results, c.cap, op, Client::ImageResult{});
    }
    Client::SessionResult sr;
    Client::TitleResult tr;
    Client::ImageResult ir;
    auto poll = [&](uint64_t t) {
      return c.kind == 1    ? client.Poll(t, sr)
             : c.kind == 30 ? client.Poll(t, tr)
                            : client.Poll(t, ir);
    };
    EXPECT_EQ(poll(1), 0) << c.kind;
    // A default result has ok unset, so a ticket that survived answers 3, while an evicted one
    // answers 0.
    EXPECT_EQ(poll(2), 3) << c.kind;
    EXPECT_EQ(poll(c.cap + 1), 3) << c.kind;
  }
}

TEST_F(ClientQueue, RefusalsNeverPolledStayWithinTheCap) {
  Client client;
  Client::Impl& s = client.impl();
  s.offline = true;
  for (int i = 0; i < 300; ++i) s.EnqueueSessionOp(MakeOp(1));
  for (int i = 0; i < 300; ++i) s.EnqueueSessionOp(MakeOp(50));
  EXPECT_EQ(s.session_results.size(), 128u);
  EXPECT_EQ(s.image_results.size(), 64u);
  // Tickets 1 to 300 went to session refusals and the newest 128 remain, so the lowest is 173. The
  // image refusals that followed have their own cap of 64 and evict nothing here.
  EXPECT_EQ(s.session_results.begin()->first, 300u - 127u);
}

// Kinds with no family of their own, such as 31 and 71, fall back to the session family.
TEST(ClientFamily, KindsMapToTheirFamilies) {
  using F = qnet::ResultFamily;
  struct Case {
    uint32_t kind;
    F family;
  } cases[] = {{0, F::kSession},  {2, F::kSession}, {9, F::kSession}, {10, F::kSocial},
               {20, F::kSocial},  {21, F::kSocial}, {29, F::kSocial}, {30, F::kTitle},
               {31, F::kSession}, {40, F::kStats},  {50, F::kImage},  {60, F::kGamercard},
               {70, F::kIssue},   {71, F::kSession}};
  for (const Case& c : cases) EXPECT_EQ(qnet::FamilyOf(c.kind), c.family) << c.kind;
}

// A string under error in the body wins, and otherwise a nonzero status gives http_ plus the
// number. Status 0 means no HTTP answer, so the transport text is used, or unreachable if that is
// empty.
TEST(ClientFailure, ErrorCodeRule) {
  struct Case {
    int64_t status;
    const char* body;
    const char* transport;
    const char* code;
  } cases[] = {
      {0, "", "could not connect", "could not connect"},
      {0, "", "", "unreachable"},
      {503, "", "", "http_503"},
      {404, "{\"error\":\"no_such\"}", "", "no_such"},
      {500, "<html>", "", "http_500"},
      {400, "{\"error\":5}", "", "http_400"},
  };
  for (const Case& c : cases) {
    qnet::Response r;
    r.status = c.status;
    r.body = c.body;
    r.error = c.transport;
    std::string code;
    // Starting from -1 proves that the call writes the status even when it is 0.
    int64_t status = -1;
    qnet::FailFromResponse(r, code, status);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(status, c.status);
  }
}
}  // namespace
