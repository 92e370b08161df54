/*
 * Parses short JSON texts into JsonValue trees and compares their re-encoded form, number
 * handling, lookups, errors and digests with fixed strings. The cases go through Parse and Encode
 * directly, or through the record layer's Decode and Encode with a JsonValue as a field. The
 * digest cases depend on the canonical encoding, so a change in key order or escaping would change
 * the hashes as well.
 */
#include "base/json_value.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/json.h"
#include "base/json_digest.h"

namespace kelvara::base {
namespace {

TEST(JsonValueTest, ReEncodesCanonically) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The long integer comes back rounded, because a double holds about 17 significant digits. Keys
  // sort by byte, so the key starting with 0xC3 follows "e" (0x65), and "Z" (0x5A) comes first.
  const Case cases[] = {
      {R"( {"b": 1, "a": [true, null, "x<"], "c": {"z": 1.50, "y": -0}} )",
       R"({"a":[true,null,"x\u003c"],"b":1,"c":{"y":-0,"z":1.5}})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {"1e2", "100"},
      {"0.0000001", "1e-7"},
      {"123456789012345678901", "123456789012345680000"},
      {R"("\ud800")", "\"\xEF\xBF\xBD\""},  // a real U+FFFD is valid UTF-8
      {R"({"\u00e9":1,"e":2,"Z":3})", "{\"Z\":3,\"e\":2,\"\xC3\xA9\":1}"},
  };
  for (const Case& c : cases) {
    auto v = JsonValue::Parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().Text();
    EXPECT_EQ(v->Encode().value(), c.out) << c.in;
  }
}

TEST(JsonValueTest, NumberModes) {
  auto text = JsonValue::Parse("[1.50, 1e400, 18446744073709551616]", JsonNumberMode::kText);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->Encode().value(), "[1.50,1e400,18446744073709551616]");
  EXPECT_EQ(*text->AsArray()[0].NumberLiteral(), "1.50");
  EXPECT_EQ(text->AsArray()[0].AsDouble(), 1.5);
  auto f = JsonValue::Parse("[1e400]");
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Text(), "json: cannot unmarshal number 1e400 into Go value of type float64");
  // NumberText takes the text unchecked; the leading zero is refused only when the value is
  // encoded.
  EXPECT_EQ(JsonValue::NumberText("01").Encode().error().Text(),
            R"(json: invalid number literal "01")");
}

TEST(JsonValueTest, BuildsAndFinds) {
  JsonValue::Object o;
  o["type"] = "text";
  o["text"] = "abc";
  JsonValue v(JsonValue::Array{JsonValue(std::move(o))});
  EXPECT_EQ(v.Encode().value(), R"([{"text":"abc","type":"text"}])");
  EXPECT_EQ(v.AsArray()[0].Find("type")->AsString(), "text");
  EXPECT_EQ(v.AsArray()[0].Find("nope"), nullptr);
  EXPECT_EQ(JsonValue(std::nan("")).Encode().error().Text(), "json: unsupported value: NaN");
}

struct Holder {
  JsonValue any;
  static constexpr auto JsonFields() {
    using T = Holder;
    return JsonRecord("test.Holder", JsonField("any", &T::any, kOmitEmpty));
  }
};

TEST(JsonValueTest, AsARecordField) {
  auto h = Decode<Holder>(R"({"any":{"b":[1],"a":null}})");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(Encode(*h).value(), R"({"any":{"a":null,"b":[1]}})");
  // A default JsonValue is null, which kOmitEmpty counts as empty, so the key is left out. A null
  // inside the value, as above, is kept.
  EXPECT_EQ(Encode(Holder{}).value(), "{}");
  EXPECT_EQ(Decode<Holder>(R"({"any":[1e999]})").error().Text(),
            "json: cannot unmarshal number 1e999 into Go struct field Holder.any of type float64");
}

TEST(JsonDigestTest, WorkedExamples) {
  // A one-element list of {"text":"abc","type":"text"}: 30 bytes.
  JsonValue::Object o;
  o["type"] = "text";
  o["text"] = "abc";
  JsonValue steering(JsonValue::Array{JsonValue(std::move(o))});
  EXPECT_EQ(steering.Encode()->size(), 30u);
  EXPECT_EQ(DigestJSON(steering).value(),
            "ef23e256029b9469edf9848d1fe7989088d2d5c7469e07c12f44c4d3b60dbde2");
  // The keys are given unsorted on purpose: the 57 bytes are counted and hashed in the order
  // definitions, reason, state.
  auto bundle = JsonValue::Parse(R"({"state":"unavailable","reason":"abc","definitions":null})");
  EXPECT_EQ(bundle->Encode()->size(), 57u);
  EXPECT_EQ(DigestJSON(*bundle).value(),
            "85a4e151b12e91574476492831df002fb9f90e08725bf9187a86b4295e25aeb0");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace kelvara::base
