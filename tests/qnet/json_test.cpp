// The JSON value type: makers, accessors with their defaults, lookups, mutators, Quote.
#include "qnet/json.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {
using qnet::json::Kind;
using qnet::json::Parse;
using qnet::json::Quote;
using qnet::json::Value;

// Numbers print with up to 17 significant digits, enough for any double to read back to the same
// value, which is why 0.1 comes out as 0.10000000000000001. JSON has no token for NaN or infinity,
// so both become null. The sign of negative zero is kept.
TEST(JsonValue, MakersSerialise) {
  struct Row {
    Value v;
    const char* text;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Row rows[] = {
      {Value(), "null"},
      {Value::Bool(false), "false"},
      {Value::Number(3.0), "3"},
      {Value::Number(nan), "null"},
      {Value::Number(-inf), "null"},
      {Value::Number(0.1), "0.10000000000000001"},
      {Value::Number(2.5), "2.5"},
      {Value::Number(100.0), "100"},
      {Value::Number(-0.0), "-0"},
      {Value::Number(1e21), "1e+21"},
      {Value::Number(1e-7), "9.9999999999999995e-08"},
      {Value::Number(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
      {Value::Int(-5), "-5"},
      {Value::Int(INT64_MIN), "-9223372036854775808"},
      {Value::String("a\"b"), "\"a\\\"b\""},
      {Value::Array(), "[]"},
      {Value::Object(), "{}"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.v.Serialize(), row.text);
  // A whole double prints without a fraction, so its text cannot be told from an integer's. After
  // the round trip the value is an integer, and code that reads it back must not expect the kind
  // of number it stored.
  auto back = Parse(Value::Number(3.0).Serialize());
  ASSERT_TRUE(back.ok);
  EXPECT_TRUE(back.value.is_int);
  EXPECT_EQ(back.value.integer, 3);
}

TEST(JsonValue, AccessorsAnswerTheirDefaultForOtherKinds) {
  // Text is not converted to a number: AsDouble(1.5) on the string "7" gives 1.5, not 7.
  const Value s = Value::String("7");
  EXPECT_EQ(s.AsInt(7), 7);
  EXPECT_EQ(s.AsDouble(1.5), 1.5);
  EXPECT_EQ(s.AsBool(true), true);
  EXPECT_EQ(s.AsString("x"), "7");
  EXPECT_EQ(Value::Int(4).AsString("x"), "x");
  EXPECT_EQ(Value::Int(4).AsString(), "");
  EXPECT_EQ(Value::Bool(false).AsBool(true), false);
  // The two number forms do convert into each other, so an integer answers AsDouble with its own
  // value and the default is ignored.
  EXPECT_EQ(Value::Int(-3).AsDouble(0), -3.0);
  EXPECT_EQ(Value().AsInt(9), 9);
}

TEST(JsonValue, AsIntTruncatesAndSaturatesOutOfRangeToMin) {
  struct Row {
    double d;
    int64_t want;
  };
  // 9223372036854774784 is 2^63 - 1024, the largest double below 2^63, and still converts exactly.
  // 2^63 itself does not fit in int64_t and gives INT64_MIN, so a large positive input comes back
  // negative.
  const Row rows[] = {
      {2.9, 2},
      {-2.9, -2},
      {-9223372036854775808.0, INT64_MIN},
      {9223372036854774784.0, 9223372036854774784},
      {9223372036854775808.0, INT64_MIN},
      {-9.3e18, INT64_MIN},
      {1e300, INT64_MIN},
      {std::numeric_limits<double>::quiet_NaN(), INT64_MIN},
      {std::numeric_limits<double>::infinity(), INT64_MIN},
  };
  // The default passed here is 0, yet no row expects it: an out-of-range number is still a number,
  // so the default does not apply.
  for (const Row& row : rows) EXPECT_EQ(Value::Number(row.d).AsInt(0), row.want) << row.d;
}

TEST(JsonValue, LookupsMissStayNull) {
  auto r = Parse(R"({"a":[1,{"b":"x"}],"n":5})");
  ASSERT_TRUE(r.ok);
  const Value& v = r.value;
  EXPECT_EQ(v["a"][1]["b"].AsString(), "x");
  // Comparing addresses shows that a miss returns a reference to one shared null instead of adding
  // a member. That is what lets lookups be chained through absent keys, as the next check does.
  EXPECT_EQ(&v["missing"], &qnet::json::SharedNull());
  EXPECT_EQ(v["missing"]["deeper"][3].kind, Kind::kNull);
  EXPECT_EQ(v["a"][2].kind, Kind::kNull);
  EXPECT_EQ(v["a"]["b"].kind, Kind::kNull);
  // A plain 0 is also a null pointer constant, so the cast makes this a lookup by index. An object
  // has no positions and answers null.
  EXPECT_EQ(v[size_t(0)].kind, Kind::kNull);
  EXPECT_EQ(v["n"]["x"].kind, Kind::kNull);
  EXPECT_TRUE(v.Has("n"));
  EXPECT_FALSE(v.Has("b"));
  EXPECT_FALSE(v["a"].Has("0"));
  EXPECT_EQ(v.size(), 2u);
  EXPECT_EQ(v["a"].size(), 2u);
  EXPECT_EQ(v["n"].size(), 0u);
  EXPECT_TRUE(v["a"].Keys().empty());
}

// Keys sort by their bytes taken as unsigned: "a" comes before the longer "ab", and the byte C3
// comes after the ASCII letters. Setting "b" again replaces its value, even with another kind, and
// leaves one entry.
TEST(JsonValue, SetKeepsKeyOrderAndReplaces) {
  Value o = Value::Object();
  o.Set("b", Value::Int(1));
  o.Set("a", Value::Int(2));
  o.Set("ab", Value::Int(3));
  o.Set("\xC3\xA9", Value::Int(4));
  o.Set("b", Value::String("again"));
  EXPECT_EQ(o.Keys(), (std::vector<std::string>{"a", "ab", "b", "\xC3\xA9"}));
  EXPECT_EQ(o.Serialize(), "{\"a\":2,\"ab\":3,\"b\":\"again\",\"\xC3\xA9\":4}");
}

// Set turns its target into an object and Push turns it into an array, and what was held under the
// old kind is lost: the pushed object serialises as [2], without its "k".
TEST(JsonValue, MutatorsChangeTheKindFirst) {
  Value s = Value::String("text");
  s.Set("k", Value::Bool(true));
  EXPECT_EQ(s.Serialize(), R"({"k":true})");
  Value o = Value::Object();
  o.Set("k", Value::Int(1));
  o.Push(Value::Int(2));
  EXPECT_EQ(o.Serialize(), "[2]");
  Value n;
  n.Push(Value());
  EXPECT_EQ(n.Serialize(), "[null]");
}

TEST(JsonValue, QuoteEscapes) {
  using namespace std::string_literals;
  struct Row {
    std::string in;
    std::string out;
  };
  // The s suffix on the NUL row keeps its one byte, where a plain literal would convert to an
  // empty string. Bytes from 7F up pass through unchanged, even FF, which is not valid UTF-8, so
  // Quote does not check the encoding.
  const Row rows[] = {
      {"\x01", R"("\u0001")"},
      {"\x1F", R"("\u001f")"},
      {"\0"s, R"("\u0000")"},
      {"/", R"("/")"},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"\x7F\xFF", "\"\x7F\xFF\""},
      {"\b\t\n\f\r\"\\", R"("\b\t\n\f\r\"\\")"},
      {"plain text", R"("plain text")"},
  };
  for (const Row& row : rows) EXPECT_EQ(Quote(row.in), row.out);
}

TEST(JsonValue, CopiesAreDeep) {
  auto r = Parse(R"({"a":[1,2]})");
  Value copy = r.value;
  copy.Set("a", Value::Int(0));
  EXPECT_EQ(r.value.Serialize(), R"({"a":[1,2]})");
  EXPECT_EQ(copy.Serialize(), R"({"a":0})");
}

}  // namespace
