// The model name exactly as the agent or provider reported it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/go_type_name.h"
#include "base/json.h"

namespace kelvara::runnerproto {

// Text of 1 to 200 characters, valid UTF-8, without control characters and
// without white space at either end. Checked when written and when read:
// encoding a message with an invalid non-empty id (or an empty one in a
// field without kOmitEmpty) fails with the InvalidNativeModelIDError.
struct NativeModelID {
  std::string value;

  NativeModelID() = default;
  NativeModelID(std::string v) : value(std::move(v)) {}
  NativeModelID(const char* v) : value(v) {}
  bool empty() const { return value.empty(); }
  bool operator==(const NativeModelID&) const = default;

  // Nothing on success, else an error with an InvalidNativeModelIDError
  // detail ("invalid native model ID: it is empty", ...).
  base::Status Validate() const;

  static constexpr std::size_t WireTextMaxLength() { return 200; }
};

KV_GO_TYPE_NAME(NativeModelID, "runnerproto.NativeModelID");

}  // namespace kelvara::runnerproto

namespace kelvara::base {

template <>
struct JsonCodec<runnerproto::NativeModelID> {
  static constexpr std::string_view kGoName = "runnerproto.NativeModelID";
  static Status Write(JsonWriter& w, const runnerproto::NativeModelID& v);
  // null leaves the value unset; a non-string is the reader's type error.
  static Status Read(JsonNodeRef v, runnerproto::NativeModelID& out);
  static bool IsEmpty(const runnerproto::NativeModelID& v) { return v.value.empty(); }
};

}  // namespace kelvara::base
