// One classification for every agent failure that reaches a user: a stable
// name and code, the stage it happened at, an issue kind with a display
// summary, and a recovery hint (sign in, pick another model, or nothing).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "providers/acp/types.h"
#include "runnerproto/wire_error.h"

namespace kelvara::acp {

// Stages, as callers pass them.
inline constexpr std::string_view kStageProcessStart = "process_start";
inline constexpr std::string_view kStageInitialize = "initialize";
inline constexpr std::string_view kStageSessionNew = "session_new";
inline constexpr std::string_view kStageSessionLoad = "session_load";
inline constexpr std::string_view kStageMCPMount = "mcp_mount";
inline constexpr std::string_view kStageSessionPrompt = "session_prompt";
inline constexpr std::string_view kStageApply = "apply";
inline constexpr std::string_view kStageProcessIO = "process_io";

// Recovery kinds.
inline constexpr std::string_view kRecoveryNone = "none";
inline constexpr std::string_view kRecoveryAuthenticate = "authenticate";
inline constexpr std::string_view kRecoverySelectModel = "select_model";

// What is known of the agent process behind a failure.
using ProcessDiagnosticEvidence = runnerproto::WireProcessDiagnostics;

struct NormalizedError {
  std::string name;
  std::int64_t code = 0;
  std::string message;
  std::string data;
  std::string stage;
  std::string issue_kind;
  std::string display_summary;
  // Attached by the agent process, never by ClassifyError; written first.
  std::optional<ProcessDiagnosticEvidence> diagnostics = std::nullopt;
  bool operator==(const NormalizedError&) const = default;
  static constexpr auto JsonFields() {
    using T = NormalizedError;
    return base::JsonRecord("acp.NormalizedError",
                            base::JsonField("diagnostics", &T::diagnostics, base::kNullable),
                            base::JsonField("name", &T::name),
                            base::JsonField("code", &T::code), base::JsonField("message", &T::message),
                            base::JsonField("data", &T::data, base::kOmitEmpty),
                            base::JsonField("stage", &T::stage),
                            base::JsonField("issue_kind", &T::issue_kind, base::kOmitEmpty),
                            base::JsonField("display_summary", &T::display_summary, base::kOmitEmpty));
  }
};

struct RecoveryHint {
  std::string kind;
  bool user_actionable = false;
  bool operator==(const RecoveryHint&) const = default;
  static constexpr auto JsonFields() {
    using T = RecoveryHint;
    return base::JsonRecord("acp.RecoveryHint", base::JsonField("kind", &T::kind),
                            base::JsonField("user_actionable", &T::user_actionable));
  }
};

// A classified failure. As an Error (ToError) its text is Error() and it
// wraps the cause, so callers can still test for the cause.
struct ClassifiedError {
  std::optional<base::Error> cause;
  NormalizedError normalized;
  RecoveryHint recovery;
  std::optional<std::vector<AuthMethod>> auth_methods;
  std::string user_message;

  // The cause's text, else the normalised message.
  std::string Error() const;
  // A non-blank user message; else the cause's text when the normalised
  // message is blank; else the normalised message.
  std::string MessageForUser() const;
  base::Error ToError() const;
};

// nullopt when there is no error. An error that already carries a
// ClassifiedError keeps its classification: only an empty stage is filled,
// the sign-in methods are merged after its own and a non-blank user
// message replaces its own.
std::optional<ClassifiedError> ClassifyError(const std::optional<base::Error>& err,
                                             std::string_view stage,
                                             const std::optional<std::vector<AuthMethod>>& auth_methods,
                                             std::string_view user_message);

// The lists in order, each normalised; a method enters only when none
// before it has the same type, name, address, description, arguments and
// environment (the id does not count). nullopt when no method is left.
std::optional<std::vector<AuthMethod>> MergeAuthMethods(
    std::initializer_list<const std::optional<std::vector<AuthMethod>>*> lists);

// Readers of a JSON-RPC error's data; all give nothing for empty data.
std::string ExtractMessageFromRPCData(const base::RawJSON& data);
std::string ExtractErrorKindFromRPCData(const base::RawJSON& data);
std::optional<std::vector<AuthMethod>> ExtractAuthMethodsFromRPCErrorData(const base::RawJSON& data);
std::string NormalizeRPCErrorData(const base::RawJSON& data);

// The lower-cased text reports a model the agent does not support.
bool IsUnsupportedModelError(std::string_view text);

}  // namespace kelvara::acp
