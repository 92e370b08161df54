// key=value text of log records, quoted the way Go's log text handler does.
#pragma once

#include <string>
#include <string_view>

#include "base/time.h"
#include "logging/value.h"

namespace kelvara::logging {

// Whether `s` must be quoted as a text key or value: it is empty, or holds a
// space, '=', '"', a control byte, invalid UTF-8, a Unicode space or a rune
// that is not printable. A backslash alone does not need quoting.
bool NeedsQuoting(std::string_view s);

// Appends `s`, Go-quoted when NeedsQuoting(s).
void AppendTextString(std::string& out, std::string_view s);

// Appends `t` as RFC 3339 with exactly three fraction digits (truncated).
void AppendTextTime(std::string& out, const base::Time& t);

// Appends a value that is not a group: numbers and bools bare, a duration
// as Go prints it ("1.5s"), a time as AppendTextTime, strings and error
// texts as AppendTextString, nil as <nil>.
void AppendTextValue(std::string& out, const Value& v);

}  // namespace kelvara::logging
