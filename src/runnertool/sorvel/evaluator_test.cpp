/*
 * Drives the evaluator over HTTP against a scripted peer. A test queues the answers the peer is to
 * give, runs Evaluate, then compares the result document or its error code, the phases put to the
 * authority and the requests the peer saw. The authority is scripted too and can refuse a phase or
 * block until the context ends. Answers must be queued before the call that uses them, and the
 * counts of requests show whether anything was sent, followed or retried.
 */
#include "runnertool/sorvel/evaluator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json_value.h"
#include "runnertool/sorvel/evaluation_internal.h"
#include "runnertool/sorvel/service_peer_testing.h"

namespace kelvara::sorvel {
namespace {

using base::JsonValue;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr std::string_view kArguments =
    R"({"state":{"seen":1.50,"note":"<ok>"},"questions":{"done":{"type":"noul","instructions":"Done?"}}})";
constexpr std::string_view kGoodAnswer =
    R"({"model":"brellmor-1","usage":{"input_tokens":10,"output_tokens":2},"answers":{"done":{"type":"noul","noul":0.25}}})";
// The same data as kGoodAnswer with the keys in sorted order, so a match shows that the evaluator
// returns its own encoding and not the received bytes.
constexpr std::string_view kGoodDocument =
    R"({"answers":{"done":{"noul":0.25,"type":"noul"}},"model":"brellmor-1","usage":{"input_tokens":10,"output_tokens":2}})";

// The engine's side, scripted: records the phases it was asked for and
// refuses the one it is told to.
class ScriptedAuthority : public Authority {
 public:
  std::string refuse_phase;
  bool wait_for_end = false;
  std::vector<std::string> phases;
  int rejections = 0;

  base::Status Authorize(const base::Context& ctx, std::string_view phase) override {
    // Recorded before the wait and the refusal, so phases lists the questions asked, whatever the
    // answer was.
    phases.emplace_back(phase);
    if (wait_for_end) ctx.Wait();
    if (phase == refuse_phase) return base::Unexpected("decision authorization unavailable");
    return base::Ok();
  }
  base::Status ReportRejection(const base::Context&) override {
    ++rejections;
    // Fails every time: the evaluator must return its rejection all the same.
    return base::Unexpected("the engine is away");
  }
};

class EvaluatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipped, not failed, on a machine where the peer cannot run.
    if (std::string why = testing::ServicePeer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(peer_.Start());
    evaluator_ = Evaluator::New(peer_.URL());
  }

  void Queue(int status, std::string_view body = "", JsonValue::Object headers = {}) {
    peer_.Queue(status, body, std::move(headers));
  }
  void QueueRaw(const std::string& line) { peer_.QueueRaw(line); }
  // Each call hands over the requests seen since the one before: the loop over statuses expects
  // one for each case, not a growing count.
  std::vector<testing::SeenRequest> Requests() { return peer_.Requests(); }

  Result Evaluate(std::string_view arguments = kArguments,
                  const base::Context& ctx = base::Context::Background(),
                  std::string_view model = "brellmor-1", std::string_view key = "key-1") {
    return evaluator_->Evaluate(ctx, arguments, &authority_, model, key);
  }

  testing::ServicePeer peer_;
  std::shared_ptr<const Evaluator> evaluator_;
  ScriptedAuthority authority_;
};

std::string CodeOf(const Result& r) {
  // Parsing with value() also demands that the document is valid JSON. A result without an error
  // gives an empty code.
  JsonValue doc = JsonValue::Parse(r.document).value();
  const JsonValue* error = doc.Find("error");
  return error == nullptr ? "" : error->Find("code")->AsString();
}

TEST_F(EvaluatorTest, SendsTheArgumentsWithTheModelAndReturnsTheCheckedAnswer) {
  Queue(200, kGoodAnswer);
  Result r = Evaluate();
  EXPECT_EQ(r.document, kGoodDocument);
  EXPECT_FALSE(r.is_error);
  EXPECT_THAT(authority_.phases, ElementsAre("before_request", "before_result"));

  std::vector<testing::SeenRequest> seen = Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].url, "/v1/quarnet");
  EXPECT_EQ(seen[0].authorization, "Bearer key-1");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body,
            R"({"model":"brellmor-1","questions":{"done":{"instructions":"Done?","type":"noul"}},)"
            R"("state":{"note":"\u003cok\u003e","seen":1.50}})");
}

// Each case spoils one input and leaves the rest usable, except the last, where everything is
// wrong and invalid_input shows that the arguments are judged first.
TEST_F(EvaluatorTest, SendsNothingWithoutAnAuthorityAModelOrAUsableKey) {
  struct {
    const char* name;
    std::string_view arguments;
    bool authority;
    std::string_view model;
    std::string key;
    std::string code;
  } cases[] = {
      {"no authority", kArguments, false, "m", "k", "authorization_unavailable"},
      {"blank model", kArguments, true, " \t ", "k", "authorization_unavailable"},
      {"key with a space", kArguments, true, "m", "k k", "authorization_unavailable"},
      {"key with a no-break space", kArguments, true, "m", "k\xc2\xa0", "authorization_unavailable"},
      {"key with a control character", kArguments, true, "m", "k\x7f", "authorization_unavailable"},
      {"empty key", kArguments, true, "m", "", "authorization_unavailable"},
      {"key too long", kArguments, true, "m", std::string(8193, 'k'), "authorization_unavailable"},
      {"malformed arguments come first", "{", false, "", "", "invalid_input"},
  };
  for (const auto& c : cases) {
    Result r = evaluator_->Evaluate(base::Context::Background(), c.arguments,
                                    c.authority ? &authority_ : nullptr, c.model, c.key);
    EXPECT_EQ(CodeOf(r), c.code) << c.name;
    EXPECT_TRUE(r.is_error) << c.name;
  }
  // Checked once for all cases: neither the engine nor the service heard of any of them.
  EXPECT_TRUE(authority_.phases.empty());
  EXPECT_TRUE(Requests().empty());

  // The longest key still goes out.
  Queue(200, kGoodAnswer);
  EXPECT_FALSE(Evaluate(kArguments, base::Context::Background(), "m", std::string(8192, 'k')).is_error);
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(EvaluatorTest, FollowsTheEnginesAuthorisations) {
  authority_.refuse_phase = "before_request";
  EXPECT_EQ(Evaluate().document,
            R"({"error":{"code":"authorization_unavailable","message":"Sorvel authority is )"
            R"(unavailable for this turn; reprepare the connection.","retryable":false}})");
  EXPECT_TRUE(Requests().empty());

  // Assigned in place, because Evaluate passes the address of this member; it clears the phases
  // and the refusal.
  authority_ = ScriptedAuthority{};
  authority_.refuse_phase = "before_result";
  Queue(200, kGoodAnswer);
  // The request has gone out and its answer was good, yet the document is withheld.
  EXPECT_EQ(CodeOf(Evaluate()), "authorization_unavailable");
  EXPECT_EQ(Requests().size(), 1u);
}

// Retry-After counts only for 429 and 529. A 503 is final even with a delay of 0, and the delays
// of 3, 10 and 120 s exceed the 2 s limit.
TEST_F(EvaluatorTest, TurnsStatusesIntoTheirFailures) {
  struct {
    int status;
    JsonValue::Object headers;
    std::string code;
    int rejections;
  } cases[] = {
      {401, {}, "authorization_rejected", 1},
      {403, {}, "authorization_rejected", 1},
      {302, {{"Location", JsonValue("/elsewhere")}}, "upstream_rejected", 0},
      {400, {}, "upstream_rejected", 0},
      {500, {}, "upstream_unavailable", 0},
      {503, {{"Retry-After", JsonValue("0")}}, "upstream_unavailable", 0},
      {429, {{"Retry-After", JsonValue("3")}}, "rate_limited", 0},
      {429, {{"Retry-After", JsonValue("10")}}, "rate_limited", 0},
      {529, {{"Retry-After", JsonValue("120")}}, "upstream_unavailable", 0},
  };
  for (auto& c : cases) {
    authority_ = ScriptedAuthority{};
    Queue(c.status, "{\"ignored\":true}", c.headers);
    Result r = Evaluate();
    EXPECT_EQ(CodeOf(r), c.code) << c.status;
    EXPECT_EQ(authority_.rejections, c.rejections) << c.status;
    // Nothing is followed or retried.
    EXPECT_EQ(Requests().size(), 1u) << c.status;
  }
  // A 200 alone is not enough: a body without answers fails ParseResponse.
  Queue(200, "{}");
  EXPECT_EQ(CodeOf(Evaluate()), "invalid_response");
}

TEST_F(EvaluatorTest, RetriesOnceAfterARateLimitWithAShortDelay) {
  Queue(429, "", {{"Retry-After", JsonValue("2")}});
  Queue(200, kGoodAnswer);
  auto start = std::chrono::steady_clock::now();
  Result r = Evaluate();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(r.document, kGoodDocument);
  // The engine is asked again before the repeated request, so a permission withdrawn during the
  // wait stops it.
  EXPECT_THAT(authority_.phases, ElementsAre("before_request", "before_request", "before_result"));
  std::vector<testing::SeenRequest> seen = Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, seen[1].body);

  // An overloaded service without the header: half a second.
  Queue(529);
  Queue(200, kGoodAnswer);
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Evaluate().is_error);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(Requests().size(), 2u);

  // A second refusal ends the evaluation.
  Queue(429, "", {{"Retry-After", JsonValue("0")}});
  Queue(429, "", {{"Retry-After", JsonValue("0")}});
  Result limited = Evaluate();
  EXPECT_EQ(CodeOf(limited), "rate_limited");
  EXPECT_EQ(JsonValue::Parse(limited.document).value().Find("error")->Find("retryable")->AsBool(),
            true);
  EXPECT_EQ(Requests().size(), 2u);
}

TEST_F(EvaluatorTest, DoesNotRetryWhenTheDelayWouldPassTheDeadline) {
  // Whatever the first request took, less than 2 s is left after it.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 2s);
  // This delay is within the 2 s limit and was retried in the test above, so here only the time
  // left stops the second request.
  Queue(429, "", {{"Retry-After", JsonValue("2")}});
  EXPECT_EQ(CodeOf(Evaluate(kArguments, ctx)), "rate_limited");
  EXPECT_EQ(Requests().size(), 1u);
  cancel();
}

TEST_F(EvaluatorTest, ReadsAnswersUpToFourMebibytes) {
  auto padded = [](std::size_t size) {
    JsonValue::Object answer{{"status", JsonValue(200)},
                             {"body", JsonValue(kGoodAnswer)},
                             {"pad_to", JsonValue(static_cast<double>(size))}};
    return JsonValue(std::move(answer)).Encode().value();
  };
  QueueRaw(padded(4194304));
  EXPECT_EQ(Evaluate().document, kGoodDocument);
  // One byte more than 4 * 1024 * 1024 is refused. It is the largest body Send asks for, so the
  // refusal comes from the check of the answer and not from a failed read, which would give
  // upstream_unavailable.
  QueueRaw(padded(4194305));
  EXPECT_EQ(CodeOf(Evaluate()), "invalid_response");
  QueueRaw(padded(6 * 1024 * 1024));
  EXPECT_EQ(CodeOf(Evaluate()), "invalid_response");
  EXPECT_EQ(Requests().size(), 3u);
}

TEST_F(EvaluatorTest, EndsWithTheContextsFailure) {
  {
    // The caller's 300 ms end the call long before the evaluator's own 30 s.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
    QueueRaw(R"({"hang":true})");
    Result r = Evaluate(kArguments, ctx);
    EXPECT_EQ(r.document,
              R"({"error":{"code":"timeout","message":"Sorvel evaluation timed out; another call )"
              R"(may incur additional usage.","retryable":true}})");
    cancel();
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    QueueRaw(R"({"hang":true})");
    Result r;
    // Evaluate blocks, so it runs on a thread of its own; r is read only after join, when the
    // thread no longer writes it.
    std::thread call([&, ctx = ctx] { r = Evaluate(kArguments, ctx); });
    ASSERT_TRUE(peer_.ReadUntil("REQUEST"));
    // Comes after the peer has reported the request, so the cancellation meets a call in flight.
    cancel();
    call.join();
    EXPECT_EQ(CodeOf(r), "cancelled");
  }
  {
    // The engine answers only once the call's time is up.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
    authority_.wait_for_end = true;
    // The scripted engine allows the phase after the wait, yet the context check that follows
    // Authorize turns the call into a timeout.
    EXPECT_EQ(CodeOf(Evaluate(kArguments, ctx)), "timeout");
    cancel();
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    // wait_for_end is still set, but the ended context stops Evaluate before the authority is
    // asked.
    EXPECT_EQ(CodeOf(Evaluate(kArguments, ctx)), "cancelled");
    EXPECT_EQ(CodeOf(Evaluate("[]", ctx)), "invalid_input");
  }
}

// Needs no peer, so it stands outside the fixture and runs even where the other tests are skipped.
TEST(EvaluatorServiceTest, AnswersUnreachableAndUnusableAddresses) {
  ScriptedAuthority authority;
  Result unreachable = Evaluator::New("http://127.0.0.1:1")
                           ->Evaluate(base::Context::Background(), kArguments, &authority, "m", "k");
  EXPECT_EQ(CodeOf(unreachable), "upstream_unavailable");
  Result unusable = Evaluator::New("not an address")
                        ->Evaluate(base::Context::Background(), kArguments, &authority, "m", "k");
  // Refused by the address check in Send, before any connection is tried; the authority has been
  // asked by then.
  EXPECT_EQ(CodeOf(unusable), "invalid_input");
  EXPECT_EQ(Evaluator::New()->ServiceURL(), kDefaultServiceURL);
}

}  // namespace
}  // namespace kelvara::sorvel
