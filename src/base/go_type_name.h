// Go's %T names for the program's record types ("runnerproto.DispatchTurn"),
// for error texts that print a value's type.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelvara::base {

// Declares the Go name of `Type`. Use it at namespace scope in the type's
// own namespace, right after the type:
//   struct DispatchTurn { ... };
//   KV_GO_TYPE_NAME(DispatchTurn, "runnerproto.DispatchTurn");
// The name is then found by argument-dependent lookup. A JSON record gets
// its name from KV_JSON_DECLARE (base/json.h) instead.
#define KV_GO_TYPE_NAME(Type, name)                                 \
  [[maybe_unused]] constexpr std::string_view KvGoTypeNameOf(       \
      const Type*) {                                                \
    return name;                                                    \
  }                                                                 \
  static_assert(true, "")

namespace go_type_name_internal {

// Go's names of the built-in kinds the program prints.
constexpr std::string_view KvGoTypeNameOf(const std::string*) { return "string"; }
constexpr std::string_view KvGoTypeNameOf(const bool*) { return "bool"; }
constexpr std::string_view KvGoTypeNameOf(const int*) { return "int"; }
constexpr std::string_view KvGoTypeNameOf(const long*) { return "int64"; }
constexpr std::string_view KvGoTypeNameOf(const long long*) { return "int64"; }
constexpr std::string_view KvGoTypeNameOf(const double*) { return "float64"; }

template <typename T>
constexpr std::string_view Lookup() {
  return KvGoTypeNameOf(static_cast<const T*>(nullptr));
}

}  // namespace go_type_name_internal

// The %T name of T: "runnerproto.DispatchTurn". A type without a
// KV_GO_TYPE_NAME declaration does not compile.
template <typename T>
std::string GoTypeName() {
  return std::string(go_type_name_internal::Lookup<T>());
}

// The %T name of a pointer to T: "*runnerproto.TurnEvent".
template <typename T>
std::string GoPointerTypeName() {
  return "*" + GoTypeName<T>();
}

// %T of a value that may be absent: "<nil>" when it is, as Go prints a nil
// interface; else the pointer name (a reference to a record) or the value
// name (a held record).
template <typename T>
std::string GoTypeNameOf(const T* p) {
  return p == nullptr ? "<nil>" : GoPointerTypeName<T>();
}
template <typename T>
std::string GoTypeNameOf(const std::shared_ptr<T>& p) {
  return p == nullptr ? "<nil>" : GoPointerTypeName<T>();
}
template <typename T>
std::string GoTypeNameOf(const std::optional<T>& v) {
  return v.has_value() ? GoTypeName<T>() : "<nil>";
}

}  // namespace kelvara::base
