/*
 * Pins the filter for failure codes, the records built from messages and from materialisation
 * failures, and the pattern for turn ids, mostly with tables of input and expected result.
 * FailedLifecycle supplies the messages, and expected texts are written out in full, so a changed
 * constant shows up here.
 */
#include "runner/operational_log.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace kelvara::runner {
namespace {

TEST(SafeOperationalFailureCodeTest, KeepsOnlySnakeCaseCodes) {
  struct Case {
    std::string code;
    std::string want;
  };
  // The pair of 64 and 65 letters marks the length limit. The last row holds a two-byte UTF-8
  // letter, whose bytes lie outside the allowed range.
  const std::vector<Case> cases = {
      {"provider_timeout", "provider_timeout"},
      {"  spaced_code \n", "spaced_code"},
      {"a", "a"},
      {"x9_", "x9_"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), "fallback"},
      {"", "fallback"},
      {"   ", "fallback"},
      {"Capital", "fallback"},
      {"has space", "fallback"},
      {"9starts_with_digit", "fallback"},
      {"_leading", "fallback"},
      {"dash-code", "fallback"},
      {"caf\xc3\xa9", "fallback"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SafeOperationalFailureCode(c.code, "fallback"), c.want) << c.code;
  }
}

// The status is a parameter, so the helper also builds lifecycles that did not fail. These still
// carry a wire error, which shows that the status decides and not the error.
runnerproto::TurnLifecycle FailedLifecycle(std::string status, std::string issue_kind) {
  runnerproto::TurnLifecycle lifecycle;
  lifecycle.turn_id = "turn-1";
  lifecycle.status = std::move(status);
  runnerproto::WireError err;
  err.message = "boom";
  err.normalized.issue_kind = std::move(issue_kind);
  lifecycle.wire_error = err;
  return lifecycle;
}

TEST(RunnerOperationalLogForMessageTest, OnlyFailedLifecyclesAreReported) {
  // An hour off UTC, so that the conversion can be seen: the record must keep the instant and lose
  // the offset.
  const base::Time now = base::Time::FromUnix(1700000000, 5).InOffset(3600);
  struct Case {
    Message message;
    std::optional<std::string> code;  // nullopt: no record
  };
  // Differs from an empty issue kind in having no wire error at all, and both must give the
  // default code.
  runnerproto::TurnLifecycle no_wire_error = FailedLifecycle("failed", "");
  no_wire_error.wire_error.reset();
  const std::vector<Case> cases = {
      {FailedLifecycle("failed", "context_length"), "context_length"},
      {FailedLifecycle(" failed\t", "context_length"), "context_length"},
      {FailedLifecycle("failed", "Context Length"), "runner_failed"},
      {FailedLifecycle("failed", std::string(65, 'k')), "runner_failed"},
      {FailedLifecycle("failed", ""), "runner_failed"},
      {no_wire_error, "runner_failed"},
      {FailedLifecycle("completed", "context_length"), std::nullopt},
      {FailedLifecycle("cancelled", ""), std::nullopt},
      {runnerproto::TurnEvent{}, std::nullopt},
      {Message{}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<runnerproto::RunnerOperationalLog> log =
        RunnerOperationalLogForMessage(c.message, now);
    // Stops the test on a mismatch, because the lines below read through both optionals.
    ASSERT_EQ(log.has_value(), c.code.has_value()) << MessageTypeName(c.message);
    if (!log) continue;
    EXPECT_EQ(log->failure_code, *c.code);
    EXPECT_EQ(log->level, "error");
    EXPECT_EQ(log->event, "runner_turn_failed");
    EXPECT_EQ(log->turn_id, "turn-1");
    EXPECT_EQ(log->occurred_at, now);
    EXPECT_EQ(log->occurred_at.Offset(), 0);
  }
}

TEST(ProjectMaterializationOperationalLogTest, NamesNoTurn) {
  const base::Time now = base::Time::FromUnix(1700000000, 0);
  runnerproto::RunnerOperationalLog log = ProjectMaterializationOperationalLog("", now);
  // The expected text has no turn id member, so an unset turn id is left out and not sent as
  // empty. The empty code gives the default.
  EXPECT_EQ(base::Encode(log).value(),
            R"({"occurred_at":"2023-11-14T22:13:20Z","level":"error",)"
            R"("event":"runner_project_materialization_failed",)"
            R"("failure_code":"project_materialization_failed"})");
  EXPECT_EQ(ProjectMaterializationOperationalLog(" git_clone_failed ", now).failure_code,
            "git_clone_failed");
  EXPECT_EQ(ProjectMaterializationOperationalLog("Bad Code", now).failure_code,
            "project_materialization_failed");
}

TEST(IsForwardableTurnIDTest, Pattern) {
  struct Case {
    std::string id;
    bool want;
  };
  // A trailing newline is refused, which a pattern matcher whose end anchor tolerates one would
  // let through.
  const std::vector<Case> cases = {
      {"turn-1", true},
      {"T", true},
      {"01HX.abc_def:ghi-jkl", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"-leading", false},
      {".leading", false},
      {"has space", false},
      {"slash/inside", false},
      {"newline\n", false},
      {"caf\xc3\xa9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsForwardableTurnID(c.id), c.want) << c.id;
}

}  // namespace
}  // namespace kelvara::runner
