// Attribute values and key/value attributes of structured log records.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"

namespace kelvara::logging {

struct Attr;

// The value of one attribute: a string, a number, a bool, a duration, a
// time, an error (or the absent error, written as <nil> / null) or a group
// of attributes. Immutable once built; cheap to copy except for strings.
class Value {
 public:
  enum class Kind {
    kNil,
    kString,
    kInt64,
    kUint64,
    kBool,
    kFloat64,
    kDuration,
    kTime,
    kError,
    kGroup,
  };

  // The nil value (Go's nil interface).
  Value() = default;

  static Value String(std::string v);
  static Value Int64(int64_t v);
  static Value Uint64(uint64_t v);
  static Value Bool(bool v);
  static Value Float64(double v);
  static Value Duration(base::Duration v);
  static Value Time(base::Time v);
  static Value Error(base::Error v);
  static Value Group(std::vector<Attr> attrs);

  Kind kind() const { return static_cast<Kind>(rep_.index()); }

  // Accessors; each requires the matching kind.
  const std::string& string_value() const { return std::get<std::string>(rep_); }
  int64_t int64_value() const { return std::get<int64_t>(rep_); }
  uint64_t uint64_value() const { return std::get<uint64_t>(rep_); }
  bool bool_value() const { return std::get<bool>(rep_); }
  double float64_value() const { return std::get<double>(rep_); }
  base::Duration duration_value() const { return std::get<base::Duration>(rep_); }
  const base::Time& time_value() const { return std::get<base::Time>(rep_); }
  const base::Error& error_value() const { return std::get<base::Error>(rep_); }
  // The attributes of a group; empty for any other kind.
  const std::vector<Attr>& group_value() const;

 private:
  // Index order matches Kind.
  using Rep = std::variant<std::monostate, std::string, int64_t, uint64_t, bool,
                           double, base::Duration, base::Time, base::Error,
                           std::shared_ptr<const std::vector<Attr>>>;
  Rep rep_;
};

// One key/value attribute. An attribute with an empty key and a nil value is
// skipped by the handlers; a group with an empty key is inlined.
struct Attr {
  std::string key;
  Value value;
};

Attr String(std::string key, std::string value);
Attr Int64(std::string key, int64_t value);
Attr Uint64(std::string key, uint64_t value);
Attr Bool(std::string key, bool value);
Attr Float64(std::string key, double value);
Attr DurationAttr(std::string key, base::Duration value);
Attr TimeAttr(std::string key, base::Time value);
Attr ErrorAttr(std::string key, base::Error value);
Attr Group(std::string key, std::vector<Attr> attrs);

// Whether an attribute leaves no trace in the output: an empty key with a
// nil value, or a group none of whose members shows.
bool IsEmptyAttr(const Attr& a);

// A borrowed key/value pair of a log call, written as `{"key", value}`.
// Building one copies nothing, so a call at a disabled level costs only the
// level check; the pair refers to its key and value, which must outlive the
// call (temporaries in the call's own expression do).
class Arg {
 public:
  Arg(std::string_view key, std::string_view v)
      : key_(key), kind_(Value::Kind::kString), s_(v) {}
  Arg(std::string_view key, const char* v)
      : key_(key), kind_(Value::Kind::kString), s_(v) {}
  Arg(std::string_view key, const std::string& v)
      : key_(key), kind_(Value::Kind::kString), s_(v) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Arg(std::string_view key, T v) : key_(key), kind_(Value::Kind::kInt64) {
    u_.i = v;
  }
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Arg(std::string_view key, T v) : key_(key), kind_(Value::Kind::kUint64) {
    u_.u = v;
  }
  template <std::same_as<bool> T>
  Arg(std::string_view key, T v) : key_(key), kind_(Value::Kind::kBool) {
    u_.b = v;
  }
  template <std::floating_point T>
  Arg(std::string_view key, T v) : key_(key), kind_(Value::Kind::kFloat64) {
    u_.f = static_cast<double>(v);
  }
  Arg(std::string_view key, base::Duration v)
      : key_(key), kind_(Value::Kind::kDuration) {
    u_.i = v.Nanoseconds();
  }
  Arg(std::string_view key, const base::Time& v)
      : key_(key), kind_(Value::Kind::kTime) {
    u_.t = &v;
  }
  Arg(std::string_view key, const base::Error& v)
      : key_(key), kind_(Value::Kind::kError) {
    u_.e = &v;
  }
  // An absent error is written as nil.
  Arg(std::string_view key, const std::optional<base::Error>& v)
      : key_(key), kind_(v ? Value::Kind::kError : Value::Kind::kNil) {
    u_.e = v ? &*v : nullptr;
  }
  // Any prepared value, groups included.
  Arg(std::string_view key, const Value& v)
      : key_(key), kind_(v.kind()), prepared_(true) {
    u_.v = &v;
  }

  std::string_view key() const { return key_; }
  // The owned attribute.
  Attr ToAttr() const;

 private:
  std::string_view key_;
  Value::Kind kind_;
  bool prepared_ = false;  // the value is *u_.v
  std::string_view s_;
  union {
    int64_t i;
    uint64_t u;
    bool b;
    double f;
    const base::Time* t;
    const base::Error* e;
    const Value* v;
  } u_{};
};

// The owned attributes of a call's pairs, in order.
std::vector<Attr> ToAttrs(std::initializer_list<Arg> args);

}  // namespace kelvara::logging
