/*
 * Builds the owned values and attributes of log records. Each factory starts from a nil Value and
 * emplaces one alternative, whose index is what kind() then reports. A log call's borrowed Arg
 * pairs become owned through ToAttrs, which calls ToAttr on each pair in turn.
 */
#include "logging/value.h"

#include <utility>

namespace kelvara::logging {

Value Value::String(std::string v) {
  Value out;
  out.rep_.emplace<std::string>(std::move(v));
  return out;
}
Value Value::Int64(int64_t v) {
  Value out;
  out.rep_.emplace<int64_t>(v);
  return out;
}
Value Value::Uint64(uint64_t v) {
  Value out;
  out.rep_.emplace<uint64_t>(v);
  return out;
}
Value Value::Bool(bool v) {
  Value out;
  out.rep_.emplace<bool>(v);
  return out;
}
Value Value::Float64(double v) {
  Value out;
  out.rep_.emplace<double>(v);
  return out;
}
Value Value::Duration(base::Duration v) {
  Value out;
  out.rep_.emplace<base::Duration>(v);
  return out;
}
Value Value::Time(base::Time v) {
  Value out;
  out.rep_.emplace<base::Time>(std::move(v));
  return out;
}
Value Value::Error(base::Error v) {
  Value out;
  out.rep_.emplace<base::Error>(std::move(v));
  return out;
}
Value Value::Group(std::vector<Attr> attrs) {
  Value out;
  // The list sits behind a shared pointer to const, so copying a group Value shares one vector and
  // leaves its members uncopied.
  out.rep_.emplace<std::shared_ptr<const std::vector<Attr>>>(
      std::make_shared<const std::vector<Attr>>(std::move(attrs)));
  return out;
}

// For any other kind get_if gives null and the static empty list is returned, so callers may
// iterate without checking the kind first. A real group's reference is valid only while some Value
// still shares that list.
const std::vector<Attr>& Value::group_value() const {
  static const std::vector<Attr> kEmpty;
  const auto* group = std::get_if<std::shared_ptr<const std::vector<Attr>>>(&rep_);
  return group != nullptr ? **group : kEmpty;
}

Attr String(std::string key, std::string value) {
  return {std::move(key), Value::String(std::move(value))};
}
Attr Int64(std::string key, int64_t value) {
  return {std::move(key), Value::Int64(value)};
}
Attr Uint64(std::string key, uint64_t value) {
  return {std::move(key), Value::Uint64(value)};
}
Attr Bool(std::string key, bool value) {
  return {std::move(key), Value::Bool(value)};
}
Attr Float64(std::string key, double value) {
  return {std::move(key), Value::Float64(value)};
}
Attr DurationAttr(std::string key, base::Duration value) {
  return {std::move(key), Value::Duration(value)};
}
Attr TimeAttr(std::string key, base::Time value) {
  return {std::move(key), Value::Time(std::move(value))};
}
Attr ErrorAttr(std::string key, base::Error value) {
  return {std::move(key), Value::Error(std::move(value))};
}
Attr Group(std::string key, std::vector<Attr> attrs) {
  return {std::move(key), Value::Group(std::move(attrs))};
}

// A group's own key plays no part: a group "req" whose only member is an empty group counts as
// empty, while a nil under the key "err" does not.
bool IsEmptyAttr(const Attr& a) {
  if (a.value.kind() == Value::Kind::kGroup) {
    for (const Attr& member : a.value.group_value()) {
      if (!IsEmptyAttr(member)) return false;
    }
    return true;
  }
  return a.key.empty() && a.value.kind() == Value::Kind::kNil;
}

Attr Arg::ToAttr() const {
  Attr out{std::string(key_), Value()};
  // Must come before the switch: a prepared Arg carries the kind of its Value, but u_ holds only
  // the pointer, so reading u_ by kind would pick the wrong union member.
  if (prepared_) {
    out.value = *u_.v;
    return out;
  }
  switch (kind_) {
    case Value::Kind::kNil:
      // An absent optional error ends here with u_.e null; out.value is already nil.
      break;
    case Value::Kind::kString:
      out.value = Value::String(std::string(s_));
      break;
    case Value::Kind::kInt64:
      out.value = Value::Int64(u_.i);
      break;
    case Value::Kind::kUint64:
      out.value = Value::Uint64(u_.u);
      break;
    case Value::Kind::kBool:
      out.value = Value::Bool(u_.b);
      break;
    case Value::Kind::kFloat64:
      out.value = Value::Float64(u_.f);
      break;
    case Value::Kind::kDuration:
      out.value = Value::Duration(base::Duration(u_.i));
      break;
    case Value::Kind::kTime:
      out.value = Value::Time(*u_.t);
      break;
    case Value::Kind::kError:
      out.value = Value::Error(*u_.e);
      break;
    case Value::Kind::kGroup:  // only as a prepared value
      break;
  }
  return out;
}

// Has to run before the log call's full expression ends, because each Arg may point at temporaries
// of that expression.
std::vector<Attr> ToAttrs(std::initializer_list<Arg> args) {
  std::vector<Attr> out;
  out.reserve(args.size());
  for (const Arg& arg : args) out.push_back(arg.ToAttr());
  return out;
}

}  // namespace kelvara::logging
