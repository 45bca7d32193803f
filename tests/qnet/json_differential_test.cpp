// The reader and writer against nlohmann::json on the accepted table rows and on random
// trees of UTF-8 text: same structure, integers exactly, doubles bit for bit, same key order.
#include <bit>
#include <cmath>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qnet/json.h"
#include "tests/qnet/json_cases.h"

namespace {
using qnet::json::Kind;
using qnet::json::Value;

// Strict check that picks the rows both parsers can be asked about. The reader keeps ill-formed
// bytes in strings, but nlohmann refuses them, so those rows would fail the comparison for a
// reason that is not a difference in parsing.
bool IsUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // n is the number of continuation bytes announced by the lead byte's high bits: 0xC3 >> 5 is
    // 6, so one follows; 0xE2 >> 4 is 14, so two. The value 9 marks a byte that cannot start a
    // character.
    size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
    // Rejects a sequence cut off by the end of the text, which also keeps the s[i + k] reads below
    // in range.
    if (n == 9 || i + n >= s.size()) return false;
    // The shifted mask keeps just the lead's payload bits: 0x1F, 0x0F or 0x07 for n of 1, 2 or 3.
    // For C3 A9 this leaves 3, and the loop makes it 3 << 6 | 0x29 = 0xE9.
    uint32_t cp = n == 0 ? c : c & (0x3F >> n);
    for (size_t k = 1; k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    // Smallest code point that needs n continuation bytes. Anything lower is an overlong form,
    // such as C0 80, which decodes to 0 and is below 0x80.
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Walks both trees together, led by our kinds. The kind checks are ASSERTs because get() throws on
// a mismatched type; a failed one leaves only the current call, so siblings are still compared.
// where grows into a path that names the differing node.
void ExpectSame(const Value& ours, const nlohmann::json& theirs, const std::string& where) {
  switch (ours.kind) {
    case Kind::kNull:
      EXPECT_TRUE(theirs.is_null()) << where;
      return;
    case Kind::kBool:
      ASSERT_TRUE(theirs.is_boolean()) << where;
      EXPECT_EQ(ours.boolean, theirs.get<bool>()) << where;
      return;
    case Kind::kNumber:
      if (ours.is_int) {
        // nlohmann's is_number_integer also holds for its unsigned kind, which it uses for
        // non-negative integers, so 7 and -7 both pass here.
        ASSERT_TRUE(theirs.is_number_integer()) << where << " " << theirs.dump();
        EXPECT_EQ(ours.integer, theirs.get<int64_t>()) << where;
      } else if (theirs.is_number_unsigned()) {
        // Beyond the signed range nlohmann keeps the exact unsigned integer; ours is the
        // nearest double.
        EXPECT_EQ(ours.number, double(theirs.get<uint64_t>())) << where;
      } else {
        // Reached by fractions, exponents and integers too big even for uint64_t, such as
        // 18446744073709551616. Comparing bits tells -0 from 0, which == would not: the row
        // -1e-400 must keep its sign.
        ASSERT_TRUE(theirs.is_number_float()) << where << " " << theirs.dump();
        EXPECT_EQ(std::bit_cast<uint64_t>(ours.number),
                  std::bit_cast<uint64_t>(theirs.get<double>()))
            << where;
      }
      return;
    case Kind::kString:
      ASSERT_TRUE(theirs.is_string()) << where;
      EXPECT_EQ(ours.text, theirs.get<std::string>()) << where;
      return;
    case Kind::kArray:
      ASSERT_TRUE(theirs.is_array()) << where;
      // Must hold before the loop, since indexing past the end of a const nlohmann array is
      // undefined.
      ASSERT_EQ(ours.items.size(), theirs.size()) << where;
      for (size_t i = 0; i < ours.items.size(); ++i)
        ExpectSame(ours.items[i], theirs[i], where + "/" + std::to_string(i));
      return;
    case Kind::kObject: {
      ASSERT_TRUE(theirs.is_object()) << where;
      // Equal sizes keep the iterator below from running off the end. The walk is in step rather
      // than by lookup, so a difference in key order fails as well; nlohmann's default object is a
      // sorted map.
      ASSERT_EQ(ours.members.size(), theirs.size()) << where;
      auto it = theirs.begin();
      for (const auto& [key, member] : ours.members) {
        EXPECT_EQ(key, it.key()) << where;
        ExpectSame(member, it.value(), where + "/" + key);
        ++it;
      }
      return;
    }
  }
}

TEST(JsonDifferential, AcceptedTableRows) {
  int compared = 0;
  for (auto* table : {&qnet_test::EdgeCases, &qnet_test::ConformanceCases}) {
    for (const auto& c : (*table)()) {
      if (!c.error.empty() || !IsUtf8(c.text)) continue;
      auto ours = qnet::json::Parse(c.text);
      ASSERT_TRUE(ours.ok) << c.text;
      // The false turns exceptions off, so a refusal comes back as a discarded value and the
      // failure can name the text.
      nlohmann::json theirs = nlohmann::json::parse(c.text, nullptr, false);
      ASSERT_FALSE(theirs.is_discarded()) << c.text;
      ExpectSame(ours.value, theirs, c.text);
      ++compared;
    }
  }
  // Guards against a filter that skips nearly everything and lets the test pass without comparing
  // much.
  EXPECT_GE(compared, 40);
}

// Picks the UTF-8 length first, one to four bytes, then a code point of that length, so that short
// forms are not drowned out by the far larger four-byte range. Yields zero to nine characters.
std::string RandomUtf8(std::mt19937_64& rng) {
  std::string s;
  for (uint64_t n = rng() % 10; n > 0; --n) {
    uint32_t cp;
    switch (rng() % 4) {
      case 0:
        cp = uint32_t(rng() % 0x80);
        break;
      case 1:
        cp = uint32_t(0x80 + rng() % 0x780);
        break;
      case 2:
        cp = uint32_t(0x800 + rng() % 0xF800);
        break;
      default:
        cp = uint32_t(0x10000 + rng() % 0x100000);
        break;
    }
    // Only the three-byte range can land here. A lone surrogate escape would be refused by Parse
    // below, so U+FFFD stands in.
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    // Through the reader's own escape, which writes the code point as UTF-8.
    char esc[16];
    if (cp < 0x10000) {
      std::snprintf(esc, sizeof(esc), "\"\\u%04x\"", cp);
    } else {
      uint32_t v = cp - 0x10000;
      std::snprintf(esc, sizeof(esc), "\"\\u%04x\\u%04x\"", 0xD800 + (v >> 10),
                    0xDC00 + (v & 0x3FF));
    }
    s += qnet::json::Parse(esc).value.text;
  }
  return s;
}

// From depth 5 on only the four leaf cases can be drawn, which ends the recursion well inside the
// reader's limit of 32 levels.
Value RandomTree(std::mt19937_64& rng, int depth) {
  switch (depth >= 5 ? rng() % 4 : rng() % 6) {
    case 0:
      return rng() % 2 ? Value() : Value::Bool(rng() % 2 != 0);
    case 1: {
      // The random shift spreads the magnitudes; unshifted values would nearly all have around 19
      // digits.
      if (rng() % 2) return Value::Int(int64_t(rng()) >> (rng() % 64));
      double d;
      // Redraws NaN and infinities, which JSON numbers cannot express.
      do d = std::bit_cast<double>(rng());
      while (!std::isfinite(d));
      // The second form scales a 44-bit integer by 2^-40 to 2^39, giving moderate values that
      // random bit patterns seldom hit.
      return Value::Number(rng() % 2 ? d : std::ldexp(double(rng() >> 20), int(rng() % 80) - 40));
    }
    case 2:
    case 3:
      return Value::String(RandomUtf8(rng));
    case 4: {
      Value a = Value::Array();
      for (uint64_t i = rng() % 5; i > 0; --i) a.Push(RandomTree(rng, depth + 1));
      return a;
    }
    default: {
      Value o = Value::Object();
      for (uint64_t i = rng() % 5; i > 0; --i) o.Set(RandomUtf8(rng), RandomTree(rng, depth + 1));
      return o;
    }
  }
}

// Compares two readings of the same text, not the generated tree, so a double written without a
// fraction may be an integer on both sides. The fixed seed names a reproducible sequence, and the
// index in the failure path says which tree to look at.
TEST(JsonDifferential, RandomTreesBothWays) {
  std::mt19937_64 rng(8259);
  for (int i = 0; i < 1500; ++i) {
    const std::string ours_text = RandomTree(rng, 0).Serialize();
    auto ours = qnet::json::Parse(ours_text);
    ASSERT_TRUE(ours.ok) << ours.error;
    nlohmann::json theirs = nlohmann::json::parse(ours_text, nullptr, false);
    ASSERT_FALSE(theirs.is_discarded()) << ours_text;
    ExpectSame(ours.value, theirs, "ours " + std::to_string(i));
    // nlohmann's own text (shortest doubles, its escapes) reads back the same through ours.
    auto back = qnet::json::Parse(theirs.dump());
    ASSERT_TRUE(back.ok) << back.error << " in " << theirs.dump();
    ExpectSame(back.value, theirs, "theirs " + std::to_string(i));
    // Failures inside ExpectSame do not end this body, so the loop stops itself after the first
    // bad tree rather than flooding the log.
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
