/*
 * Exercises the permission step through its public functions, from the mode word and the payload
 * to the lease rules and the whole round trip with the engine. WriteOp and GoodLease draw on the
 * same Scope, so an unchanged lease fits the operation and a table row states only what it
 * changes. ScriptedPort takes the engine's place: it hands back a prepared answer and keeps what
 * was sent for the expectations. Wherever a lease is judged, the time comes from kNow and not from
 * the wall clock.
 */
#include "runner/operation_permission.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/time.h"
#include "runner/request_routing.h"
#include "runner/runner_testing.h"

namespace kelvara::runner {
namespace {

// The moment at which leases are judged. Rows that set an expiry to exactly this value test the
// boundary, where a lease already counts as expired.
const base::Time kNow = base::Time::FromUnix(1'800'000'000, 0);

// The execution context id gets a known value so that a row can change it to "exec-2" and show
// that this one field is left out of the scope comparison.
runnerproto::ExecutionScope Scope() {
  runnerproto::ExecutionScope s = CompleteScope();
  s.execution_context_id = "exec-1";
  return s;
}

// Needs "fs.write", which stands second in GoodLease's list, so a check that looked no further
// than the first entry would fail here.
OperationPermissionRequest WriteOp() {
  return {.scope = Scope(),
          .capability = "fs.write",
          .title = "Write file",
          .description = "src/a.txt",
          .command = "",
          .working_dir = ""};
}

// A lease that passes every rule for WriteOp at kNow. Its expiry lies after kNow and its scope is
// built by the same function as the operation's, so a refusal in a table comes from that row's
// change.
runnerproto::CapabilityLease GoodLease() {
  runnerproto::CapabilityLease lease;
  lease.lease_id = "lease-1";
  lease.capabilities = std::vector<std::string>{"fs.read", "fs.write"};
  lease.scope = Scope();
  lease.expires_at = kNow.Add(base::Duration(60'000'000'000));
  return lease;
}

// Answers every call with a fixed JSON result or error, recording what it
// was asked.
class ScriptedPort final : public CallbackPort {
 public:
  // Must be set before the call, since an unset answer plays the lost link.
  std::optional<std::string> answer;  // nullopt: the call fails
  int calls = 0;
  std::string method;
  std::string params;

  // The count and the arguments are recorded before the outcome is decided, so a failing call
  // leaves its trace too. An answer that does not decode comes back as the status of the call
  // itself, which is how the row with a numeric outcome ends in "permission request failed" and
  // not in a denial.
  base::Status Call(const base::Context&, std::string_view m, const CallbackParams& p,
                    const CallbackResult& result) override {
    ++calls;
    method = std::string(m);
    // Params that cannot be encoded are recorded as empty text and do not fail the call.
    params = p.Encode().value_or("");
    if (!answer) return base::Unexpected("link lost");
    return result.Decode(*answer);
  }
};

// Outcome and option are pasted between quotes without escaping, so they must hold no quote or
// backslash. The lease goes through the real encoder, which keeps the answer in step with its wire
// form.
std::string AnswerWithLease(std::string_view outcome, std::string_view option, const runnerproto::CapabilityLease& lease) {
  return std::string(R"({"outcome":")") + std::string(outcome) + R"(","option_id":")" + std::string(option) +
         R"(","lease":)" + base::Encode(lease).value() + "}";
}

TEST(OperationPermissionTest, ModeAsks) {
  EXPECT_TRUE(PermissionModeAsks("ask"));
  EXPECT_TRUE(PermissionModeAsks("  ask\t"));
  EXPECT_FALSE(PermissionModeAsks("ASK"));
  EXPECT_FALSE(PermissionModeAsks(""));
  EXPECT_FALSE(PermissionModeAsks("auto"));
}

TEST(OperationPermissionTest, PayloadOfACommand) {
  OperationPermissionRequest op{.scope = Scope(),
                                .capability = "command.run",
                                .title = "Run command",
                                .description = "make test",
                                .command = " make test ",
                                .working_dir = "sub"};
  auto json = base::Encode(OperationPermissionPayload(op));
  ASSERT_TRUE(json);
  // Compares text, so the order of the members is fixed as well as their values. The blanks around
  // " make test " must survive: the command is passed on as given. The match starts at the chat id
  // and leaves the encoding of the scope before it open.
  EXPECT_THAT(*json, ::testing::HasSubstr(
                         R"("chat_id":"chat","tool_name":"command.run","tool_title":"Run command",)"
                         R"("description":"make test","options":[{"id":"allow_once","name":"Allow once",)"
                         R"("kind":"allow_once"},{"id":"reject_once","name":"Reject","kind":"reject_once"}],)"
                         R"("operation":{"capability":"command.run","command":" make test ","cwd":"sub"}})"));
}

TEST(OperationPermissionTest, LeaseChecks) {
  struct Case {
    const char* name;
    // Takes the optional itself and not the lease inside it, so that the "missing" row can empty
    // it.
    std::function<void(std::optional<runnerproto::CapabilityLease>&)> change;
    const char* error;  // "" when accepted
    const char* code;
  };
  // Accepted rows come first, then the refusals in the order in which the rules are applied.
  // Blanks around a capability are forgiven but blanks in the chat id are not: "chat " differs
  // from "chat" and is a scope mismatch. An unset capability list grants nothing.
  const Case cases[] = {
      {"good", [](auto&) {}, "", ""},
      {"other execution context", [](auto& l) { l->scope->execution_context_id = "exec-2"; }, "", ""},
      {"capability with blanks", [](auto& l) { l->capabilities = std::vector<std::string>{" fs.write "}; }, "", ""},
      {"missing", [](auto& l) { l.reset(); }, "permission response did not include a capability lease",
       "capability_denied"},
      {"blank id", [](auto& l) { l->lease_id = "  "; }, "permission response did not include a capability lease",
       "capability_denied"},
      {"capability in capitals", [](auto& l) { l->capabilities = std::vector<std::string>{"FS.WRITE"}; },
       "permission response lease does not grant operation", "capability_denied"},
      {"no capabilities", [](auto& l) { l->capabilities.reset(); },
       "permission response lease does not grant operation", "capability_denied"},
      {"expires now", [](auto& l) { l->expires_at = kNow; }, "permission response lease expired",
       "capability_expired"},
      {"zero expiry", [](auto& l) { l->expires_at = base::Time(); }, "permission response lease expired",
       "capability_expired"},
      {"no scope", [](auto& l) { l->scope.reset(); }, "permission response lease scope does not match operation",
       "capability_scope_mismatch"},
      {"other turn", [](auto& l) { l->scope->turn_id = "turn-2"; },
       "permission response lease scope does not match operation", "capability_scope_mismatch"},
      {"acp session added", [](auto& l) { l->scope->acp_session_id = "s"; },
       "permission response lease scope does not match operation", "capability_scope_mismatch"},
      {"environment differs", [](auto& l) { l->scope->environment_id = "env"; },
       "permission response lease scope does not match operation", "capability_scope_mismatch"},
      {"chat id with a blank", [](auto& l) { l->scope->chat_id = "chat "; },
       "permission response lease scope does not match operation", "capability_scope_mismatch"},
      // The capability is checked before the expiry.
      {"wrong capability and expired",
       [](auto& l) {
         l->capabilities = std::vector<std::string>{"fs.read"};
         l->expires_at = kNow;
       },
       "permission response lease does not grant operation", "capability_denied"},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so one row's change cannot leak into the next.
    std::optional<runnerproto::CapabilityLease> lease = GoodLease();
    c.change(lease);
    runnerproto::OperationResult r = ValidatePermissionOperationLease(lease, WriteOp(), kNow);
    // An empty expected error stands for acceptance, so one column drives both the flag and the
    // text.
    EXPECT_EQ(r.ok, std::string(c.error).empty()) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.error_code, c.code) << c.name;
  }
}

TEST(OperationPermissionTest, Answers) {
  // Good in every respect but its expiry, which equals the checking time.
  runnerproto::CapabilityLease expired = GoodLease();
  expired.expires_at = kNow;
  struct Case {
    const char* name;
    std::optional<std::string> answer;
    const char* error;  // "" when granted
    const char* code;
  };
  // The "rejected" row carries a good lease, so its refusal can come only from the chosen option.
  // Outcome and option are matched exactly: "Selected" and "allow_once " are both denials. A null
  // result decodes and is then denied, while an answer of the wrong type counts as a failed
  // request.
  const Case cases[] = {
      {"allowed", AnswerWithLease("selected", "allow_once", GoodLease()), "", ""},
      {"input raised is not read", R"({"outcome":"selected","option_id":"allow_once","input_raised":true,"lease":)" +
                                       base::Encode(GoodLease()).value() + "}",
       "", ""},
      {"rejected", AnswerWithLease("selected", "reject_once", GoodLease()), "permission denied", "capability_denied"},
      {"cancelled", R"({"outcome":"cancelled"})", "permission denied", "capability_denied"},
      {"outcome in capitals", AnswerWithLease("Selected", "allow_once", GoodLease()), "permission denied",
       "capability_denied"},
      {"option with a blank", AnswerWithLease("selected", "allow_once ", GoodLease()), "permission denied",
       "capability_denied"},
      {"null result", "null", "permission denied", "capability_denied"},
      {"no lease", R"({"outcome":"selected","option_id":"allow_once"})",
       "permission response did not include a capability lease", "capability_denied"},
      {"expired lease", AnswerWithLease("selected", "allow_once", expired), "permission response lease expired",
       "capability_expired"},
      {"call fails", std::nullopt, "permission request failed", "capability_denied"},
      {"undecodable answer", R"({"outcome":7})", "permission request failed", "capability_denied"},
  };
  for (const Case& c : cases) {
    ScriptedPort port;
    port.answer = c.answer;
    OperationPermissionOutcome out =
        RequestOperationPermission(port, base::Context::Background(), WriteOp(), [] { return kNow; });
    // Holds for the failing rows too: a failed call is not tried again.
    EXPECT_EQ(port.calls, 1) << c.name;
    EXPECT_EQ(port.method, "permission/request") << c.name;
    const bool granted = std::string(c.error).empty();
    EXPECT_EQ(out.result.ok, granted) << c.name;
    EXPECT_EQ(out.result.error, c.error) << c.name;
    EXPECT_EQ(out.result.error_code, c.code) << c.name;
    // A refusal must hand out no lease, even where the answer contained one, as in the "rejected"
    // and "expired lease" rows.
    EXPECT_EQ(out.lease.has_value(), granted) << c.name;
    if (granted) {
      EXPECT_EQ(out.lease->lease_id, "lease-1") << c.name;
    }
  }
}

TEST(OperationPermissionTest, RefusedWithoutAskingTheEngine) {
  struct Case {
    const char* name;
    std::string chat_id;
    bool notification;
    const char* error;
  };
  const Case cases[] = {
      {"no chat id", "", false, "permission request requires scope.chat_id"},
      {"blank chat id", "  ", false, "permission request requires scope.chat_id"},
      {"from a notification", "chat", true, "permission request failed"},
  };
  for (const Case& c : cases) {
    ScriptedPort port;
    // The port would grant if it were asked, so a refusal together with a count of zero shows that
    // the decision falls before anything is sent.
    port.answer = AnswerWithLease("selected", "allow_once", GoodLease());
    OperationPermissionRequest op = WriteOp();
    op.scope.chat_id = c.chat_id;
    base::Context ctx = base::Context::Background();
    if (c.notification) ctx = WithNotificationContext(ctx);
    OperationPermissionOutcome out = RequestOperationPermission(port, ctx, op, [] { return kNow; });
    EXPECT_EQ(port.calls, 0) << c.name;
    EXPECT_FALSE(out.result.ok) << c.name;
    EXPECT_EQ(out.result.error, c.error) << c.name;
    EXPECT_EQ(out.result.error_code, "capability_denied") << c.name;
    EXPECT_FALSE(out.lease) << c.name;
  }
}

TEST(OperationPermissionTest, ChatIDIsSentAsGiven) {
  ScriptedPort port;
  // Any answer that decodes will do, because the expectation looks at the params that were sent
  // and not at the outcome.
  port.answer = R"({"outcome":"cancelled"})";
  OperationPermissionRequest op = WriteOp();
  op.scope.chat_id = " chat ";
  RequestOperationPermission(port, base::Context::Background(), op);
  // The leading brace closes the scope object, which ties the match to the payload's own chat id
  // and not to the one inside the scope. Its blanks must still be there.
  EXPECT_THAT(port.params, ::testing::HasSubstr(R"(},"chat_id":" chat ","tool_name":"fs.write")"));
}

}  // namespace
}  // namespace kelvara::runner
