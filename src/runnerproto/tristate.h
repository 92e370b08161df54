// A field that may be absent, present as null, or present with a value,
// where the three mean different things on the wire.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace kelvara::runnerproto {

// Three states of one key: left out (the default), written as `null`, or
// written with a value. Declare the field with base::kOmitEmpty so that the
// absent state leaves the key out; reading keeps `null` apart from an absent
// key.
template <typename T>
class Tristate {
 public:
  Tristate() = default;
  // Implicit, so that a value can be assigned directly.
  Tristate(T value) : state_(std::in_place, std::move(value)) {}

  static Tristate Null() {
    Tristate t;
    t.state_.emplace(std::nullopt);
    return t;
  }

  bool Absent() const { return !state_.has_value(); }
  bool IsNull() const { return state_.has_value() && !state_->has_value(); }
  bool HasValue() const { return state_.has_value() && state_->has_value(); }
  // The value, or nullptr when absent or null.
  const T* Value() const { return HasValue() ? &**state_ : nullptr; }
  T* Value() { return HasValue() ? &**state_ : nullptr; }

  bool operator==(const Tristate&) const = default;

 private:
  std::optional<std::optional<T>> state_;
};

}  // namespace kelvara::runnerproto

namespace kelvara::base {

// A value is read as its own record: that nested reading is lenient and its
// type errors name the inner record, because a custom codec has no access to
// the outer decode's mode and path.
template <typename T>
struct JsonCodec<runnerproto::Tristate<T>> {
  static constexpr std::string_view kGoName = T::JsonFields().go_name;

  static Status Write(JsonWriter& w, const runnerproto::Tristate<T>& v) {
    if (const T* value = v.Value()) return WriteJson(w, *value);
    w.Null();
    return Ok();
  }
  static Status Read(JsonNodeRef v, runnerproto::Tristate<T>& out) {
    if (v.IsNull()) {
      out = runnerproto::Tristate<T>::Null();
      return Ok();
    }
    T value{};
    KV_RETURN_IF_ERROR(DecodeNode(v, value));
    out = runnerproto::Tristate<T>(std::move(value));
    return Ok();
  }
  static bool IsEmpty(const runnerproto::Tristate<T>& v) { return v.Absent(); }
};

}  // namespace kelvara::base
