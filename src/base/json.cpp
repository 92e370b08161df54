/*
 * Moves records between C++ structs and JSON text through a type-erased RecordTable, so these
 * loops are shared by all record types. A table is filled by Add and closed by Finish before
 * WriteFields or ReadFields walks it. Encoding stops at its first error. Decoding hands one
 * DecodeState down the nested reads: a saved error lets binding go on, an aborting one ends it,
 * and BindRecord turns either into the result. The remaining functions handle number text, base64,
 * strict time stamps and the text after request parameters.
 */
#include "base/json.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/base64.h"
#include "base/quote.h"
#include "base/unicode.h"

namespace kelvara::base {

namespace json_detail {

void DecodeState::TypeErrorNamed(std::string value, std::string type,
                                 JsonNodeRef node) {
  if (saved_) return;
  JsonTypeError d;
  d.value = std::move(value);
  d.type = std::move(type);
  std::vector<std::string_view> keys;
  // The frames run from the innermost field outwards, so the path is joined in reverse: key "b"
  // inside field "a" gives "a.b". The record name comes from the innermost frame alone.
  for (const FieldFrame* f = top; f != nullptr; f = f->parent) keys.push_back(f->key);
  if (top != nullptr) d.record = std::string(top->record);
  for (std::size_t i = keys.size(); i > 0; --i) {
    if (i < keys.size()) d.field += '.';
    d.field += keys[i - 1];
  }
  d.offset = node.Offset();
  std::string text = "json: cannot unmarshal " + d.value;
  if (!d.record.empty() || !d.field.empty()) {
    text += " into Go struct field " + d.record + "." + d.field;
  } else {
    text += " into Go value";
  }
  text += " of type " + d.type;
  saved_ = Error::WithDetail(std::move(text), std::move(d));
}

void DecodeState::UnknownField(std::string_view key) {
  if (saved_) return;
  saved_ = Error("json: unknown field " + Quote(key));
}

bool KeyFoldEqual(std::string_view a, std::string_view b) { return EqualFold(a, b); }

namespace {

// Equality of two short texts of the same length, without a library call.
inline bool SameBytes(const char* a, const char* b, std::size_t n) {
  while (n >= 8) {
    std::uint64_t x, y;
    // memcpy allows loads from unaligned text. Eleven bytes take one eight-byte comparison and
    // three single ones.
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return false;
    a += 8;
    b += 8;
    n -= 8;
  }
  while (n > 0) {
    if (*a++ != *b++) return false;
    --n;
  }
  return true;
}

}  // namespace

// The exact search starts at the hint and wraps round, so keys in declared order match at the
// first try. Folding is tried only after every exact comparison has failed, and a folded match
// leaves the hint where it was.
const FieldEntry* RecordTable::Find(std::string_view key, std::size_t& hint) const {
  const std::size_t n = fields.size();
  if (n == 0) return nullptr;
  std::size_t i = hint < n ? hint : 0;
  const std::string_view* ks = keys.data();
  for (std::size_t k = 0; k < n; ++k) {
    if (ks[i].size() == key.size() && SameBytes(ks[i].data(), key.data(), key.size())) {
      hint = i + 1;
      return &fields[i];
    }
    if (++i == n) i = 0;
  }
  for (const FieldEntry& f : fields) {
    if (KeyFoldEqual(f.key, key)) return &f;
  }
  return nullptr;
}

void RecordTable::Add(std::string_view key, int depth, bool (*omit)(const void*),
                      bool (*write)(const void*, JsonWriter&, EncodeError&),
                      bool (*read)(void*, JsonNodeRef, DecodeState&)) {
  FieldEntry e;
  e.key = key;
  e.depth = depth;
  e.omit = omit;
  e.write = write;
  e.read = read;
  // The entry has no quoted_key yet and is not in keys; Finish supplies both.
  fields.push_back(std::move(e));
}

bool WriteFields(const RecordTable& table, JsonWriter& w, const void* record, EncodeError& err) {
  w.BeginObject();
  for (const FieldEntry& f : table.fields) {
    if (f.omit != nullptr && f.omit(record)) continue;
    w.KeyVerbatim(f.quoted_key);
    // A false return leaves the object open in the output, and the write function must have set
    // err, since the callers dereference it unchecked.
    if (!f.write(record, w, err)) return false;
  }
  w.EndObject();
  return true;
}

bool ReadFields(const RecordTable& table, JsonNodeRef node, void* record, DecodeState& s) {
  std::size_t hint = 0;
  const FieldFrame* parent = s.top;
  const std::size_t n = table.keys.size();
  for (const JsonNodeRef::Member& m : node.Members()) {
    // Keys usually come in declared order: try the next field inline.
    const FieldEntry* f;
    if (hint < n && table.keys[hint] == m.key) {
      f = &table.fields[hint++];
    } else {
      f = table.Find(m.key, hint);
    }
    if (f == nullptr) {
      if (s.Strict()) s.UnknownField(m.key);
      continue;
    }
    FieldFrame frame{parent, f->key, table.short_name};
    // The frame lives on this stack, so top must go back to the parent before the frame is gone,
    // on failure too.
    s.top = &frame;
    bool ok = f->read(record, m.value, s);
    s.top = parent;
    if (!ok) return false;
  }
  return true;
}

Status EncodeRecordTo(const RecordTable& table, std::string& out, const void* record) {
  // Text that was in out before the call is kept; a failure cuts back to this length.
  std::size_t mark = out.size();
  JsonWriter w(out);
  EncodeError err;
  if (!WriteFields(table, w, record, err)) {
    out.resize(mark);
    return Unexpected(std::move(*err));
  }
  return Ok();
}

Result<std::string> EncodeRecord(const RecordTable& table, const void* record) {
  std::string out;
  KV_RETURN_IF_ERROR(EncodeRecordTo(table, out, record));
  return out;
}

Status WriteRecordJson(const RecordTable& table, JsonWriter& w, const void* record) {
  EncodeError err;
  if (!WriteFields(table, w, record, err)) return Unexpected(std::move(*err));
  return Ok();
}

// As ReadValue does for a record: null leaves it alone, any other
// non-object is a type error naming the record.
Status BindRecord(const RecordTable& table, JsonNodeRef root, void* record, bool strict) {
  DecodeState s(strict);
  JsonKind kind = root.Kind();
  if (kind == JsonKind::kObject) {
    // An aborting error is returned even when an earlier one was saved.
    if (!ReadFields(table, root, record, s)) return Unexpected(*s.Aborted());
  } else if (kind != JsonKind::kNull) {
    s.TypeErrorNamed(std::string(JsonKindWord(kind)), std::string(table.go_name), root);
  }
  if (s.Saved()) return Unexpected(*s.Saved());
  return Ok();
}

// Keeps a field only if it is alone at the shallowest depth of its key. With "x" at depths 0 and 1
// the first stays; with two at depth 1 and none at 0, both go.
void RecordTable::Finish() {
  std::string_view name = go_name;
  std::size_t dot = name.rfind('.');
  short_name = dot == std::string_view::npos ? name : name.substr(dot + 1);
  std::vector<FieldEntry> kept;
  kept.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    int min_depth = fields[i].depth;
    int at_min = 0;
    for (const FieldEntry& o : fields) {
      if (o.key != fields[i].key) continue;
      if (o.depth < min_depth) {
        min_depth = o.depth;
        at_min = 0;
      }
      if (o.depth == min_depth) ++at_min;
    }
    // Later passes still compare this entry after the move: key and depth are plain values that a
    // move leaves intact, and only quoted_key is emptied.
    if (fields[i].depth == min_depth && at_min == 1) kept.push_back(std::move(fields[i]));
  }
  fields = std::move(kept);
  keys.clear();
  for (const FieldEntry& f : fields) keys.push_back(f.key);
  for (FieldEntry& f : fields) {
    f.quoted_key.clear();
    AppendJsonString(f.quoted_key, f.key);
    f.quoted_key.push_back(':');
  }
}

Error WrapMarshalError(std::string_view go_type, const Error& err) {
  std::string text = "json: error calling MarshalJSON for type ";
  text += go_type;
  text += ": ";
  text += err.Text();
  return Error::Wrapped(std::move(text), {err});
}

void DecodeBase64(std::string_view s, std::vector<std::uint8_t>& out, DecodeState& st) {
  auto r = Base64StdDecode(s);
  if (!r) {
    // Saved rather than aborting: out keeps its old bytes and the other fields are still read.
    st.Save(r.error());
    return;
  }
  out.assign(r->begin(), r->end());
}

void EncodeBase64(std::string& out, const std::vector<std::uint8_t>& data) {
  out += Base64StdEncode(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

bool ParseIntText(std::string_view text, std::int64_t& out) {
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be consumed, so "1.5" and "1e3" are refused although from_chars reads a
  // leading 1.
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool ParseUintText(std::string_view text, std::uint64_t& out) {
  if (!text.empty() && text[0] == '-') return false;
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool ParseFloatText(std::string_view text, double& out) {
#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 200000
  // libc++ before 20 has no floating-point from_chars (fuzz builds only):
  // strtod in the "C" locale, which the program never changes.
  std::string copy(text);
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return false;
  // ERANGE may also mean underflow, so only an infinite result is refused.
  if (errno == ERANGE && std::isinf(d)) return false;
  out = d;
  return true;
#else
  const char* b = text.data();
  const char* e = b + text.size();
  auto r = std::from_chars(b, e, out);
  if (r.ptr != e) return false;
  if (r.ec == std::errc()) return true;
  if (r.ec != std::errc::result_out_of_range) return false;
  // Out of range: an overflow is Go's range error, an underflow reads as
  // zero. Decide by the decimal exponent of the first non-zero digit.
  bool neg = *b == '-';
  const char* p = neg ? b + 1 : b;
  long pos = 0;  // digits before the point, counted from the first non-zero
  bool seen = false;
  bool after_point = false;
  long lead_zeros_after_point = 0;
  for (; p < e && *p != 'e' && *p != 'E'; ++p) {
    if (*p == '.') {
      after_point = true;
      continue;
    }
    if (*p != '0') seen = true;
    if (!seen && after_point) ++lead_zeros_after_point;
    if (seen && !after_point) ++pos;
  }
  long exp = 0;
  if (p < e) {
    ++p;
    bool eneg = false;
    if (*p == '+' || *p == '-') eneg = *p++ == '-';
    for (; p < e; ++p) {
      // Stops growing at six digits, so a long exponent cannot overflow the variable.
      if (exp < 100000) exp = exp * 10 + (*p - '0');
    }
    if (eneg) exp = -exp;
  }
  // 1e400 gives 1 + 400 = 401, an overflow; 0.001e-400 gives -2 - 400 = -402, an underflow.
  long magnitude = (pos > 0 ? pos : -lead_zeros_after_point) + exp;
  if (magnitude > 0) return false;
  out = neg ? -0.0 : 0.0;
  return true;
#endif
}

}  // namespace json_detail

Status JsonCodec<Time>::Write(JsonWriter& w, const Time& t) {
  auto text = t.FormatRFC3339NanoStrict();
  if (!text) return Unexpected(Error("Time.MarshalJSON: " + text.error().Text()));
  w.String(*text);
  return Ok();
}

namespace {

Error StrictTimeError(std::string_view value, std::string_view tail) {
  // The value parsed as RFC 3339, so it is plain ASCII.
  std::string text = "parsing time \"";
  text += value;
  text += "\"";
  text += tail;
  return Error(std::move(text));
}

}  // namespace

Status JsonCodec<Time>::Read(JsonNodeRef v, Time& out) {
  std::string_view raw = v.Raw();
  if (raw == "null") return Ok();
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') {
    return Unexpected("Time.UnmarshalJSON: input is not a JSON string");
  }
  std::string_view b = raw.substr(1, raw.size() - 2);
  KV_ASSIGN_OR_RETURN(Time t, ParseRFC3339(b));
  // Go's strict reading refuses what its layout parser lets through.
  constexpr std::string_view kAs = " as \"2006-01-02T15:04:05Z07:00\": cannot parse ";
  // A colon here means a one-digit hour, as in "2006-01-02T5:04:05Z", where index 11 holds the 5.
  if (b.size() > 12 && b[12] == ':') {
    return Unexpected(StrictTimeError(
        b, std::string(kAs) + "\"" + std::string(b.substr(11, 1)) + "\" as \"15\""));
  }
  if (b.size() > 19 && b[19] == ',') {
    return Unexpected(StrictTimeError(b, std::string(kAs) + "\",\" as \".\""));
  }
  // Without a final Z the text ends in an offset such as "+24:00": its last five characters start
  // with the hour, its last two are the minute.
  if (!b.empty() && b.back() != 'Z' && b.size() >= 5) {
    auto num2 = [](std::string_view d) { return 10 * (d[0] - '0') + (d[1] - '0'); };
    if (num2(b.substr(b.size() - 5)) >= 24) {
      return Unexpected(StrictTimeError(b, ": timezone hour out of range"));
    }
    if (num2(b.substr(b.size() - 2)) >= 60) {
      return Unexpected(StrictTimeError(b, ": timezone minute out of range"));
    }
  }
  // Assigned only after all checks, so a refused time leaves out unchanged.
  out = t;
  return Ok();
}

const Error& ErrParamsRequired() {
  static const Error e("params are required");
  return e;
}

Status CheckStrictParamsTail(std::string_view rest) {
  std::size_t i = 0;
  while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t' || rest[i] == '\n' ||
                             rest[i] == '\r')) {
    ++i;
  }
  if (i == rest.size()) return Ok();
  std::size_t end = 0;
  // Parsed only to choose the error: after a first value, "{}" is a trailing value, while
  // malformed text returns the parser's own error.
  auto second = JsonDocument::ParseFirst(rest.substr(i), &end);
  if (!second) return Unexpected(second.error());
  return Unexpected("params contain trailing JSON values");
}

}  // namespace kelvara::base
