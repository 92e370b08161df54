/*
 * Converts 64-bit integers to and from quoted decimal text. Reading goes from a codec's Read to
 * its ParseWire function, then through DigitsOf, which trims and unquotes, to the base integer
 * parser; whichever step fails, its error gets the type name in front. Writing formats into a
 * stack buffer and emits the quoted text directly.
 */
#include "runnerproto/wire_numbers.h"

#include <charconv>
#include <string>

#include "base/json_reader.h"
#include "base/strconv.h"

namespace kelvara::runnerproto {

namespace {

// Strips the four JSON whitespace characters around the value only. A space inside the quotes
// stays, so the integer parser later refuses " 1" as a syntax error.
std::string_view TrimJSONSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Steps 2-4 of reading a digit string: the digits, or the error to wrap.
base::Result<std::string> DigitsOf(std::string_view json) {
  std::string_view t = TrimJSONSpace(json);
  if (t.size() >= 2 && t.front() == '"') {
    std::string digits;
    if (t.back() == '"' && t.find('\\') == std::string_view::npos) {
      digits.assign(t.substr(1, t.size() - 2));
    } else {
      KV_ASSIGN_OR_RETURN(base::JsonDocument doc, base::JsonDocument::Parse(t));
      if (doc.Root().Kind() != base::JsonKind::kString) {
        return base::Unexpected("expected a JSON digit string, got " + std::string(t));
      }
      digits.assign(doc.Root().String());
    }
    // Caught here so that "" gets its own message rather than the integer parser's syntax error.
    // Other content is not checked until the caller parses it.
    if (digits.empty()) return base::Unexpected("empty digit string");
    return digits;
  }
  return base::Unexpected("expected a JSON digit string, got " + std::string(t));
}

base::Error Prefixed(std::string_view type, const base::Error& cause) {
  return base::Wrap(cause, type);
}

}  // namespace

base::Result<WireInt64> ParseWireInt64JSON(std::string_view json) {
  constexpr std::string_view kType = "runnerproto.WireInt64";
  auto digits = DigitsOf(json);
  if (!digits) return base::Unexpected(Prefixed(kType, digits.error()));
  auto v = base::ParseInt(*digits, 10, 64);
  if (!v) return base::Unexpected(Prefixed(kType, v.error()));
  return WireInt64(*v);
}

base::Result<WireUint64> ParseWireUint64JSON(std::string_view json) {
  constexpr std::string_view kType = "runnerproto.WireUint64";
  auto digits = DigitsOf(json);
  if (!digits) return base::Unexpected(Prefixed(kType, digits.error()));
  auto v = base::ParseUint(*digits, 10, 64);
  if (!v) return base::Unexpected(Prefixed(kType, v.error()));
  return WireUint64(*v);
}

}  // namespace kelvara::runnerproto

namespace kelvara::base {

Status JsonCodec<runnerproto::WireInt64>::Write(JsonWriter& w,
                                                const runnerproto::WireInt64& v) {
  // Digits need no escaping: the quoted text goes as it is.
  char buf[24];
  buf[0] = '"';
  // The longest numbers, INT64_MIN and UINT64_MAX, take 20 characters, so with both quotes at most
  // 22 of the 24 bytes are used and to_chars cannot run out of room. The limit passed keeps one
  // byte back for the closing quote.
  char* end = std::to_chars(buf + 1, buf + sizeof buf - 1, v.value).ptr;
  *end++ = '"';
  w.Verbatim(std::string_view(buf, static_cast<std::size_t>(end - buf)));
  return Ok();
}

Status JsonCodec<runnerproto::WireInt64>::Read(JsonNodeRef v, runnerproto::WireInt64& out) {
  // Passing the raw text keeps the quotes visible, which is how DigitsOf tells "42" from 42 and
  // can quote the refused value in its error.
  KV_ASSIGN_OR_RETURN(out, runnerproto::ParseWireInt64JSON(v.Raw()));
  return Ok();
}

Status JsonCodec<runnerproto::WireUint64>::Write(JsonWriter& w,
                                                 const runnerproto::WireUint64& v) {
  // Digits need no escaping: the quoted text goes as it is.
  char buf[24];
  buf[0] = '"';
  char* end = std::to_chars(buf + 1, buf + sizeof buf - 1, v.value).ptr;
  *end++ = '"';
  w.Verbatim(std::string_view(buf, static_cast<std::size_t>(end - buf)));
  return Ok();
}

Status JsonCodec<runnerproto::WireUint64>::Read(JsonNodeRef v,
                                                runnerproto::WireUint64& out) {
  KV_ASSIGN_OR_RETURN(out, runnerproto::ParseWireUint64JSON(v.Raw()));
  return Ok();
}

}  // namespace kelvara::base
