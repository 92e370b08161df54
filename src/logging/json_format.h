// Attribute values of log records as JSON, strings escaped by the kit's
// JSON writer (Go's json.Marshal escapes).
#pragma once

#include <string>
#include <string_view>

#include "logging/value.h"

namespace kelvara::logging {

// Appends `v` as a JSON value: numbers bare, a duration in nanoseconds, a
// time as an RFC 3339 string with nanoseconds, an error as its text, nil as
// null, a group as an object. A value JSON cannot hold (NaN, ±Inf) is written
// as the string "!ERROR:<reason>".
void AppendJSONValue(std::string& out, const Value& v);

// Appends `"key":value` (with a leading comma unless `first`), nothing for an
// empty attribute, and the members of a group with an empty key in its
// place. Clears `first` once something was written.
void AppendJSONAttr(std::string& out, const Attr& a, bool& first);

}  // namespace kelvara::logging
