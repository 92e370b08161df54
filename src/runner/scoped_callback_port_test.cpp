/*
 * Checks what the inner port receives when a callback passes through a ScopedCallbackPort, and
 * which scope a dispatch yields. A recording port stands in for the engine side; the Through
 * helper makes one call and returns what was recorded, after checking that the method, the result
 * target and the error came through. The turn's scope and the caller's scope set different fields
 * on purpose, so a replacement that merely merged them would show up.
 */
#include "runner/scoped_callback_port.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "runnerproto/callbacks.h"
#include "runnerproto/permission.h"

namespace kelvara::runner {
namespace {

using runnerproto::ExecutionScope;

// Keeps what reached the engine side and answers with a fixed error.
class RecordingPort final : public CallbackPort {
 public:
  // One recorded call. `params` is stored by value because the object passed to the port may be a
  // temporary of the port itself.
  struct Seen {
    std::string method;
    CallbackParams params;
    bool had_result = false;
  };
  base::Status Call(const base::Context&, std::string_view method, const CallbackParams& params,
                    const CallbackResult& result) override {
    seen.push_back({std::string(method), params, !result.empty()});
    // A fixed failure, so that one run also shows that the port returns the inner port's error
    // instead of swallowing it.
    return base::Unexpected("engine says no");
  }
  std::vector<Seen> seen;
};

// Leaves session and runner ids empty, while CallerScope sets them. After a full replacement they
// must be empty again; a port that only overwrote its own set fields would leave "session-caller"
// behind.
ExecutionScope TurnScope() {
  ExecutionScope s;
  s.turn_id = "turn-dispatched";
  s.chat_id = "chat-1";
  s.account_id = "acct-1";
  return s;
}

// What the agent side put there: another turn, and fields the turn's scope
// does not have.
ExecutionScope CallerScope() {
  ExecutionScope s;
  s.turn_id = "turn-other";
  s.session_id = "session-caller";
  s.runner_id = "runner-caller";
  return s;
}

// Works for each record type that has both `scope` and `chat_id`. The record's own chat id lies
// outside the scope and must survive the replacement.
template <typename Record>
Record WithCallerScope() {
  Record r;
  r.scope = CallerScope();
  r.chat_id = "chat-caller";
  return r;
}

// Calls `method` with `params` through the port; returns what the inner
// port got.
RecordingPort::Seen Through(std::string_view method, const CallbackParams& params) {
  RecordingPort inner;
  ScopedCallbackPort port(inner, TurnScope());
  // Only its address matters: it makes the result non-empty, so `had_result` can show that the
  // target was handed on.
  runnerproto::AuthorizeEvaluationResult answer;
  base::Status got = port.Call(base::Context::Background(), method, params, &answer);
  EXPECT_EQ(got.error().Text(), "engine says no");
  // Exactly one call must arrive; this guards against a callback that is forwarded both with the
  // new scope and with the old one.
  EXPECT_EQ(inner.seen.size(), 1u);
  EXPECT_EQ(inner.seen[0].method, method);
  EXPECT_TRUE(inner.seen[0].had_result);
  return inner.seen[0];
}

// By value and by a set reference, the record arrives by value with the
// whole scope replaced; the caller's record keeps its own.
template <typename Record>
void ExpectRescoped(std::string_view method) {
  SCOPED_TRACE(std::string(method) + " " + typeid(Record).name());
  // Both sources are const and are checked again after the calls, so a rewrite in place would be
  // noticed.
  const Record by_value = WithCallerScope<Record>();
  const std::optional<Record> by_reference = WithCallerScope<Record>();
  for (const CallbackParams& params : {CallbackParams(by_value), CallbackParams(by_reference)}) {
    RecordingPort::Seen seen = Through(method, params);
    // Asks for the plain record in both rounds: the optional form must arrive unwrapped, and an
    // optional on the inner side would give null here.
    const Record* sent = seen.params.Get<Record>();
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->scope, TurnScope());
    EXPECT_EQ(sent->chat_id, "chat-caller");
  }
  EXPECT_EQ(by_value.scope, CallerScope());
  EXPECT_EQ(by_reference->scope, CallerScope());
}

// The names are written out as wire strings, not taken from the constants, so the test also fixes
// which string belongs to which record type.
TEST(ScopedCallbackPortTest, SixScopedMethodsGetTheTurnsWholeScopeOnACopy) {
  ExpectRescoped<runnerproto::ToolExecuteRequest>("tool/execute");
  ExpectRescoped<runnerproto::RemoteMCPToolCallRequest>("mcp/tool/call");
  ExpectRescoped<runnerproto::PermissionRequestPayload>("permission/request");
  ExpectRescoped<runnerproto::SessionCheckpointPayload>("session/checkpoint");
  ExpectRescoped<runnerproto::SessionHistoryRequestPayload>("session/history/get");
  ExpectRescoped<runnerproto::ProviderEventPayload>("session/provider-event");
}

TEST(ScopedCallbackPortTest, OtherMethodsShapesAndNullReferencesPassUnchanged) {
  struct Case {
    const char* method;
    CallbackParams params;
    // The type that `params` holds, used below to choose the matching check; typeid(void) stands
    // for empty parameters.
    const std::type_info& held;
  };
  const auto permission = WithCallerScope<runnerproto::PermissionRequestPayload>();
  runnerproto::AuthorizeEvaluationRequest authorize;
  authorize.scope = CallerScope();
  // The rows cover the separate ways past the rewrite: a method outside the table although its
  // record has a scope, a listed method with another method's record, a listed method with an
  // unset optional, an unlisted method with a record that would fit elsewhere, and a listed method
  // with no parameters.
  const Case cases[] = {
      {"tool/authorizeEvaluation", authorize, typeid(runnerproto::AuthorizeEvaluationRequest)},
      {"tool/execute", permission, typeid(runnerproto::PermissionRequestPayload)},
      {"permission/request", std::optional<runnerproto::PermissionRequestPayload>(),
       typeid(std::optional<runnerproto::PermissionRequestPayload>)},
      {"test/other", permission, typeid(runnerproto::PermissionRequestPayload)},
      {"permission/request", CallbackParams(), typeid(void)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    RecordingPort::Seen seen = Through(c.method, c.params);
    // Compares the encoded forms, which works for every row whatever type it holds. The branches
    // after it look at the held type, which the encoding alone does not show.
    EXPECT_EQ(*seen.params.Encode(), *c.params.Encode());
    if (c.held == typeid(runnerproto::AuthorizeEvaluationRequest)) {
      EXPECT_EQ(seen.params.Get<runnerproto::AuthorizeEvaluationRequest>()->scope, CallerScope());
    } else if (c.held == typeid(runnerproto::PermissionRequestPayload)) {
      EXPECT_EQ(seen.params.Get<runnerproto::PermissionRequestPayload>()->scope, CallerScope());
    } else if (c.held == typeid(void)) {
      EXPECT_TRUE(seen.params.empty());
    } else {
      // The unset optional must still be an optional on the inner side, not turned into an empty
      // record or into no parameters.
      ASSERT_NE(seen.params.Get<std::optional<runnerproto::PermissionRequestPayload>>(), nullptr);
    }
  }
}

// Runs in two stages on the same dispatch. First its scope is empty, so all seven fields are
// filled from the dispatch; then some scope fields are set, and those win while account,
// workspace, root chat and provider type are still filled.
TEST(ScopedCallbackPortTest, ScopeOfADispatchFillsOnlyItsEmptyFields) {
  runnerproto::DispatchTurn d;
  d.turn_id = "t1";
  d.chat_id = "c1";
  d.root_chat_id = "rc1";
  d.workspace_id = "w1";
  d.account_id = "a1";
  d.provider = "claude";
  d.provider_family = "anthropic";
  // The project id is not among the filled fields, so the expected scope leaves it empty even
  // though the dispatch has one.
  d.project.workspace_project_id = "not-taken";

  ExecutionScope want;
  want.account_id = "a1";
  want.workspace_id = "w1";
  want.root_chat_id = "rc1";
  want.chat_id = "c1";
  want.turn_id = "t1";
  want.provider_type = "anthropic";
  want.provider_name = "claude";
  EXPECT_EQ(CallbackScopeFromDispatch(d), want);

  // The dispatch still says "t1" and "claude", so these two show that a set scope field is kept
  // over a differing dispatch value.
  d.scope.turn_id = "engine-turn";
  d.scope.provider_name = "engine-provider";
  d.scope.workspace_project_id = "wp";
  d.scope.execution_context_id = "ec";
  d.scope.environment_id = "env";
  d.scope.runner_id = "r";
  d.scope.session_id = "s";
  d.scope.acp_session_id = "acp";
  d.scope.chat_id = " ";  // not empty: kept as sent
  want.turn_id = "engine-turn";
  want.provider_name = "engine-provider";
  want.workspace_project_id = "wp";
  want.execution_context_id = "ec";
  want.environment_id = "env";
  want.runner_id = "r";
  want.session_id = "s";
  want.acp_session_id = "acp";
  want.chat_id = " ";
  EXPECT_EQ(CallbackScopeFromDispatch(d), want);
}

}  // namespace
}  // namespace kelvara::runner
