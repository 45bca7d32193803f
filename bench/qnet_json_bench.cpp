// The JSON reader and writer against nlohmann::json on the client's typical documents:
// a friends list of about 1 MiB, a leaderboard answer, message bodies full of escapes and
// surrogate pairs, and a short gateway message. Goal: at least as fast as nlohmann both ways.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "qnet/json.h"

namespace {

// The document is built in compact form, with no spaces between tokens, so a reader gets no
// whitespace to skip. The comma goes before every entry but the first, which keeps the array valid
// without trimming at the end.
std::string FriendsList() {
  std::string s = "{\"friends\":[";
  char buf[512];
  // The fields cycle with different periods, so neighbouring entries differ: i = 45 gives online
  // false, presence 5, chapter 0, toll 11, joinable true. An entry has to stay below 512 bytes, as
  // snprintf would cut a longer one and leave the JSON broken.
  for (int i = 0; i < 6000; ++i) {
    std::snprintf(
        buf, sizeof(buf),
        "%s{\"xuid\":\"0009%012x\",\"gamertag\":\"Harbor Pilot %d\",\"relation\":"
        "\"friend\",\"presence\":{\"online\":%s,\"title_id\":\"4d5307a2\",\"presence\":%d,"
        "\"rich\":\"Tollgate - Chapter %d, Toll %d\",\"session_id\":\"%016x\","
        "\"joinable\":%s,\"updated_at\":\"2026-12-%02dT10:%02d:00Z\"}}",
        i ? "," : "", i * 7919, i, i % 3 ? "true" : "false", i % 40, i % 9, i % 17, i * 104729,
        i % 5 ? "false" : "true", 1 + i % 28, i % 60);
    s += buf;
  }
  return s + "]}";
}

// Number-heavy: each of the 100 rows holds 7 fractions and 13 integers.
std::string Leaderboard() {
  std::string s = "{\"view\":\"overall\",\"total\":48211,\"rows\":[";
  char buf[160];
  for (int r = 0; r < 100; ++r) {
    std::snprintf(buf, sizeof(buf),
                  "%s{\"rank\":%d,\"xuid\":\"0009%012x\",\"gamertag\":\"Rank %d\",\"columns\":[",
                  r ? "," : "", r + 1, r * 31337, r + 1);
    s += buf;
    for (int c = 0; c < 20; ++c) {
      // For r = 2, column 3 becomes 2.773000 and column 4 becomes 2068, so both number paths are
      // exercised within a row.
      if (c % 3 == 0)
        std::snprintf(buf, sizeof(buf), "%s%.6f", c ? "," : "", r * 1.37 + c * 0.011);
      else
        std::snprintf(buf, sizeof(buf), "%s%d", c ? "," : "", r * 1000 + c * 17);
      s += buf;
    }
    s += "]}";
  }
  return s + "]}";
}

// The doubled backslashes leave JSON escapes in the text itself, so decoding them is the parser's
// work. The writers then start from the decoded strings and have to escape quotes, backslashes and
// control characters again.
std::string Messages() {
  std::string s = "{\"messages\":[";
  for (int i = 0; i < 400; ++i) {
    s += i ? "," : "";
    s += "{\"id\":\"" + std::to_string(100000 + i) +
         "\",\"body\":\"See you at the \\\"harbor\\\" tonight!\\n\\tBring the map \\u2014 "
         "\\ud83d\\ude00\\ud83c\\udf0a caf\\u00e9 \\\\ route\\/7 \\u00fcber \\ud83d\\ude80\\r\\n"
         "\\u0001 line two\"}";
  }
  return s + "]}";
}

std::string Gateway() {
  return R"({"type":"presence","seq":48211,"data":{"xuid":"0009000012345678","online":true,)"
         R"("title_id":"4d5307a2","rich":"Tollgate - Chapter 3","joinable":false,"at":1765531200}})";
}

// The text is made once, ahead of the timed loop. The result dies at the end of each iteration, so
// the time covers freeing the tree as well as building it.
void QnetParse(benchmark::State& state, std::string (*make)()) {
  const std::string text = make();
  for (auto _ : state) {
    auto r = qnet::json::Parse(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void NlohmannParse(benchmark::State& state, std::string (*make)()) {
  const std::string text = make();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// Bytes are counted on the output, not the input, because a writer may choose other escapes or
// number forms than the source text. The two writers' byte rates can therefore rest on different
// sizes; the time per iteration compares them directly.
void QnetSerialize(benchmark::State& state, std::string (*make)()) {
  const qnet::json::Value v = qnet::json::Parse(make()).value;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = v.Serialize();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void NlohmannSerialize(benchmark::State& state, std::string (*make)()) {
  // Initialised with =, not braces: nlohmann can take a braced value as a one-element array.
  const nlohmann::json j = nlohmann::json::parse(make());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = j.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// The argument serves twice, as the suffix of the benchmark's name and as the function that makes
// the document. The last line has no semicolon because the caller supplies it.
#define TG_JSON_BENCH(doc)                    \
  BENCHMARK_CAPTURE(QnetParse, doc, doc);     \
  BENCHMARK_CAPTURE(NlohmannParse, doc, doc); \
  BENCHMARK_CAPTURE(QnetSerialize, doc, doc); \
  BENCHMARK_CAPTURE(NlohmannSerialize, doc, doc)

TG_JSON_BENCH(FriendsList);
TG_JSON_BENCH(Leaderboard);
TG_JSON_BENCH(Messages);
TG_JSON_BENCH(Gateway);

}  // namespace
