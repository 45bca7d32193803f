// The offline writes (achievement unlocks, settings, statistics) and the cached reads that
// go with them. Each write updates the cache, saves its document and queues one write for
// the worker; none needs the client to be started or online.
#include <bit>
#include <cstdio>
#include <mutex>
#include <utility>

#include "qnet/client_impl.h"
#include "runtime/cpu/core/env.h"

namespace qnet {

namespace {
using json::Value;

// The first byte is the most significant: 00 00 01 02 gives 0x102, that is 258. Empty input gives
// 0, and of more than eight bytes only the last eight count, since the earlier ones are shifted
// out.
uint64_t BigEndian(const std::vector<uint8_t>& bytes) {
  uint64_t v = 0;
  for (uint8_t b : bytes) v = v << 8 | b;
  return v;
}

// The value of a setting by the data type its id carries in the top four bits.
Value SettingValue(uint32_t id, const std::vector<uint8_t>& bytes) {
  const uint64_t v = BigEndian(bytes);
  // For id 0x10000001 the shift leaves 1, and the bytes FF FF FF FE become -2: the cast to
  // uint32_t keeps the low 32 bits and the one to int32_t restores the sign.
  switch (id >> 28) {
    case 1:
      return Value::Int(int32_t(uint32_t(v)));
    case 2:
      return Value::Int(int64_t(v));
    case 3:
      return Value::Number(std::bit_cast<double>(v));
    case 5:
      // The low 32 bits are taken as the bit pattern of a float and then widened: 3F 80 00 00
      // gives 1.0.
      return Value::Number(double(std::bit_cast<float>(uint32_t(v))));
    case 4:
      return Value::String(std::string(bytes.begin(), bytes.end()));
    default:
      return Value::String(Client::Base64Encode(bytes));
  }
}

// The type decides which one of integer, real and text is read; the other two are ignored.
Value PropertyEntry(const Client::StatProperty& p) {
  Value o = Value::Object();
  o.Set("id", Value::String(HexU32(p.id)));
  const char* type = nullptr;
  Value value;
  switch (p.type) {
    case 0:
    case 1:
    case 2:
      type = "int64";
      value = Value::Int(p.integer);
      break;
    case 7:
      type = "datetime";
      value = Value::Int(p.integer);
      break;
    case 3:
    case 5:
      type = "double";
      value = Value::Number(p.real);
      break;
    case 4:
      type = "unicode";
      value = Value::String(p.text);
      break;
    case 6:
      type = "binary";
      // Here text holds raw bytes, so the length comes from size() and a zero byte does not cut
      // the value short.
      value = Value::String(Base64(reinterpret_cast<const uint8_t*>(p.text.data()), p.text.size()));
      break;
    default:
      return o;  // a type the service has no name for: the id alone
  }
  o.Set("type", Value::String(type));
  o.Set("value", std::move(value));
  return o;
}
}  // namespace

std::string Client::Base64Encode(const std::vector<uint8_t>& bytes) {
  return Base64(bytes.data(), bytes.size());
}

// Until MergeHeldWrites sets store_opened, writes collect in held_writes in the order they were
// made; afterwards they go straight to QueueWrite. A full list gives up its front entry, the
// oldest, to make room for the new one.
void Client::Impl::QueueOrHold(Value write) {
  {
    std::lock_guard<std::mutex> g(mu);
    if (!store_opened) {
      if (held_writes.size() >= LocalStore::kQueueCap) {
        held_writes.pop_front();
        TG_WARN_CAPPED(8, "[qnet] offline queue full (512 writes): dropped the oldest (held)\n");
      }
      held_writes.push_back(std::move(write));
      return;
    }
  }
  // This must run after the block has released mu: QueueWrite calls StampOwner, which locks mu
  // again, and a std::mutex cannot be locked twice by one thread.
  QueueWrite(std::move(write));
}

// Moves the held writes to the store in batches, never holding mu and store_mu together. A write
// made during a batch still finds store_opened false and joins held_writes, so the next round
// takes it after the older ones. The flag is set under the same lock that found the list empty, so
// no write can slip in between and stay behind.
void Client::Impl::MergeHeldWrites() {
  const std::string title = HexU32(options.title_id);
  bool any = false;
  for (;;) {
    std::deque<Value> held;
    {
      std::lock_guard<std::mutex> g(mu);
      if (held_writes.empty()) {
        store_opened = true;
        break;
      }
      held.swap(held_writes);
    }
    any = true;
    std::lock_guard<std::mutex> g(store_mu);
    for (Value& w : held) {
      // Made before the title was known: it is the own title's.
      if (options.title_id != 0 && !w.Has("title") && w["kind"].AsString() != "setting")
        w.Set("title", Value::String(title));
      store.Enqueue(std::move(w));
    }
  }
  if (any) {
    SaveAchievements();
    SaveSettings();
  }
}

void Client::Unlock(const std::vector<uint16_t>& ids) {
  Impl& s = *impl_;
  std::vector<Event> events;
  Value list = Value::Array();
  {
    std::lock_guard<std::mutex> g(s.mu);
    for (uint16_t id : ids) {
      // Skips ids already unlocked and repeats within the call: with 9 unlocked before, {5, 5, 9}
      // yields one event and the list [5].
      if (!s.unlocked.insert(id).second) continue;
      // The marker stands from here until the write is queued or held; then one new sequence
      // number replaces it for all ids of this call.
      s.local_unlocks[id] = Impl::kUnlockQueuing;
      list.Push(Value::Int(id));
      Event e;
      e.kind = kAchievementUnlocked;
      e.title_id = s.options.title_id;
      e.achievement_id = id;
      // An id without a definition is still unlocked and queued, but its event has no name or
      // score and the totals stay as they are.
      auto def = s.achievement_defs.find(id);
      if (def != s.achievement_defs.end()) {
        e.achievement_name = def->second.first;
        e.gamerscore = def->second.second;
        s.title_gamerscore += int32_t(def->second.second);
        s.identity.gamerscore += int32_t(def->second.second);
      }
      events.push_back(std::move(e));
    }
  }
  if (events.empty()) return;
  s.SaveAchievements();
  s.SaveIdentity();
  Value doc = Value::Object();
  doc.Set("kind", Value::String("unlock"));
  if (s.options.title_id != 0) doc.Set("title", Value::String(HexU32(s.options.title_id)));
  doc.Set("ids", std::move(list));
  s.QueueOrHold(std::move(doc));
  {
    std::lock_guard<std::mutex> g(s.mu);
    const uint64_t seq = ++s.unlock_seq;
    for (const Event& e : events) s.local_unlocks[e.achievement_id] = seq;
  }
  for (const Event& e : events) s.Emit(e);
  // QueueOrHold returns without a wake when it holds the write, so the worker is woken here in
  // either case.
  s.Wake();
}

bool Client::IsUnlocked(uint16_t id) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->unlocked.count(id) != 0;
}

uint32_t Client::title_gamerscore() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return uint32_t(impl_->title_gamerscore);
}

uint32_t Client::title_max_gamerscore() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return uint32_t(impl_->title_max_gamerscore);
}

bool Client::ReadSetting(uint32_t id, std::vector<uint8_t>& out) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  auto it = impl_->settings.find(id);
  // On a miss, out keeps what the caller had in it.
  if (it == impl_->settings.end()) return false;
  out = it->second;
  return true;
}

void Client::WriteSetting(uint32_t id, std::vector<uint8_t> bytes) {
  Impl& s = *impl_;
  Value doc = Value::Object();
  doc.Set("kind", Value::String("setting"));
  doc.Set("id", Value::String(HexU32(id)));
  // The value is converted before the cache update below, which moves bytes away.
  doc.Set("value", SettingValue(id, bytes));
  {
    std::lock_guard<std::mutex> g(s.mu);
    auto it = s.settings.find(id);
    // Writing the value already cached ends here, with nothing saved or queued. An id not cached
    // yet is stored even when its bytes are empty.
    if (it != s.settings.end() && it->second == bytes) return;
    s.settings[id] = std::move(bytes);
  }
  s.SaveSettings();
  s.QueueOrHold(std::move(doc));
}

// Stats have no holding list: before started is set, or without views, the call returns and queues
// nothing.
void Client::WriteStats(const std::vector<StatView>& views) {
  Impl& s = *impl_;
  if (!s.started.load() || views.empty()) return;
  Value list = Value::Array();
  size_t properties = 0;
  for (const StatView& v : views) {
    Value o = Value::Object();
    o.Set("view_id", Value::String(HexU32(v.view_id)));
    Value props = Value::Array();
    for (const StatProperty& p : v.properties) props.Push(PropertyEntry(p));
    properties += v.properties.size();
    o.Set("properties", std::move(props));
    list.Push(std::move(o));
  }
  Value doc = Value::Object();
  doc.Set("kind", Value::String("stats"));
  doc.Set("title", Value::String(HexU32(s.options.title_id)));
  doc.Set("views", std::move(list));
  s.StampOwner(doc);
  {
    std::lock_guard<std::mutex> g(s.store_mu);
    s.store.Enqueue(std::move(doc));
  }
  s.RefreshPending();
  s.Log(LogLevel::kDebug, "queued stats for " + std::to_string(views.size()) + " view(s), " +
                              std::to_string(properties) + " propert(ies)");
  s.Wake();
}

}  // namespace qnet
