/*
 * Pins down how failures are classified, reclassified and worded. A table drives ClassifyError
 * over RPC and plain errors and compares the whole normalised record with the recovery hint;
 * further tests cover merging of sign-in methods, a second classification of a wrapped result, the
 * choice of user text and the readers of RPC data. Method and RPC build the inputs.
 */
#include "providers/acp/classified_error.h"

#include <gtest/gtest.h>

#include "providers/acp/client.h"

namespace kelvara::acp {
namespace {

AuthMethod Method(std::string id, std::string type, std::string name = "",
                  std::optional<std::vector<std::string>> args = std::nullopt) {
  AuthMethod m;
  m.id = std::move(id);
  m.type = std::move(type);
  m.name = std::move(name);
  m.args = std::move(args);
  return m;
}

// Leaving out the data gives an empty RawJSON, which the readers treat as no data at all.
base::Error RPC(std::int64_t code, std::string message, std::string data = "") {
  return MakeRPCError({code, std::move(message), base::RawJSON(std::move(data))});
}

TEST(ClassifyErrorTest, Table) {
  struct Case {
    std::string name;
    base::Error err;
    std::string stage;
    NormalizedError want;
    RecoveryHint recovery;
  };
  // Expected records list name, code, message, data, stage, issue kind and summary in that order.
  // Several rows hold priorities in place: "Invalid params" gives way to "bad cwd" from the
  // details because the message in the data is blank, and a sign-in phrase under code -32603
  // changes the recovery and the issue but not the name.
  const Case cases[] = {
      {"auth code", RPC(-32000, "Authentication required"), "initialize",
       {"authentication_required", -32000, "Authentication required", "", "initialize",
        "authentication_required", "Authentication required"},
       {"authenticate", true}},
      {"internal error saying failed to authenticate", RPC(-32603, "Failed To Authenticate with vendor"),
       "session_new",
       {"internal_error", -32603, "Failed To Authenticate with vendor", "", "session_new",
        "authentication_required", "Authentication required"},
       {"authenticate", true}},
      {"errorKind in data", RPC(-32603, "boom", R"({"errorKind":"  Authentication_FAILED "})"),
       "session_prompt",
       {"internal_error", -32603, "boom", R"({"errorKind":"  Authentication_FAILED "})", "session_prompt",
        "authentication_required", "Authentication required"},
       {"authenticate", true}},
      {"details when message blank", RPC(-32602, "Invalid params", R"({"message":" ","details":"  bad cwd "})"),
       "session_new",
       {"invalid_params", -32602, "bad cwd", R"({"message":" ","details":"  bad cwd "})", "session_new",
        "generic", "ACP issue"},
       {"none", false}},
      {"string data", RPC(-32603, "agent disconnect", R"("  rate limit text  ")"), "apply",
       {"internal_error", -32603, "agent disconnect", "rate limit text", "apply", "process_disconnected",
        "ACP disconnected"},
       {"none", false}},
      {"unsupported model", base::Error("The requested model is not supported"), "session_prompt",
       {"other", 0, "The requested model is not supported", "", "session_prompt", "unsupported_configuration",
        "Unsupported ACP mode"},
       {"select_model", true}},
      {"session limit before rate limit", base::Error("Session limit and rate limit reached"), "session_prompt",
       {"other", 0, "Session limit and rate limit reached", "", "session_prompt", "session_limit",
        "Session limit"},
       {"none", false}},
      {"rate limit by data kind", RPC(-32603, "no", R"({"errorKind":"rate_limit"})"), "session_prompt",
       {"internal_error", -32603, "no", R"({"errorKind":"rate_limit"})", "session_prompt", "rate_limit",
        "Rate limit"},
       {"none", false}},
      {"end of stream", base::ErrEOF(), "process_io",
       {"other", 0, "EOF", "", "process_io", "process_disconnected", "ACP disconnected"},
       {"none", false}},
      {"empty text", base::Error(""), "initialize",
       {"other", 0, "ACP error", "", "initialize", "generic", "ACP issue"},
       {"none", false}},
      {"plain 401", base::Error("HTTP 401 from upstream"), "",
       {"authentication_required", -32000, "HTTP 401 from upstream", "", "", "authentication_required",
        "Authentication required"},
       {"authenticate", true}},
      {"unknown code", RPC(-1, "odd"), "session_new",
       {"other", -1, "odd", "", "session_new", "generic", "ACP issue"},
       {"none", false}},
      {"resource", RPC(-32002, "missing"), "session_load",
       {"resource_not_found", -32002, "missing", "", "session_load", "generic", "ACP issue"},
       {"none", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No methods and no user message are passed, so the result depends on the error and the stage
    // alone.
    auto got = ClassifyError(c.err, c.stage, std::nullopt, "");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->normalized, c.want);
    EXPECT_EQ(got->recovery, c.recovery);
    ASSERT_TRUE(got->cause);
    // The cause must be the very error passed in, since callers look through it for the original
    // failure.
    EXPECT_TRUE(got->cause->SameAs(c.err));
  }
  EXPECT_FALSE(ClassifyError(std::nullopt, "initialize", std::nullopt, ""));
}

TEST(ClassifyErrorTest, AuthMethodsFromDataAndMerging) {
  // The blank type of "b" is normalised to "agent", which gives it the same key as the caller's
  // "a". Its differing id doesn't count, so two of the three methods remain.
  auto got = ClassifyError(
      RPC(-32000, "auth", R"({"authMethods":[{"id":"b","type":" ","name":"Browser"},{"id":"c","type":"env_var"}]})"),
      "initialize", std::vector<AuthMethod>{Method("a", "agent", "Browser")}, "");
  ASSERT_TRUE(got && got->auth_methods);
  ASSERT_EQ(got->auth_methods->size(), 2u);
  EXPECT_EQ((*got->auth_methods)[0].id, "a");  // same identity as "b": the first stays
  EXPECT_EQ((*got->auth_methods)[1].id, "c");
}

TEST(ClassifyErrorTest, AClassifiedErrorKeepsItsClassification) {
  auto first = ClassifyError(RPC(-32000, "auth"), "initialize",
                             std::vector<AuthMethod>{Method("x", "agent", "A")}, "first");
  ASSERT_TRUE(first);
  // The extra wrapping shows that the earlier classification is found beneath an outer error, not
  // just at the top.
  base::Error wrapped = base::Wrap(first->ToError(), "start agent");
  // "y" matches "x" in all but its id and is dropped, while "z" has a new name and is appended.
  // The blank user message must not replace "first", nor the new stage "initialize".
  auto again = ClassifyError(wrapped, "session_new",
                             std::vector<AuthMethod>{Method("y", "agent", "A"), Method("z", "agent", "B")},
                             "  ");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->normalized.stage, "initialize");
  EXPECT_EQ(again->user_message, "first");
  ASSERT_TRUE(again->auth_methods);
  ASSERT_EQ(again->auth_methods->size(), 2u);
  EXPECT_EQ((*again->auth_methods)[0].id, "x");
  EXPECT_EQ((*again->auth_methods)[1].id, "z");

  // Classified with an empty stage on purpose: that is the one case in which a second
  // classification may set the stage.
  auto no_stage = ClassifyError(base::Error("x"), "", std::nullopt, "");
  auto filled = ClassifyError(no_stage->ToError(), "apply", std::nullopt, "new message");
  EXPECT_EQ(filled->normalized.stage, "apply");
  EXPECT_EQ(filled->user_message, "new message");
  EXPECT_TRUE(base::As<RPCError>(first->ToError()) != nullptr);  // the cause is still found
}

// Adds one source of text at a time to show the precedence. The cause wins in Error() as soon as
// it is set, but MessageForUser() keeps the normalised message until that is blank, and a user
// message beats both.
TEST(ClassifiedErrorTest, TextsAndMessageForUser) {
  ClassifiedError e;
  EXPECT_EQ(e.Error(), "");
  e.normalized.message = "normalized";
  EXPECT_EQ(e.Error(), "normalized");
  EXPECT_EQ(e.MessageForUser(), "normalized");
  e.cause = base::Error("cause text");
  EXPECT_EQ(e.Error(), "cause text");
  EXPECT_EQ(e.MessageForUser(), "normalized");
  e.normalized.message = "  ";
  EXPECT_EQ(e.MessageForUser(), "cause text");
  e.user_message = "for you";
  EXPECT_EQ(e.MessageForUser(), "for you");
}

TEST(RPCDataReadersTest, Table) {
  EXPECT_EQ(ExtractMessageFromRPCData(base::RawJSON(R"({"message":" m "})")), "m");
  // A bare JSON string is valid data but not a record with a message field, so this reader yields
  // nothing, although NormalizeRPCErrorData would return its text.
  EXPECT_EQ(ExtractMessageFromRPCData(base::RawJSON(R"("text")")), "");
  EXPECT_EQ(ExtractMessageFromRPCData(base::RawJSON()), "");
  EXPECT_EQ(ExtractErrorKindFromRPCData(base::RawJSON(R"({"errorKind":" Rate_Limit "})")), "rate_limit");
  EXPECT_EQ(NormalizeRPCErrorData(base::RawJSON(R"( { "a" : 1 } )")), R"({"a":1})");
  EXPECT_EQ(NormalizeRPCErrorData(base::RawJSON("  not json ")), "not json");
  // null is valid JSON and not a string, so it takes the compacting path and comes back as the
  // word itself.
  EXPECT_EQ(NormalizeRPCErrorData(base::RawJSON("null")), "null");
  // An empty list counts as no methods: the result is nullopt, not an empty vector.
  EXPECT_FALSE(ExtractAuthMethodsFromRPCErrorData(base::RawJSON(R"({"authMethods":[]})")));
  EXPECT_TRUE(IsUnsupportedModelError("Unsupported Model: x"));
  EXPECT_FALSE(IsUnsupportedModelError("model unavailable"));
}

TEST(MergeAuthMethodsTest, IdentityIgnoresTheId) {
  std::optional<std::vector<AuthMethod>> a = std::vector<AuthMethod>{
      Method("1", "agent", "N", std::vector<std::string>{"x"})};
  // "2" has a blank type that normalises to "agent", so it equals "1" and is dropped. "3" differs
  // from "1" in its argument, "y" against "x", and is kept as a separate method.
  std::optional<std::vector<AuthMethod>> b = std::vector<AuthMethod>{
      Method("2", "", "N", std::vector<std::string>{"x"}),
      Method("3", "agent", "N", std::vector<std::string>{"y"})};
  auto merged = MergeAuthMethods({&a, &b});
  ASSERT_TRUE(merged);
  ASSERT_EQ(merged->size(), 2u);
  EXPECT_EQ((*merged)[0].id, "1");
  EXPECT_EQ((*merged)[1].id, "3");
  std::optional<std::vector<AuthMethod>> none;
  // A list without a value and a call without lists both end with nothing collected, which is
  // reported as nullopt.
  EXPECT_FALSE(MergeAuthMethods({&none}));
  EXPECT_FALSE(MergeAuthMethods({}));
}

}  // namespace
}  // namespace kelvara::acp
