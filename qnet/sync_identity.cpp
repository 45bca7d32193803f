// The account and the own title kept in step with the service, and their local documents:
// identity, achievements (owned by one account) and settings.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "qnet/client_impl.h"
#include "runtime/cpu/core/env.h"

namespace qnet {

// Pads to eight lowercase digits, so 0x1F becomes "0000001f". SyncTitle compares this text
// directly with the title of a queued write, so width and letter case both matter.
std::string HexU32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%08" PRIx32, v);
  return buf;
}

// The 64-bit counterpart, with sixteen digits: 0x1F becomes "000000000000001f". The buffer leaves
// room for the digits and the closing zero.
std::string HexU64(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof(buf), "%016" PRIx64, v);
  return buf;
}

namespace {
using json::Kind;
using json::Value;

// A member that is missing or of another kind gives the default. An empty string is still a string
// and is kept as it is.
std::string TextOr(const Value& v, std::string_view def) {
  return v.kind == Kind::kString ? v.text : std::string(def);
}

// Shifts the highest wanted byte out first, so the result doesn't depend on the host's byte order.
// With v = 0x0102 and bytes = 4 the shifts are 24, 16, 8 and 0, which appends 00 00 01 02.
void PutBigEndian(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}

// The service's typed value as the stored bytes, by the type in the id's top four bits.
bool DecodeSetting(uint32_t id, const Value& v, std::vector<uint8_t>& out) {
  // The caller's buffer is emptied first because PutBigEndian appends. An id such as 0x10000001
  // shifts down to 1 and takes the four-byte branch.
  out.clear();
  switch (id >> 28) {
    case 1:
      // Narrowing to 32 bits before widening drops the sign extension: -1 is stored as FF FF FF
      // FF.
      PutBigEndian(out, uint64_t(uint32_t(v.AsInt(0))), 4);
      return true;
    case 2:
      PutBigEndian(out, uint64_t(v.AsInt(0)), 8);
      return true;
    case 3: {
      double d = v.AsDouble(0.0);
      uint64_t bits;
      // The bit pattern is copied instead of converted, so 1.0 is stored as 3F F0 followed by six
      // zero bytes.
      std::memcpy(&bits, &d, 8);
      PutBigEndian(out, bits, 8);
      return true;
    }
    case 4: {
      std::string s = v.AsString();
      out.assign(s.begin(), s.end());
      return true;
    }
    case 5: {
      // Rounded to single precision before its bits are taken, so 1.0 gives the four bytes 3F 80
      // 00 00.
      float f = float(v.AsDouble(0.0));
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      PutBigEndian(out, bits, 4);
      return true;
    }
    default: {
      bool ok = false;
      // The other types travel as Base64 text. This is the one branch that can fail, and
      // ApplySettings then skips the entry and leaves the stored value alone.
      out = Base64Decode(v.AsString(), ok);
      return ok;
    }
  }
}

// A transport failure leaves an error text, and an answer outside 200 to 299 counts as failure
// too, including a redirect.
bool Succeeded(const Response& r) { return r.error.empty() && r.status >= 200 && r.status <= 299; }

bool RealAccount(uint64_t xuid) { return xuid != 0 && xuid != kPlaceholderXuid; }

// The 404 warning of a title prints once per title per run.
bool FirstWarningFor(uint32_t title) {
  // These statics are shared by all clients in the process, so they need a mutex of their own and
  // not the one of a single client.
  static std::mutex mu;
  static std::set<uint32_t> warned;
  std::lock_guard<std::mutex> g(mu);
  return warned.insert(title).second;
}
}  // namespace

// A write without a xuid belongs to whoever is signed in. One whose xuid is present but isn't a
// string matches nobody.
bool Client::Impl::OwnedBy(const json::Value& write, const std::string& owner) {
  if (!write.Has("xuid")) return true;
  const Value& x = write["xuid"];
  return x.kind == Kind::kString && x.text == owner;
}

// Returns false with the identity untouched when the body doesn't parse, has no usable xuid or
// comes after a sign-out. The caller saves and emits afterwards, because the save methods take the
// same non-recursive mutex that is held here.
bool Client::Impl::ApplyMe(std::string_view body, bool& changed, int32_t& old_state) {
  json::ParseResult parsed = json::Parse(body);
  if (!parsed.ok) return false;
  const Value& me = parsed.value;
  uint64_t xuid = 0;
  if (!HexMember(me["xuid"], xuid) || xuid == 0) return false;
  std::lock_guard<std::mutex> g(mu);
  // An answer that was on its way when the account was signed out must not bring it back.
  if (sign_out_requested) return false;
  old_state = identity.state;
  // Unlocks without an owner (cache_owner 0) are taken over by the account that signs in. Only a
  // known, different owner counts as a change, and its unlocks and score must go before the new
  // owner is recorded, or they would be saved under the wrong account.
  changed = cache_owner != 0 && cache_owner != xuid;
  if (changed) {
    unlocked.clear();
    title_gamerscore = 0;
  }
  cache_owner = xuid;
  // State 2 means the service confirmed the account in this run; LoadCache sets 1 for one known
  // only from the local document.
  identity.state = 2;
  identity.xuid = xuid;
  identity.gamertag = TextOr(me["gamertag"], "Player");
  identity.gamerscore = int32_t(me["gamerscore"].AsInt(0));
  identity.country = TextOr(me["country"], "");
  identity.email = TextOr(me["email"], "");
  identity.developer = me["role"].AsString() == "developer";
  return true;
}

bool Client::Impl::SyncIdentity() {
  Response r = Call("GET", "/v1/me", nullptr);
  if (!Succeeded(r)) return false;
  bool changed = false;
  int32_t old_state = 0;
  if (!ApplyMe(r.body, changed, old_state)) return false;
  // Runs after ApplyMe has released the lock, since SaveIdentity locks again to copy the fields.
  SaveIdentity();
  if (changed) {
    Log(LogLevel::kInfo,
        "a different account signed in; the previous one's cached achievements are set aside");
    // Writes the emptied list at once, so a restart doesn't load the previous account's unlocks
    // from disk.
    SaveAchievements();
  }
  // Emitted after the documents are written, and only on entering state 2, so a routine repeat of
  // the sync stays silent.
  if (old_state != 2) Emit(EventKind::kAccountChanged);
  return true;
}

// Merges by id: a definition in the answer replaces the stored one, and ids it doesn't mention
// stay. An unreadable body changes nothing.
void Client::Impl::ApplyDefinitions(std::string_view body) {
  json::ParseResult parsed = json::Parse(body);
  if (!parsed.ok) return;
  std::lock_guard<std::mutex> g(mu);
  for (const Value& a : parsed.value["achievements"].items)
    achievement_defs[uint16_t(a["id"].AsInt(0))] = {a["name"].AsString(),
                                                    uint32_t(a["score"].AsInt(0))};
}

// Builds the new unlocked set from three sources: the queued writes passed in keep, the service's
// list, and local unlocks too recent to be in either. With {1, 2, 3} cached, 1 on the service and
// 2 in the queue, the set becomes {1, 2} and dropped is 1.
bool Client::Impl::ApplyUnlocks(std::string_view body, std::set<uint16_t> keep, size_t& dropped,
                                uint64_t since) {
  json::ParseResult list = json::Parse(body);
  if (!list.ok) return false;
  dropped = 0;
  std::lock_guard<std::mutex> g(mu);
  title_gamerscore = int32_t(list.value["gamerscore"].AsInt(0));
  title_max_gamerscore = int32_t(list.value["max_gamerscore"].AsInt(0));
  for (const Value& a : list.value["achievements"].items)
    if (a["unlocked"].AsBool(false)) keep.insert(uint16_t(a["id"].AsInt(0)));
  for (auto it = local_unlocks.begin(); it != local_unlocks.end();) {
    // An unlock still being queued, or numbered after since, may be missing from the caller's copy
    // of the queue, so it is kept here.
    if (it->second == kUnlockQueuing || it->second > since) {
      keep.insert(it->first);
      ++it;
    } else {
      it = local_unlocks.erase(it);  // its write was in the copy, or has been sent
    }
  }
  // Counted before the assignment below replaces the old set.
  for (uint16_t id : unlocked)
    if (!keep.count(id)) ++dropped;
  unlocked = std::move(keep);
  return true;
}

// Overlays the service's values on the local ones. A setting missing from the answer, or one that
// can't be decoded, keeps its present value.
void Client::Impl::ApplySettings(std::string_view body) {
  json::ParseResult s = json::Parse(body);
  if (!s.ok) return;
  std::lock_guard<std::mutex> g(mu);
  for (const Value& e : s.value["settings"].items) {
    uint64_t id;
    if (!HexMember(e["id"], id)) continue;
    const uint32_t key = uint32_t(id);
    std::vector<uint8_t> bytes;
    if (!DecodeSetting(key, e["value"], bytes)) continue;
    settings[key] = std::move(bytes);
  }
}

// Fetches definitions, then unlocks, then settings. Failed definitions don't stop the rest, but
// failed unlocks end the sync before anything of the player's is changed or saved.
void Client::Impl::SyncTitle() {
  const uint32_t title = options.title_id;
  const std::string hex = HexU32(title);
  std::string path = "/v1/titles/" + hex;
  {
    std::lock_guard<std::mutex> g(mu);
    if (!language.empty()) path += "?lang=" + language;
  }
  Response defs = Call("GET", path, nullptr);
  // FirstWarningFor stands last in the condition below because it records the title as warned;
  // tested earlier, it would use up the one warning on another kind of failure.
  if (Succeeded(defs)) {
    ApplyDefinitions(defs.body);
  } else if (defs.error.empty() && defs.status == 404 && FirstWarningFor(title)) {
    Log(LogLevel::kWarning, "title " + hex +
                                " is not imported on this server, so achievements will unlock "
                                "but have no names or score");
  }

  Response got = Call("GET", "/v1/me/titles/" + hex + "/achievements", nullptr);
  if (!Succeeded(got)) return;
  const std::string owner = OwnerText();
  uint64_t since;
  {
    std::lock_guard<std::mutex> g(mu);
    // Read before the queue is copied. An unlock added between the two steps then has a number
    // above since and survives in ApplyUnlocks; in the opposite order it could be in neither the
    // copy nor the kept range.
    since = unlock_seq;
  }
  const std::vector<LocalStore::QueuedOp> queued = PendingWrites();
  std::set<uint16_t> keep;
  for (const auto& q : queued) {
    if (q.op["kind"].AsString() != "unlock") continue;
    // A write that names no title counts as this title's. Writes of another title or another
    // account must not mark achievements as unlocked here.
    if (q.op["title"].AsString(hex) != hex || !OwnedBy(q.op, owner)) continue;
    for (const Value& id : q.op["ids"].items) keep.insert(uint16_t(id.AsInt(0)));
  }
  size_t dropped = 0;
  if (!ApplyUnlocks(got.body, std::move(keep), dropped, since)) return;
  if (dropped > 0)
    Log(LogLevel::kInfo, "dropped " + std::to_string(dropped) +
                             " cached unlock(s) the server never received; the title will "
                             "report them again if they are this player's");
  SaveAchievements();

  Response set = Call("GET", "/v1/me/settings", nullptr);
  if (!Succeeded(set)) return;
  ApplySettings(set.body);
  SaveSettings();
}

// Loads the documents under store_mu, releases it, then fills the fields under mu, so the two
// locks are not held together. The save methods below work the same way in reverse.
void Client::Impl::LoadCache() {
  Value ident, ach, fr, set;
  {
    std::lock_guard<std::mutex> g(store_mu);
    ident = store.Load("identity");
    ach = store.Load(AchievementsDoc(options.title_id));
    fr = store.Load("friends");
    set = store.Load("settings");
  }
  std::lock_guard<std::mutex> g(mu);
  uint64_t xuid = 0;
  if (ident.kind == Kind::kObject && HexMember(ident["xuid"], xuid) && xuid != 0) {
    identity.xuid = xuid;
    identity.gamertag = ident["gamertag"].AsString("Player");
    identity.gamerscore = int32_t(ident["gamerscore"].AsInt(0));
    identity.country = ident["country"].AsString();
    identity.email = ident["email"].AsString();
    identity.developer = ident["developer"].AsBool(false);
    identity.state = 1;
  }
  uint64_t owner = 0;
  if (HexMember(ach["xuid"], owner)) cache_owner = owner;
  // The cached unlocks belong to someone other than the stored account, so they and their score
  // are skipped and the ownership moves on. The maximum score and the definitions describe the
  // title, so they load either way.
  if (cache_owner != 0 && RealAccount(identity.xuid) && identity.xuid != cache_owner) {
    cache_owner = identity.xuid;
  } else {
    for (const Value& id : ach["unlocked"].items) unlocked.insert(uint16_t(id.AsInt(0)));
    title_gamerscore = int32_t(ach["gamerscore"].AsInt(0));
  }
  title_max_gamerscore = int32_t(ach["max_gamerscore"].AsInt(0));
  for (const Value& d : ach["definitions"].items)
    achievement_defs[uint16_t(d["id"].AsInt(0))] = {d["name"].AsString(),
                                                    uint32_t(d["score"].AsInt(0))};
  LoadFriendsLocked(fr);
  for (const Value& e : set["settings"].items) {
    uint64_t id;
    if (!HexMember(e["id"], id)) continue;
    bool ok = false;
    // Settings are cached as Base64 of the final bytes, so they need no decoding by type here,
    // unlike the service's values.
    std::vector<uint8_t> bytes = Base64Decode(e["value"].AsString(), ok);
    if (ok) settings[uint32_t(id)] = std::move(bytes);
  }
}

// The state isn't written: a loaded identity has to be confirmed by the service again.
void Client::Impl::SaveIdentity() {
  Value doc = Value::Object();
  {
    std::lock_guard<std::mutex> g(mu);
    doc.Set("xuid", Value::String(HexU64(identity.xuid)));
    doc.Set("gamertag", Value::String(identity.gamertag));
    doc.Set("gamerscore", Value::Int(identity.gamerscore));
    doc.Set("country", Value::String(identity.country));
    doc.Set("email", Value::String(identity.email));
    doc.Set("developer", Value::Bool(identity.developer));
  }
  std::lock_guard<std::mutex> g(store_mu);
  store.Save("identity", doc);
}

void Client::Impl::SaveAchievements() {
  Value doc = Value::Object();
  {
    std::lock_guard<std::mutex> g(mu);
    // The placeholder account must not become the owner, so the earlier owner stays. With no owner
    // at all the member is left out, and LoadCache then loads the unlocks as nobody's.
    if (RealAccount(identity.xuid)) cache_owner = identity.xuid;
    if (cache_owner != 0) doc.Set("xuid", Value::String(HexU64(cache_owner)));
    Value ids = Value::Array();
    for (uint16_t id : unlocked) ids.Push(Value::Int(id));
    doc.Set("unlocked", std::move(ids));
    doc.Set("gamerscore", Value::Int(title_gamerscore));
    doc.Set("max_gamerscore", Value::Int(title_max_gamerscore));
    Value defs = Value::Array();
    for (const auto& [id, def] : achievement_defs) {
      Value d = Value::Object();
      d.Set("id", Value::Int(id));
      d.Set("name", Value::String(def.first));
      d.Set("score", Value::Int(def.second));
      defs.Push(std::move(d));
    }
    doc.Set("definitions", std::move(defs));
  }
  std::lock_guard<std::mutex> g(store_mu);
  store.Save(AchievementsDoc(options.title_id), doc);
}

// Writes the whole map each time. The bytes go through Base64 because a JSON string can't hold
// arbitrary binary values.
void Client::Impl::SaveSettings() {
  Value doc = Value::Object();
  {
    std::lock_guard<std::mutex> g(mu);
    Value list = Value::Array();
    for (const auto& [id, bytes] : settings) {
      Value e = Value::Object();
      e.Set("id", Value::String(HexU32(id)));
      e.Set("value", Value::String(Base64(bytes.data(), bytes.size())));
      list.Push(std::move(e));
    }
    doc.Set("settings", std::move(list));
  }
  std::lock_guard<std::mutex> g(store_mu);
  store.Save("settings", doc);
}

}  // namespace qnet
