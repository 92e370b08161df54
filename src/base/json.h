// The JSON codec: records declared once, encoded and decoded exactly as Go's
// encoding/json does.
//
// A record is a plain struct. Beside its members it declares its fields, in
// wire order, with a key, a member pointer and at most one mark:
//
//   struct OperationResult {
//     bool ok = false;
//     std::string error;
//     WireInt64 duration_ms;                 // custom type (JsonCodec below)
//     static constexpr auto JsonFields() {
//       using T = OperationResult;
//       return base::JsonRecord("runnerproto.OperationResult",
//           base::JsonField("ok", &T::ok),                          // always written
//           base::JsonField("error", &T::error, base::kOmitEmpty),
//           base::JsonField("duration_ms", &T::duration_ms, base::kOmitEmpty));
//     }
//   };
//
//   struct FSStatResponse {
//     OperationResult result;                // embedded: keys flattened, first
//     std::string path;
//     std::optional<WireProcessObservation> native;  // nullable reference
//     std::optional<std::vector<std::string>> tags;  // list: null when unset
//     std::vector<std::string> args;                 // list with kOmitEmpty
//     std::map<std::string, std::string> env;        // map (sorted on output)
//     RawJSON input;                                 // raw JSON, null when unset
//     std::optional<std::vector<std::uint8_t>> data; // bytes as base64
//     WireError error;                               // nested record
//     base::Time at;                                 // time stamp (RFC 3339)
//     static constexpr auto JsonFields() {
//       using T = FSStatResponse;
//       return base::JsonRecord("runnerproto.FSStatResponse",
//           base::JsonEmbedded(&T::result),
//           base::JsonField("path", &T::path),
//           base::JsonField("native", &T::native, base::kNullable),
//           base::JsonField("tags", &T::tags),
//           base::JsonField("args", &T::args, base::kOmitEmpty),
//           base::JsonField("env", &T::env, base::kOmitEmpty),
//           base::JsonField("input", &T::input, base::kOmitEmpty),
//           base::JsonField("data", &T::data),
//           base::JsonField("error", &T::error, base::kOmitEmpty),  // still written
//           base::JsonField("at", &T::at));
//     }
//   };
//
//   Result<std::string> text = base::Encode(response);
//   Result<FSStatResponse> r = base::Decode<FSStatResponse>(text, DecodeMode::kStrict);
//
// A member left out of JsonFields never travels (neither written nor read).
// The first argument of JsonRecord is the Go type name used in error texts
// ("json: cannot unmarshal number into Go struct field FSStatResponse.path
// of type string").
//
// Member types and their wire forms (Go's in parentheses):
//   bool, integers, double          true/false, decimal, shortest float
//   std::string                     string (invalid UTF-8 written as \ufffd)
//   std::vector<std::uint8_t>       base64 string ([]byte)
//   std::vector<T>                  array; always "set" (a non-nil slice)
//   std::optional<std::vector<T>>   array, or null when nullopt (nil slice)
//   std::map<std::string, V>        object, keys in byte order; the
//                                   std::optional form is null when unset
//   std::optional<T>                a reference (*T): null / absent = nullopt
//   a record (has JsonFields)       object
//   RawJSON, JsonValue, Time        raw value, generic value, time stamp
//   a type with a JsonCodec<T>      whatever its codec reads and writes
//
// Marks:
//   (none)      always written; a std::optional is written as null when unset.
//               A plain std::vector or std::map may not go unmarked: Go
//               writes a never-set list as null, so say std::optional.
//   kOmitEmpty  Go's omitempty: left out when false, 0, "", nullopt, or a
//               list/map/bytes/raw text with no elements. No effect on a
//               nested record or a time stamp: those are always written.
//   kNullable   for std::optional only: left out exactly when nullopt (a set
//               but empty list is still written as []).
//
// Custom types (WireInt64, enumerations, validated texts) specialise
// JsonCodec<T>:
//
//   template <> struct base::JsonCodec<WireInt64> {
//     static constexpr std::string_view kGoName = "runnerproto.WireInt64";
//     static base::Status Write(base::JsonWriter& w, const WireInt64& v);
//     // Called for every value, null included (Go's UnmarshalJSON); v.Raw()
//     // is the exact text. An error ends the decode and is returned as is.
//     static base::Status Read(base::JsonNodeRef v, WireInt64& out);
//     static bool IsEmpty(const WireInt64& v) { return v.value == 0; }  // optional
//   };
//
// Without IsEmpty a custom type is never omitted (like a Go struct). A
// record may specialise JsonCodec with kGoName and Read only, to take over
// its own reading (Go's UnmarshalJSON on a struct) while writing stays
// declared. A Write error becomes "json: error calling MarshalJSON for type <kGoName>:
// <error>", wrapping the error (As<T> still finds its detail).
//
// Decoding follows json.Unmarshal: keys are matched exactly first, else by
// Unicode simple case folding (first declared field wins); the last
// duplicate key wins (nested records and maps merge, as in Go); null into a
// plain field leaves it alone, into an optional, list or map unsets it;
// integers come only from integer literals in range; a mismatched type is
// "json: cannot unmarshal <kind> into Go struct field <Record>.<path> of
// type <type>" (the first such error is reported, after the whole value is
// read); strict mode also refuses a key matching no field at any depth
// ("json: unknown field \"x\""). Syntax errors come before type errors.
// Decoders never change their destination when they fail.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_raw.h"
#include "base/json_reader.h"
#include "base/json_value.h"
#include "base/json_writer.h"
#include "base/time.h"

namespace kelvara::base {

// ---- declarations ----

template <unsigned Flags>
struct JsonMark {};
inline constexpr JsonMark<0> kAlways{};
inline constexpr JsonMark<1> kOmitEmpty{};
inline constexpr JsonMark<2> kNullable{};

template <typename R, typename M, unsigned Flags>
struct JsonFieldDecl {
  using Record = R;
  using Member = M;
  static constexpr bool kEmbedded = false;
  static constexpr unsigned kFlags = Flags;
  std::string_view key;
  M R::*member;
};

template <typename R, typename M>
struct JsonEmbedDecl {
  using Record = R;
  using Member = M;
  static constexpr bool kEmbedded = true;
  static constexpr unsigned kFlags = 0;
  M R::*member;
};

template <typename... D>
struct JsonRecordDecl {
  std::string_view go_name;
  std::tuple<D...> fields;
};

// Specialise for custom wire types (see the top of this file).
template <typename T>
struct JsonCodec;

namespace json_detail {

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename V, typename C, typename A>
struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
concept Record = requires { T::JsonFields(); };
template <typename T>
concept Custom = requires { JsonCodec<T>::kGoName; };
template <typename T>
concept CustomWriter = Custom<T> && requires(JsonWriter& w, const T& v) {
  JsonCodec<T>::Write(w, v);
};
template <typename T>
concept CustomReader = Custom<T> && requires(JsonNodeRef n, T& v) {
  JsonCodec<T>::Read(n, v);
};

}  // namespace json_detail

// A field. `marks` is kAlways (the default), kOmitEmpty or kNullable.
template <typename R, typename M, unsigned Flags = 0>
constexpr JsonFieldDecl<R, M, Flags> JsonField(std::string_view key, M R::*member,
                                               JsonMark<Flags> = {}) {
  static_assert(Flags <= 2, "a field takes one mark");
  static_assert(!(Flags == 0 && (json_detail::IsVector<M>::value ||
                                 json_detail::IsMap<M>::value)),
                "an unmarked list, map or byte string must be std::optional "
                "(Go writes a never-set one as null), or marked kOmitEmpty");
  static_assert(Flags != 2 || json_detail::IsOptional<M>::value,
                "kNullable applies to std::optional members");
  return {key, member};
}

// An embedded record whose keys are flattened into the container's object at
// this position.
template <typename R, typename M>
constexpr JsonEmbedDecl<R, M> JsonEmbedded(M R::*member) {
  static_assert(json_detail::Record<M>, "only records can be embedded");
  return {member};
}

// The declaration of a record: its Go type name and its fields in order.
template <typename... D>
constexpr JsonRecordDecl<D...> JsonRecord(std::string_view go_name, D... fields) {
  return {go_name, std::tuple<D...>(fields...)};
}

// Go's time.Time on the wire: RFC 3339 with up to nine fraction digits and
// the offset as read ("Z" for UTC). Reading takes the raw text between the
// quotes (Go does not unescape it) with Go's strict RFC 3339 checks; null
// leaves the value alone. Never omitted: an unset time is written as
// "0001-01-01T00:00:00Z".
template <>
struct JsonCodec<Time> {
  static constexpr std::string_view kGoName = "time.Time";
  static Status Write(JsonWriter& w, const Time& t);
  static Status Read(JsonNodeRef v, Time& out);
};

// Base of the codec of a closed enumeration that travels as one of its
// words and refuses any other JSON value (null and unknown words included)
// with one error text. The specialisation names the words, the first one
// being the unset value with the empty word:
//
//   enum class Reason { kUnset, kOwnerUnconfirmed, kStateInvalid };
//   template <>
//   struct base::JsonCodec<Reason> : base::JsonEnumCodec<base::JsonCodec<Reason>, Reason> {
//     static constexpr std::string_view kGoName = "runnerproto.Reason";
//     static constexpr std::string_view kInvalid = "invalid native state refusal value";
//     static constexpr std::pair<Reason, std::string_view> kWords[] = {
//         {Reason::kUnset, ""},
//         {Reason::kOwnerUnconfirmed, "owner_unconfirmed"},
//         {Reason::kStateInvalid, "state_invalid"}};
//   };
//
// The unset value is written as "" (and left out under kOmitEmpty).
template <typename Self, typename E>
struct JsonEnumCodec {
  static std::string_view WordOf(E v) {
    for (const auto& [e, word] : Self::kWords) {
      if (e == v) return word;
    }
    return {};
  }
  // The value of a listed non-empty word.
  static std::optional<E> FromWord(std::string_view word) {
    if (word.empty()) return std::nullopt;
    for (const auto& [e, w] : Self::kWords) {
      if (w == word) return e;
    }
    return std::nullopt;
  }
  static Status Write(JsonWriter& w, E v) {
    w.String(WordOf(v));
    return Ok();
  }
  static Status Read(JsonNodeRef v, E& out) {
    if (v.Kind() == JsonKind::kString) {
      if (auto e = FromWord(v.String())) {
        out = *e;
        return Ok();
      }
    }
    return Unexpected(Error(std::string(Self::kInvalid)));
  }
  static bool IsEmpty(E v) { return WordOf(v).empty(); }
};

enum class DecodeMode {
  kLenient,  // unknown keys ignored
  kStrict,   // unknown keys refused at any depth
};

// Detail of a type mismatch (Go *json.UnmarshalTypeError).
struct JsonTypeError {
  std::string value;   // "number", "number 1.5", "string", ...
  std::string type;    // Go type name
  std::string record;  // innermost record name ("" at the top)
  std::string field;   // dotted key path ("" at the top)
  std::size_t offset;
};

namespace json_detail {

// The field being bound, for error texts: a chain through the C++ stack.
struct FieldFrame {
  const FieldFrame* parent;
  std::string_view key;
  std::string_view record;  // short Go name of the record holding the key
};

// Binding state of one decode. Not for use outside the codec. The binder's
// functions return false after Fail(), which ends the decode.
class DecodeState {
 public:
  explicit DecodeState(bool strict) : strict_(strict) {}
  bool Strict() const { return strict_; }
  bool Fail(Error e) {
    abort_ = std::move(e);
    return false;
  }
  bool FailStatus(const Status& st) {
    if (st) return true;
    return Fail(st.error());
  }
  const std::optional<Error>& Aborted() const { return abort_; }
  bool HasSaved() const { return saved_.has_value(); }
  const std::optional<Error>& Saved() const { return saved_; }
  // Go's saveError: the first error is kept, binding goes on.
  void Save(Error e) {
    if (!saved_) saved_ = std::move(e);
  }
  template <typename T>
  void TypeError(std::string_view value, JsonNodeRef node);
  template <typename T>
  void NumberError(JsonNodeRef node) {
    if (saved_) return;
    TypeErrorNamed("number " + std::string(node.Raw()), GoTypeNameOf<T>(), node);
  }
  void TypeErrorNamed(std::string value, std::string type, JsonNodeRef node);
  void UnknownField(std::string_view key);

  const FieldFrame* top = nullptr;

  template <typename T>
  static std::string GoTypeNameOf();

 private:
  bool strict_;
  std::optional<Error> saved_;
  std::optional<Error> abort_;
};

// The first error of an encoding.
using EncodeError = std::optional<Error>;

// One flattened field of a record, type-erased.
struct FieldEntry {
  std::string_view key;
  std::string quoted_key;  // "\"key\":"
  int depth;
  bool (*omit)(const void* record);  // nullptr: always written
  bool (*write)(const void* record, JsonWriter& w, EncodeError& err);
  bool (*read)(void* record, JsonNodeRef v, DecodeState& s);
};

// The flattened fields of a record after Go's dominance rule (a shallower
// field hides a deeper one with the same key; equals at one depth hide
// each other).
struct RecordTable {
  std::string_view go_name;
  std::string_view short_name;
  std::vector<FieldEntry> fields;
  std::vector<std::string_view> keys;  // fields[i].key, packed for the lookup
  // Exact match first (starting at `hint`, which is updated), then the first
  // field equal under simple case folding. nullptr when none.
  const FieldEntry* Find(std::string_view key, std::size_t& hint) const;
  // Appends one field while the table is built (out of line: a table's
  // builder then stays one call per field).
  void Add(std::string_view key, int depth, bool (*omit)(const void*),
           bool (*write)(const void*, JsonWriter&, EncodeError&),
           bool (*read)(void*, JsonNodeRef, DecodeState&));
  void Finish();  // applies the dominance rule and quotes the keys
};

// The object of a record through its table; shared by every record type.
bool WriteFields(const RecordTable& table, JsonWriter& w, const void* record, EncodeError& err);
bool ReadFields(const RecordTable& table, JsonNodeRef node, void* record, DecodeState& s);

// The entry points (Encode, WriteJson, the decoders) for a record that is
// read and written through its table alone: out of line, so a file that
// only passes records through instantiates next to nothing.
Result<std::string> EncodeRecord(const RecordTable& table, const void* record);
Status EncodeRecordTo(const RecordTable& table, std::string& out, const void* record);
Status WriteRecordJson(const RecordTable& table, JsonWriter& w, const void* record);
Status BindRecord(const RecordTable& table, JsonNodeRef root, void* record, bool strict);

// Reads a generic value with the number mode of the decode.
bool ReadJsonValue(JsonNodeRef node, JsonValue& v, DecodeState& s);

// Case-insensitive key match (Go's bytes.EqualFold).
bool KeyFoldEqual(std::string_view a, std::string_view b);

Error WrapMarshalError(std::string_view go_type, const Error& err);
void DecodeBase64(std::string_view s, std::vector<std::uint8_t>& out, DecodeState& st);
void EncodeBase64(std::string& out, const std::vector<std::uint8_t>& data);
bool ParseIntText(std::string_view text, std::int64_t& out);
bool ParseUintText(std::string_view text, std::uint64_t& out);
bool ParseFloatText(std::string_view text, double& out);

template <typename R>
using FieldsTuple = std::remove_cvref_t<decltype(R::JsonFields().fields)>;
template <typename R, std::size_t I>
using DeclAt = std::tuple_element_t<I, FieldsTuple<R>>;

template <typename R, std::size_t I, std::size_t... Rest>
struct LeafOf {
  using type = typename LeafOf<typename DeclAt<R, I>::Member, Rest...>::type;
};
template <typename R, std::size_t I>
struct LeafOf<R, I> {
  using type = DeclAt<R, I>;
};

template <typename R, std::size_t I, std::size_t... Rest>
auto& Navigate(R& r) {
  static constexpr auto decl = std::get<I>(R::JsonFields().fields);
  auto& m = r.*(decl.member);
  if constexpr (sizeof...(Rest) == 0) {
    return m;
  } else {
    return Navigate<typename DeclAt<R, I>::Member, Rest...>(m);
  }
}
template <typename R, std::size_t I, std::size_t... Rest>
const auto& NavigateConst(const R& r) {
  static constexpr auto decl = std::get<I>(R::JsonFields().fields);
  const auto& m = r.*(decl.member);
  if constexpr (sizeof...(Rest) == 0) {
    return m;
  } else {
    return NavigateConst<typename DeclAt<R, I>::Member, Rest...>(m);
  }
}

template <typename T>
const RecordTable& TableOf();

// ---- per-type operations ----

template <typename T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    using U = typename T::value_type;
    if constexpr (IsVector<U>::value || IsMap<U>::value) {
      return !v.has_value() || v->empty();
    } else {
      return !v.has_value();
    }
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    return v.text.empty();
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    return v.IsNull();
  } else if constexpr (Custom<T> && !Record<T>) {
    if constexpr (requires { JsonCodec<T>::IsEmpty(v); }) {
      return JsonCodec<T>::IsEmpty(v);
    } else {
      return false;
    }
  } else {
    return false;  // records are never empty
  }
}

template <typename T, unsigned Flags>
bool ShouldOmit(const T& v) {
  if constexpr (Flags == 2) {
    return !v.has_value();
  } else if constexpr (Flags == 1) {
    return IsEmptyValue(v);
  } else {
    return false;
  }
}

template <typename T>
bool WriteValue(JsonWriter& w, const T& v, EncodeError& err);
template <typename T>
bool ReadValue(JsonNodeRef node, T& v, DecodeState& s);

template <typename T>
bool WriteRecord(JsonWriter& w, const T& v, EncodeError& err) {
  return WriteFields(TableOf<T>(), w, &v, err);
}

template <typename T>
bool ReadRecord(JsonNodeRef node, T& v, DecodeState& s) {
  return ReadFields(TableOf<T>(), node, &v, s);
}

template <typename T>
bool WriteValue(JsonWriter& w, const T& v, EncodeError& err) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    static_assert(!std::is_same_v<T, char>, "char is not a wire type");
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    Status st = w.Float(static_cast<double>(v));
    if (!st) {
      err = st.error();
      return false;
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    std::string text;
    EncodeBase64(text, v);
    w.String(text);
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) {
      if (!WriteValue(w, e, err)) return false;
    }
    w.EndArray();
  } else if constexpr (IsMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      if (!WriteValue(w, e, err)) return false;
    }
    w.EndObject();
  } else if constexpr (IsOptional<T>::value) {
    if (!v.has_value()) {
      w.Null();
      return true;
    }
    return WriteValue(w, *v, err);
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    if (!v.text.empty() && v.FromEncoderIntact()) {
      w.Verbatim(v.text);
      return true;
    }
    Status st = w.Raw(v.text);
    if (!st) {
      err = WrapMarshalError("json.RawMessage", st.error());
      return false;
    }
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    Status st = v.Write(w);
    if (!st) {
      err = st.error();
      return false;
    }
  } else if constexpr (CustomWriter<T>) {
    Status st = JsonCodec<T>::Write(w, v);
    if (!st) {
      err = WrapMarshalError(JsonCodec<T>::kGoName, st.error());
      return false;
    }
  } else if constexpr (Record<T>) {
    return WriteRecord(w, v, err);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form: declare JsonFields or a JsonCodec");
  }
  return true;
}

template <typename T>
bool ReadValue(JsonNodeRef node, T& v, DecodeState& s) {
  JsonKind kind = node.Kind();
  if constexpr (CustomReader<T>) {
    return s.FailStatus(JsonCodec<T>::Read(node, v));
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    v.text = std::string(node.Raw());
    return true;
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    return ReadJsonValue(node, v, s);
  } else {
    if (kind == JsonKind::kNull) {
      if constexpr (IsOptional<T>::value) {
        v.reset();
      } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
        v.clear();
      }
      return true;
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (kind == JsonKind::kTrue || kind == JsonKind::kFalse) {
        v = kind == JsonKind::kTrue;
      } else {
        s.TypeError<T>(JsonKindWord(kind), node);
      }
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      if (kind != JsonKind::kNumber) {
        s.TypeError<T>(JsonKindWord(kind), node);
        return true;
      }
      std::int64_t n;
      if (!ParseIntText(node.Raw(), n) || n < std::numeric_limits<T>::min() ||
          n > std::numeric_limits<T>::max()) {
        s.NumberError<T>(node);
        return true;
      }
      v = static_cast<T>(n);
    } else if constexpr (std::is_integral_v<T>) {
      if (kind != JsonKind::kNumber) {
        s.TypeError<T>(JsonKindWord(kind), node);
        return true;
      }
      std::uint64_t n;
      if (!ParseUintText(node.Raw(), n) || n > std::numeric_limits<T>::max()) {
        s.NumberError<T>(node);
        return true;
      }
      v = static_cast<T>(n);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (kind != JsonKind::kNumber) {
        s.TypeError<T>(JsonKindWord(kind), node);
        return true;
      }
      double d;
      if (!ParseFloatText(node.Raw(), d) ||
          (std::is_same_v<T, float> &&
           (d > std::numeric_limits<float>::max() ||
            d < -std::numeric_limits<float>::max()))) {
        s.NumberError<T>(node);
        return true;
      }
      v = static_cast<T>(d);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (kind != JsonKind::kString) {
        s.TypeError<T>(JsonKindWord(kind), node);
        return true;
      }
      if (v.empty()) {
        v = std::string(node.String());  // cheaper than assign's general path
      } else {
        v.assign(node.String());
      }
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
      if (kind == JsonKind::kString) {
        DecodeBase64(node.String(), v, s);
        return true;
      }
      if (kind != JsonKind::kArray) {
        s.TypeError<T>(JsonKindWord(kind), node);
        return true;
      }
      v.clear();
      for (JsonNodeRef e : node.Elements()) {
        std::uint8_t b = 0;
        if (!ReadValue(e, b, s)) return false;
        v.push_back(b);
      }
    } else if constexpr (IsVector<T>::value) {
      if (kind != JsonKind::kArray) {
        s.TypeError<T>(JsonKindWord(kind), node);
        return true;
      }
      v.clear();
      v.reserve(node.Size());
      for (JsonNodeRef e : node.Elements()) {
        v.emplace_back();
        if (!ReadValue(e, v.back(), s)) return false;
      }
    } else if constexpr (IsMap<T>::value) {
      if (kind != JsonKind::kObject) {
        s.TypeError<T>(JsonKindWord(kind), node);
        return true;
      }
      for (const JsonNodeRef::Member& m : node.Members()) {
        typename T::mapped_type e{};
        if (!ReadValue(m.value, e, s)) return false;
        v.insert_or_assign(std::string(m.key), std::move(e));
      }
    } else if constexpr (IsOptional<T>::value) {
      if (!v.has_value()) v.emplace();
      return ReadValue(node, *v, s);
    } else if constexpr (Record<T>) {
      if (kind != JsonKind::kObject) {
        s.TypeError<T>(JsonKindWord(kind), node);
        return true;
      }
      return ReadRecord(node, v, s);
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON form: declare JsonFields or a JsonCodec");
    }
    return true;
  }
}

template <typename T>
std::string DecodeState::GoTypeNameOf() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_integral_v<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") +
           std::to_string(sizeof(T) * 8);
  } else if constexpr (IsVector<T>::value) {
    return "[]" + GoTypeNameOf<typename T::value_type>();
  } else if constexpr (IsMap<T>::value) {
    return "map[string]" + GoTypeNameOf<typename T::mapped_type>();
  } else if constexpr (IsOptional<T>::value) {
    return GoTypeNameOf<typename T::value_type>();
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    return "json.RawMessage";
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    return "interface {}";
  } else if constexpr (Record<T>) {
    static constexpr std::string_view kName = T::JsonFields().go_name;
    return std::string(kName);
  } else if constexpr (Custom<T>) {
    return std::string(JsonCodec<T>::kGoName);
  } else {
    return "?";
  }
}

template <typename T>
void DecodeState::TypeError(std::string_view value, JsonNodeRef node) {
  if (saved_) return;
  TypeErrorNamed(std::string(value), GoTypeNameOf<T>(), node);
}

template <typename Outer, std::size_t... Path>
struct FieldOps {
  using Decl = typename LeafOf<Outer, Path...>::type;
  using M = typename Decl::Member;
  static bool Omit(const void* o) {
    return ShouldOmit<M, Decl::kFlags>(
        NavigateConst<Outer, Path...>(*static_cast<const Outer*>(o)));
  }
  static bool Write(const void* o, JsonWriter& w, EncodeError& err) {
    return WriteValue(w, NavigateConst<Outer, Path...>(*static_cast<const Outer*>(o)), err);
  }
  static bool Read(void* o, JsonNodeRef v, DecodeState& s) {
    return ReadValue(v, Navigate<Outer, Path...>(*static_cast<Outer*>(o)), s);
  }
};

template <typename Outer, typename R, std::size_t... Prefix>
void AddFields(RecordTable& out, int depth);

template <typename Outer, typename R, std::size_t I, std::size_t... Prefix>
void AddField(RecordTable& out, int depth) {
  using D = DeclAt<R, I>;
  if constexpr (D::kEmbedded) {
    AddFields<Outer, typename D::Member, Prefix..., I>(out, depth + 1);
  } else {
    using Ops = FieldOps<Outer, Prefix..., I>;
    static constexpr std::string_view kKey = std::get<I>(R::JsonFields().fields).key;
    out.Add(kKey, depth, D::kFlags == 0 ? nullptr : &Ops::Omit, &Ops::Write, &Ops::Read);
  }
}

template <typename Outer, typename R, std::size_t... Prefix>
void AddFields(RecordTable& out, int depth) {
  constexpr std::size_t n = std::tuple_size_v<FieldsTuple<R>>;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (AddField<Outer, R, I, Prefix...>(out, depth), ...);
  }(std::make_index_sequence<n>{});
}

template <typename T>
RecordTable BuildTable() {
  static constexpr std::string_view kName = T::JsonFields().go_name;
  RecordTable t;
  t.go_name = kName;
  AddFields<T, T>(t, 0);
  t.Finish();
  return t;
}

// A record with KV_JSON_DECLARE has its table built in one file only.
template <typename T>
concept DeclaredTable = requires(const T* p) {
  { KvJsonTableOf(p) } -> std::same_as<const RecordTable&>;
};

template <typename T>
const RecordTable& TableOf() {
  if constexpr (DeclaredTable<T>) {
    return KvJsonTableOf(static_cast<const T*>(nullptr));
  } else {
    static const RecordTable table = BuildTable<T>();
    return table;
  }
}

// A record without a custom codec, read and written by its table.
template <typename T>
concept PlainRecord = Record<T> && !CustomWriter<T> && !CustomReader<T>;

template <typename T>
Status Bind(JsonNodeRef root, T& out, DecodeMode mode) {
  if constexpr (PlainRecord<T>) {
    return BindRecord(TableOf<T>(), root, &out, mode == DecodeMode::kStrict);
  } else {
    DecodeState s(mode == DecodeMode::kStrict);
    if (!ReadValue(root, out, s)) return Unexpected(*s.Aborted());
    if (s.Saved()) return Unexpected(*s.Saved());
    return Ok();
  }
}

}  // namespace json_detail

// Go's strconv.ParseFloat(text, 64) for the text of a JSON number: false
// when it overflows (1e400) or is not a number; an underflow reads as zero.
// Portable where the standard library lacks floating-point from_chars.
inline bool ParseJsonFloat64(std::string_view number_text, double& out) {
  return json_detail::ParseFloatText(number_text, out);
}

// ---- records compiled once ----

// Building a record's table instantiates the codec of every member, nested
// records included, and costs compile time in each file that reaches it.
// A record shared between files declares its table in its header, right
// after the struct and in the struct's namespace:
//
//   struct OperationResult { ... static constexpr auto JsonFields() ... };
//   KV_JSON_DECLARE(OperationResult);
//
// and builds it in exactly one .cpp, inside the same namespace:
//
//   KV_JSON_DEFINE(OperationResult);
//
// Other files then only call the built table. The declaration also gives
// the record its Go %T name (base/go_type_name.h), the one passed to
// JsonRecord, so the name is written once. A record without the pair
// builds its table in every file that uses it.
#define KV_JSON_DECLARE(Type)                                               \
  const ::kelvara::base::json_detail::RecordTable& KvJsonTableOf(const Type*); \
  [[maybe_unused]] constexpr std::string_view KvGoTypeNameOf(const Type*) {   \
    return Type::JsonFields().go_name;                                      \
  }                                                                         \
  static_assert(true, "")

#define KV_JSON_DEFINE(Type)                                                  \
  const ::kelvara::base::json_detail::RecordTable& KvJsonTableOf(const Type*) {  \
    static const ::kelvara::base::json_detail::RecordTable table =            \
        ::kelvara::base::json_detail::BuildTable<Type>();                     \
    return table;                                                             \
  }                                                                           \
  static_assert(true, "")

// ---- encoding and decoding ----

// Appends the JSON of v to out. On failure out is unchanged.
template <typename T>
Status EncodeTo(std::string& out, const T& v) {
  if constexpr (json_detail::PlainRecord<T>) {
    return json_detail::EncodeRecordTo(json_detail::TableOf<T>(), out, &v);
  } else {
    std::size_t mark = out.size();
    JsonWriter w(out);
    json_detail::EncodeError err;
    if (!json_detail::WriteValue(w, v, err)) {
      out.resize(mark);
      return Unexpected(std::move(*err));
    }
    return Ok();
  }
}

// The compact JSON of v (Go's json.Marshal), or the encoding error.
template <typename T>
Result<std::string> Encode(const T& v) {
  if constexpr (json_detail::PlainRecord<T>) {
    return json_detail::EncodeRecord(json_detail::TableOf<T>(), &v);
  } else {
    std::string out;
    KV_RETURN_IF_ERROR(EncodeTo(out, v));
    return out;
  }
}

// Writes v through a writer that is already part-way into a text (for
// custom codecs that write nested values).
template <typename T>
Status WriteJson(JsonWriter& w, const T& v) {
  if constexpr (json_detail::PlainRecord<T>) {
    return json_detail::WriteRecordJson(json_detail::TableOf<T>(), w, &v);
  } else {
    json_detail::EncodeError err;
    if (!json_detail::WriteValue(w, v, err)) return Unexpected(std::move(*err));
    return Ok();
  }
}

// Binds an already parsed value into `out` (a fresh decode of that value
// alone, as a nested json.Unmarshal would). On failure `out` is unchanged.
template <typename T>
Status DecodeNode(JsonNodeRef node, T& out, DecodeMode mode = DecodeMode::kLenient) {
  T tmp = out;
  KV_RETURN_IF_ERROR(json_detail::Bind(node, tmp, mode));
  out = std::move(tmp);
  return Ok();
}

// json.Unmarshal of `text` into a fresh T (strict: unknown keys refused).
template <typename T>
Result<T> Decode(std::string_view text, DecodeMode mode = DecodeMode::kLenient) {
  KV_ASSIGN_OR_RETURN(JsonDocument doc, JsonDocument::Parse(text));
  T out{};
  KV_RETURN_IF_ERROR(json_detail::Bind(doc.Root(), out, mode));
  return out;
}

// json.Unmarshal of `text` into the existing `out` (fields not in the text
// keep their values). On failure `out` is unchanged.
template <typename T>
Status DecodeInto(std::string_view text, T& out, DecodeMode mode = DecodeMode::kLenient) {
  KV_ASSIGN_OR_RETURN(JsonDocument doc, JsonDocument::Parse(text));
  T tmp = out;
  KV_RETURN_IF_ERROR(json_detail::Bind(doc.Root(), tmp, mode));
  out = std::move(tmp);
  return Ok();
}

// The strict reading of request parameters: empty `params` (absent) is
// "params are required"; the first JSON value is bound with unknown keys
// refused (a decoder error is returned as it is, cut-off input being
// "unexpected EOF"); anything after it but white space is either the
// decoder's error or "params contain trailing JSON values".
Status CheckStrictParamsTail(std::string_view rest);
const Error& ErrParamsRequired();  // "params are required"

template <typename T>
Result<T> DecodeStrictParams(std::string_view params) {
  if (params.empty()) return Unexpected(ErrParamsRequired());
  std::size_t end = 0;
  KV_ASSIGN_OR_RETURN(JsonDocument doc, JsonDocument::ParseFirst(params, &end));
  T out{};
  KV_RETURN_IF_ERROR(json_detail::Bind(doc.Root(), out, DecodeMode::kStrict));
  KV_RETURN_IF_ERROR(CheckStrictParamsTail(params.substr(end)));
  return out;
}

}  // namespace kelvara::base
