// The user-facing description of a failure, carried by turn events,
// lifecycles and JSON-RPC error data, with its classified parts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kelvara::runnerproto {

// Absence reasons of a diagnostic excerpt (produced by the safe excerpt).
inline constexpr std::string_view kExcerptNotObserved = "not_observed";
inline constexpr std::string_view kExcerptWithheldSensitive = "withheld_sensitive";

// A bounded, redacted excerpt of a process's standard error.
struct WireDiagnosticExcerpt {
  std::string text;
  bool truncated = false;
  std::string absence_reason;

  bool operator==(const WireDiagnosticExcerpt&) const = default;
  static constexpr auto JsonFields() {
    using T = WireDiagnosticExcerpt;
    return base::JsonRecord("runnerproto.WireDiagnosticExcerpt",
                            base::JsonField("text", &T::text, base::kOmitEmpty),
                            base::JsonField("truncated", &T::truncated),
                            base::JsonField("absence_reason", &T::absence_reason, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(WireDiagnosticExcerpt);

// What was observed of one process: its id, how it ended, its standard
// error, or why it was not observed at all.
struct WireProcessObservation {
  std::optional<std::int64_t> pid;
  std::optional<std::int64_t> exit_code;
  std::string signal;
  std::string exit_absence_reason;  // why no exit was observed
  WireDiagnosticExcerpt stderr_excerpt;
  std::string absence_reason;  // why the process was not observed

  bool operator==(const WireProcessObservation&) const = default;
  static constexpr auto JsonFields() {
    using T = WireProcessObservation;
    return base::JsonRecord(
        "runnerproto.WireProcessObservation",
        base::JsonField("pid", &T::pid, base::kNullable),
        base::JsonField("exit_code", &T::exit_code, base::kNullable),
        base::JsonField("signal", &T::signal, base::kOmitEmpty),
        base::JsonField("exit_absence_reason", &T::exit_absence_reason, base::kOmitEmpty),
        base::JsonField("stderr", &T::stderr_excerpt),
        base::JsonField("absence_reason", &T::absence_reason, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(WireProcessObservation);

// The agent process's observation (flattened) and its native child's.
struct WireProcessDiagnostics {
  WireProcessObservation process;
  WireProcessObservation native_child;

  bool operator==(const WireProcessDiagnostics&) const = default;
  static constexpr auto JsonFields() {
    using T = WireProcessDiagnostics;
    return base::JsonRecord("runnerproto.WireProcessDiagnostics",
                            base::JsonEmbedded(&T::process),
                            base::JsonField("native_child", &T::native_child));
  }
};
KV_JSON_DECLARE(WireProcessDiagnostics);

// Stage names of a normalised error.
inline constexpr std::string_view kStageAgentStart = "agent_start";
inline constexpr std::string_view kStageProviderInstall = "provider_install";
inline constexpr std::string_view kStageProviderStart = "provider_start";
inline constexpr std::string_view kStageProviderStream = "provider_stream";
inline constexpr std::string_view kStageSessionLoad = "session_load";
inline constexpr std::string_view kStageSessionPrompt = "session_prompt";
inline constexpr std::string_view kStageExecution = "execution";
inline constexpr std::string_view kStageExecutionHandoff = "execution_handoff";
inline constexpr std::string_view kStageAttachmentDelivery = "attachment_delivery";
inline constexpr std::string_view kStageSteering = "steering";

// The classified form of a failure.
struct WireNormalizedError {
  WireProcessDiagnostics diagnostics;
  std::string name;
  std::int64_t code = 0;  // the agent's JSON-RPC error code, when there is one
  std::string message;
  std::string data;  // the agent's error data as text
  std::string stage;
  std::string issue_kind;  // stable snake_case kind
  std::string display_summary;

  static constexpr auto JsonFields() {
    using T = WireNormalizedError;
    return base::JsonRecord(
        "runnerproto.WireNormalizedError",
        base::JsonField("diagnostics", &T::diagnostics, base::kOmitEmpty),
        base::JsonField("name", &T::name, base::kOmitEmpty),
        base::JsonField("code", &T::code, base::kOmitEmpty),
        base::JsonField("message", &T::message, base::kOmitEmpty),
        base::JsonField("data", &T::data, base::kOmitEmpty),
        base::JsonField("stage", &T::stage, base::kOmitEmpty),
        base::JsonField("issue_kind", &T::issue_kind, base::kOmitEmpty),
        base::JsonField("display_summary", &T::display_summary, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(WireNormalizedError);

// What the user can do about a failure ("none" when nothing).
struct WireRecovery {
  std::string kind;
  bool user_actionable = false;

  static constexpr auto JsonFields() {
    using T = WireRecovery;
    return base::JsonRecord("runnerproto.WireRecovery", base::JsonField("kind", &T::kind),
                            base::JsonField("user_actionable", &T::user_actionable));
  }
};
KV_JSON_DECLARE(WireRecovery);

// One sign-in method as the agent described it.
struct WireAuthMethod {
  std::string id;
  std::string type;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string name;
  std::string url;
  std::string description;

  static constexpr auto JsonFields() {
    using T = WireAuthMethod;
    return base::JsonRecord("runnerproto.WireAuthMethod",
                            base::JsonField("id", &T::id, base::kOmitEmpty),
                            base::JsonField("type", &T::type),
                            base::JsonField("args", &T::args, base::kOmitEmpty),
                            base::JsonField("env", &T::env, base::kOmitEmpty),
                            base::JsonField("name", &T::name, base::kOmitEmpty),
                            base::JsonField("url", &T::url, base::kOmitEmpty),
                            base::JsonField("description", &T::description, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(WireAuthMethod);

// A user-facing failure. The nested records are always written (they cannot
// be left out, even when every key inside them is).
struct WireError {
  std::string message;
  WireNormalizedError normalized;
  WireRecovery recovery;
  std::vector<WireAuthMethod> auth_methods;
  std::string provider_name;

  static constexpr auto JsonFields() {
    using T = WireError;
    return base::JsonRecord("runnerproto.WireError", base::JsonField("message", &T::message),
                            base::JsonField("normalized", &T::normalized, base::kOmitEmpty),
                            base::JsonField("recovery", &T::recovery, base::kOmitEmpty),
                            base::JsonField("auth_methods", &T::auth_methods, base::kOmitEmpty),
                            base::JsonField("provider_name", &T::provider_name, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(WireError);

}  // namespace kelvara::runnerproto
