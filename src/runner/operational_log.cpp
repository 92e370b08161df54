/*
 * Builds the log records that tell the engine of failed turns and failed project materialisations,
 * and filters the texts that may travel with them. Both builders send their failure code through
 * the same filter, so free text is replaced by a fixed code. The check of turn ids stands apart,
 * and the builders do not apply it. All functions work on their arguments alone and share no
 * state.
 */
#include "runner/operational_log.h"

#include "base/unicode.h"

namespace kelvara::runner {
namespace {

bool IsLowerAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsLowerAlpha(c) || (c >= 'A' && c <= 'Z') || IsDigit(c); }

}  // namespace

std::string SafeOperationalFailureCode(std::string_view code, std::string_view fallback) {
  const std::string_view trimmed = base::TrimSpace(code);
  // The length is taken after trimming, so 64 letters with blanks around them still pass. The test
  // for empty must come first, as front() needs a byte to read.
  if (trimmed.empty() || trimmed.size() > 64 || !IsLowerAlpha(trimmed.front())) {
    return std::string(fallback);
  }
  for (char c : trimmed) {
    if (!IsLowerAlpha(c) && !IsDigit(c) && c != '_') return std::string(fallback);
  }
  return std::string(trimmed);
}

std::optional<runnerproto::RunnerOperationalLog> RunnerOperationalLogForMessage(
    const Message& message, base::Time now) {
  const auto* lifecycle = std::get_if<runnerproto::TurnLifecycle>(&message);
  // The null test must stay first: a message of another type gives no lifecycle to read the status
  // from.
  if (lifecycle == nullptr || base::TrimSpace(lifecycle->status) != runnerproto::kTurnFailed) {
    return std::nullopt;
  }
  std::string code(runnerproto::kDefaultTurnFailureCode);
  if (lifecycle->wire_error) {
    code = SafeOperationalFailureCode(lifecycle->wire_error->normalized.issue_kind,
                                      runnerproto::kDefaultTurnFailureCode);
  }
  runnerproto::RunnerOperationalLog log;
  log.occurred_at = now.UTC();
  log.level = runnerproto::kOperationalLogError;
  log.event = runnerproto::kEventRunnerTurnFailed;
  log.turn_id = lifecycle->turn_id;
  log.failure_code = std::move(code);
  return log;
}

runnerproto::RunnerOperationalLog ProjectMaterializationOperationalLog(
    std::string_view failure_code, base::Time now) {
  runnerproto::RunnerOperationalLog log;
  log.occurred_at = now.UTC();
  log.level = runnerproto::kOperationalLogError;
  log.event = runnerproto::kEventRunnerProjectMaterializationFailed;
  log.failure_code =
      SafeOperationalFailureCode(failure_code, runnerproto::kDefaultMaterializationFailureCode);
  return log;
}

bool IsForwardableTurnID(std::string_view turn_id) {
  if (turn_id.empty() || turn_id.size() > 128 || !IsAlnum(turn_id.front())) return false;
  // The first byte has already met the narrower rule, so "a-" passes and "-a" does not. For an id
  // of one byte the rest is empty and the loop does not run.
  for (char c : turn_id.substr(1)) {
    if (!IsAlnum(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
  }
  return true;
}

}  // namespace kelvara::runner
