// Tables of JSON texts with the reader's answer, shared by the reader's tests, the
// differential test and the end-to-end runs of tg_qnet_hook.
#pragma once

#include <string>
#include <vector>

namespace qnet_test {

// `error` empty: the text is accepted and serialises as `out`. Otherwise the exact message.
struct JsonCase {
  // Held as std::string because the length matters: rows such as "\"a\0b\""s contain a NUL, and
  // the s suffix keeps the bytes after it. Without the suffix the conversion from a char pointer
  // stops at the NUL, so that row would become the three bytes up to it less the NUL itself, and
  // would test an unterminated string instead of a control character. New rows with a NUL need the
  // suffix too.
  std::string text;
  // Compared whole, so rewording a message or moving an offset in the reader breaks rows here.
  // Offsets count bytes from 0, not characters, and may equal the length of the text when input
  // runs out: "[1" ends after two bytes and reports byte 2.
  std::string error;
  // The writer's form, which often differs from the input: whitespace is gone, keys are in byte
  // order, a repeated key keeps its last value, and doubles carry up to 17 significant digits, so
  // 5e-324 becomes 4.9406564584124654e-324. Refused rows leave it empty.
  std::string out;
};

// Builds arrays inside one another: Nested(2, "1") is "[[1]]", and an empty inner leaves the
// innermost array empty. The opening bracket of level n sits at byte n - 1, which is what the
// expected offsets rely on. Depth must not be negative, since the cast to size_t would turn it
// into a huge length.
inline std::string Nested(int depth, const std::string& inner) {
  return std::string(size_t(depth), '[') + inner + std::string(size_t(depth), ']');
}

// A row for each boundary the reader promises, with the exact message and offset.
inline std::vector<JsonCase> EdgeCases() {
  using namespace std::string_literals;
  return {
      {"", "unexpected end of document at byte 0", ""},
      {"  ", "unexpected end of document at byte 2", ""},
      {"[1,]", "expected a value at byte 3", ""},
      {R"({"a":1,})", "expected a key string at byte 7", ""},
      {"01", "trailing data after the top-level value at byte 1", ""},
      {" 7 ", "", "7"},
      {"1.", "truncated fraction at byte 2", ""},
      {"1e", "truncated exponent at byte 2", ""},
      {"1.5e+", "truncated exponent at byte 5", ""},
      {"-", "truncated number at byte 1", ""},
      {"-a", "expected a value at byte 1", ""},
      {"1e400", "number out of range at byte 5", ""},
      {"-1e400", "number out of range at byte 6", ""},
      {"tru", "invalid literal at byte 0", ""},
      {"[truex]", "expected ',' or ']' at byte 5", ""},
      {"9223372036854775807", "", "9223372036854775807"},
      {"-9223372036854775808", "", "-9223372036854775808"},
      {"9223372036854775808", "", "9.2233720368547758e+18"},
      {"-0", "", "0"},
      {"1e-400", "", "0"},
      {"-1e-400", "", "-0"},
      {"5e-324", "", "4.9406564584124654e-324"},
      {R"("\uD800")", "unpaired high surrogate at byte 7", ""},
      {R"("\uD800x")", "unpaired high surrogate at byte 7", ""},
      {R"("\uDC00")", "unpaired low surrogate at byte 7", ""},
      {"\"a\nb\"", "unescaped control character in string at byte 2", ""},
      {R"("\uD83D\uDE00")", "", "\"\xF0\x9F\x98\x80\""},
      {Nested(32, ""), "", Nested(32, "")},
      {Nested(33, ""), "nesting too deep at byte 32", ""},
      {Nested(32, "1"), "nesting too deep at byte 32", ""},
      {R"({"a":1,"a":2})", "", R"({"a":2})"},
      {R"({"b":1,"a":2})", "", R"({"a":2,"b":1})"},
      // Failures the list above does not reach.
      {R"({"a" 1})", "expected ':' at byte 5", ""},
      {R"({"a")", "expected ':' at byte 4", ""},
      {R"({"a":1 "b":2})", "expected ',' or '}' at byte 7", ""},
      {"[1 2]", "expected ',' or ']' at byte 3", ""},
      {"[1", "unterminated array at byte 2", ""},
      {"[1 ", "unterminated array at byte 3", ""},
      {R"({"a":1)", "unterminated object at byte 6", ""},
      {"{", "expected a key string at byte 1", ""},
      {"{1:2}", "expected a key string at byte 1", ""},
      {"[", "unexpected end of document at byte 1", ""},
      {R"({"a":)", "unexpected end of document at byte 5", ""},
      {"\"\\", "unterminated escape at byte 2", ""},
      {R"("\x")", "unknown escape at byte 2", ""},
      {R"("\u12")", "bad \\u escape at byte 3", ""},
      {R"("\u12G4")", "bad \\u escape at byte 3", ""},
      {R"("\uD800\uZZZZ")", "bad \\u escape at byte 9", ""},
      {R"("\uD800\u12")", "bad \\u escape at byte 9", ""},
      {R"("\uD800\u0041")", "bad low surrogate at byte 13", ""},
      {R"("\uD800\uD800")", "bad low surrogate at byte 13", ""},
      {"\"abc", "unterminated string at byte 4", ""},
      {"\"", "unterminated string at byte 1", ""},
      {"\"ab\\\"", "unterminated string at byte 5", ""},
  };
}

// Accepted and refused documents over the whole grammar of RFC 8259, with the choices
// the reader makes where the RFC leaves them open.
inline std::vector<JsonCase> ConformanceCases() {
  using namespace std::string_literals;
  // Objects and arrays share the depth limit: in {"a": followed by 32 arrays the object takes one
  // level, the brackets start at byte 5, and the thirty-second falls at 5 + 31 = 36. Raw bytes
  // from 0x80 up in strings pass through unchecked, even where they are not valid UTF-8, whereas
  // an escaped lone surrogate is refused. The no-break space row splits its literal because a hex
  // escape takes as many digits as follow, so \xA0 would otherwise swallow the 1.
  return {
      // Literals and numbers.
      {"null", "", "null"},
      {"true", "", "true"},
      {"false", "", "false"},
      {"0", "", "0"},
      {"-1", "", "-1"},
      {"123456789", "", "123456789"},
      {"1.5", "", "1.5"},
      {"-1.5e10", "", "-15000000000"},
      {"1E5", "", "100000"},
      {"1e+2", "", "100"},
      {"1e-2", "", "0.01"},
      {"0.0", "", "0"},
      {"0e0", "", "0"},
      {"123.456e-789", "", "0"},
      {"2.2250738585072014e-308", "", "2.2250738585072014e-308"},
      {"1.7976931348623157e308", "", "1.7976931348623157e+308"},
      {"18446744073709551616", "", "1.8446744073709552e+19"},
      {"[1e99999]", "number out of range at byte 8", ""},
      {"+1", "expected a value at byte 0", ""},
      {".5", "expected a value at byte 0", ""},
      {"1.e5", "truncated fraction at byte 2", ""},
      {"01.5", "trailing data after the top-level value at byte 1", ""},
      {"-01", "trailing data after the top-level value at byte 2", ""},
      {"0x10", "trailing data after the top-level value at byte 1", ""},
      {"1e+", "truncated exponent at byte 3", ""},
      {"1e-x", "truncated exponent at byte 3", ""},
      {"Infinity", "expected a value at byte 0", ""},
      {"-Infinity", "expected a value at byte 1", ""},
      {"NaN", "expected a value at byte 0", ""},
      {"nan", "invalid literal at byte 0", ""},
      {"True", "expected a value at byte 0", ""},
      {"nulll", "trailing data after the top-level value at byte 4", ""},
      {"[-]", "expected a value at byte 2", ""},
      {"- 1", "expected a value at byte 1", ""},
      // Strings and escapes.
      {R"("")", "", R"("")"},
      {R"("\" \\ \/ \b \f \n \r \t")", "", R"("\" \\ / \b \f \n \r \t")"},
      {R"("\u0041\u00e9\u20AC\uFFFF")", "", "\"A\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF\""},
      {R"("\u0000")", "", R"("\u0000")"},
      {R"("\u001F\u007f")", "", "\"\\u001f\x7F\""},
      {R"("\uDBFF\uDFFF")", "", "\"\xF4\x8F\xBF\xBF\""},
      {"\"\x7F\"", "", "\"\x7F\""},
      {"\"\xC3\xA9\xF0\x9F\x98\x80\"", "", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"\"\xFF\xFE\"", "", "\"\xFF\xFE\""},
      {"\"\xED\xA0\x80\"", "", "\"\xED\xA0\x80\""},
      {"'a'", "expected a value at byte 0", ""},
      {"\"a\tb\"", "unescaped control character in string at byte 2", ""},
      {"\"\x1F\"", "unescaped control character in string at byte 1", ""},
      {"\"a\0b\""s, "unescaped control character in string at byte 2", ""},
      {R"("\a")", "unknown escape at byte 2", ""},
      {R"("\U0041")", "unknown escape at byte 2", ""},
      {R"("\'")", "unknown escape at byte 2", ""},
      {R"("\u")", "bad \\u escape at byte 3", ""},
      {R"("\uDFFF\uD800")", "unpaired low surrogate at byte 7", ""},
      {R"(["a)", "unterminated string at byte 3", ""},
      // Arrays, objects, nesting.
      {"[]", "", "[]"},
      {"{}", "", "{}"},
      {"[1,[2,[3,[]]],{}]", "", "[1,[2,[3,[]]],{}]"},
      {R"({"a":{"b":[null,true]},"":0})", "", R"({"":0,"a":{"b":[null,true]}})"},
      {R"({"z":1,"a":2,"\u00e9":3,"A":4})", "", "{\"A\":4,\"a\":2,\"z\":1,\"\xC3\xA9\":3}"},
      {R"({"ab":1,"a":2})", "", R"({"a":2,"ab":1})"},
      {"[1,2,]", "expected a value at byte 5", ""},
      {"[,1]", "expected a value at byte 1", ""},
      {"[1,,2]", "expected a value at byte 3", ""},
      {"{,}", "expected a key string at byte 1", ""},
      {R"({"a":})", "expected a value at byte 5", ""},
      {R"({"a"})", "expected ':' at byte 4", ""},
      {"{a:1}", "expected a key string at byte 1", ""},
      {R"({"a":1;"b":2})", "expected ',' or '}' at byte 6", ""},
      {R"(["a":1])", "expected ',' or ']' at byte 4", ""},
      {R"({"a",1})", "expected ':' at byte 4", ""},
      {"[}", "expected a value at byte 1", ""},
      {"{]", "expected a key string at byte 1", ""},
      {Nested(500, ""), "nesting too deep at byte 32", ""},
      {"{\"a\":" + Nested(32, "") + "}", "nesting too deep at byte 36", ""},
      {"{\"a\":" + Nested(31, "") + "}", "", "{\"a\":" + Nested(31, "") + "}"},
      // Whitespace and what may follow the value.
      {" \t\n\r[ \t\n\r1 \t\n\r, 2 ]\r\n", "", "[1,2]"},
      {"\f1", "expected a value at byte 0", ""},
      {"1\v", "trailing data after the top-level value at byte 1", ""},
      {"\xC2\xA0"
       "1",
       "expected a value at byte 0", ""},
      {"\xEF\xBB\xBF{}", "expected a value at byte 0", ""},
      {"[1]]", "trailing data after the top-level value at byte 3", ""},
      {"[1] x", "trailing data after the top-level value at byte 4", ""},
      {"{}{}", "trailing data after the top-level value at byte 2", ""},
      {"1 2", "trailing data after the top-level value at byte 2", ""},
      {"\0"s, "expected a value at byte 0", ""},
      {"1\0"s, "trailing data after the top-level value at byte 1", ""},
      {"\"a\"\0"s, "trailing data after the top-level value at byte 3", ""},
  };
}

}  // namespace qnet_test
