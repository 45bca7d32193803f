// The JSON reader and writer against the tables of cases, random round trips and a
// comma-decimal locale.
#include <bit>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "qnet/json.h"
#include "tests/qnet/json_cases.h"
#include "tests/support/locale_fixture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {
using qnet::json::Kind;
using qnet::json::Parse;
using qnet::json::Value;

// Run again by JsonLocale under a comma-decimal locale, which this fixture then takes on.
class JsonEdge : public ::testing::Test {
 protected:
  // Without the variable the process stays in the "C" locale it started with. With it,
  // setlocale(LC_ALL, "") takes the locale from the environment, and the comma check makes sure it
  // really took effect; otherwise the rerun would pass while proving nothing. A failed ASSERT here
  // keeps the test body from running. The locale is process-wide and is not restored.
  void SetUp() override {
    if (std::getenv("QNET_TEST_LOCALE") != nullptr) {
      ASSERT_NE(std::setlocale(LC_ALL, ""), nullptr);
      ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    }
  }
};

// Uses EXPECT throughout so that one bad row does not hide the rest. A refused text must also
// leave a null value of size 0, so no half-built tree reaches the caller.
void CheckCases(const std::vector<qnet_test::JsonCase>& cases) {
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    // Keeps failure messages readable for rows such as Nested(500, ""), which is 1000 bytes long.
    std::string shown = c.text.size() > 80 ? c.text.substr(0, 80) + "..." : c.text;
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << shown << ": " << r.error;
      EXPECT_EQ(r.error, "") << shown;
      EXPECT_EQ(r.value.Serialize(), c.out) << shown;
    } else {
      EXPECT_FALSE(r.ok) << shown;
      EXPECT_EQ(r.error, c.error) << shown;
      EXPECT_EQ(r.value.kind, Kind::kNull) << shown;
      EXPECT_EQ(r.value.size(), 0u) << shown;
    }
  }
}

TEST_F(JsonEdge, EdgeTable) { CheckCases(qnet_test::EdgeCases()); }

TEST_F(JsonEdge, ConformanceTable) { CheckCases(qnet_test::ConformanceCases()); }

// Looks at the parsed fields that serialised text cannot show, above all whether a number was kept
// as an integer. The integer column counts only in rows with is_int set.
TEST_F(JsonEdge, NumberKinds) {
  struct Row {
    const char* text;
    bool is_int;
    int64_t integer;
    double number;
  };
  // The kind follows the spelling as well as the value: -0 is the integer 0 and loses its sign,
  // while 1e-400 underflows to zero yet stays a double. INT64_MAX and the number after it share
  // one expected double, because the former rounds up to 2^63.
  const Row rows[] = {
      {" 7 ", true, 7, 7.0},
      {"9223372036854775807", true, INT64_MAX, 9223372036854775807.0},
      {"9223372036854775808", false, 0, 9223372036854775808.0},
      {"-0", true, 0, 0.0},
      {"1e-400", false, 0, 0.0},
      {"0.1", false, 0, 0.1},
      {"2.5e-1", false, 0, 0.25},
      {"4.9406564584124654e-324", false, 0, 4.9406564584124654e-324},
  };
  for (const Row& row : rows) {
    auto r = Parse(row.text);
    ASSERT_TRUE(r.ok) << row.text << ": " << r.error;
    EXPECT_EQ(r.value.kind, Kind::kNumber) << row.text;
    EXPECT_EQ(r.value.is_int, row.is_int) << row.text;
    if (row.is_int) EXPECT_EQ(r.value.integer, row.integer) << row.text;
    // Comparing bits makes the -0 row insist on +0.0. No row expects -1, so getting the argument
    // back would show up as a failure.
    EXPECT_EQ(std::bit_cast<uint64_t>(r.value.AsDouble(-1)), std::bit_cast<uint64_t>(row.number))
        << row.text;
  }
}

// Checks the decoded bytes without going through the writer, which could mask a matching error in
// both directions.
TEST_F(JsonEdge, StringBytes) {
  struct Row {
    std::string text;
    std::string bytes;
  };
  using namespace std::string_literals;
  // U+07FF and U+0800 are the last two-byte and the first three-byte characters, DF BF and E0 A0
  // 80. The s suffix keeps the leading NUL in the expected bytes.
  const Row rows[] = {
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\u0000x")", "\0x"s},
      {R"("\u07FF\u0800")", "\xDF\xBF\xE0\xA0\x80"},
      {"\"\xFF\x80\"", "\xFF\x80"},
  };
  for (const Row& row : rows) {
    auto r = Parse(row.text);
    ASSERT_TRUE(r.ok) << row.text;
    EXPECT_EQ(r.value.kind, Kind::kString);
    EXPECT_EQ(r.value.text, row.bytes) << row.text;
  }
}

// The two quotes bring the text to exactly the limit, which is still accepted.
TEST_F(JsonEdge, DocumentSizeLimit) {
  std::string text = "\"" + std::string(qnet::json::kMaxDocumentBytes - 2, 'a') + "\"";
  auto r = Parse(text);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.text.size(), qnet::json::kMaxDocumentBytes - 2);
  // A trailing space is otherwise allowed, so only the length can cause the refusal. This message
  // carries no byte offset.
  text.push_back(' ');
  r = Parse(text);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "document too large");
}

TEST_F(JsonEdge, ElementLimitCountsElementsAndMembersTogether) {
  // For n of 3 this gives [0,0,0]; counting from 0, element k sits at byte 1 + 2k, which the
  // offsets below are worked out from.
  auto array_of = [](size_t n) {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) s += i ? ",0" : "0";
    return s + "]";
  };
  auto r = Parse(array_of(100000));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.size(), 100000u);
  // The first element over the limit has index 100000, hence byte 1 + 200000.
  r = Parse(array_of(100001));
  EXPECT_EQ(r.error, "too many elements at byte 200001");
  // One member plus 99,999 elements is at the limit; one element more is past it.
  r = Parse("{\"a\":" + array_of(99999) + "}");
  EXPECT_TRUE(r.ok) << r.error;
  // The member has used one of the 100000, so the last element, index 99999, is the one too many:
  // 5 bytes of prefix + 1 + 199998 = 200004.
  r = Parse("{\"a\":" + array_of(100000) + "}");
  EXPECT_EQ(r.error, "too many elements at byte 200004");
}

// Random trees with every byte value in strings and keys, subnormals and -0.
Value RandomTree(std::mt19937_64& rng, int depth) {
  auto pick = [&](uint64_t n) { return rng() % n; };
  // Zero to eleven bytes of any value, so quotes, control characters, NUL and ill-formed UTF-8
  // turn up in both strings and keys.
  auto random_bytes = [&]() {
    std::string s(pick(12), '\0');
    for (char& c : s) c = char(pick(256));
    return s;
  };
  // From depth 6 on only leaves are drawn, which keeps the trees far below the reader's depth
  // limit.
  switch (depth >= 6 ? pick(4) : pick(6)) {
    case 0:
      return pick(2) ? Value() : Value::Bool(pick(2) != 0);
    case 1: {
      switch (pick(6)) {
        case 0:
          return Value::Int(int64_t(rng()));
        case 1:
          return Value::Number(std::bit_cast<double>(rng()));  // NaN and inf included
        case 2:
          // The mask clears the sign and the exponent and keeps the 52 fraction bits, which makes
          // a positive subnormal or, rarely, zero.
          return Value::Number(std::bit_cast<double>(rng() & 0x000FFFFFFFFFFFFFull));
        case 3:
          return Value::Number(-0.0);
        case 4:
          // Whole-number doubles of varied size, the ones whose text may read back as an integer.
          return Value::Number(double(int64_t(rng()) >> pick(64)));
        default:
          // A 53-bit integer fits a double exactly; the scaling by 2^-100 to 2^99 then changes
          // only the exponent.
          return Value::Number(std::ldexp(double(rng() >> 11), int(pick(200)) - 100));
      }
    }
    case 2:
    case 3:
      return Value::String(random_bytes());
    case 4: {
      Value a = Value::Array();
      for (uint64_t i = pick(5); i > 0; --i) a.Push(RandomTree(rng, depth + 1));
      return a;
    }
    default: {
      Value o = Value::Object();
      for (uint64_t i = pick(5); i > 0; --i) o.Set(random_bytes(), RandomTree(rng, depth + 1));
      return o;
    }
  }
}

// What a value reads back as: -0 and integral doubles may come back as integers, NaN and
// infinities as null; everything else exactly.
void ExpectReadsBackAs(const Value& back, const Value& orig, const std::string& where) {
  // Doubles are handled before the general kind check, because they are the values whose kind may
  // change on the way through text.
  if (orig.kind == Kind::kNumber && !orig.is_int) {
    if (!std::isfinite(orig.number)) {
      EXPECT_EQ(back.kind, Kind::kNull) << where;
      return;
    }
    ASSERT_EQ(back.kind, Kind::kNumber) << where;
    // 3.0 may be written as 3 and return as an integer, so it is compared by value; == also
    // accepts 0 for an original -0.0. A result that is still a double has no such excuse and must
    // match in its bits.
    if (back.is_int)
      EXPECT_EQ(double(back.integer), orig.number) << where;
    else
      EXPECT_EQ(std::bit_cast<uint64_t>(back.number), std::bit_cast<uint64_t>(orig.number))
          << where;
    return;
  }
  ASSERT_EQ(back.kind, orig.kind) << where;
  switch (orig.kind) {
    case Kind::kBool:
      EXPECT_EQ(back.boolean, orig.boolean) << where;
      break;
    case Kind::kNumber:
      // The allowance runs one way: an integer must not come back as a double, which could lose
      // digits above 2^53.
      EXPECT_TRUE(back.is_int) << where;
      EXPECT_EQ(back.integer, orig.integer) << where;
      break;
    case Kind::kString:
      EXPECT_EQ(back.text, orig.text) << where;
      break;
    case Kind::kArray:
      ASSERT_EQ(back.items.size(), orig.items.size()) << where;
      for (size_t i = 0; i < orig.items.size(); ++i)
        ExpectReadsBackAs(back.items[i], orig.items[i], where + "/" + std::to_string(i));
      break;
    case Kind::kObject: {
      // Settles the key sets first, so that the lookups by key below find a member on both sides.
      ASSERT_EQ(back.Keys(), orig.Keys()) << where;
      // Keys may hold arbitrary bytes, so the path shows them quoted.
      for (const auto& [key, member] : orig.members)
        ExpectReadsBackAs(back[key], member, where + "/" + qnet::json::Quote(key));
      break;
    }
    case Kind::kNull:
      break;
  }
}

TEST(JsonRoundTrip, RandomTreesReadBackAndSerialiseStably) {
  std::mt19937_64 rng(24);
  for (int i = 0; i < 2000; ++i) {
    Value tree = RandomTree(rng, 0);
    std::string text = tree.Serialize();
    auto r = Parse(text);
    ASSERT_TRUE(r.ok) << r.error << " in " << text;
    ExpectReadsBackAs(r.value, tree, "tree " + std::to_string(i));
    // Stability is asked of the second text, not the first: -0.0 is written as -0, reads back as
    // the integer 0 and is then written as 0. From there on the text must no longer change.
    std::string again = r.value.Serialize();
    auto r2 = Parse(again);
    ASSERT_TRUE(r2.ok);
    EXPECT_EQ(r2.value.Serialize(), again);
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(JsonRoundTrip, DoubleTextMatchesPrintfInTheCLocale) {
  // snprintf takes its decimal point from the locale, so the expected text is right only in "C".
  // The null argument queries the locale without setting it.
  ASSERT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  std::mt19937_64 rng(2024);
  int checked = 0;
  for (int i = 0; i < 200000; ++i) {
    double d = std::bit_cast<double>(rng());
    // Random bits give mostly huge or tiny exponents; every fourth value is instead drawn from
    // 2^-60 to 2^113 or so, where %.17g also uses its form without an exponent.
    if (i % 4 == 1) d = std::ldexp(double(rng() >> 11), int(rng() % 120) - 60);
    // NaN and infinities are written as null, which printf would not match.
    if (!std::isfinite(d)) continue;
    // The longest %.17g text is 24 characters: a sign, 17 digits, a point and an exponent such as
    // e-308.
    char want[40];
    std::snprintf(want, sizeof(want), "%.17g", d);
    ASSERT_EQ(Value::Number(d).Serialize(), want) << std::bit_cast<uint64_t>(d);
    ++checked;
  }
  // About one random pattern in 2048 is not finite, so some 73 of the 150000 unscaled draws are
  // skipped and the bound leaves ample room.
  EXPECT_GT(checked, 190000);
}

TEST(JsonLocale, EdgeTablesHoldUnderACommaDecimalLocale) {
  TempDir dir;
  ASSERT_TRUE(MakeCommaLocale(dir.path()));
  std::string output;
  // The filter leaves out this test, which would otherwise start itself again, and JsonRoundTrip,
  // which insists on the "C" locale. LOCPATH tells the C library where to find the locale just
  // made, LC_ALL selects it, and QNET_TEST_LOCALE makes the fixture adopt it. The collected output
  // is printed on failure, as it holds the details of the inner run.
  EXPECT_TRUE(RunSelfTestsWith(
      "JsonEdge.*",
      {{"LOCPATH", dir.path().string()}, {"LC_ALL", kCommaLocale}, {"QNET_TEST_LOCALE", "1"}},
      &output))
      << output;
}

}  // namespace
