/*
 * Checks when evaluation settings attach to a catalogue, and what a running evaluation sends to
 * the engine and to the service. The WithEvaluationTest cases work on catalogues built in memory
 * and compare error texts. The EvaluationCallTest cases go through the catalogue's own entry
 * points, with a scripted engine answering callbacks and a service peer answering requests.
 * Answers are queued before the call that consumes them, and the recorded callbacks and requests
 * are read afterwards.
 */
#include "runnertool/remotemcp/evaluation.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "base/json_value.h"
#include "runnertool/kelvaracommand/callback_testing.h"
#include "runnertool/remotemcp/execution_metadata.h"
#include "runnertool/sorvel/service_peer_testing.h"

namespace kelvara::remotemcp {
namespace {

using base::JsonValue;
using kelvaracommand::testing::ScriptedEngine;

constexpr std::string_view kEvaluateDefinition =
    R"({"name":"evaluate","inputSchema":{"type":"object"},)"
    R"("_meta":{"kelvara":{"execution":"runner","capability":"evaluate.v1"}}})";
// A tool the engine executes itself; the scan must skip it, so it serves as the neighbour that
// neither provides "evaluate" nor causes a refusal.
constexpr std::string_view kEngineDefinition =
    R"({"name":"create_document","inputSchema":{"type":"object"},)"
    R"("_meta":{"kelvara":{"execution":"engine","capability":"documents.v1"}}})";

// A catalogue whose product tools hold `definitions` (raw JSON objects).
CataloguePtr WithDefinitions(std::vector<std::string_view> definitions,
                             std::string_view state = "available") {
  runnerproto::KelvaraTools tools;
  tools.state = std::string(state);
  if (state == "available") {
    tools.definitions.emplace();
    for (std::string_view d : definitions) tools.definitions->push_back(base::RawJSON(std::string(d)));
    // The digest is computed from the tools, so it has to come after the definitions are filled
    // in.
    tools.catalogue_digest = runnerproto::DigestKelvaraTools(tools).value();
  } else {
    // Any state other than "available" ignores the definitions passed in and gives a reason
    // instead, leaving the digest unset.
    tools.reason = "signed out";
  }
  return NewNativeCatalogue(std::nullopt, tools).value();
}

runnerproto::SorvelEvaluation Settings() {
  runnerproto::SorvelEvaluation s;
  // Initialised by position, so the values must follow the order in which the struct declares its
  // fields. Most are strings, and swapping two of them would still compile.
  s.assistance = {"conn-1", "cred-1", "rev-1", "brellmor", "brellmor-1", 3, "gen-1"};
  s.placeholder = "placeholder-key";
  return s;
}

runnerproto::ExecutionScope Scope() {
  runnerproto::ExecutionScope scope;
  scope.chat_id = "chat-1";
  scope.turn_id = "turn-1";
  scope.account_id = "acct-1";
  return scope;
}

// Success maps to an empty string, which lets one comparison cover both the expected errors and
// the cases that should pass.
std::string ErrorOf(const base::Result<CataloguePtr>& r) { return r ? "" : r.error().Text(); }

TEST(WithEvaluationTest, AttachesSettingsOnlyWhereTheDefinitionsAgree) {
  const std::string other_capability =
      R"({"name":"evaluate","inputSchema":{},"_meta":{"kelvara":{"execution":"runner","capability":"evaluate.v2"}}})";
  const std::string other_tool =
      R"({"name":"grade","inputSchema":{},"_meta":{"kelvara":{"execution":"runner","capability":"evaluate.v1"}}})";
  // Has the right name but no execution metadata, so it must not count as the runner's tool: with
  // settings present, the outcome is a mismatch rather than an attachment.
  const std::string plain_evaluate = R"({"name":"evaluate","inputSchema":{}})";
  struct {
    const char* name;
    CataloguePtr catalogue;
    bool settings;
    std::string error;
  } cases[] = {
      {"no catalogue, no settings", nullptr, false, ""},
      {"settings for no catalogue", nullptr, true, "decision capability has no catalogue"},
      {"another capability", WithDefinitions({other_capability}), true,
       "unsupported Runner tool capability"},
      {"another capability without settings", WithDefinitions({other_capability}), false,
       "unsupported Runner tool capability"},
      {"another runner tool", WithDefinitions({kEvaluateDefinition, other_tool}), true,
       "unsupported Runner tool capability"},
      {"settings without the definition", WithDefinitions({kEngineDefinition, plain_evaluate}),
       true, "decision definition and execution capability differ"},
      {"the definition without settings", WithDefinitions({kEvaluateDefinition}), false,
       "decision definition and execution capability differ"},
      {"unavailable tools with settings", WithDefinitions({}, "unavailable"), true,
       "decision definition and execution capability differ"},
      {"neither", WithDefinitions({kEngineDefinition}), false, ""},
      {"both", WithDefinitions({kEngineDefinition, kEvaluateDefinition}), true, ""},
  };
  for (const auto& c : cases) {
    std::optional<runnerproto::SorvelEvaluation> settings;
    if (c.settings) settings = Settings();
    auto got = WithEvaluation(c.catalogue, settings);
    EXPECT_EQ(ErrorOf(got), c.error) << c.name;
    // Errors end here, as does the one success without a catalogue, where there is nothing to
    // compare. Where a catalogue was given, a refusal must have left it without settings.
    if (!got || c.catalogue == nullptr) {
      if (c.catalogue != nullptr) {
        EXPECT_FALSE(c.catalogue->Evaluation().has_value()) << c.name;
      }
      continue;
    }
    // A new catalogue that binds where the old one did.
    ASSERT_NE(*got, nullptr) << c.name;
    EXPECT_NE(got->get(), c.catalogue.get()) << c.name;
    // Attaching settings must not change the runtime digest, for the copy with settings and the
    // plain copy alike.
    EXPECT_EQ((*got)->RuntimeDigest(), c.catalogue->RuntimeDigest()) << c.name;
    EXPECT_EQ((*got)->Evaluation(), settings) << c.name;
    EXPECT_FALSE(c.catalogue->Evaluation().has_value()) << c.name;
  }
}

TEST(WithEvaluationTest, RefusesIncompleteSettings) {
  auto catalogue = WithDefinitions({kEvaluateDefinition});
  // Each entry breaks one field of otherwise complete settings, so a failure can be traced to a
  // single condition by its index.
  std::vector<std::function<void(runnerproto::SorvelEvaluation&)>> spoil = {
      [](auto& s) { s.assistance.selection_revision = 0; },
      [](auto& s) { s.assistance.selection_revision = -1; },
      [](auto& s) { s.placeholder.clear(); },
      [](auto& s) { s.assistance.provider_ref = "Brellmor"; },
      [](auto& s) { s.assistance.provider_ref = "other"; },
      [](auto& s) { s.assistance.model_id.clear(); },
      [](auto& s) { s.assistance.credential_id.clear(); },
      [](auto& s) { s.assistance.provider_connection_id.clear(); },
      [](auto& s) { s.assistance.sandbox_generation_id.clear(); },
      [](auto& s) { s.assistance.authorization_revision.clear(); },
  };
  for (std::size_t i = 0; i < spoil.size(); ++i) {
    // Built afresh on each pass; otherwise the damage from earlier entries would pile up and hide
    // a condition that is no longer checked.
    runnerproto::SorvelEvaluation settings = Settings();
    spoil[i](settings);
    EXPECT_EQ(ErrorOf(WithEvaluation(catalogue, settings)), "decision capability is incomplete")
        << i;
  }
  // Texts are taken as they are: a blank placeholder is not empty.
  runnerproto::SorvelEvaluation blank = Settings();
  blank.placeholder = " ";
  EXPECT_EQ(ErrorOf(WithEvaluation(catalogue, blank)), "");
}

TEST(WithEvaluationTest, StopsAtADefinitionWhoseMetadataDoesNotDecode) {
  // The execution field holds the number 7 where the code compares text, so decoding the metadata
  // fails before any check of tool or capability.
  const std::string broken =
      R"({"name":"evaluate","inputSchema":{},"_meta":{"kelvara":{"execution":7}}})";
  // Takes the expected text from the same decoder, so the test requires the error to be passed on
  // unchanged without fixing its wording.
  auto expected = base::Decode<ExecutionMetadata>(broken);
  ASSERT_FALSE(expected.has_value());
  EXPECT_EQ(ErrorOf(WithEvaluation(WithDefinitions({broken}), Settings())),
            expected.error().Text());
}

// The engine: allows every phase unless told otherwise, and records the
// callbacks.
struct Engine {
  // Read by the handler at the time of each callback, so a test can switch between allowing and
  // refusing from one call to the next.
  bool allow = true;
  // The handler captures this, so an Engine has to stay where it was constructed; a copy or a move
  // would leave the handler pointing at the old object.
  ScriptedEngine port{[this](const base::Context&, std::string_view method,
                             const std::string&) -> base::Result<std::string> {
    if (method == runnerproto::kMethodToolAuthorizeEvaluation) {
      return allow ? std::string(R"({"authorized":true})")
                   : std::string(R"({"authorized":false,"reason":"revoked"})");
    }
    return std::string(R"({"recorded":true})");
  }};
};

constexpr std::string_view kArguments =
    R"({"state":"s","questions":{"done":{"type":"noul","instructions":"Done?"}}})";
constexpr std::string_view kGoodAnswer =
    R"({"model":"brellmor-1","usage":{"input_tokens":1,"output_tokens":1},"answers":{"done":{"type":"noul","noul":1}}})";
// The same content as kGoodAnswer with the keys of each object in alphabetical order, which is the
// form the tool result is expected to have.
constexpr std::string_view kGoodDocument =
    R"({"answers":{"done":{"noul":1,"type":"noul"}},"model":"brellmor-1","usage":{"input_tokens":1,"output_tokens":1}})";

class EvaluationCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Where the service peer can't run, the tests are skipped with its reason instead of failing.
    if (std::string why = sorvel::testing::ServicePeer::Unavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    ASSERT_TRUE(service_.Start());
    plain_ = WithDefinitions({kEngineDefinition, kEvaluateDefinition});
    // The service must be started first, because its URL is handed to the evaluator at this point.
    // The catalogue without settings is kept as the source of the expected digest.
    catalogue_ = WithEvaluation(plain_, Settings(), service_.URL()).value();
  }

  // Goes through the catalogue rather than the runner, so the dispatch by server and tool name is
  // tested as well.
  base::Result<runnerproto::RemoteMCPToolCallResult> Call(std::string_view arguments = kArguments) {
    return catalogue_->Call(base::Context::Background(), &engine_.port,
                            std::string(kKelvaraToolsServer), "evaluate", Scope(), arguments, "");
  }

  sorvel::testing::ServicePeer service_;
  Engine engine_;
  CataloguePtr plain_;
  CataloguePtr catalogue_;
};

JsonValue Params(const ScriptedEngine::Sent& sent) { return JsonValue::Parse(sent.params).value(); }

TEST_F(EvaluationCallTest, AsksTheEngineBeforeTheRequestAndBeforeTheResult) {
  service_.Queue(200, kGoodAnswer);
  auto result = Call();
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_FALSE(result->is_error);
  EXPECT_EQ(result->structured_content.text, kGoodDocument);
  ASSERT_EQ(result->content->size(), 1u);
  // The text item carries the whole document as a JSON string, so the expected value is encoded a
  // second time.
  EXPECT_EQ(result->content->front().text,
            R"({"type":"text","text":)" + base::Encode(std::string(kGoodDocument)).value() + "}");

  auto sent = engine_.port.SentCalls();
  ASSERT_EQ(sent.size(), 2u);
  // The id is random, so it is read from the first callback, checked for shape, and then required
  // in both messages.
  std::string call_id = Params(sent[0]).Find("tool_call_id")->AsString();
  EXPECT_EQ(call_id.size(), 32u);
  EXPECT_EQ(call_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string digest = plain_->Native()->catalogue_digest;
  const std::string assistance = base::Encode(Settings().assistance).value();
  const std::string scope = base::Encode(Scope()).value();
  // Compares the complete parameters, so an extra, missing or reordered field fails too. Pass 0
  // expects the phase "before_request" and pass 1 "before_result"; everything else is equal.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(sent[i].method, "tool/authorizeEvaluation");
    EXPECT_EQ(sent[i].params, R"({"scope":)" + scope + R"(,"tool_call_id":")" + call_id +
                                  R"(","catalogue_digest":")" + digest + R"(","phase":")" +
                                  (i == 0 ? "before_request" : "before_result") +
                                  R"(","assistance":)" + assistance + "}");
  }
  auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The placeholder from the settings is what goes out as the bearer token, not the credential id.
  EXPECT_EQ(requests[0].authorization, "Bearer placeholder-key");
  EXPECT_EQ(requests[0].body,
            R"({"model":"brellmor-1","questions":{"done":{"instructions":"Done?","type":"noul"}},"state":"s"})");
}

TEST_F(EvaluationCallTest, ReportsFailuresInsideTheResult) {
  // A refusal in the first phase must end the evaluation: one callback, no request to the service,
  // and the error placed inside a successful call result.
  engine_.allow = false;
  auto refused = Call();
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->is_error);
  EXPECT_NE(refused->structured_content.text.find("authorization_unavailable"), std::string::npos);
  EXPECT_EQ(engine_.port.SentCalls().size(), 1u);
  EXPECT_TRUE(service_.Requests().empty());

  engine_.allow = true;
  service_.Queue(401);
  auto rejected = Call();
  ASSERT_TRUE(rejected.has_value());
  EXPECT_NE(rejected->structured_content.text.find("authorization_rejected"), std::string::npos);
  auto sent = engine_.port.SentCalls();
  // One callback from the refused call, then two from this one: the authorisation before the
  // request and the report after the 401. There is no "before_result" phase, since no answer was
  // accepted.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].method, "tool/reportEvaluationFailure");
  JsonValue report = Params(sent[2]);
  EXPECT_EQ(report.Find("code")->AsString(), "authorization_rejected");
  // The report shares its id with the authorisation of the same evaluation, while the earlier
  // refused call must have had another.
  EXPECT_EQ(report.Find("tool_call_id")->AsString(),
            Params(sent[1]).Find("tool_call_id")->AsString());
  EXPECT_NE(report.Find("tool_call_id")->AsString(),
            Params(sent[0]).Find("tool_call_id")->AsString());
  EXPECT_EQ(report.Find("catalogue_digest")->AsString(), plain_->Native()->catalogue_digest);

  // Arguments that are JSON but not an object also come back as an error inside the result.
  auto invalid = Call("[]");
  ASSERT_TRUE(invalid.has_value());
  EXPECT_TRUE(invalid->is_error);
}

TEST_F(EvaluationCallTest, GivesEachEvaluationItsOwnCallID) {
  // Both answers are queued before either thread starts, and they are identical, so it doesn't
  // matter which call takes which.
  service_.Queue(200, kGoodAnswer);
  service_.Queue(200, kGoodAnswer);
  base::Result<runnerproto::RemoteMCPToolCallResult> first, second;
  std::thread a([&] { first = Call(); });
  std::thread b([&] { second = Call(); });
  a.join();
  b.join();
  // Read only after both joins, when the threads have finished writing to the results.
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_FALSE(first->is_error);
  EXPECT_FALSE(second->is_error);
  // Each id appears in exactly the two authorisations of its evaluation.
  std::map<std::string, std::set<std::string>> phases_by_id;
  for (const auto& sent : engine_.port.SentCalls()) {
    JsonValue params = Params(sent);
    // Callbacks of the two calls may interleave in any order, so they are grouped by id instead of
    // being checked by position.
    phases_by_id[params.Find("tool_call_id")->AsString()].insert(params.Find("phase")->AsString());
  }
  ASSERT_EQ(phases_by_id.size(), 2u);
  for (const auto& [id, phases] : phases_by_id) {
    EXPECT_EQ(phases, (std::set<std::string>{"before_request", "before_result"})) << id;
  }
}

TEST_F(EvaluationCallTest, RunsTheInChatEvaluateCommandHere) {
  service_.Queue(200, kGoodAnswer);
  auto ok = catalogue_->RunCommandLocally(base::Context::Background(), engine_.port, "evaluate",
                                          Scope(), kArguments);
  // Two layers: the outer result tells whether the call worked, and the inner optional whether the
  // command was run here at all.
  ASSERT_TRUE(ok.has_value() && ok->has_value());
  EXPECT_EQ((*ok)->output.text, kGoodDocument);
  EXPECT_TRUE((*ok)->error.empty());

  // Empty arguments lack the state, which fills the command's error text and leaves its output
  // empty, while the call itself still succeeds.
  auto failed = catalogue_->RunCommandLocally(base::Context::Background(), engine_.port,
                                              "evaluate", Scope(), "{}");
  ASSERT_TRUE(failed.has_value() && failed->has_value());
  EXPECT_TRUE((*failed)->output.empty());
  EXPECT_EQ((*failed)->error,
            R"({"error":{"code":"invalid_input","message":"Add state with the evidence as text, )"
            R"(an object, or an array.","retryable":false,"path":"/state"}})");

  // Other commands, and "evaluate" without settings, belong to the engine.
  EXPECT_FALSE(catalogue_
                   ->RunCommandLocally(base::Context::Background(), engine_.port,
                                       "create_document", Scope(), "{}")
                   .value()
                   .has_value());
  auto without = WithEvaluation(WithDefinitions({kEngineDefinition}), std::nullopt).value();
  EXPECT_FALSE(without
                   ->RunCommandLocally(base::Context::Background(), engine_.port, "evaluate",
                                       Scope(), kArguments)
                   .value()
                   .has_value());
  // Only the first command reached the service; the invalid one and the two left to the engine
  // sent nothing.
  EXPECT_EQ(service_.Requests().size(), 1u);
}

}  // namespace
}  // namespace kelvara::remotemcp
