// The worker's readers of service answers against the JSON parse they follow: a leaderboard
// view of 100 rows × 20 columns read for all 20 columns, and a search answer of 50 session
// records. Goal: reading costs no more than the parse (ratio ≤ 1).
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "qnet/client_reads.h"

namespace {

// Builds the column list first and then the rows. Column ids run from 1 to 20 in both places,
// which is how a value in a row is tied to its property.
std::string StatsAnswer() {
  std::string s = "{\"total\":48211,\"columns\":[";
  char buf[256];
  for (int c = 0; c < 20; ++c) {
    // Integers, doubles, text and bytes among the columns, the gamertag and rank too.
    static const unsigned kTypes[] = {3, 4, 6, 2};
    // The type goes into the top four bits and the column index into the low ones: c = 5 picks
    // type 4 and gives 0x40000005, c = 2 picks 6 and gives 0x60000002. Columns 0 and 1 have fixed
    // ids instead.
    const unsigned prop = c == 0   ? 0x40008002u
                          : c == 1 ? 0x10008001u
                                   : kTypes[c % 4] << 28 | unsigned(c);
    char id[16];
    std::snprintf(id, sizeof(id), "%08x", prop);
    std::snprintf(buf, sizeof(buf), "%s{\"id\":%d,\"property_id\":\"%s\"}", c ? "," : "", c + 1,
                  id);
    s += buf;
  }
  s += "],\"rows\":[";
  for (int r = 0; r < 100; ++r) {
    // Rating falls as rank rises. The hexadecimal part is padded to 12 digits so that the xuid
    // stays 16 digits long: r = 2 gives 62674, which ends in f4d2.
    std::snprintf(buf, sizeof(buf),
                  "%s{\"rank\":%d,\"xuid\":\"0009%012x\",\"gamertag\":\"Rank %d\",\"rating\":%d,"
                  "\"columns\":[",
                  r ? "," : "", r + 1, r * 31337, r + 1, 100000 - r);
    s += buf;
    for (int c = 0; c < 20; ++c) {
      const char* sep = c ? "," : "";
      // The kind of value follows c % 4, in step with the property types from column 2 on. For r =
      // 2, column index 4 holds 2.784000 and index 7 holds 2007.
      if (c % 4 == 0)
        std::snprintf(buf, sizeof(buf), "%s{\"id\":%d,\"value\":%.6f}", sep, c + 1,
                      r * 1.37 + c * 0.011);
      else if (c % 4 == 1)
        std::snprintf(buf, sizeof(buf), "%s{\"id\":%d,\"value\":\"text %d\"}", sep, c + 1, r);
      else if (c % 4 == 2)
        std::snprintf(buf, sizeof(buf), "%s{\"id\":%d,\"value\":\"AAECAwQFBgc=\"}", sep, c + 1);
      else
        std::snprintf(buf, sizeof(buf), "%s{\"id\":%d,\"value\":%d}", sep, c + 1, r * 1000 + c);
      s += buf;
    }
    s += "]}";
  }
  return s + "]}";
}

// Each record is formatted whole into the buffer, so it has to fit in 1024 bytes with its
// terminator; a truncated one would make the whole answer unparsable.
std::string SearchAnswer() {
  std::string s = "{\"results\":[";
  char buf[1024];
  for (int i = 0; i < 50; ++i) {
    // The numbers agree within a record. For i = 5 the flags are "f", 3 public slots are open and
    // 1 is filled, adding up to the 4 public slots; the host's xuid is that of the first member,
    // and the guest's is one higher.
    std::snprintf(
        buf, sizeof(buf),
        "%s{\"session_id\":\"%016x\",\"key_exchange\":\"00112233445566778899aabbccdd%04x\","
        "\"host_xuid\":\"0009%012x\",\"host_gamertag\":\"Host %d\",\"flags\":\"%x\","
        "\"nonce\":\"%016x\",\"public_slots\":4,\"private_slots\":0,\"open_public_slots\":%d,"
        "\"open_private_slots\":0,\"filled_public_slots\":%d,\"filled_private_slots\":0,"
        "\"state\":\"registration\",\"contexts\":{\"8000010a\":%d,\"00000002\":1},"
        "\"properties\":{\"10000001\":%d,\"30000002\":1.5,\"40000003\":\"Harbor\"},"
        "\"members\":[{\"xuid\":\"0009%012x\",\"gamertag\":\"Host %d\",\"is_host\":true},"
        "{\"xuid\":\"0009%012x\",\"gamertag\":\"Guest %d\",\"private\":false}]}",
        i ? "," : "", 0x1000 + i, i, i * 7919, i, i * 3, i * 104729, 4 - i % 4, i % 4, i % 3,
        i * 11, i * 7919, i, i * 7919 + 1, i);
    s += buf;
  }
  return s + "]}";
}

// Asks for ids 1 to 20, the same ids StatsAnswer writes, so the reader has to find and convert
// every column of every row.
qnet::Client::StatsReadSpec AllColumns() {
  qnet::Client::StatsReadSpec spec;
  spec.view_id = 1;
  for (int c = 0; c < 20; ++c) spec.columns.push_back(uint16_t(c + 1));
  return spec;
}

void BM_StatsAnswerParse(benchmark::State& state) {
  const std::string text = StatsAnswer();
  for (auto _ : state) {
    auto r = qnet::json::Parse(text);
    benchmark::DoNotOptimize(r);
  }
}

void BM_StatsAnswerRead(benchmark::State& state) {
  const qnet::json::ParseResult p = qnet::json::Parse(StatsAnswer());
  // An error set before the loop makes the loop run no iterations, so no early return is needed
  // and no time is reported for a bad fixture.
  if (!p.ok) state.SkipWithError("fixture does not parse");
  const qnet::Client::StatsReadSpec spec = AllColumns();
  for (auto _ : state) {
    // A fresh view per iteration means the reader starts with no storage left from the last round;
    // its allocation and release are part of the time.
    qnet::Client::StatsView view;
    qnet::ReadStatsView(p.value, spec, view);
    benchmark::DoNotOptimize(view);
  }
}

void BM_SearchAnswerParse(benchmark::State& state) {
  const std::string text = SearchAnswer();
  for (auto _ : state) {
    auto r = qnet::json::Parse(text);
    benchmark::DoNotOptimize(r);
  }
}

void BM_SearchAnswerRead(benchmark::State& state) {
  const qnet::json::ParseResult p = qnet::json::Parse(SearchAnswer());
  // The count is checked too, since an answer with fewer records would make reading look cheaper
  // than it is.
  if (!p.ok || p.value["results"].size() != 50) state.SkipWithError("fixture does not parse");
  for (auto _ : state) {
    std::vector<qnet::Client::SessionInfo> out;
    for (const qnet::json::Value& e : p.value["results"].items) {
      qnet::Client::SessionInfo one;
      // Records the reader rejects are left out. The vector grows without a reserve, so its
      // reallocations are timed along with the reading.
      if (qnet::ParseSessionInfo(e, one)) out.push_back(std::move(one));
    }
    benchmark::DoNotOptimize(out);
  }
}

// Parse and read are registered in pairs over the same answer; the goal's ratio is the read time
// divided by the parse time, taken from the two results.
BENCHMARK(BM_StatsAnswerParse);
BENCHMARK(BM_StatsAnswerRead);
BENCHMARK(BM_SearchAnswerParse);
BENCHMARK(BM_SearchAnswerRead);

}  // namespace
