// 64-bit integers that travel as JSON strings of decimal digits, so that no
// JSON reader on the way loses precision.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/go_type_name.h"
#include "base/json.h"

namespace kelvara::runnerproto {

// A signed 64-bit number written as "5" or "-3". Reading accepts only a JSON
// string of digits (an optional sign and leading zeros allowed); a JSON
// number or null is refused. Converts to and from int64_t freely.
struct WireInt64 {
  std::int64_t value = 0;

  constexpr WireInt64() = default;
  constexpr WireInt64(std::int64_t v) : value(v) {}
  constexpr operator std::int64_t() const { return value; }
};

// The unsigned form: digits only, no sign.
struct WireUint64 {
  std::uint64_t value = 0;

  constexpr WireUint64() = default;
  constexpr WireUint64(std::uint64_t v) : value(v) {}
  constexpr operator std::uint64_t() const { return value; }
};

KV_GO_TYPE_NAME(WireInt64, "runnerproto.WireInt64");
KV_GO_TYPE_NAME(WireUint64, "runnerproto.WireUint64");

// Reads a WireInt64 from the JSON text of one value (Go's UnmarshalJSON):
// errors are "runnerproto.WireInt64: empty digit string", "runnerproto.
// WireInt64: expected a JSON digit string, got 42" and the parser's range
// and syntax errors under the same prefix.
base::Result<WireInt64> ParseWireInt64JSON(std::string_view json);
base::Result<WireUint64> ParseWireUint64JSON(std::string_view json);

}  // namespace kelvara::runnerproto

namespace kelvara::base {

template <>
struct JsonCodec<runnerproto::WireInt64> {
  static constexpr std::string_view kGoName = "runnerproto.WireInt64";
  static Status Write(JsonWriter& w, const runnerproto::WireInt64& v);
  static Status Read(JsonNodeRef v, runnerproto::WireInt64& out);
  static bool IsEmpty(const runnerproto::WireInt64& v) { return v.value == 0; }
};

template <>
struct JsonCodec<runnerproto::WireUint64> {
  static constexpr std::string_view kGoName = "runnerproto.WireUint64";
  static Status Write(JsonWriter& w, const runnerproto::WireUint64& v);
  static Status Read(JsonNodeRef v, runnerproto::WireUint64& out);
  static bool IsEmpty(const runnerproto::WireUint64& v) { return v.value == 0; }
};

}  // namespace kelvara::base
