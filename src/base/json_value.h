// JsonValue: a generic JSON value (Go's `any` after json.Unmarshal), for
// the digests, redaction, error data and loss records that re-encode
// arbitrary JSON.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace kelvara::base {

// How numbers are read into a JsonValue.
enum class JsonNumberMode {
  kFloat64,  // as a double (Go's default); out of range is an error
  kText,     // the literal text kept (Go's Decoder.UseNumber)
};

// A JSON value: null, bool, number, string, array or object. Objects keep
// one value per key (the last duplicate wins) and are written with their
// keys in ascending byte order, as Go writes a map. A number is either a
// double (written in Go's shortest float form) or a literal text (written as
// it is). Values are plain data: copyable, not thread-safe for mutation.
class JsonValue {
 public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  using Array = std::vector<JsonValue>;
  using Object = std::map<std::string, JsonValue, std::less<>>;

  JsonValue() = default;
  JsonValue(const JsonValue&) = default;
  JsonValue(JsonValue&&) noexcept = default;
  JsonValue& operator=(const JsonValue&) = default;
  JsonValue& operator=(JsonValue&&) noexcept = default;
  // Iterative, so that values nested 10000 deep (the reader's limit) are
  // released without deep recursion. Reading and writing are iterative too;
  // copying and == recurse.
  ~JsonValue();

  JsonValue(std::nullptr_t) {}
  JsonValue(bool b) : v_(b) {}
  JsonValue(double d) : v_(d) {}
  JsonValue(int i) : v_(static_cast<double>(i)) {}
  JsonValue(std::string s) : v_(std::move(s)) {}
  JsonValue(std::string_view s) : v_(std::string(s)) {}
  JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(Array a) : v_(std::move(a)) {}
  JsonValue(Object o) : v_(std::move(o)) {}
  // A number kept as its literal text (Go json.Number); written verbatim.
  static JsonValue NumberText(std::string text);

  Type GetType() const;
  bool IsNull() const { return v_.index() == 0; }
  bool IsBool() const { return v_.index() == 1; }
  bool IsNumber() const { return v_.index() == 2 || v_.index() == 3; }
  bool IsString() const { return v_.index() == 4; }
  bool IsArray() const { return v_.index() == 5; }
  bool IsObject() const { return v_.index() == 6; }

  // Accessors; each requires the matching type.
  bool AsBool() const { return std::get<bool>(v_); }
  // The number as a double (a literal text is converted; 0 when it cannot be).
  double AsDouble() const;
  // The literal text of a number read in kText mode, else nullptr.
  const std::string* NumberLiteral() const;
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const Array& AsArray() const { return std::get<Array>(v_); }
  Array& AsArray() { return std::get<Array>(v_); }
  const Object& AsObject() const { return std::get<Object>(v_); }
  Object& AsObject() { return std::get<Object>(v_); }

  // The member `key` of an object, or nullptr (also for non-objects).
  const JsonValue* Find(std::string_view key) const;

  // Reads exactly one JSON value (json.Unmarshal into `any`).
  static Result<JsonValue> Parse(std::string_view text,
                                 JsonNumberMode mode = JsonNumberMode::kFloat64);
  // Converts an already parsed value.
  static Result<JsonValue> FromNode(JsonNodeRef node,
                                    JsonNumberMode mode = JsonNumberMode::kFloat64);

  // Writes the value (objects sorted by key). Fails on NaN or an infinity
  // and on a literal number text that is not a JSON number.
  Status Write(JsonWriter& w) const;
  // The compact encoding, as Go's json.Marshal of the value.
  Result<std::string> Encode() const;

  bool operator==(const JsonValue& o) const { return v_ == o.v_; }

 private:
  Status WriteScalar(JsonWriter& w) const;

  struct Literal {
    std::string text;
    bool operator==(const Literal&) const = default;
  };
  std::variant<std::monostate, bool, double, Literal, std::string, Array, Object> v_;
  friend struct JsonValueAccess;
};

}  // namespace kelvara::base
