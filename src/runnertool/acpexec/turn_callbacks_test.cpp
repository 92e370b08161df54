/*
 * Exercises the permission, history and audit paths without an engine. AnsweringPort stands in for
 * the callback port: it records each method and its encoded parameters, then decodes a canned JSON
 * reply or returns an error, so a test can check both what was sent and what the agent would
 * receive. The audit test needs no port and collects the emitted messages in a vector instead.
 */
#include "runnertool/acpexec/turn_callbacks.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/json.h"
#include "runnertool/acpexec/acpexec_testing.h"

namespace kelvara::acpexec {
namespace {

// Answers every callback with one JSON result, or an error.
class AnsweringPort final : public runner::CallbackPort {
 public:
  // The answer is fixed for the life of the port, so a test that needs another reply builds
  // another port.
  explicit AnsweringPort(base::Result<std::string> answer) : answer_(std::move(answer)) {}
  base::Status Call(const base::Context& ctx, std::string_view method, const runner::CallbackParams& params,
                    const runner::CallbackResult& result) override {
    // Recorded before any outcome is chosen, so calls that fail or time out show up as well.
    methods.emplace_back(method);
    params_json.push_back(params.Encode().value_or(""));
    // Nothing fires this signal, so the wait ends only when the context does. That is why
    // ctx.Err() can be dereferenced afterwards; with a context that never ends, the call would
    // hang.
    if (wait_for_deadline) {
      base::DoneSignal never;
      never.Wait(ctx);
      return base::Unexpected(*ctx.Err());
    }
    if (!answer_) return base::Unexpected(answer_.error());
    return result.Decode(*answer_);
  }
  std::vector<std::string> methods;
  std::vector<std::string> params_json;
  // Must be set before the callback runs, as Call reads it on entry.
  bool wait_for_deadline = false;

 private:
  base::Result<std::string> answer_;
};

// Builds a request from pairs of option id and kind; the display name is derived, so "yes" becomes
// "yes name". The emplace makes the option list present even when no pairs are given.
acp::RequestPermissionParams Request(std::vector<std::pair<std::string, std::string>> options) {
  acp::RequestPermissionParams r;
  r.options.emplace();
  for (auto& [id, kind] : options) r.options->push_back({id, id + " name", kind});
  return r;
}

TEST(PermissionCallbackTest, EngineAnswersBecomeOutcomesOrTheDenyAnswer) {
  const auto one_reject = Request({{"yes", "allow_once"}, {"no", "reject_once"}});
  const auto two_rejects = Request({{"no1", "reject_once"}, {"no2", "reject_once"}});
  const auto no_reject = Request({{"yes", "allow_once"}});
  // Each case points at one of the requests above. The expected values follow from how many
  // reject_once options that request has: one gives selected "no", two or none give cancelled.
  struct Case {
    std::string name;
    base::Result<std::string> answer;
    const acp::RequestPermissionParams* request;
    std::string want_outcome, want_option;
  };
  const Case cases[] = {
      {"selected offered", R"({"outcome":"selected","option_id":"yes"})", &one_reject, "selected", "yes"},
      {"cancelled", R"({"outcome":"cancelled"})", &one_reject, "cancelled", ""},
      {"unoffered option", R"({"outcome":"selected","option_id":"maybe"})", &one_reject, "selected", "no"},
      {"unknown outcome", R"({"outcome":"later"})", &one_reject, "selected", "no"},
      {"engine failure", base::Unexpected(base::Error("link down")), &one_reject, "selected", "no"},
      {"two rejects", R"({"outcome":"later"})", &two_rejects, "cancelled", ""},
      {"no reject", R"({"outcome":"later"})", &no_reject, "cancelled", ""},
  };
  for (const Case& c : cases) {
    AnsweringPort port(c.answer);
    auto cb = CallbackPermission(&port, "chat", "turn", nullptr);
    auto got = cb(base::Context(), *c.request);
    // Even the engine failure has to arrive as a value, since the callback turns errors into the
    // deny answer.
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->outcome, c.want_outcome) << c.name;
    EXPECT_EQ(got->option_id, c.want_option) << c.name;
  }
  // Without a port the same single reject option is chosen, with no call made.
  auto deny = CallbackPermission(nullptr, "chat", "turn", nullptr)(base::Context(), one_reject);
  EXPECT_EQ(deny->option_id, "no");
}

TEST(PermissionCallbackTest, InputRaisedMarksTheTurnVisible) {
  AnsweringPort port(R"({"outcome":"selected","option_id":"yes","input_raised":true})");
  std::atomic<bool> marked{false};
  auto cb = CallbackPermission(&port, "chat", "turn", [&] { marked = true; });
  ASSERT_TRUE(cb(base::Context(), Request({{"yes", "allow_once"}})));
  EXPECT_TRUE(marked.load());
  ASSERT_EQ(port.methods, std::vector<std::string>{"permission/request"});
  // Pins the encoded scope to exactly the chat and turn ids, so a further field appearing in it
  // would fail here.
  EXPECT_NE(port.params_json[0].find(R"("scope":{"chat_id":"chat","turn_id":"turn"})"), std::string::npos)
      << port.params_json[0];
}

TEST(EncodePermissionRequestTest, NullLocationsAreAnEmptyListMarkedNull) {
  auto r = Request({{"yes", "allow_once"}});
  r.tool_call = acp::ToolCallInfo{};
  r.tool_call->tool_call_id = "tc";
  r.tool_call->kind = "edit";
  r.tool_call->name = "Edit";
  // Set and null together is the explicit null; the assignment of {} further down is the case
  // where the agent sent no locations at all.
  r.tool_call->locations = {.set = true, .null = true, .value = {}};
  auto p = EncodePermissionRequest("chat", &r);
  ASSERT_TRUE(p.tool_locations.has_value());
  EXPECT_TRUE(p.tool_locations->empty());
  EXPECT_TRUE(p.tool_locations_null);
  EXPECT_EQ(p.tool_name, "edit");
  EXPECT_EQ(p.native_tool_name, "Edit");
  ASSERT_EQ(p.options.size(), 1u);
  EXPECT_EQ(p.options[0].id, "yes");

  r.tool_call->locations = {};
  EXPECT_FALSE(EncodePermissionRequest("chat", &r).tool_locations.has_value());
  EXPECT_EQ(EncodePermissionRequest("chat", nullptr).chat_id, "chat");
}

TEST(HistoryProviderTest, MalformedMessageFailsTheWholeFetch) {
  // The first two messages are valid, so the error must name position 3. One variant fails on its
  // role, the other on content that is blank once trimmed.
  for (const char* third : {R"({"role":"system","content":"be nice"})", R"({"role":"assistant","content":"  "})"}) {
    AnsweringPort port(std::string(R"({"history":[{"role":"user","content":"a"},{"role":"assistant","content":"b"},)") +
                       third + "]}");
    auto got = CallbackHistoryProvider(&port, "chat", "turn")(base::Context());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "acpexec: chat history message 3 is malformed");
  }
  AnsweringPort port(R"({"history":[{"role":"user","content":" hi "}]})");
  auto got = CallbackHistoryProvider(&port, "chat", "turn")(base::Context());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  // The spaces survive: content is trimmed for the check but not for the result.
  EXPECT_EQ((*got)[0].content, " hi ");
  EXPECT_EQ(port.methods, std::vector<std::string>{"session/history/get"});
  EXPECT_FALSE(CallbackHistoryProvider(nullptr, "chat", "turn")(base::Context()));
}

TEST(HistoryProviderTest, ASlowFetchEndsAtTheDeadline) {
  AnsweringPort port(std::string("{}"));
  port.wait_for_deadline = true;
  // The caller's 1 ms deadline is far shorter than the fetch's own 10 s limit, so the test ends
  // quickly and also shows that the outer deadline carries through.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(1));
  auto got = CallbackHistoryProvider(&port, "chat", "turn")(ctx);
  cancel();
  ASSERT_FALSE(got);
  // The cause must stay recognisable after wrapping, not just readable in the text.
  EXPECT_TRUE(base::Is(got.error(), base::ErrContextDeadlineExceeded()));
  EXPECT_EQ(got.error().Text(), "acpexec: fetch chat history: context deadline exceeded");
}

TEST(AuditSinkTest, RecordsCarryTheTurnsScope) {
  std::vector<runner::Message> sent;
  runnerproto::ExecutionScope scope;
  scope.chat_id = "chat";
  scope.turn_id = "turn";
  // The workspace id is set in the scope alone, so finding it in an event proves that the whole
  // scope was copied and not just the two ids.
  scope.workspace_id = "ws";
  CallbackAuditSink sink([&](const runner::Message& m) { sent.push_back(m); return base::Ok(); }, scope);
  sink.LogFileOperation(base::Context(), "file_write", "a.txt", "denied", 4, std::nullopt);
  sink.LogCommandExec(base::Context(), "ls", "error", 9, "exit 2");
  sink.LogPermission(base::Context(), true, "edit", "always", "");
  // Events arrive in the order of the calls, which the indexes below rely on.
  ASSERT_EQ(sent.size(), 3u);
  const auto& file = std::get<runnerproto::AuditEvent>(sent[0]);
  EXPECT_EQ(file.op, "file_write");
  EXPECT_EQ(file.status, "denied");
  EXPECT_EQ(file.scope.workspace_id, "ws");
  EXPECT_EQ(file.turn_id, "turn");
  EXPECT_EQ(std::get<runnerproto::AuditEvent>(sent[1]).error_message, std::optional<std::string>("exit 2"));
  const auto& perm = std::get<runnerproto::AuditEvent>(sent[2]);
  EXPECT_EQ(perm.op, "permission_decision");
  EXPECT_TRUE(perm.granted);
  EXPECT_EQ(perm.scope_type, "always");
  // An empty emit function must be caught before it is called, or this line would throw.
  CallbackAuditSink silent(nullptr, scope);
  silent.LogPermission(base::Context(), false, "x", "once", "");  // dropped, no crash
}

}  // namespace
}  // namespace kelvara::acpexec
