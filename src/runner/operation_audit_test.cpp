/*
 * Checks the audit helpers on values built in memory, with no client or sink involved. The simpler
 * helpers run through tables of cases, each printing its inputs on failure. The event tests start
 * from CompleteScope(), whose values such as "turn" and "chat" reappear in the expectations, and
 * vary the scope or the result. Two of them also encode the event, to fix its JSON form as well as
 * its fields.
 */
#include "runner/operation_audit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/json.h"
#include "runner/runner_testing.h"

namespace kelvara::runner {
namespace {

TEST(OperationAuditTest, CompleteTurnScope) {
  struct Case {
    const char* name;
    std::function<void(runnerproto::ExecutionScope&)> change;
    bool complete;
  };
  // One case leaves the scope whole, one empties fields that are not required, and the rest each
  // spoil a single required field, so a failure points at that field.
  const Case cases[] = {
      {"all ten fields", [](auto&) {}, true},
      {"optional fields empty", [](auto& s) { s.execution_context_id = s.environment_id = s.acp_session_id = ""; },
       true},
      {"session id with a leading blank", [](auto& s) { s.session_id = " sess"; }, false},
      {"turn id with a trailing line feed", [](auto& s) { s.turn_id = "turn\n"; }, false},
      {"provider name empty", [](auto& s) { s.provider_name = ""; }, false},
      {"account id blank", [](auto& s) { s.account_id = "  "; }, false},
      {"root chat empty", [](auto& s) { s.root_chat_id = ""; }, false},
      {"workspace project empty", [](auto& s) { s.workspace_project_id = ""; }, false},
  };
  for (const Case& c : cases) {
    // A fresh scope for each case keeps one case's change from leaking into the next.
    runnerproto::ExecutionScope s = CompleteScope();
    c.change(s);
    EXPECT_EQ(HasCompleteTurnAuditScope(s), c.complete) << c.name;
  }
}

TEST(OperationAuditTest, StatusFromResult) {
  struct Case {
    bool ok;
    const char* code;
    const char* status;
  };
  // The second row shows that ok outranks the code. The padded codes show trimming, and
  // "Capability_Denied" shows that letter case matters.
  const Case cases[] = {
      {true, "", "success"},
      {true, "capability_denied", "success"},
      {false, "cancelled", "cancelled"},
      {false, " context_cancelled ", "cancelled"},
      {false, "capability_denied", "denied"},
      {false, "capability_expired", "denied"},
      {false, "capability_scope_mismatch\t", "denied"},
      {false, "capability_unsupported", "error"},
      {false, "Capability_Denied", "error"},
      {false, "", "error"},
  };
  for (const Case& c : cases) {
    runnerproto::OperationResult r;
    r.ok = c.ok;
    r.error_code = c.code;
    EXPECT_EQ(AuditStatusFromOperationResult(r), c.status) << c.ok << " " << c.code;
  }
}

TEST(OperationAuditTest, MergeTrimsAndDropsBlanks) {
  AuditDetails target = {{"keep", "old"}, {"over", "old"}};
  // " over " must land on the existing key "over" once trimmed. The next three entries are dropped
  // for a white-space value, an empty key and an empty value, while "keep" has no counterpart and
  // stays.
  MergeAuditDetails(target, {{" over ", " new "}, {"blank", "  "}, {"", "value"}, {"purpose", ""}, {"x", "1"}});
  EXPECT_EQ(target, (AuditDetails{{"keep", "old"}, {"over", "new"}, {"x", "1"}}));
}

TEST(OperationAuditTest, FirstValue) {
  // Two blanks are passed over, " b " is returned trimmed, and "c" is not reached.
  EXPECT_EQ(FirstAuditValue({"", "  ", " b ", "c"}), "b");
  EXPECT_EQ(FirstAuditValue({"", " "}), "");
  EXPECT_EQ(FirstAuditValue({}), "");
}

TEST(OperationAuditTest, SkillInstallReference) {
  struct Case {
    const char* source;
    const char* skill;
    const char* ref;
  };
  // The third row has an "@" in the source, so the different skill id is ignored. The last three
  // leave out one side or both.
  const Case cases[] = {
      {"owner/repo", "pdf", "owner/repo@pdf"},
      {" owner/repo ", " pdf ", "owner/repo@pdf"},
      {"owner/repo@pdf", "other", "owner/repo@pdf"},
      {"", "pdf", "pdf"},
      {"owner/repo", "", "owner/repo"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    runnerproto::SkillInstallRequest req;
    req.source = c.source;
    req.skill_id = c.skill;
    EXPECT_EQ(SkillInstallRefForAudit(req), c.ref) << c.source << " " << c.skill;
  }
}

TEST(OperationAuditTest, SkillInstallDetailsPreferTheResponseReference) {
  runnerproto::SkillInstallRequest req;
  req.source = "owner/repo";
  req.skill_id = "pdf";
  req.global = true;
  runnerproto::SkillInstallResponse resp;
  // The response is still empty here, so the reference is composed from the request, and the unset
  // chat_provider must not appear as a key.
  EXPECT_EQ(SkillInstallAuditDetails(req, resp),
            (AuditDetails{{"global", "true"}, {"install_ref", "owner/repo@pdf"}, {"skill_id", "pdf"},
                          {"source", "owner/repo"}}));
  // Now the response's reference wins over the composed "owner/repo@pdf", and it is trimmed like
  // the other values.
  resp.install_ref = " owner/repo@pdf#v2 ";
  req.chat_provider = "codex";
  req.global = false;
  EXPECT_EQ(SkillInstallAuditDetails(req, resp),
            (AuditDetails{{"chat_provider", "codex"}, {"global", "false"}, {"install_ref", "owner/repo@pdf#v2"},
                          {"skill_id", "pdf"}, {"source", "owner/repo"}}));
}

TEST(OperationAuditTest, NoEventForAnIncompleteScope) {
  runnerproto::ExecutionScope s = CompleteScope();
  s.provider_name = "";
  runnerproto::OperationResult r;
  // The result is a success with its own audit id, which leaves the scope as the only reason for
  // no event.
  r.ok = true;
  r.audit_id = "audit_service";
  // Stays false only if the builder returns before it reaches the mutator.
  bool mutated = false;
  EXPECT_FALSE(TurnScopedControlAuditEvent("file_write", [&](auto&) { mutated = true; }, s, r));
  EXPECT_FALSE(mutated);
}

TEST(OperationAuditTest, EventFromAFailedResult) {
  runnerproto::OperationResult r;
  r.ok = false;
  // Error, code and audit id are all padded, so the expectations below hold only if each is
  // trimmed.
  r.error = "  disk full \n";
  r.error_code = " write_failed ";
  r.duration_ms = 12;
  r.audit_id = "  audit_given  ";
  // The builder does not set the path itself, so "a.txt" in the event proves that the mutator ran.
  auto event = TurnScopedControlAuditEvent(
      "file_write", [](runnerproto::AuditEvent& e) { e.path = "a.txt"; }, CompleteScope(), r);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->audit_id, "audit_given");
  EXPECT_EQ(event->turn_id, "turn");
  EXPECT_EQ(event->chat_id, "chat");
  EXPECT_EQ(event->op, "file_write");
  EXPECT_EQ(event->status, "error");
  EXPECT_EQ(event->error_message, "disk full");
  EXPECT_EQ(event->details, (AuditDetails{{"error_code", "write_failed"}}));
  auto json = base::Encode(*event);
  ASSERT_TRUE(json);
  // Comparing the whole text fixes the key order too. The duration 12 is written as the string
  // "12", and turn_id and chat_id appear both inside the scope and beside it.
  EXPECT_EQ(*json,
            R"({"audit_id":"audit_given","scope":{"account_id":"acct","workspace_id":"ws","workspace_project_id":"proj",)"
            R"("runner_id":"runner","root_chat_id":"root","chat_id":"chat","session_id":"sess","turn_id":"turn",)"
            R"("provider_type":"acp","provider_name":"claude"},"turn_id":"turn","chat_id":"chat","op":"file_write",)"
            R"("path":"a.txt","status":"error","duration_ms":"12","error_message":"disk full",)"
            R"("details":{"error_code":"write_failed"}})");
}

TEST(OperationAuditTest, EventFromASuccessHasAFreshIDAndNoDetails) {
  runnerproto::OperationResult r;
  r.ok = true;
  // Text on an ok result must not reach the event, which the checks on error_message below
  // confirm.
  r.error = "ignored when ok";
  // nullptr becomes an empty mutator, which the builder has to skip, since calling an empty
  // std::function throws.
  auto event = TurnScopedControlAuditEvent("terminal_close", nullptr, CompleteScope(), r);
  ASSERT_TRUE(event);
  // A ULID is 26 characters of Crockford base32, which leaves out I, L, O and U; hence the gaps in
  // the character class.
  EXPECT_THAT(event->audit_id, ::testing::MatchesRegex("audit_[0-9A-HJKMNP-TV-Z]{26}"));
  EXPECT_EQ(event->status, "success");
  EXPECT_FALSE(event->error_message);
  auto json = base::Encode(*event);
  ASSERT_TRUE(json);
  // Searches for the bare key name, so an empty map written as "details":{} would fail as well.
  EXPECT_THAT(*json, ::testing::Not(::testing::HasSubstr("details")));
  EXPECT_THAT(*json, ::testing::Not(::testing::HasSubstr("error_message")));
  // The result carries no audit id, so building from it twice must give two different ids.
  auto again = TurnScopedControlAuditEvent("terminal_close", nullptr, CompleteScope(), r);
  EXPECT_NE(again->audit_id, event->audit_id);
}

TEST(OperationAuditTest, OkResultStillCarriesItsCode) {
  runnerproto::OperationResult r;
  r.ok = true;
  // A code without a failure: the status comes from ok, but the detail is recorded all the same.
  r.error_code = "partial";
  auto event = TurnScopedControlAuditEvent("git_stage", nullptr, CompleteScope(), r);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->details, (AuditDetails{{"error_code", "partial"}}));
}

}  // namespace
}  // namespace kelvara::runner
