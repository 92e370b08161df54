/*
 * Tests the response check from whole bodies down to its number helpers. Questions builds one
 * fixed request and Answer assembles a matching body, so a test can replace one part and leave the
 * rest valid. The first tests run such bodies through ParseResponse and compare the exact output,
 * the error or plain acceptance. The later ones call ScoreConsistent, NormalizedNumber,
 * NonnegativeInteger, Number and JsonEqual directly, at limits that are awkward to reach through a
 * full body.
 */
#include <gtest/gtest.h>

#include <string>

#include "runnertool/sorvel/evaluation_internal.h"

namespace kelvara::sorvel {
namespace {

using base::JsonValue;

// The questions every answer below is checked against.
Request Questions() {
  // One question of each kind. The score levels are a string, an object and a nested array, so
  // comparing the legend has to descend into values.
  Checked<Request> request = ParseRequest(R"({"state":"s","questions":{
      "pick":{"type":"choice","instructions":"x","criteria":{"a":null,"b":null,"c":null}},
      "rate":{"type":"score","instructions":"x","criteria":["low",{"n":1},{"k":[true,null]}]},
      "done":{"type":"noul","instructions":"x"}}})");
  EXPECT_TRUE(request.has_value());
  // EXPECT_TRUE does not stop the test, so a failed parse falls back to an empty request instead
  // of reading a missing value.
  return request.value_or(Request{});
}

// A valid choice: the probabilities add up to 1 and "b" has the highest.
constexpr std::string_view kPick =
    R"({"type":"choice","confidence":0.9,"probabilities":{"a":0.2,"b":0.7,"c":0.1},"choice":"b"})";
// A valid score: 0.5 times 1 plus 0.5 times 2 is the reported 1.5, and the legend repeats the
// levels of "rate".
constexpr std::string_view kRate =
    R"({"type":"score","confidence":1,"probabilities":{"0":0,"1":0.5,"2":0.5},"score":1.5,)"
    R"("legend":{"0":"low","1":{"n":1},"2":{"k":[true,null]}}})";
// The trailing zero of 0.50 shows whether a number keeps its text on the way through.
constexpr std::string_view kDone = R"({"type":"noul","noul":0.50})";

// With no arguments the body is accepted. The spaces around the model and the extra root field are
// there on purpose: the first must survive and the second must vanish.
std::string Answer(std::string_view pick = kPick, std::string_view rate = kRate,
                   std::string_view done = kDone, std::string_view usage =
                                                      R"({"input_tokens":12,"output_tokens":3})",
                   std::string_view model = R"(" brellmor-1 ")") {
  return R"({"model":)" + std::string(model) + R"(,"usage":)" + std::string(usage) +
         R"(,"answers":{"pick":)" + std::string(pick) + R"(,"rate":)" + std::string(rate) +
         R"(,"done":)" + std::string(done) + R"(},"extra":[1]})";
}

TEST(ParseResponseTest, KeepsOnlyTheCheckedFieldsAsTheServiceWroteThem) {
  // The added "why" has to be missing from the output, as does "cost" in the usage below.
  const std::string pick_with_extra =
      R"({"type":"choice","confidence":0.9,"probabilities":{"a":0.2,"b":0.7,"c":0.1},)"
      R"("choice":"b","why":"because"})";
  Checked<std::string> document =
      ParseResponse(Answer(pick_with_extra, kRate, kDone,
                           R"({"input_tokens":12.0,"output_tokens":3,"cost":9})"),
                    Questions());
  ASSERT_TRUE(document.has_value()) << document.error().message;
  // Compares the full text, so key order matters along with content. 12.0 and 0.50 must come back
  // as written, not as 12 and 0.5.
  EXPECT_EQ(*document,
            R"({"answers":{"done":{"noul":0.50,"type":"noul"},)"
            R"("pick":{"choice":"b","confidence":0.9,"probabilities":{"a":0.2,"b":0.7,"c":0.1},"type":"choice"},)"
            R"("rate":{"confidence":1,"legend":{"0":"low","1":{"n":1},"2":{"k":[true,null]}},)"
            R"("probabilities":{"0":0,"1":0.5,"2":0.5},"score":1.5,"type":"score"}},)"
            R"("model":" brellmor-1 ","usage":{"input_tokens":12.0,"output_tokens":3}})");
}

TEST(ParseResponseTest, RefusesAnyAnswerThatFailsACheck) {
  // Stops right before the probabilities, so a case can supply its own keys and score.
  const std::string rate_head = R"({"type":"score","confidence":1,"probabilities":)";
  // The matching legend, so cases using it are refused for their probabilities or score.
  const std::string legend = R"("legend":{"0":"low","1":{"n":1},"2":{"k":[true,null]}})";
  struct {
    // Printed on failure to tell which case broke.
    const char* name;
    std::string body;
  } cases[] = {
      {"not an object", "[]"},
      {"repeated key", R"({"model":"m","model":"m"})"},
      {"blank model", Answer(kPick, kRate, kDone, R"({"input_tokens":1,"output_tokens":1})",
                             R"("   ")")},
      {"model a number", Answer(kPick, kRate, kDone, R"({"input_tokens":1,"output_tokens":1})",
                                "7")},
      {"fractional tokens", Answer(kPick, kRate, kDone, R"({"input_tokens":12.5,"output_tokens":1})")},
      {"negative tokens", Answer(kPick, kRate, kDone, R"({"input_tokens":-1,"output_tokens":1})")},
      {"tokens as text", Answer(kPick, kRate, kDone, R"({"input_tokens":"12","output_tokens":1})")},
      {"tokens missing", Answer(kPick, kRate, kDone, R"({"input_tokens":1})")},
      {"an unasked name in place of an asked one",
       R"({"model":"m","usage":{"input_tokens":1,"output_tokens":1},"answers":{"pick":)" +
           std::string(kPick) + R"(,"rate":)" + std::string(kRate) + R"(,"other":)" +
           std::string(kDone) + "}}"},
      {"wrong type", Answer(kPick, kRate, R"({"type":"choice","noul":0.5})")},
      {"noul above one", Answer(kPick, kRate, R"({"type":"noul","noul":1.2})")},
      {"noul as text", Answer(kPick, kRate, R"({"type":"noul","noul":"0.5"})")},
      {"choice not the most likely",
       Answer(R"({"type":"choice","confidence":0.9,"probabilities":{"a":0.2,"b":0.7,"c":0.1},"choice":"a"})")},
      {"choice of an unknown label",
       Answer(R"({"type":"choice","confidence":0.9,"probabilities":{"a":0.2,"b":0.7,"c":0.1},"choice":"d"})")},
      {"choice probabilities under by too much",
       Answer(R"({"type":"choice","confidence":0.9,"probabilities":{"a":0.3,"b":0.3,"c":0.38},"choice":"c"})")},
      {"choice with a label missing",
       Answer(R"({"type":"choice","confidence":0.9,"probabilities":{"a":0.2,"b":0.8},"choice":"b"})")},
      {"choice with another label",
       Answer(R"({"type":"choice","confidence":0.9,"probabilities":{"a":0.2,"b":0.7,"d":0.1},"choice":"b"})")},
      {"confidence above one",
       Answer(R"({"type":"choice","confidence":1.5,"probabilities":{"a":0.2,"b":0.7,"c":0.1},"choice":"b"})")},
      {"score keyed 00",
       Answer(kPick, rate_head + R"({"00":0,"1":0.5,"2":0.5},"score":1.5,)" + legend + "}")},
      {"score keyed +1",
       Answer(kPick, rate_head + R"({"0":0,"+1":0.5,"2":0.5},"score":1.5,)" + legend + "}")},
      {"score off its distribution",
       Answer(kPick, rate_head + R"({"0":0,"1":0.5,"2":0.5},"score":1.0,)" + legend + "}")},
      {"score beyond the levels",
       Answer(kPick, rate_head + R"({"0":0,"1":0,"2":1},"score":2.001,)" + legend + "}")},
      {"legend level as text",
       Answer(kPick, rate_head + R"({"0":0,"1":0.5,"2":0.5},"score":1.5,)" +
                         R"("legend":{"0":"low","1":{"n":"1"},"2":{"k":[true,null]}}})")},
      {"legend missing a level",
       Answer(kPick, rate_head + R"({"0":0,"1":0.5,"2":0.5},"score":1.5,)" +
                         R"("legend":{"0":"low","1":{"n":1}}})")},
      {"too many answers",
       R"({"model":"m","usage":{"input_tokens":1,"output_tokens":1},"answers":{"pick":)" +
           std::string(kPick) + R"(,"rate":)" + std::string(kRate) + R"(,"done":)" +
           std::string(kDone) + R"(,"more":)" + std::string(kDone) + "}}"},
      {"larger than 4 MiB", Answer(kPick, kRate, kDone,
                                   R"({"input_tokens":1,"output_tokens":1,"pad":")" +
                                       std::string(kMaxAnswerBytes, 'p') + R"("})")},
  };
  // Parsed once, since the cases differ just in their bodies.
  const Request questions = Questions();
  for (const auto& c : cases) {
    Checked<std::string> document = ParseResponse(c.body, questions);
    // ASSERT stops at the first accepted body, because error() must not be read from a result that
    // holds a value.
    ASSERT_FALSE(document.has_value()) << c.name;
    // Every case expects the same error, so the caller does not learn which check refused the
    // answer.
    EXPECT_EQ(document.error(), Failure(kCodeInvalidResponse)) << c.name;
  }
}

TEST(ParseResponseTest, AcceptsRoundedProbabilitiesAndTiedChoices) {
  const Request questions = Questions();
  // The first sum is 0.99, within the 0.015 allowed for three entries. The other two bodies tie
  // "a" and "b" at 0.4, and choosing either must pass. Their confidence of 0 is the lower end of
  // the range.
  for (std::string_view pick :
       {R"({"type":"choice","confidence":0,"probabilities":{"a":0.3,"b":0.3,"c":0.39},"choice":"c"})",
        R"({"type":"choice","confidence":0,"probabilities":{"a":0.4,"b":0.4,"c":0.2},"choice":"a"})",
        R"({"type":"choice","confidence":0,"probabilities":{"a":0.4,"b":0.4,"c":0.2},"choice":"b"})"}) {
    EXPECT_TRUE(ParseResponse(Answer(pick), questions).has_value()) << pick;
  }
  // Both ends of the probability range are included.
  for (std::string_view done : {R"({"type":"noul","noul":1})", R"({"type":"noul","noul":0})"}) {
    EXPECT_TRUE(ParseResponse(Answer(kPick, kRate, done), questions).has_value()) << done;
  }
  // A number 1.0 in a level equals the question's 1.
  EXPECT_TRUE(ParseResponse(
                  Answer(kPick,
                         R"({"type":"score","confidence":1,"probabilities":{"0":0,"1":0.5,"2":0.5},)"
                         R"("score":1.5,"legend":{"0":"low","1":{"n":1.0},"2":{"k":[true,null]}}})"),
                  questions)
                  .has_value());
}

TEST(ScoreConsistentTest, AcceptsScoresBetweenTheLowestAndHighestMean) {
  // Windows of 0, 0.5 and 0.5: the means lie in [1.49, 1.505], so scores
  // from 1.485 to 1.51 pass.
  JsonValue::Object p{{"0", JsonValue::NumberText("0")},
                      {"1", JsonValue::NumberText("0.5")},
                      {"2", JsonValue::NumberText("0.5")}};
  EXPECT_TRUE(ScoreConsistent(p, 3, 1.5));
  // 1.486 and 1.509 lie just inside the two limits, while 1.48 and 1.52 below lie just outside.
  EXPECT_TRUE(ScoreConsistent(p, 3, 1.486));
  EXPECT_TRUE(ScoreConsistent(p, 3, 1.509));
  EXPECT_FALSE(ScoreConsistent(p, 3, 1.0));
  EXPECT_FALSE(ScoreConsistent(p, 3, 1.48));
  EXPECT_FALSE(ScoreConsistent(p, 3, 1.52));
  // Windows that cannot hold a total of one.
  JsonValue::Object low{{"0", JsonValue::NumberText("0.2")}, {"1", JsonValue::NumberText("0.2")}};
  // The highest shares are 0.205 each and total 0.41, so mass is left over after filling every
  // window.
  EXPECT_FALSE(ScoreConsistent(low, 2, 0.5));
  JsonValue::Object high{{"0", JsonValue::NumberText("0.8")}, {"1", JsonValue::NumberText("0.8")}};
  // The lowest shares are 0.795 each and total 1.59, already above one.
  EXPECT_FALSE(ScoreConsistent(high, 2, 0.5));
  JsonValue::Object missing{{"0", JsonValue::NumberText("1")}};
  // Level 1 has no entry. That alone refuses it, though level 0 holds the full total and the score
  // of 0 fits it.
  EXPECT_FALSE(ScoreConsistent(missing, 2, 0));
}

TEST(NumberTextTest, NormalizesAndClassifiesNumbers) {
  // Each text is checked for its normal form and for being a nonnegative integer. Rows sharing a
  // normal form, such as "12", "1.2e1", "120e-1" and "12.0", are different spellings of one
  // number. The rows with very long exponents need the exponent arithmetic on text, as their
  // results do not fit in 64 bits.
  struct {
    std::string_view text;
    std::string_view normalized;
    bool nonnegative_integer;
  } cases[] = {
      {"1.50", "15e-1", false},
      {"15e-1", "15e-1", false},
      {"0.150E1", "15e-1", false},
      {"100", "1e2", true},
      {"0", "0", true},
      {"-0", "0", true},
      {"-0.000e5", "0", true},
      {"12", "12e0", true},
      {"1.2e1", "12e0", true},
      {"120e-1", "12e0", true},
      {"12.0", "12e0", true},
      {"15e-2", "15e-2", false},
      {"-3", "-3e0", false},
      {"1e400", "1e400", false},
      {"1e99999999999999999999", "1e99999999999999999999", false},
      {"10e-99999999999999999999", "1e-99999999999999999998", false},
      {"0.001e-9223372036854775807", "1e-9223372036854775810", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizedNumber(c.text), c.normalized) << c.text;
    // Built from text so that the literal reaches the function as spelled. "1e400" is a whole
    // number but is expected to fail, because Number refuses what a double cannot hold.
    EXPECT_EQ(NonnegativeInteger(JsonValue::NumberText(std::string(c.text))),
              c.nonnegative_integer)
        << c.text;
  }
  // A string of digits is not a number.
  EXPECT_FALSE(NonnegativeInteger(JsonValue("12")));
  // Too large a number is refused, while one too small for a double is read as 0.
  EXPECT_FALSE(Number(JsonValue::NumberText("1e400")).has_value());
  EXPECT_EQ(Number(JsonValue::NumberText("1e-400")), 0.0);
}

TEST(JsonEqualTest, ComparesLevelsByValue) {
  auto v = [](std::string_view text) { return DecodeJSON(text).value(); };
  // 1 and 1.0 sit in an array inside an object, so the numeric comparison has to apply at depth.
  EXPECT_TRUE(JsonEqual(v(R"({"a":[1,"x",null,true]})"), v(R"({"a":[1.0,"x",null,true]})")));
  EXPECT_TRUE(JsonEqual(v("100"), v("1e2")));
  // Types are compared first, so a number never equals its text.
  EXPECT_FALSE(JsonEqual(v("1"), v(R"("1")")));
  // The order of array elements counts.
  EXPECT_FALSE(JsonEqual(v("[1,2]"), v("[2,1]")));
  // Every key of the first object matches, so just the size check can tell them apart.
  EXPECT_FALSE(JsonEqual(v(R"({"a":1})"), v(R"({"a":1,"b":2})")));
  EXPECT_FALSE(JsonEqual(v("false"), v("null")));
  // Both are empty, and the type alone makes them differ.
  EXPECT_FALSE(JsonEqual(v("{}"), v("[]")));
}

}  // namespace
}  // namespace kelvara::sorvel
