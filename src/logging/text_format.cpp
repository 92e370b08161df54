/*
 * Turns attribute values into the text form of log records. AppendTextValue picks a form by kind;
 * strings and error texts go through NeedsQuoting, which decides between bare and quoted output,
 * while times are cut to milliseconds. Output is appended to the caller's string, and no state is
 * kept between calls.
 */
#include "logging/text_format.h"

#include "base/float_format.h"
#include "base/quote.h"
#include "base/unicode.h"

namespace kelvara::logging {

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == ' ' || b == '=' || b == '"') return true;
      ++i;
      continue;
    }
    const auto [rune, size] = base::DecodeRune(s.substr(i));
    if (rune == base::kRuneError || base::IsSpace(rune) || !base::IsPrint(rune)) {
      return true;
    }
    // Steps over the whole decoded sequence, so the next pass starts on a new rune and not on a
    // continuation byte.
    i += size;
  }
  return false;
}

void AppendTextString(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    base::AppendQuote(out, s);
  } else {
    out.append(s);
  }
}

void AppendTextTime(std::string& out, const base::Time& t) {
  const std::string nano = t.FormatRFC3339Nano();
  const size_t t_pos = nano.find('T');
  // "THH:MM:SS" ends the whole seconds.
  const size_t seconds_end = t_pos == std::string::npos ? nano.size() : t_pos + 9;
  // Text too short to hold a full time of day is passed through unchanged, which also keeps the
  // later index and append positions in range.
  if (seconds_end > nano.size()) {
    out.append(nano);
    return;
  }
  out.append(nano, 0, seconds_end);
  size_t zone = seconds_end;
  // Digits overwrite these zeros from the left: a fraction of .5 gives 500, .123987 gives 123, and
  // no fraction leaves 000.
  std::string millis = "000";
  if (zone < nano.size() && nano[zone] == '.') {
    ++zone;
    for (size_t k = 0; zone < nano.size() && nano[zone] >= '0' && nano[zone] <= '9';
         ++zone, ++k) {
      // Digits past the third are dropped but still stepped over, so zone ends at the zone suffix.
      if (k < 3) millis[k] = nano[zone];
    }
  }
  out.push_back('.');
  out.append(millis);
  out.append(nano, zone, std::string::npos);
}

void AppendTextValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNil:
      out.append("<nil>");
      return;
    case Value::Kind::kString:
      AppendTextString(out, v.string_value());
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
      out.append(base::FormatFloatG(v.float64_value()));
      return;
    case Value::Kind::kDuration:
      out.append(v.duration_value().String());
      return;
    case Value::Kind::kTime:
      AppendTextTime(out, v.time_value());
      return;
    case Value::Kind::kError:
      AppendTextString(out, v.error_value().Text());
      return;
    case Value::Kind::kGroup:
      // Groups are laid out by the handler as prefixed keys.
      return;
  }
}

}  // namespace kelvara::logging
