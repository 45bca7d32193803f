// Session requests completed: the outcome of the answer, its session records, and the one
// warning a failure writes.
#include <utility>

#include "qnet/client_impl.h"
#include "qnet/client_reads.h"

namespace qnet {

namespace {
using json::Kind;
using json::Value;

// Gives the value of one hex digit in either case, or -1, which ParseSessionInfo takes as the sign
// to drop the whole key.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int32_t Int32Of(const Value& v) { return int32_t(v.AsInt(0)); }

// Exact, case-sensitive names. A missing member, another kind or an unknown name reads as 0, so a
// new state name never makes the session unreadable.
int32_t StateOf(const Value& v) {
  if (v.kind != Kind::kString) return 0;
  if (v.text == "registration") return 1;
  if (v.text == "ingame") return 2;
  if (v.text == "reporting") return 3;
  if (v.text == "deleted") return 4;
  return 0;
}
}  // namespace

// Only a non-zero hex session_id is required; any other member may be missing or malformed. The
// host, flags and nonce are written only when they read well, so what `out` held before would
// remain: pass a fresh record.
bool ParseSessionInfo(const Value& v, Client::SessionInfo& out) {
  if (v.kind != Kind::kObject) return false;
  uint64_t id = 0;
  if (!HexMember(v["session_id"], id) || id == 0) return false;
  out.session_id = id;

  for (uint8_t& b : out.key) b = 0;
  const Value& key = v["key_exchange"];
  // The key is 16 bytes written as 32 hex digits, high digit first: "a3" gives 10 << 4 | 3 = 163.
  // Any other length leaves the key all zero.
  if (key.kind == Kind::kString && key.text.size() == 32) {
    bool good = true;
    for (size_t i = 0; i < 16 && good; ++i) {
      const int hi = HexDigit(key.text[2 * i]), lo = HexDigit(key.text[2 * i + 1]);
      if (hi < 0 || lo < 0) {
        good = false;
        break;
      }
      out.key[i] = uint8_t(hi << 4 | lo);
    }
    // A bad digit may turn up after earlier bytes were stored, so they are zeroed again; the key
    // is whole or zero, never partial.
    if (!good)
      for (uint8_t& b : out.key) b = 0;
  }

  uint64_t x = 0;
  if (HexMember(v["host_xuid"], x)) out.host_xuid = x;
  out.host_gamertag = TextOf(v["host_gamertag"]);
  uint32_t flags = 0;
  if (HexMember32(v["flags"], flags)) out.flags = flags;
  if (HexMember(v["nonce"], x)) out.nonce = x;

  out.public_slots = Int32Of(v["public_slots"]);
  out.private_slots = Int32Of(v["private_slots"]);
  out.open_public_slots = Int32Of(v["open_public_slots"]);
  out.open_private_slots = Int32Of(v["open_private_slots"]);
  out.filled_public_slots = Int32Of(v["filled_public_slots"]);
  out.filled_private_slots = Int32Of(v["filled_private_slots"]);
  out.state = StateOf(v["state"]);

  out.contexts.clear();
  out.properties.clear();
  // The members come in ascending key text, the order the record promises.
  for (const auto& [k, value] : v["contexts"].members) {
    uint32_t cid = 0;
    if (!HexKey32(k, cid)) continue;
    out.contexts.push_back({cid, uint32_t(value.AsInt(0))});
  }
  for (const auto& [k, value] : v["properties"].members) {
    uint32_t pid = 0;
    if (!HexKey32(k, pid)) continue;
    Client::StatProperty p;
    p.id = pid;
    // The type is the top four bits of the id, so 0x50000001 has type 5. With the highest bit set
    // the type is 0 and a number is read as an integer. A string value is kept as text whatever
    // the type says.
    p.type = (pid & 0x80000000u) ? 0 : uint8_t(pid >> 28);
    if (value.kind == Kind::kString)
      p.text = value.text;  // bytes stay as they came, undecoded
    else if (p.type == 3 || p.type == 5)
      p.real = value.AsDouble(0.0);
    else
      p.integer = value.AsInt(0);
    out.properties.push_back(std::move(p));
  }

  out.members.clear();
  for (const Value& m : v["members"].items) {
    uint64_t mx = 0;
    // An unreadable xuid drops this member, not the session.
    if (!HexMember(m["xuid"], mx)) continue;
    Client::SessionMember one;
    one.xuid = mx;
    one.gamertag = TextOf(m["gamertag"]);
    one.is_host = m["is_host"].AsBool(false);
    one.is_private = m["private"].AsBool(false);
    out.members.push_back(std::move(one));
  }
  return true;
}

// Only the one-session and list kinds read the body; for the others a successful status is the
// whole answer.
void Client::Impl::FinishSessionOp(SessionOp op, const Response& r) {
  SessionResult result;
  result.status = r.status;
  if (!Succeeded(r)) {
    result.ok = false;
    FailFromResponse(r, result.error, result.status);
  } else {
    result.ok = true;
    if (op.kind == kSessionOne || op.kind == kSessionList) {
      json::ParseResult parsed = json::Parse(r.body);
      if (!parsed.ok) {
        result.ok = false;
        result.error = "bad_response";
      } else if (op.kind == kSessionOne) {
        if (!ParseSessionInfo(parsed.value, result.session)) {
          result.ok = false;
          result.error = "bad_response";
          result.session = SessionInfo();
        }
      } else {
        for (const Value& e : parsed.value["results"].items) {
          // A new record for each entry, since ParseSessionInfo leaves some fields alone when
          // their members are missing. Unreadable entries are dropped and the list still counts as
          // ok.
          SessionInfo one;
          if (ParseSessionInfo(e, one)) result.sessions.push_back(std::move(one));
        }
      }
    }
  }
  // Logged before the result is moved into the store, while its error text is still there.
  if (!result.ok)
    Log(LogLevel::kWarning, "session " + op.method + " " + op.path + " failed: " + result.error);
  StoreResult(session_results, kResultCap, op, std::move(result));
}

}  // namespace qnet
