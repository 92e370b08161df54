/*
 * Appends attributes and their values to a string as JSON. The two functions call each other: an
 * attribute writes its key and leaves the value to the other, which comes back for each member of
 * a group. A `first` flag passed by reference carries the comma state within one object.
 */
#include "logging/json_format.h"

#include "base/float_format.h"
#include "base/json_writer.h"

namespace kelvara::logging {

void AppendJSONAttr(std::string& out, const Attr& a, bool& first) {
  if (IsEmptyAttr(a)) return;
  if (a.value.kind() == Value::Kind::kGroup && a.key.empty()) {
    for (const Attr& member : a.value.group_value()) {
      // The caller's flag is passed on, so the members join the surrounding object: after `"id":7`
      // an unnamed group with m adds `,"m":"GET"`.
      AppendJSONAttr(out, member, first);
    }
    return;
  }
  if (!first) out.push_back(',');
  // Cleared only past the empty check, so a skipped attribute causes no stray comma.
  first = false;
  base::AppendJsonString(out, a.key);
  out.push_back(':');
  AppendJSONValue(out, a.value);
}

void AppendJSONValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNil:
      out.append("null");
      return;
    case Value::Kind::kString:
      base::AppendJsonString(out, v.string_value());
      return;
    case Value::Kind::kInt64:
      out.append(std::to_string(v.int64_value()));
      return;
    case Value::Kind::kUint64:
      out.append(std::to_string(v.uint64_value()));
      return;
    case Value::Kind::kBool:
      out.append(v.bool_value() ? "true" : "false");
      return;
    case Value::Kind::kFloat64:
      // A bare NaN or +Inf would make the whole line invalid JSON, so a string takes its place.
      if (!base::AppendJsonFloat(out, v.float64_value())) {
        base::AppendJsonString(out, "!ERROR:json: unsupported value: " +
                                  base::FormatFloatG(v.float64_value()));
      }
      return;
    case Value::Kind::kDuration:
      out.append(std::to_string(v.duration_value().Nanoseconds()));
      return;
    case Value::Kind::kTime:
      if (auto text = v.time_value().FormatRFC3339NanoStrict()) {
        base::AppendJsonString(out, *text);
      } else {
        base::AppendJsonString(out, "!ERROR:" + text.error().Text());
      }
      return;
    case Value::Kind::kError:
      base::AppendJsonString(out, v.error_value().Text());
      return;
    case Value::Kind::kGroup: {
      out.push_back('{');
      // The nested object starts its own comma state, apart from that of the object around it.
      bool first = true;
      for (const Attr& a : v.group_value()) AppendJSONAttr(out, a, first);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace kelvara::logging
