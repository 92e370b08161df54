/*
 * Fixes the text form of the wire integers through the public Encode and Decode calls: which
 * strings are written, which are read, and the full wording of each refusal. A small record checks
 * how null is treated when the number is a field.
 */
#include "runnerproto/wire_numbers.h"

#include <gtest/gtest.h>

#include <optional>

namespace kelvara::runnerproto {
namespace {

// Holds the same number type plain and as a nullable optional, so one record shows both treatments
// of null.
struct Holder {
  WireInt64 required;
  std::optional<WireInt64> optional;
  static constexpr auto JsonFields() {
    using T = Holder;
    return base::JsonRecord("runnerproto.Holder", base::JsonField("required", &T::required),
                            base::JsonField("optional", &T::optional, base::kNullable));
  }
};

TEST(WireInt64Test, WritesDigitStrings) {
  EXPECT_EQ(base::Encode(WireInt64(5)).value(), R"("5")");
  EXPECT_EQ(base::Encode(WireInt64(-3)).value(), R"("-3")");
  // Both limits lie far above 2^53, beyond which a double no longer holds every whole number; as
  // strings they keep all their digits.
  EXPECT_EQ(base::Encode(WireInt64(INT64_MAX)).value(), R"("9223372036854775807")");
  EXPECT_EQ(base::Encode(WireUint64(UINT64_MAX)).value(), R"("18446744073709551615")");
}

TEST(WireInt64Test, ReadsTable) {
  struct Case {
    std::string json;
    std::optional<std::int64_t> value;
    std::string error;
  };
  const Case cases[] = {
      {R"("9223372036854775807")", INT64_MAX, ""},
      {R"("+7")", 7, ""},
      {R"("007")", 7, ""},
      {R"("-3")", -3, ""},
      {R"("\u0035")", 5, ""},
      {R"("9223372036854775808")", std::nullopt,
       R"(runnerproto.WireInt64: strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {R"("1e3")", std::nullopt,
       R"(runnerproto.WireInt64: strconv.ParseInt: parsing "1e3": invalid syntax)"},
      {R"(" 1")", std::nullopt,
       R"(runnerproto.WireInt64: strconv.ParseInt: parsing " 1": invalid syntax)"},
      {R"("")", std::nullopt, "runnerproto.WireInt64: empty digit string"},
      {"42", std::nullopt, "runnerproto.WireInt64: expected a JSON digit string, got 42"},
      {"true", std::nullopt, "runnerproto.WireInt64: expected a JSON digit string, got true"},
      {"null", std::nullopt, "runnerproto.WireInt64: expected a JSON digit string, got null"},
  };
  for (const Case& c : cases) {
    auto v = base::Decode<WireInt64>(c.json);
    if (c.value) {
      ASSERT_TRUE(v.has_value()) << c.json << ": " << v.error().Text();
      EXPECT_EQ(v->value, *c.value) << c.json;
    } else {
      ASSERT_FALSE(v.has_value()) << c.json;
      EXPECT_EQ(v.error().Text(), c.error) << c.json;
    }
  }
}

TEST(WireInt64Test, UnsignedAcceptsWhatSignedCannot) {
  auto u = base::Decode<WireUint64>(R"("9223372036854775808")");
  ASSERT_TRUE(u.has_value());
  // INT64_MAX + 1, the first value that fits only the unsigned type.
  EXPECT_EQ(u->value, 9223372036854775808u);
  auto neg = base::Decode<WireUint64>(R"("-1")");
  ASSERT_FALSE(neg.has_value());
  // A minus sign is a syntax error for the unsigned parser, not a range error.
  EXPECT_EQ(neg.error().Text(),
            R"(runnerproto.WireUint64: strconv.ParseUint: parsing "-1": invalid syntax)");
  EXPECT_EQ(base::Decode<WireUint64>("7").error().Text(),
            "runnerproto.WireUint64: expected a JSON digit string, got 7");
}

TEST(WireInt64Test, NullIsRefusedOnlyWhenRequired) {
  auto ok = base::Decode<Holder>(R"({"required":"1","optional":null})");
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_FALSE(ok->optional.has_value());
  auto bad = base::Decode<Holder>(R"({"required":null})");
  ASSERT_FALSE(bad.has_value());
  // The plain field passes null on to the number's codec, which refuses it; the optional above
  // takes null as no value.
  EXPECT_EQ(bad.error().Text(), "runnerproto.WireInt64: expected a JSON digit string, got null");
  // A zero in the required field is still written, as it is not marked kOmitEmpty, while the unset
  // optional's key is left out.
  EXPECT_EQ(base::Encode(Holder{}).value(), R"({"required":"0"})");
}

}  // namespace
}  // namespace kelvara::runnerproto
