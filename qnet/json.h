// The online client's one JSON type: a strict reader (RFC 8259 with fixed limits and
// positioned error messages) and a compact writer whose members come out in key order.
// Lookups never fail: a missing member or element reads as the shared null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qnet::json {

enum class Kind : int32_t {
  kNull = 0,
  kBool = 1,
  kNumber = 2,
  kString = 3,
  kArray = 4,
  kObject = 5
};

struct Value {
  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0.0;
  bool is_int = false;
  int64_t integer = 0;
  std::string text;
  std::vector<Value> items;
  // std::string compares as unsigned bytes, the order the output promises; std::less<>
  // lets a string_view find a member without building a string.
  std::map<std::string, Value, std::less<>> members;

  static Value Bool(bool b);
  static Value Number(double x);
  static Value Int(int64_t n);
  static Value String(std::string s);
  static Value Array();
  static Value Object();

  bool AsBool(bool def) const;
  double AsDouble(double def) const;
  // A double outside the signed 64-bit range (NaN included) gives INT64_MIN.
  int64_t AsInt(int64_t def) const;
  std::string AsString(std::string_view def = "") const;

  const Value& operator[](std::string_view key) const;
  const Value& operator[](size_t index) const;
  bool Has(std::string_view key) const;
  std::vector<std::string> Keys() const;
  size_t size() const;

  void Set(std::string key, Value v);
  void Push(Value v);

  void SerializeInto(std::string& out) const;
  std::string Serialize() const;
};

// The one process-wide null that lookups return when nothing is found.
const Value& SharedNull();

struct ParseResult {
  bool ok = false;
  Value value;
  std::string error;
};

// Limits of one document.
inline constexpr size_t kMaxDocumentBytes = 8388608;
inline constexpr int kMaxDepth = 32;
inline constexpr size_t kMaxElements = 100000;

ParseResult Parse(std::string_view text);
std::string Quote(std::string_view s);

}  // namespace qnet::json
