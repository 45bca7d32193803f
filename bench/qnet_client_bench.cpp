// The facade's caller-side costs against their floors: CreateSession (record, body, lock,
// push) on a client whose worker takes nothing from the queue, against a bare std::mutex +
// std::deque push of the same record built the same way; identity() against a copy of the
// same struct under a plain mutex (goal: within 1.5x).
#include <deque>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "qnet/client.h"
#include "qnet/client_impl.h"

namespace {
using qnet::Client;

Client::SessionCreateRequest Request() {
  Client::SessionCreateRequest r;
  r.flags = 0x11;
  r.nonce = 0xabc;
  r.public_slots = 4;
  r.private_slots = 2;
  r.contexts = {{0x10, 3}, {0x2, 9}};
  Client::StatProperty p;
  p.id = 0x10000004;
  p.type = 1;
  p.integer = 7;
  r.properties = {p};
  return r;
}

// A client that accepts requests but has no worker: the queue only grows, as behind a worker
// held by a slow request. Emptied (untimed) before it reaches its bound.
void BM_CreateSessionQueued(benchmark::State& state) {
  Client c;
  c.impl().transport.set_base_url("https://127.0.0.1:9");
  c.impl().access_token = "t";
  const Client::SessionCreateRequest req = Request();
  int n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.CreateSession(req));
    if (++n == 60) {
      state.PauseTiming();
      std::lock_guard<std::mutex> g(c.impl().mu);
      c.impl().ops.clear();
      n = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_CreateSessionQueued);

void BM_BareRecordPush(benchmark::State& state) {
  std::mutex mu;
  std::deque<Client::Impl::SessionOp> q;
  const Client::SessionCreateRequest r = Request();
  uint64_t ticket = 1;
  int n = 0;
  for (auto _ : state) {
    using qnet::json::Value;
    Client::Impl::SessionOp op;
    op.method = "POST";
    op.path = "/v1/titles/" + qnet::HexU32(0x4d5307a2) + "/sessions";
    op.kind = qnet::kSessionOne;
    Value b = Value::Object();
    b.Set("flags", Value::String(qnet::HexU32(r.flags)));
    b.Set("nonce", Value::String(qnet::HexU64(r.nonce)));
    b.Set("public_slots", Value::Int(r.public_slots));
    b.Set("private_slots", Value::Int(r.private_slots));
    Value ctx = Value::Object();
    for (const auto& k : r.contexts) ctx.Set(qnet::HexU32(k.id), Value::Int(k.value));
    b.Set("contexts", std::move(ctx));
    Value props = Value::Object();
    for (const auto& p : r.properties) props.Set(qnet::HexU32(p.id), Value::Int(p.integer));
    b.Set("properties", std::move(props));
    op.body = std::move(b);
    op.has_body = true;
    {
      std::lock_guard<std::mutex> g(mu);
      op.ticket = ticket++;
      q.push_back(std::move(op));
    }
    if (++n == 60) {
      state.PauseTiming();
      q.clear();
      n = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_BareRecordPush);

void BM_Identity(benchmark::State& state) {
  Client c;
  {
    std::lock_guard<std::mutex> g(c.impl().mu);
    c.impl().identity.gamertag = "SomePlayerName";
    c.impl().identity.country = "GB";
  }
  for (auto _ : state) benchmark::DoNotOptimize(c.identity());
}
BENCHMARK(BM_Identity);

void BM_GuardedIdentityCopy(benchmark::State& state) {
  std::mutex mu;
  qnet::Identity id;
  id.gamertag = "SomePlayerName";
  id.country = "GB";
  for (auto _ : state) {
    qnet::Identity copy;
    {
      std::lock_guard<std::mutex> g(mu);
      copy = id;
    }
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_GuardedIdentityCopy);

}  // namespace
