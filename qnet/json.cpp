// JSON values: makers, lookups, the writer and the one-pass reader.
#include "qnet/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <locale.h>

namespace qnet::json {

Value Value::Bool(bool b) {
  Value v;
  v.kind = Kind::kBool;
  v.boolean = b;
  return v;
}

// Leaves is_int unset, so the value is written through AppendDouble even when it is whole.
Value Value::Number(double x) {
  Value v;
  v.kind = Kind::kNumber;
  v.number = x;
  return v;
}

// Keeps both forms. Above 2^53 only integer is exact: 9007199254740993 is stored unchanged there,
// while number rounds to 9007199254740992.
Value Value::Int(int64_t n) {
  Value v;
  v.kind = Kind::kNumber;
  v.is_int = true;
  v.integer = n;
  v.number = double(n);
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind = Kind::kString;
  v.text = std::move(s);
  return v;
}

Value Value::Array() {
  Value v;
  v.kind = Kind::kArray;
  return v;
}

Value Value::Object() {
  Value v;
  v.kind = Kind::kObject;
  return v;
}

// One null for the whole process. The lookups return references, so a miss needs an object that
// outlives the call; it also lets lookups be chained, as v["a"]["b"] is null when "a" is missing.
const Value& SharedNull() {
  static const Value null;
  return null;
}

// No conversion takes place in the As functions between kinds: the number 1 or the string "true"
// gives def here.
bool Value::AsBool(bool def) const { return kind == Kind::kBool ? boolean : def; }

double Value::AsDouble(double def) const {
  if (kind != Kind::kNumber) return def;
  return is_int ? double(integer) : number;
}

// A fraction is cut towards zero: 2.9 gives 2 and -2.9 gives -2. def is returned only when the
// value is not a number; a number that does not fit gives INT64_MIN.
int64_t Value::AsInt(int64_t def) const {
  if (kind != Kind::kNumber) return def;
  if (is_int) return integer;
  // Casting a double outside the range is undefined; NaN fails both comparisons.
  if (number >= -9223372036854775808.0 && number < 9223372036854775808.0) return int64_t(number);
  return INT64_MIN;
}

std::string Value::AsString(std::string_view def) const {
  return kind == Kind::kString ? text : std::string(def);
}

// The reference points into this value, so it is good only until that member is replaced or the
// value is destroyed.
const Value& Value::operator[](std::string_view key) const {
  if (kind != Kind::kObject) return SharedNull();
  auto it = members.find(key);
  return it == members.end() ? SharedNull() : it->second;
}

const Value& Value::operator[](size_t index) const {
  if (kind != Kind::kArray || index >= items.size()) return SharedNull();
  return items[index];
}

bool Value::Has(std::string_view key) const {
  return kind == Kind::kObject && members.find(key) != members.end();
}

std::vector<std::string> Value::Keys() const {
  std::vector<std::string> keys;
  if (kind != Kind::kObject) return keys;
  keys.reserve(members.size());
  for (const auto& m : members) keys.push_back(m.first);
  return keys;
}

size_t Value::size() const {
  if (kind == Kind::kObject) return members.size();
  if (kind == Kind::kArray) return items.size();
  return 0;
}

// On any other kind the present content is thrown away and the value becomes an object. v is taken
// by copy, so a value may even be set as a member of itself.
void Value::Set(std::string key, Value v) {
  if (kind != Kind::kObject) *this = Object();
  members.insert_or_assign(std::move(key), std::move(v));
}

void Value::Push(Value v) {
  // As in Set, a value of another kind is replaced, here by an empty array.
  if (kind != Kind::kArray) *this = Array();
  items.push_back(std::move(v));
}

namespace {

// Bytes that Quote must rewrite: controls, the quotation mark and the backslash.
constexpr bool NeedsEscape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Appends into a string through a raw pointer, growing it in large steps: the many short
// appends of a serialisation then cost a compare and a copy each, not a library call.
class Writer {
 public:
  // len_ is the length in use, while out_.size() serves as the room available, so len_ never
  // exceeds it. Starting at the present size makes the writer append to what is there.
  explicit Writer(std::string& out) : out_(out), len_(out.size()) {}
  // Cuts off the spare room that Grow added. Until the writer is destroyed, the string ends in
  // unused bytes and must not be read.
  ~Writer() { out_.resize(len_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void Put(char c) {
    if (len_ == out_.size()) Grow(1);
    out_[len_++] = c;
  }
  void Put(const char* s, size_t n) {
    if (out_.size() - len_ < n) Grow(n);
    std::memcpy(out_.data() + len_, s, n);
    len_ += n;
  }
  // Room for n bytes at the end; Advance says how many were used.
  char* Room(size_t n) {
    // The pointer is good only until the next Put or Room, either of which may grow the string and
    // move its bytes.
    if (out_.size() - len_ < n) Grow(n);
    return out_.data() + len_;
  }
  void Advance(size_t n) { len_ += n; }

 private:
  // At least doubles the size, with a floor for small strings and large pieces: 10 bytes in use
  // and n = 1 give max(20, 75) = 75; 1000 in use and n = 1 give max(2000, 1065) = 2000. Since len_
  // + n always fits, callers need not check again.
  void Grow(size_t n) { out_.resize(std::max(out_.size() * 2, len_ + n + 64)); }

  std::string& out_;
  size_t len_;
};

// Copies the stretches between special bytes whole. For a"b the run "a" is written at the
// quotation mark, then its escape, and run moves to index 2; the closing Put after the loop writes
// "b". Bytes from 0x80 up, and so UTF-8, pass unchanged.
void AppendQuoted(Writer& w, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  w.Put('"');
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!NeedsEscape(c)) continue;
    w.Put(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '\b':
        w.Put("\\b", 2);
        break;
      case '\t':
        w.Put("\\t", 2);
        break;
      case '\n':
        w.Put("\\n", 2);
        break;
      case '\f':
        w.Put("\\f", 2);
        break;
      case '\r':
        w.Put("\\r", 2);
        break;
      case '"':
        w.Put("\\\"", 2);
        break;
      case '\\':
        w.Put("\\\\", 2);
        break;
      default: {
        char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        w.Put(u, 6);
      }
    }
  }
  w.Put(s.data() + run, s.size() - run);
  w.Put('"');
}

void AppendDouble(Writer& w, double d) {
  // JSON has no notation for infinity or NaN, so such a number is written as null and reads back
  // as null, not as a number.
  if (!std::isfinite(d)) {
    w.Put("null", 4);
    return;
  }
  // to_chars never consults the locale, so the decimal point is always '.'.
  char* p = w.Room(32);
  // Seventeen significant digits bring back the same double when read, at the price of longer
  // text: 0.1 is written as 0.10000000000000001. The longest result has 24 characters, so 32
  // suffice. A whole double such as 3.0 is written as 3, which the parser reads back as an
  // integer.
  auto r = std::to_chars(p, p + 32, d, std::chars_format::general, 17);
  w.Advance(size_t(r.ptr - p));
}

// Recurses once per level of nesting. Parsed values are bounded by kMaxDepth, but values built by
// hand have no such check here.
void SerializeValue(const Value& v, Writer& w) {
  switch (v.kind) {
    case Kind::kNull:
      w.Put("null", 4);
      return;
    case Kind::kBool:
      v.boolean ? w.Put("true", 4) : w.Put("false", 5);
      return;
    case Kind::kNumber:
      if (v.is_int) {
        // Room for 24 is enough, as the longest int64_t has 19 digits and a sign.
        char* p = w.Room(24);
        auto r = std::to_chars(p, p + 24, v.integer);
        w.Advance(size_t(r.ptr - p));
      } else {
        AppendDouble(w, v.number);
      }
      return;
    case Kind::kString:
      AppendQuoted(w, v.text);
      return;
    case Kind::kArray: {
      w.Put('[');
      bool first = true;
      for (const Value& e : v.items) {
        if (!first) w.Put(',');
        first = false;
        SerializeValue(e, w);
      }
      w.Put(']');
      return;
    }
    case Kind::kObject: {
      w.Put('{');
      bool first = true;
      for (const auto& [key, member] : v.members) {
        if (!first) w.Put(',');
        first = false;
        AppendQuoted(w, key);
        w.Put(':');
        SerializeValue(member, w);
      }
      w.Put('}');
      return;
    }
  }
}

// The "C" locale for the one conversion that from_chars cannot settle; made once.
locale_t CLocale() {
  // Initialised at the first use, which C++ makes thread-safe for a local static, and kept until
  // the process ends.
  static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return c;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Puts six bits into each byte after the first. U+00E9 gives C3 A9 and U+20AC gives E2 82 AC. No
// check for surrogates is made here; ParseUnicodeEscape rejects or combines them before calling.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp <= 0x7F) {
    out.push_back(char(cp));
  } else if (cp <= 0x7FF) {
    char b[2] = {char(0xC0 | (cp >> 6)), char(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp <= 0xFFFF) {
    char b[3] = {char(0xE0 | (cp >> 12)), char(0x80 | ((cp >> 6) & 0x3F)),
                 char(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    char b[4] = {char(0xF0 | (cp >> 18)), char(0x80 | ((cp >> 12) & 0x3F)),
                 char(0x80 | ((cp >> 6) & 0x3F)), char(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

// A recursive-descent reader for one document. Each Parse function starts at the first byte of its
// element and leaves pos_ just after it. On failure it returns false with the error set, and the
// callers return at once, so the first error is the one reported.
class Parser {
 public:
  Parser(std::string_view text, std::string& error) : text_(text), error_(error) {}

  bool Document(Value& root) {
    SkipSpace();
    if (!ParseValue(root, 0)) return false;
    SkipSpace();
    if (pos_ != text_.size()) return Fail("trailing data after the top-level value");
    return true;
  }

 private:
  bool Fail(const char* message) { return FailAt(message, pos_); }

  bool FailAt(const char* message, size_t at) {
    error_.assign(message);
    error_.append(" at byte ");
    error_.append(std::to_string(at));
    return false;
  }

  bool AtEnd() const { return pos_ >= text_.size(); }

  void SkipSpace() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  bool CountElement() {
    // Counts array elements and object members over the whole document, not per container, and
    // before each is created, so the limit bounds the memory for nodes. Exactly kMaxElements are
    // accepted.
    if (++elements_ > kMaxElements) return Fail("too many elements");
    return true;
  }

  bool ParseValue(Value& out, int depth) {
    // The root has depth 0, so kMaxDepth levels are accepted, scalars included. The limit keeps
    // hostile nesting from using up the stack through recursion.
    if (depth >= kMaxDepth) return Fail("nesting too deep");
    if (AtEnd()) return Fail("unexpected end of document");
    switch (text_[pos_]) {
      case '"':
        // Expects a fresh Value: strings, items and members are added to what out already holds.
        out.kind = Kind::kString;
        return ParseString(out.text);
      case '[':
        return ParseArray(out, depth);
      case '{':
        return ParseObject(out, depth);
      case 't':
        return ParseLiteral("true", out, Kind::kBool, true);
      case 'f':
        return ParseLiteral("false", out, Kind::kBool, false);
      case 'n':
        return ParseLiteral("null", out, Kind::kNull, false);
      default:
        return ParseNumber(out);
    }
  }

  bool ParseLiteral(std::string_view word, Value& out, Kind kind, bool b) {
    // Near the end of the text substr returns fewer characters, which then differ from word. For
    // "truex" the literal itself succeeds and the caller rejects the x.
    if (text_.substr(pos_, word.size()) != word) return Fail("invalid literal");
    pos_ += word.size();
    out.kind = kind;
    out.boolean = b;
    return true;
  }

  bool ParseArray(Value& out, int depth) {
    out.kind = Kind::kArray;
    ++pos_;
    SkipSpace();
    // An empty array is recognised only here, before the first element. In "[1,]" the bracket
    // after the comma is taken for a value and fails.
    if (!AtEnd() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      if (!CountElement()) return false;
      SkipSpace();
      out.items.emplace_back();
      // The reference from back() stays good during the recursion, since nested values go into
      // vectors of their own and not into out.items.
      if (!ParseValue(out.items.back(), depth + 1)) return false;
      SkipSpace();
      if (AtEnd()) return Fail("unterminated array");
      char c = text_[pos_];
      if (c == ']') {
        ++pos_;
        return true;
      }
      if (c != ',') return Fail("expected ',' or ']'");
      ++pos_;
    }
  }

  bool ParseObject(Value& out, int depth) {
    out.kind = Kind::kObject;
    ++pos_;
    SkipSpace();
    if (!AtEnd() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    std::string key;
    for (;;) {
      if (!CountElement()) return false;
      SkipSpace();
      // A comma must be followed by another key, so {"a":1,} fails here.
      if (AtEnd() || text_[pos_] != '"') return Fail("expected a key string");
      // Needed on each round: after an insertion key has been moved from, and after a repeated key
      // it still holds its text, to which ParseString would append.
      key.clear();
      if (!ParseString(key)) return false;
      SkipSpace();
      if (AtEnd() || text_[pos_] != ':') return Fail("expected ':'");
      ++pos_;
      SkipSpace();
      // A repeated key replaces the earlier value, as Set does.
      auto [it, fresh] = out.members.try_emplace(std::move(key));
      // Without the reset, {"a":[1],"a":[2]} would give [1,2], because ParseValue adds to what is
      // there.
      if (!fresh) it->second = Value();
      if (!ParseValue(it->second, depth + 1)) return false;
      SkipSpace();
      if (AtEnd()) return Fail("unterminated object");
      char c = text_[pos_];
      if (c == '}') {
        ++pos_;
        return true;
      }
      if (c != ',') return Fail("expected ',' or '}'");
      ++pos_;
    }
  }

  // Four hex digits at `at`; false when fewer remain or one is not a digit.
  bool Hex4(size_t at, uint32_t& unit) const {
    // The first test protects the second: with at past the end, the unsigned subtraction would
    // wrap to a huge number.
    if (at > text_.size() || text_.size() - at < 4) return false;
    unit = 0;
    for (size_t i = 0; i < 4; ++i) {
      int d = HexDigit(text_[at + i]);
      if (d < 0) return false;
      unit = unit << 4 | uint32_t(d);
    }
    return true;
  }

  // Expects pos_ at the opening quotation mark and leaves it after the closing one. The decoded
  // text is appended to out.
  bool ParseString(std::string& out) {
    ++pos_;
    const size_t n = text_.size();
    for (;;) {
      // Copy the run of plain bytes in one append.
      size_t run = pos_;
      while (pos_ < n) {
        unsigned char c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      out.append(text_.data() + run, pos_ - run);
      if (pos_ >= n) return FailAt("unterminated string", n);
      char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c != '\\') return Fail("unescaped control character in string");
      if (pos_ + 1 >= n) return FailAt("unterminated escape", n);
      char e = text_[pos_ + 1];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          if (!ParseUnicodeEscape(out)) return false;
          // The escape has already moved pos_ past itself, so the step of 2 below must be skipped.
          continue;
        }
        default:
          return FailAt("unknown escape", pos_ + 1);
      }
      pos_ += 2;
    }
  }

  // pos_ is at the backslash of a \u escape; leaves it after the escape (or the pair).
  bool ParseUnicodeEscape(std::string& out) {
    uint32_t unit = 0;
    if (!Hex4(pos_ + 2, unit)) return FailAt("bad \\u escape", pos_ + 2);
    pos_ += 6;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return Fail("unpaired low surrogate");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (text_.size() - pos_ < 2 || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
        return Fail("unpaired high surrogate");
      uint32_t low = 0;
      if (!Hex4(pos_ + 2, low)) return FailAt("bad \\u escape", pos_ + 2);
      pos_ += 6;
      if (low < 0xDC00 || low > 0xDFFF) return Fail("bad low surrogate");
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    AppendUtf8(out, unit);
    return true;
  }

  // Checks the JSON grammar by hand first, because from_chars and strtod accept forms that JSON
  // forbids, such as "inf" or "1.".
  bool ParseNumber(Value& out) {
    const size_t start = pos_;
    const size_t n = text_.size();
    if (text_[pos_] == '-') ++pos_;
    if (pos_ >= n) return Fail("truncated number");
    // A leading zero stands alone: for "012" the number ends after the 0, and the caller then
    // fails on the 1.
    if (text_[pos_] == '0') {
      ++pos_;
    } else if (text_[pos_] >= '1' && text_[pos_] <= '9') {
      while (pos_ < n && IsDigit(text_[pos_])) ++pos_;
    } else {
      return Fail("expected a value");
    }
    bool integral = true;
    if (pos_ < n && text_[pos_] == '.') {
      integral = false;
      ++pos_;
      if (pos_ >= n || !IsDigit(text_[pos_])) return Fail("truncated fraction");
      while (pos_ < n && IsDigit(text_[pos_])) ++pos_;
    }
    if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (pos_ >= n || !IsDigit(text_[pos_])) return Fail("truncated exponent");
      while (pos_ < n && IsDigit(text_[pos_])) ++pos_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    out.kind = Kind::kNumber;
    if (integral) {
      int64_t i = 0;
      auto r = std::from_chars(first, last, i);
      // Whole numbers that fit stay exact. One beyond int64_t, such as 9223372036854775808, falls
      // through and is kept as a double, with is_int left false.
      if (r.ec == std::errc() && r.ptr == last) {
        out.is_int = true;
        out.integer = i;
        out.number = double(i);
        return true;
      }
    }
    double d = 0.0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      // from_chars answers the same for underflow and overflow and leaves d untouched;
      // strtod in the "C" locale tells them apart (0 or a subnormal, or infinity).
      std::string copy(first, last);
      char* end = nullptr;
      // Works on the copy because strtod_l needs a terminating zero, which the view does not
      // promise.
      d = strtod_l(copy.c_str(), &end, CLocale());
      if (end != copy.c_str() + copy.size()) return Fail("malformed number");
    } else if (r.ec != std::errc() || r.ptr != last) {
      return Fail("malformed number");
    }
    // So 1e999 is an error, while 1e-999 passes as 0.
    if (std::isinf(d)) return Fail("number out of range");
    out.number = d;
    return true;
  }

  std::string_view text_;
  std::string& error_;
  size_t pos_ = 0;
  size_t elements_ = 0;
};

}  // namespace

// Appends to out and keeps what it held. The text has its final length only when w is destroyed on
// return.
void Value::SerializeInto(std::string& out) const {
  Writer w(out);
  SerializeValue(*this, w);
}

std::string Value::Serialize() const {
  std::string out;
  SerializeInto(out);
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  {
    // The inner block ends the writer before the return, so that out is cut to its real length
    // before it is handed back.
    Writer w(out);
    AppendQuoted(w, s);
  }
  return out;
}

ParseResult Parse(std::string_view text) {
  ParseResult result;
  if (text.size() > kMaxDocumentBytes) {
    result.error = "document too large";
    return result;
  }
  // The parser writes its message straight into result.error, so the result must outlive it, as it
  // does here.
  Parser parser(text, result.error);
  result.ok = parser.Document(result.value);
  // Drops the part read before the error, so a failed parse always carries a null value and no
  // half-built tree.
  if (!result.ok) result.value = Value();
  return result;
}

}  // namespace qnet::json
