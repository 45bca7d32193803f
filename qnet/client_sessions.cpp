// The session requests: each builds one request record with its exact path and body and
// hands it to the queue. The answers are read by the worker's session step.
#include <map>
#include <utility>

#include "qnet/client_impl.h"

namespace qnet {

namespace {
using json::Value;

// Turns each session call into a queued operation and returns its ticket. A public method picks
// the HTTP method, path and result kind through Op, attaches a JSON object through WithBody where
// one is sent, and passes the operation to EnqueueSessionOp, so the network call happens later on
// the worker. Ids, flags and the nonce travel as hex strings, while slot counts and context values
// travel as numbers. A state number without a case, such as 0, is sent as "lobby".
const char* StateName(int32_t state) {
  switch (state) {
    case 1:
      return "registration";
    case 2:
      return "ingame";
    case 3:
      return "reporting";
    case 4:
      return "deleted";
    default:
      return "lobby";
  }
}

// One member per context id; a later entry for an id replaces the earlier one.
Value ContextObject(const std::vector<Client::SessionContext>& contexts) {
  Value o = Value::Object();
  for (const Client::SessionContext& c : contexts) o.Set(HexU32(c.id), Value::Int(c.value));
  return o;
}

// Binary properties go into the string as their raw bytes, as the service stores them.
Value PropertyObject(const std::vector<Client::StatProperty>& properties) {
  Value o = Value::Object();
  for (const Client::StatProperty& p : properties) {
    // The type selects which one of the three fields is read: 3 or 5 reads real, 4 or 6 reads
    // text, and other types, such as 1, read integer.
    Value v;
    if (p.type == 3 || p.type == 5)
      v = Value::Number(p.real);
    else if (p.type == 4 || p.type == 6)
      v = Value::String(p.text);
    else
      v = Value::Int(p.integer);
    o.Set(HexU32(p.id), std::move(v));
  }
  return o;
}

Client::Impl::SessionOp Op(const char* method, std::string path, uint32_t kind) {
  Client::Impl::SessionOp op;
  op.method = method;
  op.path = std::move(path);
  op.kind = kind;
  return op;
}

// Changes op in place. Without has_body the worker passes a null body to Call, and the stored
// value is not sent.
void WithBody(Client::Impl::SessionOp& op, Value body) {
  op.body = std::move(body);
  op.has_body = true;
}

std::string SessionPath(uint64_t session) { return "/v1/sessions/" + HexU64(session); }
}  // namespace

// The title id comes from the client's options, not from the request. A ticket comes back even
// when the queue refuses the operation.
uint64_t Client::CreateSession(const SessionCreateRequest& r) {
  Impl::SessionOp op =
      Op("POST", "/v1/titles/" + HexU32(impl_->options.title_id) + "/sessions", kSessionOne);
  Value b = Value::Object();
  b.Set("flags", Value::String(HexU32(r.flags)));
  b.Set("nonce", Value::String(HexU64(r.nonce)));
  b.Set("public_slots", Value::Int(r.public_slots));
  b.Set("private_slots", Value::Int(r.private_slots));
  b.Set("contexts", ContextObject(r.contexts));
  b.Set("properties", PropertyObject(r.properties));
  WithBody(op, std::move(b));
  return impl_->EnqueueSessionOp(std::move(op));
}

uint64_t Client::SearchSessions(const SessionSearchRequest& r) {
  Impl::SessionOp op = Op(
      "POST", "/v1/titles/" + HexU32(impl_->options.title_id) + "/sessions/search", kSessionList);
  Value b = Value::Object();
  b.Set("max_results", Value::Int(r.max_results));
  b.Set("contexts", ContextObject(r.contexts));
  b.Set("properties", PropertyObject(r.properties));
  b.Set("open_only", Value::Bool(r.open_only));
  WithBody(op, std::move(b));
  return impl_->EnqueueSessionOp(std::move(op));
}

uint64_t Client::GetSessionDetails(uint64_t session) {
  return impl_->EnqueueSessionOp(Op("GET", SessionPath(session), kSessionOne));
}

// Only fields whose has_ flag is set enter the body, so the others are absent rather than sent as
// zero. With only has_state set and state 2, the body is {"state":"ingame"}; with no flag set, an
// empty object is still sent.
uint64_t Client::ModifySession(uint64_t session, const SessionUpdateRequest& r) {
  Impl::SessionOp op = Op("PATCH", SessionPath(session), kSessionOne);
  Value b = Value::Object();
  if (r.has_flags) b.Set("flags", Value::String(HexU32(r.flags)));
  if (r.has_public_slots) b.Set("public_slots", Value::Int(r.public_slots));
  if (r.has_private_slots) b.Set("private_slots", Value::Int(r.private_slots));
  if (r.has_state) b.Set("state", Value::String(StateName(r.state)));
  if (r.has_contexts) b.Set("contexts", ContextObject(r.contexts));
  if (r.has_properties) b.Set("properties", PropertyObject(r.properties));
  WithBody(op, std::move(b));
  return impl_->EnqueueSessionOp(std::move(op));
}

uint64_t Client::JoinSession(uint64_t session, bool private_slot) {
  Impl::SessionOp op = Op("POST", SessionPath(session) + "/join", kSessionOne);
  Value b = Value::Object();
  b.Set("private", Value::Bool(private_slot));
  WithBody(op, std::move(b));
  return impl_->EnqueueSessionOp(std::move(op));
}

// Queued as kSessionAck and without a body, unlike JoinSession, which has a slot choice to send.
uint64_t Client::LeaveSession(uint64_t session) {
  return impl_->EnqueueSessionOp(Op("POST", SessionPath(session) + "/leave", kSessionAck));
}

uint64_t Client::DeleteSession(uint64_t session) {
  return impl_->EnqueueSessionOp(Op("DELETE", SessionPath(session), kSessionAck));
}

// The new host goes into the body as a hex string; the path alone names the session.
uint64_t Client::MigrateHost(uint64_t session, uint64_t new_host) {
  Impl::SessionOp op = Op("POST", SessionPath(session) + "/migrate", kSessionOne);
  Value b = Value::Object();
  b.Set("host_xuid", Value::String(HexU64(new_host)));
  WithBody(op, std::move(b));
  return impl_->EnqueueSessionOp(std::move(op));
}

}  // namespace qnet
