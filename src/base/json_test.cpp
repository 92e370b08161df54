/*
 * Checks the binding between JSON text and C++ records that describe themselves through a static
 * JsonFields(). Encode writes the listed fields in order; Decode parses the whole text first, then
 * matches each key to a field and stores the value, reporting the first type error.
 * DecodeMode::kStrict also refuses unknown keys, and DecodeStrictParams adds rules for what
 * surrounds the value. The records declared between the tests are their fixtures, and Outer, which
 * mixes plain, optional, embedded and raw fields, serves most of the general cases.
 */
#include "base/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace kelvara::base {
namespace {

// Both fields are kOmitEmpty, so a default Inner encodes as {}.
struct Inner {
  std::string name;
  std::int64_t count = 0;
  static constexpr auto JsonFields() {
    using T = Inner;
    // The record name goes into error texts: whole in "Go value of type test.Outer", but without
    // "test." in field paths such as Outer.id.
    return JsonRecord("test.Inner", JsonField("name", &T::name, kOmitEmpty),
                      JsonField("count", &T::count, kOmitEmpty));
  }
};

// Outer embeds this record, so ok and error appear at Outer's own level and not under a "base"
// key.
struct Base {
  bool ok = false;
  std::string error;
  static constexpr auto JsonFields() {
    using T = Base;
    return JsonRecord("test.Base", JsonField("ok", &T::ok),
                      JsonField("error", &T::error, kOmitEmpty));
  }
};

// The optional wrappers let null be told from empty: an unset list encodes as null and a set but
// empty one as []. A bare vector such as nums has no null state of its own.
struct Outer {
  Base base;
  std::string id;
  Inner inner;
  std::optional<Inner> maybe;
  std::optional<std::vector<std::string>> list;
  std::vector<std::int64_t> nums;
  std::map<std::string, std::string> env;
  std::optional<std::map<std::string, int>> counts;
  std::optional<std::int64_t> pid;
  double ratio = 0;
  std::uint64_t big = 0;
  RawJSON raw;
  std::optional<std::vector<std::uint8_t>> data;
  static constexpr auto JsonFields() {
    using T = Outer;
    // The order of this list is the order of the keys in the output, with the embedded fields in
    // the place of JsonEmbedded. Moving an entry changes the texts expected below.
    return JsonRecord("test.Outer", JsonEmbedded(&T::base), JsonField("id", &T::id),
                      JsonField("inner", &T::inner, kOmitEmpty),
                      JsonField("maybe", &T::maybe, kNullable), JsonField("list", &T::list),
                      JsonField("nums", &T::nums, kOmitEmpty),
                      JsonField("env", &T::env, kOmitEmpty), JsonField("counts", &T::counts),
                      JsonField("pid", &T::pid, kOmitEmpty),
                      JsonField("ratio", &T::ratio, kOmitEmpty),
                      JsonField("big", &T::big, kOmitEmpty),
                      JsonField("raw", &T::raw, kOmitEmpty), JsonField("data", &T::data));
  }
};

TEST(JsonRecordTest, EncodesZeroRecordLikeGo) {
  Outer o;
  // kOmitEmpty drops error, nums, env, pid, ratio, big and raw, but not inner: a record does not
  // count as empty and stays as {}. An unset maybe is left out because of kNullable, whereas list,
  // counts and data have no flag and print null.
  EXPECT_EQ(Encode(o).value(),
            R"({"ok":false,"id":"","inner":{},"list":null,"counts":null,"data":null})");
}

TEST(JsonRecordTest, EncodesSetFields) {
  Outer o;
  o.base.ok = true;
  o.base.error = "a<b>&c";
  o.id = "x";
  o.inner.name = "n";
  o.maybe = Inner{};
  o.list = std::vector<std::string>{};
  o.nums = {1, -2};
  // Given b first, but std::map iterates in key order, so the text has a first.
  o.env = {{"b", "2"}, {"a", "1"}};
  o.counts = std::map<std::string, int>{};
  // A set optional is not empty even when it holds 0, so kOmitEmpty keeps pid here.
  o.pid = 0;
  // The exponent is written without a padding zero: 1e-7, where printf would give 1e-07.
  o.ratio = 1e-7;
  o.big = 18446744073709551615u;
  // Raw text is compacted on the way out, which leaves {"z":[1,2]}.
  o.raw = RawJSON(R"( { "z" : [1, 2] } )");
  o.data = std::vector<std::uint8_t>{'h', 'i'};
  EXPECT_EQ(Encode(o).value(),
            R"({"ok":true,"error":"a\u003cb\u003e\u0026c","id":"x","inner":{"name":"n"},)"
            R"("maybe":{},"list":[],"nums":[1,-2],"env":{"a":"1","b":"2"},"counts":{},)"
            R"("pid":0,"ratio":1e-7,"big":18446744073709551615,"raw":{"z":[1,2]},"data":"aGk="})");
}

TEST(JsonRecordTest, DecodesAndRoundTrips) {
  // The keys follow the field list and no omittable field is empty, so the last check can compare
  // the encoded text with this input byte for byte.
  const std::string text =
      R"({"ok":true,"error":"e","id":"x","inner":{"name":"n","count":3},)"
      R"("maybe":{"count":2},"list":["a"],"nums":[1,2],"env":{"k":"v"},)"
      R"("counts":{"c":1},"pid":7,"ratio":0.5,"big":1,"raw":[true],"data":"aGk="})";
  auto o = Decode<Outer>(text, DecodeMode::kStrict);
  ASSERT_TRUE(o.has_value()) << o.error().Text();
  EXPECT_TRUE(o->base.ok);
  EXPECT_EQ(o->inner.count, 3);
  ASSERT_TRUE(o->maybe.has_value());
  EXPECT_EQ(o->maybe->count, 2);
  EXPECT_EQ(o->raw.text, "[true]");
  EXPECT_EQ(Encode(*o).value(), text);
}

TEST(JsonRecordTest, TypeErrorsNameTheField) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A field path starts with the name of the record holding the field, followed by the keys from
  // the top: count inside inner is Inner.inner.count. Embedding adds no step, so ok is Outer.ok
  // and not Base.ok. The literal is shown only when the target is a number: 1.5 and -1 appear, but
  // the 5 meant for a string is just "number".
  const Case cases[] = {
      {R"({"id":5})", "json: cannot unmarshal number into Go struct field Outer.id of type string"},
      {R"({"inner":{"count":1.5}})",
       "json: cannot unmarshal number 1.5 into Go struct field Inner.inner.count of type int64"},
      {R"({"big":-1})", "json: cannot unmarshal number -1 into Go struct field Outer.big of type uint64"},
      {R"({"ok":"yes"})", "json: cannot unmarshal string into Go struct field Outer.ok of type bool"},
      {R"({"list":{}})",
       "json: cannot unmarshal object into Go struct field Outer.list of type []string"},
      {R"([1])", "json: cannot unmarshal array into Go value of type test.Outer"},
  };
  for (const Case& c : cases) {
    auto o = Decode<Outer>(c.text);
    ASSERT_FALSE(o.has_value()) << c.text;
    EXPECT_EQ(o.error().Text(), c.error) << c.text;
  }
}

// Two of the keys, name and Name, differ only by case, so exact and folded matching give different
// results.
struct Folded {
  std::string lower;
  std::string upper;
  std::string kind;
  std::string status;
  static constexpr auto JsonFields() {
    using T = Folded;
    return JsonRecord("test.Folded", JsonField("name", &T::lower, kOmitEmpty),
                      JsonField("Name", &T::upper, kOmitEmpty),
                      JsonField("kind", &T::kind, kOmitEmpty),
                      JsonField("status", &T::status, kOmitEmpty));
  }
};

TEST(JsonBindTest, KeysMatchExactlyFirstThenByFolding) {
  struct Case {
    std::string text;
    std::string lower, upper, kind, status;
  };
  const Case cases[] = {
      {R"({"name":"a"})", "a", "", "", ""},
      {R"({"Name":"b"})", "", "b", "", ""},
      {R"({"NAME":"c"})", "c", "", "", ""},
      {R"({"KIND":"d"})", "", "", "d", ""},
      {"{\"\xE2\x84\xAAind\":\"e\"}", "", "", "e", ""},   // Kelvin sign
      {"{\"\xC5\xBFtatus\":\"f\"}", "", "", "", "f"},      // long s
      {R"({"\u212aIND":"g"})", "", "", "g", ""},
      {R"({"kinds":"x"})", "", "", "", ""},
  };
  for (const Case& c : cases) {
    auto f = Decode<Folded>(c.text);
    ASSERT_TRUE(f.has_value()) << c.text << ": " << f.error().Text();
    EXPECT_EQ(f->lower, c.lower) << c.text;
    EXPECT_EQ(f->upper, c.upper) << c.text;
    EXPECT_EQ(f->kind, c.kind) << c.text;
    EXPECT_EQ(f->status, c.status) << c.text;
  }
}

TEST(JsonBindTest, LastDuplicateWinsAndRecordsMerge) {
  // A repeated key is applied on top of what the earlier one stored. Strings and lists are
  // replaced, so nums ends as {2, 3}, while records and maps are merged: inner keeps name "n" from
  // the first object and takes count 2 from the second, and so does the optional maybe. ID lands
  // on id by folding and counts as a repeat.
  auto o = Decode<Outer>(
      R"({"id":"a","ID":"b","inner":{"name":"n"},"inner":{"count":2},)"
      R"("nums":[1],"nums":[2,3],"env":{"a":"1"},"env":{"b":"2"},"maybe":{"name":"m"},"maybe":{"count":4}})");
  ASSERT_TRUE(o.has_value()) << o.error().Text();
  EXPECT_EQ(o->id, "b");
  EXPECT_EQ(o->inner.name, "n");
  EXPECT_EQ(o->inner.count, 2);
  EXPECT_EQ(o->nums, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(o->env, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(o->maybe->name, "m");
  EXPECT_EQ(o->maybe->count, 4);
}

// Decodes over a filled record, because a fresh one could not show what null leaves in place.
// Strings, bools and records keep their value, optionals are reset, a bare vector is emptied, and
// a raw field stores the text null itself.
TEST(JsonBindTest, NullLeavesPlainFieldsAlone) {
  Outer o;
  o.id = "keep";
  o.base.ok = true;
  o.inner.count = 9;
  o.maybe = Inner{};
  o.list = std::vector<std::string>{"x"};
  o.nums = {1};
  ASSERT_TRUE(DecodeInto(R"({"id":null,"ok":null,"inner":null,"maybe":null,"list":null,"nums":null,"raw":null})", o)
                  .has_value());
  EXPECT_EQ(o.id, "keep");
  EXPECT_TRUE(o.base.ok);
  EXPECT_EQ(o.inner.count, 9);
  EXPECT_FALSE(o.maybe.has_value());
  EXPECT_FALSE(o.list.has_value());
  EXPECT_TRUE(o.nums.empty());
  EXPECT_EQ(o.raw.text, "null");
}

// An absent list and a null one both leave the optional unset; only [] sets it.
TEST(JsonBindTest, AbsentNullAndEmptyListsAreToldApart) {
  EXPECT_FALSE(Decode<Outer>("{}")->list.has_value());
  EXPECT_FALSE(Decode<Outer>(R"({"list":null})")->list.has_value());
  auto empty = Decode<Outer>(R"({"list":[]})");
  ASSERT_TRUE(empty->list.has_value());
  EXPECT_TRUE(empty->list->empty());
}

struct Numbers {
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  std::uint8_t u8 = 0;
  double f = 0;
  static constexpr auto JsonFields() {
    using T = Numbers;
    return JsonRecord("test.Numbers", JsonField("i32", &T::i32), JsonField("i64", &T::i64),
                      JsonField("u8", &T::u8), JsonField("f", &T::f));
  }
};

TEST(JsonBindTest, IntegersOnlyFromIntegerLiteralsInRange) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // The first row sits on the limits of each type, and the refused rows go one past them:
  // 2147483648 for int32, 256 for uint8. An integer field takes no fraction or exponent even if
  // the value is whole, so 1.0 and 1e2 are refused. For a double, underflow is fine (-1e-400
  // reads) but overflow is an error.
  const Case cases[] = {
      {R"({"i64":-9223372036854775808,"i32":2147483647,"u8":255,"f":1e308})", ""},
      {R"({"i64":-0,"f":-1e-400})", ""},
      {R"({"i64":1.0})", "json: cannot unmarshal number 1.0 into Go struct field Numbers.i64 of type int64"},
      {R"({"i64":1e2})", "json: cannot unmarshal number 1e2 into Go struct field Numbers.i64 of type int64"},
      {R"({"i64":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Numbers.i64 of type int64"},
      {R"({"i32":2147483648})",
       "json: cannot unmarshal number 2147483648 into Go struct field Numbers.i32 of type int32"},
      {R"({"u8":256})", "json: cannot unmarshal number 256 into Go struct field Numbers.u8 of type uint8"},
      {R"({"f":1e400})", "json: cannot unmarshal number 1e400 into Go struct field Numbers.f of type float64"},
      {R"({"i64":"1"})", "json: cannot unmarshal string into Go struct field Numbers.i64 of type int64"},
      {R"({"f":true})", "json: cannot unmarshal bool into Go struct field Numbers.f of type float64"},
  };
  for (const Case& c : cases) {
    auto n = Decode<Numbers>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(n.has_value()) << c.text << ": " << n.error().Text();
    } else {
      ASSERT_FALSE(n.has_value()) << c.text;
      EXPECT_EQ(n.error().Text(), c.error);
      EXPECT_NE(As<JsonTypeError>(n.error()), nullptr);
    }
  }
}

TEST(JsonBindTest, ParseJsonFloat64FollowsGo) {
  // Starts at 1 so that the zero checked below must have been stored by the call.
  double d = 1;
  EXPECT_TRUE(ParseJsonFloat64("-1e-400", d));
  EXPECT_EQ(d, 0.0);
  // -0.0 compares equal to 0.0, so only signbit shows that the sign survived the underflow.
  EXPECT_TRUE(std::signbit(d));
  EXPECT_TRUE(ParseJsonFloat64("5e-324", d));
  EXPECT_GT(d, 0.0);
  EXPECT_TRUE(ParseJsonFloat64("1.7976931348623157e308", d));
  EXPECT_FALSE(ParseJsonFloat64("1e309", d));
  EXPECT_FALSE(ParseJsonFloat64("-1e400", d));
  EXPECT_FALSE(ParseJsonFloat64("1x", d));
}

TEST(JsonBindTest, FirstTypeErrorWinsButSyntaxErrorsComeFirst) {
  EXPECT_EQ(Decode<Outer>(R"({"id":5,"big":-1})").error().Text(),
            "json: cannot unmarshal number into Go struct field Outer.id of type string");
  // The closing brace is missing here. The text is parsed in full before any field is bound, so
  // this error hides the earlier type error on id.
  EXPECT_EQ(Decode<Outer>(R"({"id":5,"big":-1)").error().Text(), "unexpected end of JSON input");
  EXPECT_EQ(Decode<Outer>(R"({"id":"x"} x)").error().Text(),
            "invalid character 'x' after top-level value");
}

TEST(JsonBindTest, StrictRefusesUnknownKeysAtAnyDepth) {
  const std::string texts[] = {R"({"zzz":1})", R"({"inner":{"zzz":1}})",
                               R"({"maybe":{"zzz":1}})"};
  for (const std::string& t : texts) {
    EXPECT_TRUE(Decode<Outer>(t).has_value()) << t;
    auto strict = Decode<Outer>(t, DecodeMode::kStrict);
    ASSERT_FALSE(strict.has_value()) << t;
    EXPECT_EQ(strict.error().Text(), R"(json: unknown field "zzz")");
  }
  // Keys of a map are data and not field names, so zzz passes under env. Strict mode still matches
  // by folding, so OK is a known key.
  EXPECT_TRUE(Decode<Outer>(R"({"env":{"zzz":"1"},"OK":true})", DecodeMode::kStrict).has_value());
}

TEST(JsonBindTest, StrictParams) {
  struct Case {
    std::string params;
    std::string error;  // empty: reads
  };
  // After the first value the rest is read as if another value followed: a whole one is reported
  // as trailing, while a bad character or a cut value gives its own error. Empty text has a
  // message of its own, but text of spaces is EOF. Binding comes before the check for trailing
  // values, so nope is reported even with {} after it.
  const Case cases[] = {
      {R"({"id":"x"})", ""},
      {"null", ""},
      {" {\"id\":\"x\"} \n\t", ""},
      {"", "params are required"},
      {R"({"id":"x"} {})", "params contain trailing JSON values"},
      {R"({"id":"x"} 1)", "params contain trailing JSON values"},
      {R"({"id":"x"} x)", "invalid character 'x' looking for beginning of value"},
      {R"({"id":"x"} [)", "unexpected EOF"},
      {R"({"id":)", "unexpected EOF"},
      {"   ", "EOF"},
      {R"({"nope":1})", R"(json: unknown field "nope")"},
      {R"({"nope":1} {})", R"(json: unknown field "nope")"},
  };
  for (const Case& c : cases) {
    auto o = DecodeStrictParams<Outer>(c.params);
    if (c.error.empty()) {
      EXPECT_TRUE(o.has_value()) << c.params << ": " << o.error().Text();
    } else {
      ASSERT_FALSE(o.has_value()) << c.params;
      EXPECT_EQ(o.error().Text(), c.error) << c.params;
    }
  }
}

TEST(JsonBindTest, BytesAreBase64) {
  auto o = Decode<Outer>(R"({"data":"aGk="})");
  EXPECT_EQ(*o->data, (std::vector<std::uint8_t>{'h', 'i'}));
  // The padding is required, so aGk without its '=' fails. An array of numbers is read as bytes
  // too, as the next check shows.
  EXPECT_EQ(Decode<Outer>(R"({"data":"aGk"})").error().Text(), "illegal base64 data at input byte 0");
  EXPECT_EQ(Decode<Outer>(R"({"data":[104,105]})")->data, (std::vector<std::uint8_t>{'h', 'i'}));
}

struct Stamp {
  Time at;
  std::optional<Time> maybe;
  static constexpr auto JsonFields() {
    using T = Stamp;
    return JsonRecord("test.Stamp", JsonField("at", &T::at, kOmitEmpty),
                      JsonField("maybe", &T::maybe, kNullable));
  }
};

TEST(JsonTimeTest, OffsetsAndFractionsRoundTrip) {
  // The zero Time is the first instant of year 1. It does not count as empty, so kOmitEmpty still
  // writes it, while the unset optional is left out.
  EXPECT_EQ(Encode(Stamp{}).value(), R"({"at":"0001-01-01T00:00:00Z"})");
  const std::string cases[] = {
      R"({"at":"2024-01-02T03:04:05.123456789-07:30"})",
      R"({"at":"2024-01-02T03:04:05.1+14:00"})",
      R"({"at":"2024-01-02T03:04:05Z","maybe":"1999-12-31T23:59:59.000001Z"})",
  };
  for (const std::string& c : cases) {
    auto s = Decode<Stamp>(c);
    ASSERT_TRUE(s.has_value()) << c << ": " << s.error().Text();
    EXPECT_EQ(Encode(*s).value(), c);
  }
  // Kept apart from the table because the text changes: trailing zeros of the fraction are
  // dropped, so .500000000 returns as .5.
  EXPECT_EQ(Encode(*Decode<Stamp>(R"({"at":"2024-01-02T03:04:05.500000000Z"})")).value(),
            R"({"at":"2024-01-02T03:04:05.5Z"})");
}

TEST(JsonTimeTest, RefusesWhatGoRefuses) {
  struct Case {
    std::string text;
    std::string error;
  };
  // RFC 3339 is held to strictly: two digits for the hour, a point and not a comma before the
  // fraction, and a time after the date. The message quotes the text where parsing stopped and the
  // part of the layout expected there.
  const Case cases[] = {
      {R"({"at":5})", "Time.UnmarshalJSON: input is not a JSON string"},
      {R"({"at":"2024-01-02T3:04:05Z"})",
       R"(parsing time "2024-01-02T3:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "3" as "15")"},
      {R"({"at":"2024-01-02T03:04:05,5Z"})",
       R"(parsing time "2024-01-02T03:04:05,5Z" as "2006-01-02T15:04:05Z07:00": cannot parse "," as ".")"},
      {R"({"at":"2024-01-02"})",
       R"(parsing time "2024-01-02" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
  };
  for (const Case& c : cases) {
    auto s = Decode<Stamp>(c.text);
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_EQ(s.error().Text(), c.error);
  }
  EXPECT_TRUE(Decode<Stamp>(R"({"at":null})").has_value());
  Stamp far;
  // A year of 10000 can be held in a Time but needs five digits, so the failure comes only at
  // encoding.
  far.at = Time::FromDate(10000, 1, 1, 0, 0, 0, 0);
  EXPECT_EQ(Encode(far).error().Text(),
            "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside "
            "of range [0,9999]");
}

// Both Base and this record name a key ok, with different types, so a value that reaches the wrong
// one is noticed.
struct Shadow {
  Base base;
  std::string ok;
  static constexpr auto JsonFields() {
    using T = Shadow;
    return JsonRecord("test.Shadow", JsonEmbedded(&T::base), JsonField("ok", &T::ok));
  }
};

TEST(JsonBindTest, ShallowerFieldHidesEmbeddedOne) {
  Shadow s;
  s.ok = "outer";
  // Base::ok has no kOmitEmpty and would print false; its absence shows that it is hidden. The
  // string "x" below decodes without a type error for the same reason, and error still reaches the
  // embedded record.
  EXPECT_EQ(Encode(s).value(), R"({"ok":"outer"})");
  EXPECT_EQ(Decode<Shadow>(R"({"ok":"x","error":"e"})")->base.error, "e");
}

TEST(JsonBindTest, InvalidRawIsAnEncodingError) {
  Outer o;
  // Raw text can hold anything until it is encoded; only then is it parsed, and a bad one fails
  // the whole Encode.
  o.raw = RawJSON("{");
  EXPECT_EQ(Encode(o).error().Text(),
            "json: error calling MarshalJSON for type json.RawMessage: unexpected end of JSON input");
  // Valid raw text is rewritten too: U+2028 and < are escaped and the trailing spaces go.
  o.raw = RawJSON("{\"a\":\"\xE2\x80\xA8<\"}  ");
  EXPECT_THAT(Encode(o).value(), testing::HasSubstr(R"("raw":{"a":"\u2028\u003c"})"));
}

TEST(JsonBindTest, EncoderOutputIsWrittenAsItIsUntilItChangesLength) {
  Outer inner;
  inner.raw = RawJSON(R"({"a":"<"})");
  Outer o;
  o.raw = RawJSON::FromEncoder(Encode(inner).value());
  const std::string once = Encode(o).value();
  EXPECT_THAT(once, testing::HasSubstr(R"("a":"\u003c")"));
  RawJSON plain(o.raw.text);
  o.raw = plain;
  EXPECT_EQ(Encode(o).value(), once);  // the checked path writes the same
  o.raw = RawJSON::FromEncoder("{}");
  o.raw.text += " {";  // changed: checked again
  EXPECT_FALSE(Encode(o).has_value());
}

}  // namespace
}  // namespace kelvara::base
