// Leaderboard reads: one GET per view with a query shared by all of them, each answer's
// column declarations applied to its rows, and the wanted columns in the caller's order.
#include <map>
#include <utility>

#include "qnet/client_impl.h"
#include "qnet/client_reads.h"

namespace qnet {

namespace {
using json::Kind;
using json::Value;

// Columns declared with this property or the next take their value from the row's own gamertag or
// rank, not from its column list.
constexpr uint32_t kGamertagProperty = 0x40008002;
constexpr uint32_t kRankProperty = 0x10008001;

// The type sits in the top four bits: 0x40008002 gives 4 and 0x10008001 gives 1. Anything outside
// 1 to 7 becomes 0, which is read as an integer.
uint8_t DataTypeOf(uint32_t property) {
  const uint32_t top = property >> 28;
  return top >= 1 && top <= 7 ? uint8_t(top) : 0;
}
}  // namespace

// The caller appends the result directly to the path, so it brings its own "?". An unknown shape
// gives no query at all.
std::string StatsQuery(const Client::StatsReadRequest& request) {
  switch (request.shape) {
    case 0: {
      std::string q = "?xuids=";
      for (size_t i = 0; i < request.xuids.size(); ++i) {
        // The comma goes before every id but the first, so none trails at the end.
        if (i) q += ',';
        q += HexU64(request.xuids[i]);
      }
      return q;
    }
    case 1:
      // rank_start counts from 1 and the offset from 0: rank 11 with 10 rows asks for
      // offset=10&count=10. Rank 0 is treated as rank 1, because subtracting from an unsigned 0
      // would wrap round to a huge offset.
      return "?pivot=top&offset=" +
             std::to_string(request.rank_start == 0 ? 0u : request.rank_start - 1) +
             "&count=" + std::to_string(request.row_count);
    case 2:
      return "?pivot=me&count=" + std::to_string(request.row_count);
    case 3:
      return "?pivot=friends&count=" + std::to_string(request.row_count);
    default:
      return "";
  }
}

// First collects the column declarations, then reads each row against them. Rows are added to
// those already in `view`, while the id and total are replaced.
void ReadStatsView(const Value& answer, const Client::StatsReadSpec& spec,
                   Client::StatsView& view) {
  view.view_id = spec.view_id;
  std::map<uint16_t, uint32_t> declared;
  for (const Value& c : answer["columns"].items) {
    uint32_t property = 0;
    if (!HexMember32(c["property_id"], property)) continue;
    declared[uint16_t(c["id"].AsInt(0))] = property;  // a later declaration wins
  }
  view.total = uint32_t(answer["total"].AsInt(0));
  const std::vector<Value>& rows = answer["rows"].items;
  view.rows.reserve(view.rows.size() + rows.size());
  // Holds pointers into `answer`, which stays unchanged for the whole call, so no column value has
  // to be copied.
  std::map<uint16_t, const Value*> values;
  for (const Value& r : rows) {
    Client::StatsRow row;
    uint64_t xuid = 0;
    row.xuid = HexMember(r["xuid"], xuid) ? xuid : 0;
    row.gamertag = TextOf(r["gamertag"]);
    row.rank = uint32_t(r["rank"].AsInt(0));
    row.rating = r["rating"].AsInt(0);
    // Without this, a column missing from the current row would show the value of an earlier one.
    values.clear();
    for (const Value& c : r["columns"].items) values[uint16_t(c["id"].AsInt(0))] = &c["value"];
    row.columns.reserve(spec.columns.size());
    // Each wanted id yields one column, present in the answer or not, so a row's columns line up
    // by index with spec.columns. An undeclared column gets property 0 and type 0.
    for (uint16_t id : spec.columns) {
      Client::StatsColumn col;
      col.id = id;
      auto d = declared.find(id);
      col.value.id = d == declared.end() ? 0 : d->second;
      col.value.type = DataTypeOf(col.value.id);
      auto v = values.find(id);
      // Tested before the row's own values, so these two are filled even when the row does not
      // list the column.
      if (col.value.id == kGamertagProperty) {
        col.value.text = row.gamertag;
      } else if (col.value.id == kRankProperty) {
        col.value.integer = row.rank;
      } else if (v != values.end()) {
        const Value& value = *v->second;
        switch (col.value.type) {
          case 3:
          case 5:
            col.value.real = value.AsDouble(0.0);
            break;
          case 4:
            col.value.text = TextOf(value);
            break;
          case 6: {
            bool ok = false;
            // The decoded bytes go into the text field and may include NULs, so use its size, not
            // a terminator. Text that does not decode leaves the field empty.
            std::vector<uint8_t> bytes = Base64Decode(TextOf(value), ok);
            if (ok) col.value.text.assign(bytes.begin(), bytes.end());
            break;
          }
          default:
            col.value.integer = value.AsInt(0);
        }
      }
      row.columns.push_back(std::move(col));
    }
    view.rows.push_back(std::move(row));
  }
}

// Makes one request per view, in the order of the specs, and stops at the first failure. Views
// read before it stay in the result although ok is false, so callers must check ok before taking
// the list as complete.
void Client::Impl::PerformStatsOp(SessionOp op) {
  StatsResult result;
  static const StatsReadRequest kNone;
  const StatsReadRequest& request = op.stats_request ? *op.stats_request : kNone;
  // A title id of 0 stands for the running client's own title.
  const uint32_t title_id = request.title_id != 0 ? request.title_id : options.title_id;
  const std::string title = HexU32(title_id);
  const std::string query = StatsQuery(request);
  // Set before the loop, so a request without specs succeeds with no views.
  result.ok = true;
  for (const StatsReadSpec& spec : request.specs) {
    Response r = Call(
        "GET", "/v1/titles/" + title + "/leaderboards/" + HexU32(spec.view_id) + query, nullptr);
    // Overwritten by each answer; the result ends up with the status of the last request made.
    result.status = r.status;
    if (!Succeeded(r)) {
      result.ok = false;
      FailFromResponse(r, result.error, result.status);
      break;
    }
    json::ParseResult parsed = json::Parse(r.body);
    if (!parsed.ok) {
      result.ok = false;
      result.error = "bad_response";
      break;
    }
    StatsView view;
    ReadStatsView(parsed.value, spec, view);
    result.views.push_back(std::move(view));
  }
  if (!result.ok)
    Log(LogLevel::kWarning, "leaderboard read for " + title + " failed: " + result.error);
  StoreResult(stats_results, kResultCap, op, std::move(result));
}

}  // namespace qnet
