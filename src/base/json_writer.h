// The JSON writer: Go's encoding/json output to the byte.
//
// Strings get the escapes \" \\ \b \f \n \r \t, \u00XX for other bytes below
// 0x20, \u003c \u003e \u0026 for < > &, \u2028 and \u2029, and \ufffd for
// each byte that is not part of valid UTF-8 (0x7F stays raw). Floats use
// AppendJsonFloat; NaN and the infinities are errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvara::base {

// Appends `s` as a quoted JSON string with Go's escapes.
void AppendJsonString(std::string& out, std::string_view s);

// Appends the JSON text `json` compacted (white space outside strings
// dropped) with < > & U+2028 U+2029 escaped, as Go's Marshal treats a
// json.RawMessage. Invalid JSON is refused with the reader's error and
// nothing is appended.
Status AppendCompactJSON(std::string& out, std::string_view json);

// Streams one JSON text into a string, placing the commas itself. Not
// thread-safe; the string must outlive the writer.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void Null() { Value("null"); }
  void Bool(bool v) { Value(v ? "true" : "false"); }
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  // "json: unsupported value: NaN" (or +Inf, -Inf), writing nothing.
  Status Float(double v);
  void String(std::string_view s) {
    Sep();
    AppendJsonString(out_, s);
    need_comma_ = true;
  }
  // A JSON value given as text: validated, compacted and escaped (see
  // AppendCompactJSON). An empty text is written as null.
  Status Raw(std::string_view json);
  // A value already in Go's form, appended as it is (no check).
  void Verbatim(std::string_view json) { Value(json); }

  void BeginObject() {
    Sep();
    out_.push_back('{');
    need_comma_ = false;
  }
  void EndObject() {
    out_.push_back('}');
    need_comma_ = true;
  }
  void BeginArray() {
    Sep();
    out_.push_back('[');
    need_comma_ = false;
  }
  void EndArray() {
    out_.push_back(']');
    need_comma_ = true;
  }
  // An object key; the next call writes its value.
  void Key(std::string_view key) {
    Sep();
    AppendJsonString(out_, key);
    out_.push_back(':');
    need_comma_ = false;
  }
  // A key already quoted and followed by ':' (`"name":`).
  void KeyVerbatim(std::string_view quoted_colon) {
    Sep();
    out_.append(quoted_colon);
    need_comma_ = false;
  }

  std::string& Output() { return out_; }

 private:
  void Sep() {
    if (need_comma_) out_.push_back(',');
  }
  void Value(std::string_view text) {
    Sep();
    out_.append(text);
    need_comma_ = true;
  }

  std::string& out_;
  bool need_comma_ = false;
};

}  // namespace kelvara::base
