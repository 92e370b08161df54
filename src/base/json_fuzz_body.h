// The checks the JSON fuzz target runs on each input; the corpus replay test
// runs the same ones. A broken invariant aborts.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kelvara::base::json_fuzz {

// Sample record that Top uses embedded, in a vector and as an optional, so one shape runs through
// three binding paths. Unlike the other fields, tags is not marked kOmitEmpty.
struct Leaf {
  std::string name;
  std::int64_t n = 0;
  double f = 0;
  std::optional<std::vector<std::string>> tags;
  static constexpr auto JsonFields() {
    using T = Leaf;
    return JsonRecord("fuzz.Leaf", JsonField("name", &T::name, kOmitEmpty),
                      JsonField("n", &T::n, kOmitEmpty), JsonField("f", &T::f, kOmitEmpty),
                      JsonField("tags", &T::tags));
  }
};

struct Top {
  Leaf leaf;
  bool ok = false;
  std::vector<Leaf> items;
  std::map<std::string, RawJSON> extra;
  std::optional<Leaf> maybe;
  JsonValue any;
  std::optional<std::vector<std::uint8_t>> data;
  Time at;
  static constexpr auto JsonFields() {
    using T = Top;
    return JsonRecord("fuzz.Top", JsonEmbedded(&T::leaf), JsonField("ok", &T::ok),
                      JsonField("items", &T::items, kOmitEmpty),
                      JsonField("extra", &T::extra, kOmitEmpty),
                      JsonField("maybe", &T::maybe, kNullable), JsonField("any", &T::any),
                      JsonField("data", &T::data), JsonField("at", &T::at));
  }
};

// Aborts in every build type, unlike assert, so a broken check stops both the fuzzer and the
// corpus test.
inline void Check(bool cond) {
  if (!cond) std::abort();
}

// Encodes, reads back and encodes again: the second text must equal the
// first (the canonical form is a fixed point).
inline void CheckFixpoint(const JsonValue& v, JsonNumberMode mode) {
  auto once = v.Encode();
  Check(once.has_value());
  auto back = JsonValue::Parse(*once, mode);
  Check(back.has_value());
  auto twice = back->Encode();
  Check(twice.has_value() && *twice == *once);
}

// Checks the untyped path first, then the typed one through Top. Rejected input is a normal
// outcome; what must hold is that the routines agree with each other.
inline void RunOne(std::string_view text) {
  auto doc = JsonDocument::Parse(text);
  std::string compact;
  auto compacted = AppendCompactJSON(compact, text);
  // Parser and compactor must accept and refuse the same texts.
  Check(doc.has_value() == compacted.has_value());
  if (doc.has_value()) {
    auto literal = JsonValue::FromNode(doc->Root(), JsonNumberMode::kText);
    Check(literal.has_value());
    CheckFixpoint(*literal, JsonNumberMode::kText);
    auto from_compact = JsonValue::Parse(compact, JsonNumberMode::kText);
    Check(from_compact.has_value());
    auto a = from_compact->Encode();
    auto b = literal->Encode();
    Check(a.has_value() && b.has_value() && *a == *b);
    auto floats = JsonValue::FromNode(doc->Root(), JsonNumberMode::kFloat64);
    // Text that parses may still fail to convert to floats, so only a successful conversion is
    // checked.
    if (floats.has_value()) CheckFixpoint(*floats, JsonNumberMode::kFloat64);
  }
  // Few inputs fit Top, so a failed decode just moves on to the next mode.
  for (DecodeMode mode : {DecodeMode::kLenient, DecodeMode::kStrict}) {
    auto top = Decode<Top>(text, mode);
    if (!top.has_value()) continue;
    auto out = Encode(*top);
    if (!out.has_value()) continue;  // e.g. a year beyond 9999
    // The encoder's own output must pass strict decoding, even when the first decode was lenient.
    auto again = Decode<Top>(*out, DecodeMode::kStrict);
    Check(again.has_value());
    auto out2 = Encode(*again);
    // Comparing texts avoids needing equality on Top.
    Check(out2.has_value() && *out2 == *out);
  }
  (void)DecodeStrictParams<Top>(text);
}

}  // namespace kelvara::base::json_fuzz
