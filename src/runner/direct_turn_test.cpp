/*
 * Runs ExecuteDirectTurn against a scripted model and a counting tool executor, and calls
 * FailedLLMStreamLifecycle directly. RunTurn drives one turn on the calling task, collects what it
 * emits into an Outcome and checks what must hold for every turn, such as the single lifecycle. A
 * test then compares the Outcome, and often the requests the model recorded, with what its script
 * should lead to. The model hands out one Answer per request, in order, so the length of a script
 * also limits the number of rounds.
 */
#include "runner/direct_turn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_digest.h"
#include "base/sync.h"
#include "base/task.h"
#include "kelvaratools/factory_agent_tools_error.h"
#include "platform/test_util.h"

namespace kelvara::runner {
namespace {

namespace rp = runnerproto;

// One scripted answer: a refused request, or events sent in order. With
// `hang` the stream stays open after its events until the turn ends.
struct Answer {
  // When set, Stream returns this error before a queue exists, so events and hang are not looked
  // at.
  std::optional<std::string> request_error{};
  std::vector<llm::Event> events{};
  bool hang = false;
};

// A model whose answers are scripted; records every request it gets.
class ScriptedModel final : public llm::Adapter {
 public:
  explicit ScriptedModel(std::vector<Answer> answers) : answers_(std::move(answers)) {}
  // Waits for the tasks that feed the queues. One with a hanging answer ends only when the context
  // given to Stream ends, so a test that scripts one must cancel its turn.
  ~ScriptedModel() override { producers_.Wait(); }

  llm::Capabilities GetCapabilities() const override { return {}; }
  llm::ProviderMetadata GetMetadata() const override { return {}; }
  base::Result<std::vector<llm::Model>> ListModels(const base::Context&) const override {
    return std::vector<llm::Model>{};
  }
  std::string Provider() const override { return "scripted"; }

  // Records the request before looking for an answer, so a refused request, or one past the end of
  // the script, still counts in Requests(). The events are sent by a task of their own, so the
  // queue is returned without waiting for them.
  base::Result<llm::EventStream> Stream(const base::Context& ctx, const std::vector<llm::Message>& messages,
                                        const llm::StreamOptions& options) const override {
    Answer answer;
    {
      // The answer is copied out under the lock, so that no lock is held while its events are
      // sent.
      base::MutexLock lock(mu_);
      requests_.push_back({messages, options});
      // A round too many becomes an ordinary request error and shows in the outcome of the turn.
      if (next_ >= answers_.size()) return base::Unexpected("no more answers");
      answer = answers_[next_++];
    }
    if (answer.request_error) return base::Unexpected(*answer.request_error);
    auto queue = std::make_shared<llm::EventQueue>();
    producers_.Go([ctx, queue, answer = std::move(answer)] {
      for (const auto& e : answer.events) {
        // When a send fails the remaining events are dropped, but the queue is closed all the
        // same.
        if (!queue->Send(ctx, e)) break;
      }
      // Keeps the queue open. Closing it at once after a lone token would look like a stream that
      // ended before completion.
      if (answer.hang) ctx.Wait();
      queue->Close();
    });
    return queue;
  }

  struct Request {
    std::vector<llm::Message> messages;
    llm::StreamOptions options;
  };
  // Returns a copy made under the lock; a reference into it is good only as long as the copy is
  // kept.
  std::vector<Request> Requests() const {
    base::MutexLock lock(mu_);
    return requests_;
  }

 private:
  // Mutable, like next_, requests_ and producers_, since Stream is const in the adapter interface
  // yet advances the script.
  mutable base::Mutex mu_;
  std::vector<Answer> answers_ KV_GUARDED_BY(mu_);
  // Index of the answer to the next request; equal to answers_.size() once the script is used up.
  mutable std::size_t next_ KV_GUARDED_BY(mu_) = 0;
  mutable std::vector<Request> requests_ KV_GUARDED_BY(mu_);
  mutable base::TaskGroup producers_;
};

// Offers one tool and answers each call with "result <n>", or fails the
// calls named "broken".
class CountingTools final : public ToolExecutor {
 public:
  // The call is recorded before the check for "broken", so a failed call takes a number too: c1,
  // c2, c3 (broken) and c4 give "result 1", "result 2", an error and "result 4".
  base::Result<std::string> Execute(const base::Context&, std::string_view id, std::string_view name,
                                    const base::RawJSON& arguments) override {
    calls.push_back(std::string(id) + " " + std::string(name) + " " + arguments.text);
    if (name == "broken") return base::Unexpected("tool blew up");
    return "result " + std::to_string(calls.size());
  }
  std::vector<llm::Tool> Tools() override {
    llm::Tool t;
    t.name = "lookup";
    t.input_schema = base::RawJSON(R"({"type":"object"})");
    return {t};
  }
  std::vector<std::string> calls;
};

// The arguments are the same for every call, so tests can compare their text exactly.
llm::Event ToolCall(std::string id, std::string name = "lookup") {
  return llm::Event::OfToolCall({std::move(id), std::move(name), base::RawJSON(R"({"q":1})")});
}

// Puts the same counts in the event's own totals and in its Usage, so the expected sums do not
// depend on which of the two is read. With the defaults a completed round adds 10 input tokens.
llm::Event Complete(std::int64_t in = 10, std::int64_t out = 5) {
  llm::CompleteData c;
  c.input_tokens = in;
  c.output_tokens = out;
  llm::Usage u;
  u.prompt_tokens = in;
  u.completion_tokens = out;
  u.cache_read_tokens = 0;
  u.cache_write_5m_tokens = 0;
  c.usage = u;
  return llm::Event::OfComplete(c);
}

// The smallest turn the tests need: one user message, no attachments and no factory agent. The
// chat and turn ids come back in the path of a delivered attachment.
rp::DispatchTurn Turn() {
  rp::DispatchTurn p;
  p.turn_id = "turn-1";
  p.chat_id = "chat-1";
  p.model = "gpt-test";
  p.provider = "openai";
  llm::Message user;
  user.role = "user";
  user.content = "hello";
  p.messages = std::vector<llm::Message>{user};
  return p;
}

struct Outcome {
  base::Status returned;
  std::vector<rp::TurnEvent> events;
  std::vector<rp::TurnLifecycle> lifecycles;

  std::vector<std::string> Types() const {
    std::vector<std::string> types;
    for (const auto& e : events) types.push_back(e.type);
    return types;
  }
  // Needs at least one lifecycle; RunTurn adds a blank one when the turn emitted none.
  const rp::TurnLifecycle& Last() const { return lifecycles.back(); }
};

// Runs the turn; `on_event` sees each event as it is emitted.
Outcome RunTurn(const std::shared_ptr<ScriptedModel>& model, const std::shared_ptr<ToolExecutor>& tools,
            const rp::DispatchTurn& turn, const base::Context& ctx = base::Context::Background(),
            std::function<void(const rp::TurnEvent&)> on_event = nullptr, const std::string& root = "") {
  Outcome out;
  // Other kinds of message are accepted and dropped. The vectors need no lock, since a turn emits
  // from the calling task only.
  EmitFunc emit = [&](const Message& m) -> base::Status {
    if (const auto* e = std::get_if<rp::TurnEvent>(&m)) {
      out.events.push_back(*e);
      // Runs inside the emission, so a callback that cancels the context does so before the turn
      // goes on to its next step.
      if (on_event) on_event(*e);
    }
    if (const auto* l = std::get_if<rp::TurnLifecycle>(&m)) out.lifecycles.push_back(*l);
    return base::Ok();
  };
  out.returned = ExecuteDirectTurn(ctx, model, tools, root, emit, turn);
  EXPECT_EQ(out.lifecycles.size(), 1u) << "exactly one terminal lifecycle";
  // The missing lifecycle has been reported above; the blank one keeps Last() from reading an
  // empty vector.
  if (out.lifecycles.empty()) out.lifecycles.emplace_back();
  EXPECT_TRUE(out.Last().execution_duration_ms.has_value());
  // Numbering starts at 1 and runs on across rounds without gaps, so the event at index 0 carries
  // seq 1.
  for (std::size_t i = 0; i < out.events.size(); ++i) EXPECT_EQ(out.events[i].seq.value, static_cast<std::int64_t>(i + 1));
  return out;
}

// Round three shows that a tool call leads to the next round even when no completion follows it,
// whereas a text answer without a completion fails the turn, as RoundsThatEndWithoutAnAnswer
// checks.
TEST(DirectTurnTest, ToolRoundsFeedTheNextRoundUntilATextAnswer) {
  auto model = std::make_shared<ScriptedModel>(std::vector<Answer>{
      {.events = {ToolCall("c1"), Complete()}},
      {.events = {ToolCall("c2"), ToolCall("c3", "broken"), Complete()}},
      {.events = {ToolCall("c4")}},  // no completion: no usage update
      {.events = {llm::Event::OfToken("done"), Complete()}},
  });
  auto tools = std::make_shared<CountingTools>();
  Outcome out = RunTurn(model, tools, Turn());

  EXPECT_TRUE(out.returned);
  // Each call is followed directly by its result, and a round's usage update comes after its tool
  // events. The last round also completes but emits no update; its figures show in the lifecycle.
  EXPECT_EQ(out.Types(), (std::vector<std::string>{"tool_call", "tool_result", "usage_update", "tool_call",
                                                    "tool_result", "tool_call", "tool_result", "usage_update",
                                                    "tool_call", "tool_result", "token"}));
  EXPECT_EQ(out.events[1].tool_result, "result 1");
  // Index 6 is the result of c3, the broken call. The failure goes into tool_error and the turn
  // carries on.
  EXPECT_EQ(out.events[6].tool_result, "");
  EXPECT_EQ(out.events[6].tool_error, "tool blew up");
  EXPECT_EQ(out.events[0].tool_input.text, R"({"q":1})");
  EXPECT_EQ(out.Last().status, "completed");
  // Three completions of 10 tokens each, from rounds one, two and four.
  EXPECT_EQ(out.Last().input_tokens, 30);
  EXPECT_EQ(tools->calls.front(), R"(c1 lookup {"q":1})");

  auto requests = model->Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].options.tools.size(), 1u);
  EXPECT_EQ(requests[0].options.model, "gpt-test");
  std::vector<std::string> roles;
  // The last request carries the whole conversation: the user message, then for each round an
  // assistant message and one tool message per call, which makes 1 + 2 + 3 + 2 = 8.
  for (const auto& m : requests[3].messages) roles.push_back(m.role);
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "tool", "assistant", "tool", "tool", "assistant",
                                             "tool"}));
  // Index 3 is the assistant message of round two, which holds both of its calls; the tool
  // messages at 4 and 5 answer c2 and c3.
  const auto& second = requests[3].messages[3];
  ASSERT_EQ(second.tool_calls.size(), 2u);
  EXPECT_EQ(second.tool_calls[1].name, "broken");
  EXPECT_EQ(second.tool_calls[1].arguments.text, R"({"q":1})");
  ASSERT_TRUE(requests[3].messages[5].tool_result.has_value());
  // The model is told of the failure as well, and the call id ties it to the right call.
  EXPECT_EQ(requests[3].messages[5].tool_result->error, "tool blew up");
  EXPECT_EQ(requests[3].messages[5].tool_result->tool_call_id, "c3");
}

// The second request is made only while nothing has been streamed: after a single token, even a
// blank one, the refusal ends the turn. A factory step is not asked again in either case, as it
// cannot go on without tools.
TEST(DirectTurnTest, ARefusalOfToolsIsAskedAgainWithoutTools) {
  const std::string refusal = "openai: Unsupported parameter: 'tools' (status=400, retryable=false)";
  struct Case {
    std::string name;
    std::vector<Answer> answers;
    bool factory;
    std::string status;
    std::string error;
    // How many requests the model must see; 2 means that the turn was asked again.
    std::size_t requests;
  };
  llm::Event streamed_refusal = llm::Event::OfError(base::Error(refusal));
  const std::vector<Case> cases = {
      {"refused at request time", {{.request_error = refusal}, {.events = {llm::Event::OfToken("hi"), Complete()}}},
       false, "completed", "", 2},
      {"refused in the stream", {{.events = {streamed_refusal}}, {.events = {llm::Event::OfToken("hi"), Complete()}}},
       false, "completed", "", 2},
      {"refused after a token", {{.events = {llm::Event::OfToken(" "), streamed_refusal}}}, false, "failed", refusal,
       1},
      {"factory step refused at request time", {{.request_error = refusal}}, true, "failed",
       std::string(kelvaratools::kFactoryAgentToolsUnavailableText), 1},
      {"factory step refused in the stream", {{.events = {streamed_refusal}}}, true, "failed",
       std::string(kelvaratools::kFactoryAgentToolsUnavailableText), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = std::make_shared<ScriptedModel>(c.answers);
    rp::DispatchTurn turn = Turn();
    // An empty factory_agent is enough, as its presence marks the turn as a factory step.
    if (c.factory) turn.factory_agent.emplace();
    Outcome out = RunTurn(model, std::make_shared<CountingTools>(), turn);
    EXPECT_EQ(out.Last().status, c.status);
    EXPECT_EQ(out.Last().error, c.error);
    auto requests = model->Requests();
    ASSERT_EQ(requests.size(), c.requests);
    // The executor still has a tool to offer, so an empty list here shows that the turn itself
    // left the tools out.
    if (c.requests == 2) {
      EXPECT_TRUE(requests[1].options.tools.empty());
    }
    if (c.factory) {
      ASSERT_TRUE(out.Last().wire_error.has_value());
      EXPECT_EQ(out.Last().wire_error->normalized.name, "factory_agent_tools_unavailable");
    }
  }
}

// White space does not count as an answer, while thinking does even without text. Text counts only
// once a completion has arrived.
TEST(DirectTurnTest, RoundsThatEndWithoutAnAnswer) {
  const std::string empty = "The model completed without returning a response. Try again or choose another model.";
  struct Case {
    std::string name;
    Answer answer;
    std::string status;
    std::string error;
    // Among these cases only a request that could not be started returns an error, with the
    // "runner: stream: " prefix that the lifecycle's text lacks. A failure inside the stream shows
    // in the lifecycle alone.
    std::string returned;  // empty: no error
  };
  const std::vector<Case> cases = {
      {"white space only", {.events = {llm::Event::OfToken(" \n"), Complete()}}, "failed", empty, ""},
      {"thinking only", {.events = {llm::Event::OfThinking("hmm"), Complete()}}, "completed", "", ""},
      {"closed without completion",
       {.events = {llm::Event::OfToken("partial")}},
       "failed",
       "The model response stream ended before completion. Try again.",
       ""},
      {"request refused", {.request_error = "boom"}, "failed", "boom", "runner: stream: boom"},
      {"stream error", {.events = {llm::Event::OfError(base::Error("overloaded"))}}, "failed", "overloaded", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = std::make_shared<ScriptedModel>(std::vector<Answer>{c.answer});
    Outcome out = RunTurn(model, nullptr, Turn());
    EXPECT_EQ(out.Last().status, c.status);
    EXPECT_EQ(out.Last().error, c.error);
    EXPECT_EQ(out.returned ? "" : out.returned.error().Text(), c.returned);
  }
}

// The model calls a tool it was not offered. The call and result events go out as usual, and the
// empty result is enough for the second round to run.
TEST(DirectTurnTest, WithoutAnExecutorNoToolsAreOfferedAndCallsGetEmptyResults) {
  auto model = std::make_shared<ScriptedModel>(std::vector<Answer>{
      {.events = {ToolCall("c1"), Complete()}},
      {.events = {llm::Event::OfToken("ok"), Complete()}},
  });
  Outcome out = RunTurn(model, nullptr, Turn());
  EXPECT_EQ(out.Last().status, "completed");
  EXPECT_TRUE(model->Requests()[0].options.tools.empty());
  ASSERT_GE(out.events.size(), 2u);
  EXPECT_EQ(out.events[1].type, "tool_result");
  EXPECT_EQ(out.events[1].tool_result, "");
  EXPECT_EQ(out.events[1].tool_error, "");
}

TEST(DirectTurnTest, CancellationKeepsTheFiguresOfReportedRounds) {
  // Without tool rounds no usage has been reported, so the figures are absent rather than zero.
  // With two, the lifecycle keeps 2 x 10 = 20 input tokens and names a reason for being
  // incomplete, as the cancelled round never reported its own.
  for (int tool_rounds : {0, 2}) {
    SCOPED_TRACE(tool_rounds);
    std::vector<Answer> answers;
    for (int i = 0; i < tool_rounds; ++i) answers.push_back({.events = {ToolCall("c" + std::to_string(i)), Complete()}});
    // The stream hangs after its token, so it cannot end by itself before the cancellation.
    answers.push_back({.events = {llm::Event::OfToken("stop me")}, .hang = true});
    auto model = std::make_shared<ScriptedModel>(answers);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    Outcome out = RunTurn(model, std::make_shared<CountingTools>(), Turn(), ctx, [&, c = cancel](const rp::TurnEvent& e) {
      // Only the last answer has a token, so the tool rounds are finished by the time this
      // cancels.
      if (e.type == "token") c();
    });
    EXPECT_EQ(out.Last().status, "cancelled");
    if (tool_rounds == 0) {
      EXPECT_FALSE(out.Last().input_tokens.has_value());
      EXPECT_TRUE(out.Last().incomplete_reasons.empty());
    } else {
      EXPECT_EQ(out.Last().input_tokens, 20);
      EXPECT_EQ(out.Last().incomplete_reasons, std::vector<std::string>{"source_reported_incomplete"});
    }
  }
}

TEST(DirectTurnTest, AlreadyCancelledTurnSendsNoRequest) {
  auto model = std::make_shared<ScriptedModel>(std::vector<Answer>{});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  Outcome out = RunTurn(model, nullptr, Turn(), ctx);
  EXPECT_EQ(out.Last().status, "cancelled");
  // Stream records a request even when the script is empty, so one that was sent and then refused
  // would show here.
  EXPECT_TRUE(model->Requests().empty());
}

TEST(DirectTurnTest, AttachmentsAreDeliveredToTheLastUserMessage) {
  platform::TempFolder root;
  rp::DispatchTurn turn = Turn();
  (*turn.messages)[0].content = "  ";
  rp::AttachmentPayload a;
  a.kind = std::string(rp::kAttachmentKindContent);
  a.name = "notes.txt";
  a.mime_type = "text/plain";
  a.data = {'h', 'i'};
  // Size and digest describe the same two bytes as data, so the payload is consistent.
  a.size_bytes = 2;
  a.sha256 = base::Sha256Hex("hi");
  turn.attachments = {a};

  auto model = std::make_shared<ScriptedModel>(std::vector<Answer>{{.events = {llm::Event::OfToken("ok"), Complete()}}});
  Outcome out = RunTurn(model, nullptr, turn, base::Context::Background(), nullptr, root.path());
  ASSERT_TRUE(out.returned) << out.returned.error().Text();
  ASSERT_EQ(model->Requests().size(), 1u);
  // The user's text was blank, so a sentence naming the file takes its place. The path is made of
  // the root, the chat id, the turn id and a numbered file name.
  EXPECT_EQ(model->Requests()[0].messages.back().content,
            "The user attached notes.txt with no message.\n\nAttached files (paths on this Runner):\n\"" + root.path() +
                "/chat-1/turn-1/001-notes.txt\"");

  (*turn.messages)[0].role = "assistant";
  // The only message now comes from the assistant, so there is no user message to carry the file.
  // The turn ends before a request is made, and the error is both returned and described by the
  // wire error.
  auto unused = std::make_shared<ScriptedModel>(std::vector<Answer>{});
  Outcome refused = RunTurn(unused, nullptr, turn, base::Context::Background(), nullptr, root.path());
  EXPECT_EQ(refused.returned ? "" : refused.returned.error().Text(),
            "direct file dispatch requires a current user message");
  ASSERT_TRUE(refused.Last().wire_error.has_value());
  EXPECT_EQ(refused.Last().wire_error->normalized.name, "attachment_delivery_failed");
  EXPECT_EQ(refused.Last().wire_error->normalized.stage, "attachment_delivery");
  EXPECT_TRUE(unused->Requests().empty());
}

TEST(DirectTurnTest, StreamFailuresAreClassified) {
  // Wraps the provider's error once, so the classification has to look beneath the outer error.
  // The text becomes "outer: openai: nope (retryable=false)", as retryable is left at its default.
  auto provider = [](std::string category) {
    llm::ProviderError e;
    e.category = std::move(category);
    e.message = "nope";
    e.provider = "openai";
    return base::Wrap(e.ToError(), "outer");
  };
  struct Case {
    std::string name;
    base::Error err;
    std::string error;
    std::string kind;  // empty: no wire error
    // Empty also means that user_actionable must be false; of these cases only authentication is
    // something the user can act on.
    std::string recovery;
  };
  const std::vector<Case> cases = {
      {"context length", provider("context_length"), "outer: openai: nope (retryable=false)", "context_length", ""},
      {"authentication", provider("authentication"), "outer: openai: nope (retryable=false)", "authentication_required",
       "authenticate"},
      {"idle", base::Wrap(llm::ErrStreamIdleTimeout(), "read"),
       "The model stopped responding before completion. Try again.", "model_stream_idle_timeout", ""},
      {"other", provider("rate_limit"), "outer: openai: nope (retryable=false)", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rp::TurnLifecycle l = FailedLLMStreamLifecycle("t", c.err);
    EXPECT_EQ(l.status, "failed");
    // The idle time-out has its text replaced by a message for the user; the other cases keep the
    // full text of the wrapped error.
    EXPECT_EQ(l.error, c.error);
    // Stops the test on a mismatch, since the checks below read the wire error.
    ASSERT_EQ(l.wire_error.has_value(), !c.kind.empty());
    if (!l.wire_error) continue;
    EXPECT_EQ(l.wire_error->message, c.error);
    EXPECT_EQ(l.wire_error->normalized.name, c.kind);
    EXPECT_EQ(l.wire_error->normalized.issue_kind, c.kind);
    EXPECT_EQ(l.wire_error->normalized.stage, "provider_stream");
    EXPECT_EQ(l.wire_error->recovery.kind, c.recovery);
    EXPECT_EQ(l.wire_error->recovery.user_actionable, !c.recovery.empty());
  }
}

}  // namespace
}  // namespace kelvara::runner
