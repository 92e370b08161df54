/*
 * Checks the id rules directly through Validate, then through a small record that is encoded and
 * decoded. The direct table fixes the wording and the typed detail of each error; the record shows
 * how the same errors surface from JSON.
 */
#include "runnerproto/native_model_id.h"

#include <gtest/gtest.h>

#include "runnerproto/validation_errors.h"

namespace kelvara::runnerproto {
namespace {

// The two fields differ only in kOmitEmpty: an empty sub_model is left out, while an empty model
// reaches the codec and fails.
struct Usage {
  NativeModelID model;
  NativeModelID sub_model;
  static constexpr auto JsonFields() {
    using T = Usage;
    return base::JsonRecord("runnerproto.Usage", base::JsonField("model", &T::model),
                            base::JsonField("sub_model", &T::sub_model, base::kOmitEmpty));
  }
};

TEST(NativeModelIDTest, ValidateTable) {
  struct Case {
    std::string id;
    std::string reason;  // empty: valid
  };
  // " a\t" breaks two rules and must report the control character, which fixes the order of the
  // checks. The last row ends in U+3000, so whitespace means more than ASCII.
  const Case cases[] = {
      {"claude-sonnet-4", ""},
      {std::string(200, 'a'), ""},
      {std::string(100, 'a') + std::string(100 * 0, 'b') + "\xc3\xa9", ""},
      {std::string(201, 'a'), "it is longer than 200 characters"},
      {"", "it is empty"},
      {"a\xff", "it is not valid UTF-8"},
      {"a\tb", "it contains a control character"},
      {" a\t", "it contains a control character"},
      {"a\xc2\x85", "it contains a control character"},
      {" a", "it starts or ends with whitespace"},
      {"a\xe3\x80\x80", "it starts or ends with whitespace"},
  };
  for (const Case& c : cases) {
    auto st = NativeModelID(c.id).Validate();
    if (c.reason.empty()) {
      EXPECT_TRUE(st.has_value()) << c.id << ": " << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.id;
    EXPECT_EQ(st.error().Text(), "invalid native model ID: " + c.reason);
    const auto* d = base::As<InvalidNativeModelIDError>(st.error());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->reason, c.reason);
  }
}

TEST(NativeModelIDTest, WritingValidates) {
  EXPECT_EQ(base::Encode(Usage{"m", ""}).value(), R"({"model":"m"})");
  auto empty = base::Encode(Usage{});
  ASSERT_FALSE(empty.has_value());
  // Encoding puts a prefix before the message, yet the typed detail must still be found
  // underneath.
  EXPECT_EQ(empty.error().Text(),
            "json: error calling MarshalJSON for type runnerproto.NativeModelID: invalid "
            "native model ID: it is empty");
  EXPECT_NE(base::As<InvalidNativeModelIDError>(empty.error()), nullptr);
  EXPECT_FALSE(base::Encode(Usage{"m", " x"}).has_value());
}

TEST(NativeModelIDTest, ReadingValidates) {
  // Null is accepted and leaves sub_model empty, whereas a present string is validated.
  auto u = base::Decode<Usage>(R"({"model":"gpt-5","sub_model":null})");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->model.value, "gpt-5");
  EXPECT_TRUE(u->sub_model.empty());
  // Unlike encoding, decoding adds no prefix to the validation message.
  EXPECT_EQ(base::Decode<Usage>(R"({"model":" gpt"})").error().Text(),
            "invalid native model ID: it starts or ends with whitespace");
  EXPECT_EQ(base::Decode<Usage>(R"({"model":5})").error().Text(),
            "json: cannot unmarshal number into Go value of type string");
}

}  // namespace
}  // namespace kelvara::runnerproto
