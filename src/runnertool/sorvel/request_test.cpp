/*
 * Pins down the exact code, message and path of refused arguments, and which fault is reported
 * when several are present. Most cases go through ParseRequest as raw JSON text, so parsing,
 * limits and shape checks run together in their real order. DecodeJSON, InputError and ResultOf
 * are also called directly for nesting, path and encoding details that are awkward to reach from
 * outside. The small helpers build arguments around one question and take the error out of a
 * refused request. Messages are compared in full, so rewording one in the implementation means
 * changing it here too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "runnertool/sorvel/evaluation_internal.h"

namespace kelvara::sorvel {
namespace {

// A smallest valid question: this type needs no criteria. It is spliced into larger JSON texts
// wherever the question itself is not under test.
constexpr std::string_view kNoul = R"({"type":"noul","instructions":"Is it done?"})";

// Arguments with `state` and one question `q` given as raw JSON.
std::string WithQuestion(std::string_view question) {
  // The question is inserted unchecked, so a case can pass malformed or wrongly typed JSON. The
  // fixed name makes the expected paths begin with "/questions/q".
  return R"({"state":"evidence","questions":{"q":)" + std::string(question) + "}}";
}

// If the arguments are accepted after all, the expectation fails and an empty error comes back.
// Calling error() on a result that holds a value would be undefined behaviour.
ToolError ErrorOf(std::string_view arguments) {
  Checked<Request> request = ParseRequest(arguments);
  EXPECT_FALSE(request.has_value()) << arguments;
  return request ? ToolError{} : request.error();
}

// Nested(2) gives "[[]]". An enclosing object or array adds its own level on top of these.
std::string Nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// The name only labels a failure through SCOPED_TRACE; the other fields are the input and the
// three expected parts of the error.
struct Case {
  std::string name;
  std::string arguments;
  std::string code;
  std::string message;
  std::string path;
};

// Several inputs hold more than one mistake on purpose, to fix the order of the checks. The one
// without state also has empty questions, yet state is reported; the one with an extra field and
// empty questions is told about the questions.
TEST(ParseRequestTest, RefusesEachArgumentProblemWithItsMessageAndPath) {
  // One character over the limit of 128. Such a name cannot appear in a path either, so the
  // expected paths stop at the enclosing object.
  const std::string long_name(129, 'n');
  const Case cases[] = {
      {"not json", "{", "invalid_input",
       "Supply valid state and typed questions matching the tool schema.", ""},
      {"trailing value", std::string(WithQuestion(kNoul)) + " {}", "invalid_input",
       "Supply valid state and typed questions matching the tool schema.", ""},
      {"invalid utf-8", "{\"state\":\"\xff\",\"questions\":{}}", "invalid_input",
       "Supply valid state and typed questions matching the tool schema.", ""},
      {"repeated key deep inside", WithQuestion(R"({"type":"noul","instructions":{"a":1,"a":2}})"),
       "invalid_input", "Supply valid state and typed questions matching the tool schema.", ""},
      {"not an object", "[]", "invalid_input", "Supply one JSON object with state and questions.", ""},
      {"no state", R"({"questions":{}})", "invalid_input",
       "Add state with the evidence as text, an object, or an array.", "/state"},
      {"state null", R"({"state":null,"questions":{}})", "invalid_input",
       "Supply state as text, an object, or an array.", "/state"},
      {"state number", R"({"state":1,"questions":{}})", "invalid_input",
       "Supply state as text, an object, or an array.", "/state"},
      {"no questions", R"({"state":"s"})", "invalid_input",
       "Add questions as an object of named question objects.", "/questions"},
      {"questions an array", R"({"state":"s","questions":[]})", "invalid_input",
       "Supply questions as an object of named question objects.", "/questions"},
      {"extra key and empty questions", R"({"state":"s","questions":{},"extra":1})",
       "invalid_input", "Add at least one named question.", "/questions"},
      {"extra keys in byte order", R"({"state":"s","questions":{"q":1},"zz":1,"Ab":2})",
       "invalid_input", "Remove this field; only state and questions are allowed.", "/Ab"},
      {"empty question name", R"({"state":"s","questions":{"":{},"b":1}})", "invalid_input",
       "Use a nonempty question name.", "/questions/"},
      {"long question name",
       R"({"state":"s","questions":{")" + long_name + R"(":)" + std::string(kNoul) + "}}",
       "input_too_large", "Limit each question name to 128 Unicode code points.", "/questions"},
      {"entry not an object before any question is parsed",
       R"({"state":"s","questions":{"a":{"type":"x"},"b":"text"}})", "invalid_input",
       "Each questions entry must be an object with type and instructions inside it. Example: "
       R"({"state":"Observed evidence","questions":{"decision":{"type":"choice",)"
       R"("instructions":"Choose an action.","criteria":{"inspect":null,"insufficient":null}}}}.)",
       "/questions/b"},
      {"name with slash and tilde", R"({"state":"s","questions":{"a/b~c":{}}})", "invalid_input",
       "Add type: \"choice\", \"score\", or \"noul\" to this question.", "/questions/a~1b~0c/type"},
      {"name with a format character ends the path",
       "{\"state\":\"s\",\"questions\":{\"a\xe2\x80\x8b\":{}}}", "invalid_input",
       "Add type: \"choice\", \"score\", or \"noul\" to this question.", "/questions"},
      {"unknown type", WithQuestion(R"({"type":"rank","instructions":"x"})"), "invalid_input",
       "Set type to \"choice\", \"score\", or \"noul\".", "/questions/q/type"},
      {"no instructions", WithQuestion(R"({"type":"noul"})"), "invalid_input",
       "Add instructions containing the full question as text, an object, or an array.",
       "/questions/q/instructions"},
      {"instructions of no-break spaces",
       WithQuestion("{\"type\":\"noul\",\"instructions\":\"\xc2\xa0\xc2\xa0\"}"), "invalid_input",
       "Supply instructions as nonblank text, an object, or an array.",
       "/questions/q/instructions"},
      {"instructions a number", WithQuestion(R"({"type":"noul","instructions":3})"),
       "invalid_input", "Supply instructions as nonblank text, an object, or an array.",
       "/questions/q/instructions"},
      {"extra question key", WithQuestion(R"({"type":"noul","instructions":"x","weight":1})"),
       "invalid_input",
       "Remove this field; a question allows only type, instructions, and criteria.",
       "/questions/q/weight"},
      {"choice without criteria", WithQuestion(R"({"type":"choice","instructions":"x"})"),
       "invalid_input", "Add criteria as an object mapping choice labels to descriptions or null.",
       "/questions/q/criteria"},
      {"choice criteria an array",
       WithQuestion(R"({"type":"choice","instructions":"x","criteria":["a"]})"), "invalid_input",
       "Supply choice criteria as an object, for example "
       R"({"option_a":"Description","insufficient":null}.)",
       "/questions/q/criteria"},
      {"choice criteria empty", WithQuestion(R"({"type":"choice","instructions":"x","criteria":{}})"),
       "invalid_input", "Supply between 1 and 255 named choices.", "/questions/q/criteria"},
      {"empty choice label",
       WithQuestion(R"({"type":"choice","instructions":"x","criteria":{"":null}})"),
       "invalid_input", "Use a nonempty choice label.", "/questions/q/criteria/"},
      {"long choice label",
       WithQuestion(R"({"type":"choice","instructions":"x","criteria":{")" + long_name +
                    R"(":null}})"),
       "input_too_large", "Limit each choice label to 128 Unicode code points.",
       "/questions/q/criteria"},
      {"choice described by a number",
       WithQuestion(R"({"type":"choice","instructions":"x","criteria":{"a":null,"b":2}})"),
       "invalid_input", "Describe this choice with text, an object, an array, or null.",
       "/questions/q/criteria/b"},
      {"score without criteria", WithQuestion(R"({"type":"score","instructions":"x"})"),
       "invalid_input", "Add criteria as an array of 2 to 10 ordered rubric levels.",
       "/questions/q/criteria"},
      {"score with one level",
       WithQuestion(R"({"type":"score","instructions":"x","criteria":["low"]})"), "invalid_input",
       "Supply score criteria as an array of 2 to 10 ordered rubric levels.",
       "/questions/q/criteria"},
      {"score with eleven levels",
       WithQuestion(
           R"({"type":"score","instructions":"x","criteria":[1,2,3,4,5,6,7,8,9,10,11]})"),
       "invalid_input", "Supply score criteria as an array of 2 to 10 ordered rubric levels.",
       "/questions/q/criteria"},
      {"score level null",
       WithQuestion(R"({"type":"score","instructions":"x","criteria":["low",null]})"),
       "invalid_input", "Describe this rubric level with text, an object, or an array.",
       "/questions/q/criteria/1"},
      {"noul criteria null", WithQuestion(R"({"type":"noul","instructions":"x","criteria":null})"),
       "invalid_input",
       "Omit noul criteria or supply an object with optional true and false descriptions.",
       "/questions/q/criteria"},
      {"noul criteria other key",
       WithQuestion(R"({"type":"noul","instructions":"x","criteria":{"maybe":"m"}})"),
       "invalid_input", "Remove this field; noul criteria allow only true and false.",
       "/questions/q/criteria/maybe"},
      {"noul outcome null",
       WithQuestion(R"({"type":"noul","instructions":"x","criteria":{"true":null}})"),
       "invalid_input", "Describe this outcome with text, an object, or an array.",
       "/questions/q/criteria/true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // On an unexpected success this is an empty error, so the comparisons below fail as well and
    // show what was expected.
    ToolError err = ErrorOf(c.arguments);
    EXPECT_EQ(err.code, c.code);
    EXPECT_EQ(err.message, c.message);
    EXPECT_EQ(err.path, c.path);
    // Holds for the whole table: repeating a call with the same bad arguments cannot succeed.
    EXPECT_FALSE(err.retryable);
  }
}

// Covers the loosest accepted forms: instructions as an array or an empty object, a choice
// described by null or {}, score levels of mixed types, and noul with and without criteria. State
// comes after questions in the text, so member order in the input does not matter.
TEST(ParseRequestTest, AcceptsEveryQuestionTypeAndKeepsTheObjectToSend) {
  Checked<Request> request = ParseRequest(R"({"questions":{
      "c":{"type":"choice","instructions":["a"],"criteria":{"yes":"Y","no":null,"x":{}}},
      "s":{"type":"score","instructions":{},"criteria":["low",{"mid":1},["high"]]},
      "n":)" + std::string(kNoul) + R"(,
      "m":{"type":"noul","instructions":"x","criteria":{"false":"no","true":[]}}},
      "state":{"n":1.50}})");
  // Must stop the test on failure, since the lines below dereference the result. The streamed
  // error is evaluated only when the assertion fails, so it is not read from a successful result.
  ASSERT_TRUE(request.has_value()) << request.error().message;
  ASSERT_EQ(request->questions.size(), 4u);
  EXPECT_EQ(request->questions.at("c").kind, "choice");
  EXPECT_EQ(request->questions.at("c").criteria->AsObject().size(), 3u);
  EXPECT_EQ(request->questions.at("s").criteria->AsArray().size(), 3u);
  // Omitted criteria stay unset instead of becoming an empty object, so the two noul questions
  // remain distinguishable.
  EXPECT_FALSE(request->questions.at("n").criteria.has_value());
  EXPECT_TRUE(request->questions.at("m").criteria.has_value());
  // Sorted keys and the number's own text.
  EXPECT_THAT(request->body.Encode().value(),
              ::testing::StartsWith(R"({"questions":{"c":{"criteria":{"no":null,"x":{},"yes":"Y"})"));
  // Encoding 1.50 as a parsed number would drop the trailing zero; the digits must come out as
  // they went in.
  EXPECT_THAT(request->body.Encode().value(), ::testing::EndsWith(R"("state":{"n":1.50}})"));
}

// The bytes C2 85 are U+0085, which Blank does not count as space, so these instructions pass
// although they show nothing.
TEST(ParseRequestTest, InstructionsOfANextLineAloneAreNotBlank) {
  EXPECT_TRUE(ParseRequest(WithQuestion("{\"type\":\"noul\",\"instructions\":\"\xc2\x85\"}")));
  // Tab, space, U+3000 and U+FEFF: one-byte and three-byte characters mixed, so the loop has to
  // advance by each character's own width.
  EXPECT_TRUE(Blank("\t \xe3\x80\x80\xef\xbb\xbf"));
  // Because of this, an empty instructions string is refused by the same check as one made of
  // spaces.
  EXPECT_TRUE(Blank(""));
  EXPECT_FALSE(Blank(" x "));
}

// Pads the state text so that the whole document, not just the state, lands exactly on the limit
// and then one byte past it.
TEST(ParseRequestTest, BoundsTheArgumentsAtTheirByteLimit) {
  std::string head = R"({"questions":{"q":)" + std::string(kNoul) + R"(},"state":")";
  std::string tail = "\"}";
  std::string exact = head + std::string(kMaxArgumentBytes - head.size() - tail.size(), 'x') + tail;
  // Ties the constant to the number written in the message; changing one without the other fails
  // here.
  ASSERT_EQ(exact.size(), 262144u);
  EXPECT_TRUE(ParseRequest(exact).has_value());

  std::string over = head + std::string(kMaxArgumentBytes + 1 - head.size() - tail.size(), 'x') + tail;
  ToolError err = ErrorOf(over);
  // Same code as nesting that is too deep, but with its own message, which shows that the size
  // check ran before the decoder.
  EXPECT_EQ(err, (ToolError{"input_too_large",
                            "Reduce the complete arguments to at most 262144 UTF-8 bytes.", false,
                            ""}));
}

// One question over the limit of 128. The names "0" to "128" are all different, so the
// repeated-key check cannot fire first.
TEST(ParseRequestTest, BoundsTheQuestionCount) {
  std::string questions;
  for (int i = 0; i < 129; ++i) {
    // The comma goes in front of every entry but the first, which keeps the list valid JSON
    // without a trailing comma.
    questions += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\":" + std::string(kNoul);
  }
  ToolError err = ErrorOf(R"({"state":"s","questions":{)" + questions + "}}");
  EXPECT_EQ(err, (ToolError{"input_too_large", "Use at most 128 named questions.", false,
                            "/questions"}));
}

TEST(DecodeJSONTest, AllowsThirtyTwoLevelsOfNesting) {
  // The top-level object is the first level.
  std::string ok = R"({"questions":{"q":)" + std::string(kNoul) + R"(},"state":)" + Nested(31) + "}";
  // The object is level 1 and the 31 arrays in state are levels 2 to 32, so the deepest one sits
  // right at the limit.
  EXPECT_TRUE(ParseRequest(ok).has_value());

  const ToolError too_deep = Failure(kCodeInputTooLarge);
  EXPECT_EQ(too_deep.message, "Reduce the request size, nesting, question count or name length.");
  // One more array makes 33 levels. The text is well-formed, so this goes through the check of the
  // parsed tree and not through the scan made after a syntax error.
  std::string deep = R"({"questions":{"q":)" + std::string(kNoul) + R"(},"state":)" + Nested(32) + "}";
  EXPECT_EQ(ErrorOf(deep), too_deep);
  // Deeper than the reader underneath goes, and cut off after the limit.
  EXPECT_EQ(DecodeJSON(Nested(20000)).error(), too_deep);
  // The "x" is a syntax error, but the 33rd bracket was read before it, so the nesting limit is
  // the earlier fault.
  EXPECT_EQ(DecodeJSON(std::string(40, '[') + "x").error(), too_deep);
  // Brackets inside strings do not count.
  EXPECT_TRUE(DecodeJSON("[\"" + std::string(40, '[') + "\\\"{\"]").has_value());
}

// Each pair of faults is tried in both orders where possible, so a check that always preferred one
// kind of error would fail on one of them.
TEST(DecodeJSONTest, ReportsTheFirstFaultInReadingOrder) {
  const ToolError invalid = Failure(kCodeInvalidInput);
  const ToolError too_deep = Failure(kCodeInputTooLarge);
  // The repeated "a" comes before the deep value, so it is the fault reported, even though the
  // nesting limit is also broken further on.
  EXPECT_EQ(DecodeJSON(R"({"a":1,"a":2,"b":)" + Nested(40) + "}").error(), invalid);
  EXPECT_EQ(DecodeJSON(R"({"b":)" + Nested(40) + R"(,"a":1,"a":2})").error(), too_deep);
  // Reading stops at the bracket after the comma. Just one level is open there, and the 40 that
  // follow are never counted.
  EXPECT_EQ(DecodeJSON("[1,]" + Nested(40)).error(), invalid);
  // A bracket where none may stand is not read as a level.
  EXPECT_EQ(DecodeJSON(std::string(32, '[') + "1 [").error(), invalid);
  // After a comma a new array may begin, so this bracket does open level 33. The text then ends
  // unfinished, but the limit was crossed first.
  EXPECT_EQ(DecodeJSON(std::string(32, '[') + "1,[").error(), too_deep);
  EXPECT_EQ(DecodeJSON(std::string(33, '[')).error(), too_deep);
  // At 32 open levels the limit is still met, so the missing closers are the only fault.
  EXPECT_EQ(DecodeJSON(std::string(32, '[')).error(), invalid);
  // The decoder accepts any JSON value with whitespace around it; requiring an object is left to
  // ParseRequest.
  EXPECT_EQ(DecodeJSON(" \"x\" ").value(), base::JsonValue("x"));
  // The exponent form survives letter for letter, with its plus sign and ".0".
  EXPECT_EQ(*DecodeJSON("1.0e+2").value().NumberLiteral(), "1.0e+2");
}

// An unusable segment ends the path even when usable ones follow: "b" after a name that is too
// long must not be attached to "/a".
TEST(InputErrorTest, StopsThePathAtAnUnusableSegment) {
  std::string long_segment(129, 'a');
  std::string fits(128, 'a');
  // Each "~" is written as two bytes: four such segments fit in 1152 bytes,
  // a fifth would not.
  std::string tildes(128, '~');
  // Each "~" becomes two bytes, so the 128 characters, still within the name limit, grow to 256
  // bytes.
  std::string escaped;
  for (int i = 0; i < 128; ++i) escaped += "~0";
  std::string four = "/q/" + escaped + "/" + escaped + "/" + escaped + "/" + escaped;
  ASSERT_LE(four.size(), 1152u);
  // With the numbers: "/q" is 2 bytes and each escaped segment 257 with its slash, so four give
  // 1030 and a fifth would give 1287. The two assertions keep the case meaningful if the limit
  // moves.
  ASSERT_GT(four.size() + 1 + escaped.size(), 1152u);
  // The segments are views of the strings declared above, which therefore have to outlive the
  // table. In the last row "z" would still fit after the fifth long segment was refused, but it
  // must not be added.
  struct {
    std::vector<std::string_view> segments;
    std::string path;
  } cases[] = {
      {{}, ""},
      {{"a", ""}, "/a/"},
      {{"a", long_segment, "b"}, "/a"},
      {{"a", fits}, "/a/" + fits},
      {{"a", "tab\there", "b"}, "/a"},
      {{"a", "\xc2\x85", "b"}, "/a"},
      {{"a", "soft\xc2\xad"}, "/a"},
      {{"x", "\xf3\xa0\x80\x81"}, "/x"},
      {{"q", tildes, tildes, tildes, tildes, tildes, "z"}, four},
  };
  for (const auto& c : cases) {
    // The code and message play no part in the path, so placeholders are enough here.
    EXPECT_EQ(InputError(kCodeInvalidInput, "m", c.segments).path, c.path);
  }
}

// The first document has no "path" member at all: an empty path is left out, not written as "".
// The second shows a path being written after the retry flag.
TEST(ResultOfTest, WritesTheErrorAloneWithItsRetryFlag) {
  EXPECT_EQ(ResultOf(Failure(kCodeTimeout)).document,
            R"({"error":{"code":"timeout","message":"Sorvel evaluation timed out; another call )"
            R"(may incur additional usage.","retryable":true}})");
  Result r = ResultOf(InputError(kCodeInvalidInput, "Use <this>.", {"state"}));
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.document,
            R"({"error":{"code":"invalid_input","message":"Use \u003cthis\u003e.","retryable":false,)"
            R"("path":"/state"}})");
  // This list and the next one together name all ten codes of the failure table. A new code should
  // be added to one of them, so that its retry flag is a deliberate choice.
  for (std::string_view code : {kCodeRateLimited, kCodeUpstreamUnavailable, kCodeTimeout}) {
    EXPECT_TRUE(Failure(code).retryable) << code;
  }
  for (std::string_view code :
       {kCodeCancelled, kCodeInvalidInput, kCodeInputTooLarge, kCodeInvalidResponse,
        kCodeUpstreamRejected, kCodeAuthorizationRejected, kCodeAuthorizationUnavailable}) {
    EXPECT_FALSE(Failure(code).retryable) << code;
  }
}

// The same document is delivered twice: as a JSON string inside a text block, with its quotes
// escaped, and unchanged as structured content. The raw "<1>" in the model name tells the two
// apart, since only the text block is encoded again.
TEST(ResultOfTest, GivesTheDocumentAsOneTextBlockAndStructuredContent) {
  Result ok{R"({"answers":{},"model":"m<1>"})", false};
  runnerproto::RemoteMCPToolCallResult mcp = ok.MCP();
  ASSERT_TRUE(mcp.content.has_value());
  // Both assertions must stop the test, because the next line reads the first block through the
  // optional.
  ASSERT_EQ(mcp.content->size(), 1u);
  EXPECT_EQ(mcp.content->front().text,
            R"({"type":"text","text":"{\"answers\":{},\"model\":\"m\u003c1\u003e\"}"})");
  EXPECT_EQ(mcp.structured_content.text, ok.document);
  EXPECT_FALSE(mcp.is_error);
  // The error flag has to reach the tool result too; a caller would otherwise take the error
  // document for an answer.
  EXPECT_TRUE(ResultOf(Failure(kCodeCancelled)).MCP().is_error);
}

}  // namespace
}  // namespace kelvara::sorvel
