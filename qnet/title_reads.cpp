// The read-only requests about titles and players: a title's description merged with one
// player's progress in it, a title's picture, and a gamercard.
#include <utility>

#include "qnet/client_impl.h"
#include "qnet/client_reads.h"

namespace qnet {

namespace {
using json::Kind;
using json::Value;

// Gives the readers below something to loop over even when a member is missing or of another kind.
// The empty vector is static because a reference is returned; otherwise the result points into v
// and lasts only as long as v does.
const std::vector<Value>& Elements(const Value& v) {
  static const std::vector<Value> kNone;
  return v.kind == Kind::kArray ? v.items : kNone;
}
}  // namespace

// Appends to the lists without clearing them, so it expects a fresh TitleInfo. The player's own
// fields, unlocked and unlocked_at, are left for MergeTitleUnlocks.
void ReadTitleDefinitions(const Value& doc, Client::TitleInfo& title) {
  title.name = TextOf(doc["name"]);
  title.max_gamerscore = int32_t(doc["max_gamerscore"].AsInt(0));
  for (const Value& a : Elements(doc["achievements"])) {
    Client::Achievement one;
    one.id = uint16_t(a["id"].AsInt(0));
    one.name = TextOf(a["name"]);
    one.locked_description = TextOf(a["locked_description"]);
    one.unlocked_description = TextOf(a["unlocked_description"]);
    one.score = int32_t(a["score"].AsInt(0));
    one.hidden = a["hidden"].AsBool(false);
    one.image_id = uint32_t(a["image_id"].AsInt(0));
    title.achievements.push_back(std::move(one));
  }
  for (const Value& i : Elements(doc["images"])) {
    // An image id that isn't valid hex is passed over, and the remaining ones are still read.
    uint32_t id = 0;
    if (HexMember32(i, id)) title.images.push_back(id);
  }
}

// Needs ReadTitleDefinitions to have run first: it only updates achievements already in the list.
// An id without a definition is ignored, and an achievement the player's document doesn't mention
// keeps its initial state.
void MergeTitleUnlocks(const Value& doc, Client::TitleInfo& title) {
  title.gamerscore = int32_t(doc["gamerscore"].AsInt(0));
  // Overwrites only when the member is there. If the definitions gave 1000 and this document has
  // no maximum, 1000 stays instead of becoming 0.
  if (doc.Has("max_gamerscore")) title.max_gamerscore = int32_t(doc["max_gamerscore"].AsInt(0));
  for (const Value& e : Elements(doc["achievements"])) {
    const uint16_t id = uint16_t(e["id"].AsInt(0));
    for (Client::Achievement& a : title.achievements) {
      if (a.id != id) continue;
      a.unlocked = e["unlocked"].AsBool(false);
      a.unlocked_at = TextOf(e["unlocked_at"]);
      break;  // only the first of a repeated id
    }
  }
}

void ReadGamercard(const Value& doc, Client::Gamercard& card) {
  // Without a xuid that passes the hex rule the card stays the one that was asked for.
  HexMember(doc["xuid"], card.xuid);
  card.gamertag = TextOf(doc["gamertag"]);
  card.gamerscore = int32_t(doc["gamerscore"].AsInt(0));
  card.country = TextOf(doc["country"]);
  card.created_at = TextOf(doc["created_at"]);
  card.achievements_visible = doc["achievements_visible"].AsBool(false);
  // A title without a valid id is left out, since nothing could be looked up by it. The other
  // titles are still listed.
  for (const Value& t : Elements(doc["titles"])) {
    Client::PlayedTitle one;
    if (!HexMember32(t["title_id"], one.title_id)) continue;
    one.name = TextOf(t["name"]);
    one.unlocked = int32_t(t["unlocked"].AsInt(0));
    one.total = int32_t(t["total"].AsInt(0));
    one.gamerscore = int32_t(t["gamerscore"].AsInt(0));
    one.max_gamerscore = int32_t(t["max_gamerscore"].AsInt(0));
    one.last_unlocked_at = TextOf(t["last_unlocked_at"]);
    card.titles.push_back(std::move(one));
  }
}

// Goes by the first three bytes, FF D8 FF for JPEG. Everything else is labelled PNG, including a
// body shorter than three bytes, and the size test keeps the reads inside the view.
std::string ImageContentType(std::string_view body) {
  const bool jpeg = body.size() > 2 && uint8_t(body[0]) == 0xFF && uint8_t(body[1]) == 0xD8 &&
                    uint8_t(body[2]) == 0xFF;
  return jpeg ? "image/jpeg" : "image/png";
}

// Makes two requests, the description and then the player's progress, and reports success only
// when both can be read. A result is stored in either case, so a failed read also leaves an
// outcome to collect.
void Client::Impl::PerformTitleOp(SessionOp op) {
  TitleResult result;
  const std::string title = HexU32(op.title_id);
  // Set before the first request, so a failed result still says which title it was for.
  result.info.title_id = op.title_id;
  std::string query;
  {
    std::lock_guard<std::mutex> g(mu);
    // The language is copied under the lock, which is released before Call, so other threads
    // aren't held up for the length of a request.
    if (!language.empty()) query = "?lang=" + language;
  }
  Response doc = Call("GET", "/v1/titles/" + title + query, nullptr);
  if (!Succeeded(doc)) {
    FailFromResponse(doc, result.error, result.status);
  } else if (json::ParseResult parsed = json::Parse(doc.body); !parsed.ok) {
    result.error = "bad_response";
  } else {
    ReadTitleDefinitions(parsed.value, result.info);
    result.ok = true;
    result.status = doc.status;
    // A xuid of 0 stands for the signed-in account, which is how LoadTitle asks for the player's
    // own progress.
    const std::string prefix = op.xuid != 0 ? "/v1/profiles/" + HexU64(op.xuid) : "/v1/me";
    Response player = Call("GET", prefix + "/titles/" + title + "/achievements", nullptr);
    if (!Succeeded(player)) {
      // Takes back the success noted after the first request. The definitions already read stay in
      // the result, but ok is what says whether the merge took place.
      result.ok = false;
      FailFromResponse(player, result.error, result.status);
    } else if (json::ParseResult progress = json::Parse(player.body); !progress.ok) {
      result.ok = false;
      result.error = "bad_response";
    } else {
      MergeTitleUnlocks(progress.value, result.info);
    }
  }
  if (!result.ok) Log(LogLevel::kWarning, "title " + title + " could not be read: " + result.error);
  StoreResult(title_results, kResultCap, op, std::move(result));
}

// The body is passed on as raw bytes without being decoded as an image.
void Client::Impl::PerformImageOp(SessionOp op) {
  ImageResult result;
  Response r =
      Call("GET", "/v1/titles/" + HexU32(op.title_id) + "/images/" + HexU32(op.image_id), nullptr);
  result.status = r.status;
  if (!Succeeded(r)) {
    FailFromResponse(r, result.error, result.status);
  } else {
    result.ok = true;
    // The type is worked out before the next line moves the body away; afterwards there would be
    // no bytes left to look at.
    result.content_type = ImageContentType(r.body);
    result.data = std::move(r.body);
  }
  StoreResult(image_results, kImageResultCap, op, std::move(result));
}

void Client::Impl::PerformGamercardOp(SessionOp op) {
  GamercardResult result;
  // The requested xuid goes in first, so it remains when the request fails or the answer carries
  // no valid one.
  result.card.xuid = op.xuid;
  Response r = Call("GET", "/v1/profiles/" + HexU64(op.xuid), nullptr);
  if (!Succeeded(r)) {
    FailFromResponse(r, result.error, result.status);
  } else if (json::ParseResult parsed = json::Parse(r.body); !parsed.ok) {
    result.error = "bad_response";
  } else {
    ReadGamercard(parsed.value, result.card);
    result.ok = true;
    result.status = r.status;
  }
  // The warning is written before the result is moved into the store, as it still needs the error
  // text.
  if (!result.ok)
    Log(LogLevel::kWarning, "gamercard " + HexU64(op.xuid) + " could not be read: " + result.error);
  StoreResult(gamercard_results, kResultCap, op, std::move(result));
}

uint64_t Client::LoadTitle(uint32_t title_id) { return LoadPlayerTitle(0, title_id); }

// Only queues the read and returns the number given by EnqueueSessionOp; the requests themselves
// are made in PerformTitleOp.
uint64_t Client::LoadPlayerTitle(uint64_t xuid, uint32_t title_id) {
  Impl::SessionOp op;
  op.method = "GET";
  op.kind = kTitleRead;
  op.title_id = title_id;
  op.xuid = xuid;
  return impl_->EnqueueSessionOp(std::move(op));
}

// A title_id of 0 asks for a picture of the running title.
uint64_t Client::LoadImage(uint32_t title_id, uint32_t image_id) {
  Impl::SessionOp op;
  op.method = "GET";
  op.kind = kImageRead;
  // The own title is fixed once started, so it is read without the lock.
  op.title_id = title_id != 0 ? title_id : impl_->options.title_id;
  op.image_id = image_id;
  return impl_->EnqueueSessionOp(std::move(op));
}

// The xuid goes into the path as given, so 0 is not replaced by the signed-in account here, unlike
// in a title read.
uint64_t Client::LoadGamercard(uint64_t xuid) {
  Impl::SessionOp op;
  op.method = "GET";
  op.kind = kGamercardRead;
  op.xuid = xuid;
  return impl_->EnqueueSessionOp(std::move(op));
}

}  // namespace qnet
