// The engine's direct control of a chat's agent session: connect, read its
// state, set its mode or a configuration option, switch debug capture,
// stop the agent process, and cancel a request ("request/cancel").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "runnerproto/acp_provider_spec.h"
#include "runnerproto/execution_scope.h"
#include "runnerproto/kelvara_tools.h"
#include "runnerproto/remote_mcp_bundle.h"
#include "runnerproto/request_id.h"
#include "runnerproto/turn_dispatch.h"
#include "runnerproto/turn_status.h"
#include "runnerproto/wire_numbers.h"

namespace kelvara::runnerproto {

// These strings are what the two sides exchange to name a method, so a changed value must reach
// the engine and the runner together.
inline constexpr std::string_view kMethodSessionConnect = "session/connect";
inline constexpr std::string_view kMethodSessionStateGet = "session/state/get";
inline constexpr std::string_view kMethodSessionModeSet = "session/mode/set";
inline constexpr std::string_view kMethodSessionConfigSet = "session/config/set";
inline constexpr std::string_view kMethodSessionDebugSet = "session/debug/set";
inline constexpr std::string_view kMethodSessionRuntimeConfigSet = "session/runtime-config/set";
inline constexpr std::string_view kMethodSessionProcessStop = "session/process/stop";
inline constexpr std::string_view kMethodRequestCancel = "request/cancel";

// "session/connect": start (or load, with "resume_acp_session_id") the
// chat's agent session, with the same tool bundles and launch description a
// dispatch carries. Answered with the session's snapshot.
struct ConnectACPSessionRequest {
  std::string chat_id;
  // Written even when empty, unlike in the state, mode and config requests below, which drop an
  // empty workspace_id.
  std::string workspace_id;
  std::string account_id;
  std::string user_id;
  // Unset and present-but-blank are different states for an optional object: unset leaves the key
  // out, while a present one is written with whatever fields it holds.
  std::optional<TurnExecutionIdentity> execution;
  std::string snapshot_authority_id;
  ExecutionScope scope;
  std::string provider;
  std::optional<RemoteMCPBundle> remote_mcp;
  std::optional<KelvaraTools> kelvara_tools;
  std::optional<SorvelEvaluation> sorvel_evaluation;
  std::string working_dir;
  // With kOmitEmpty, false counts as empty and its key is dropped, so a reader must take a missing
  // key as false.
  bool use_runner_temporary_workdir = false;
  // Empty asks for a new session, and the key is then absent from the text; a non-empty id asks to
  // load that session.
  std::string resume_acp_session_id;
  std::optional<ACPConfigCacheProvenance> config_cache_provenance;
  std::optional<ACPProviderSpec> acp_provider;
  std::optional<FactoryAgent> factory_agent;
  std::string session_context;

  // Ties each member to its JSON key and to the handling of an empty value. A member added above
  // but not listed here still compiles, yet is not carried in the JSON, so both places have to
  // change together.
  static constexpr auto JsonFields() {
    using T = ConnectACPSessionRequest;
    // A field without an option is written even when empty, kOmitEmpty drops an empty value, and
    // kNullable drops an unset optional. A default request therefore still writes four keys:
    // "chat_id", "workspace_id", "scope" and "provider".
    return base::JsonRecord(
        "runnerproto.ConnectACPSessionRequest", base::JsonField("chat_id", &T::chat_id),
        base::JsonField("workspace_id", &T::workspace_id),
        base::JsonField("account_id", &T::account_id, base::kOmitEmpty),
        base::JsonField("user_id", &T::user_id, base::kOmitEmpty),
        base::JsonField("execution", &T::execution, base::kNullable),
        base::JsonField("snapshot_authority_id", &T::snapshot_authority_id, base::kOmitEmpty),
        base::JsonField("scope", &T::scope), base::JsonField("provider", &T::provider),
        base::JsonField("remote_mcp", &T::remote_mcp, base::kNullable),
        base::JsonField("kelvara_tools", &T::kelvara_tools, base::kNullable),
        base::JsonField("sorvel_evaluation", &T::sorvel_evaluation, base::kNullable),
        base::JsonField("working_dir", &T::working_dir, base::kOmitEmpty),
        base::JsonField("use_runner_temporary_workdir", &T::use_runner_temporary_workdir,
                        base::kOmitEmpty),
        base::JsonField("resume_acp_session_id", &T::resume_acp_session_id, base::kOmitEmpty),
        base::JsonField("config_cache_provenance", &T::config_cache_provenance, base::kNullable),
        base::JsonField("acp_provider", &T::acp_provider, base::kNullable),
        base::JsonField("factory_agent", &T::factory_agent, base::kNullable),
        base::JsonField("session_context", &T::session_context, base::kOmitEmpty));
  }
};
// A new message type needs this line and the matching KV_JSON_DEFINE in session_control.cpp.
KV_JSON_DECLARE(ConnectACPSessionRequest);

// "session/state/get": the chat's current session snapshot.
struct ACPSessionStateRequest {
  std::string chat_id;
  std::string workspace_id;
  std::string account_id;
  std::string user_id;
  std::string snapshot_authority_id;

  static constexpr auto JsonFields() {
    using T = ACPSessionStateRequest;
    // Only "chat_id" is written unconditionally. With chat "c1" and the other four members empty,
    // the text is {"chat_id":"c1"}.
    return base::JsonRecord(
        "runnerproto.ACPSessionStateRequest", base::JsonField("chat_id", &T::chat_id),
        base::JsonField("workspace_id", &T::workspace_id, base::kOmitEmpty),
        base::JsonField("account_id", &T::account_id, base::kOmitEmpty),
        base::JsonField("user_id", &T::user_id, base::kOmitEmpty),
        base::JsonField("snapshot_authority_id", &T::snapshot_authority_id, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(ACPSessionStateRequest);

// "session/mode/set": switch the session to another mode.
struct SetACPSessionModeRequest {
  std::string chat_id;
  std::string workspace_id;
  std::string account_id;
  std::string user_id;
  // Has no omit option, so an empty mode is sent as "mode_id":"" and the receiver can see it
  // instead of finding the key gone.
  std::string mode_id;
  std::string snapshot_authority_id;

  static constexpr auto JsonFields() {
    using T = SetACPSessionModeRequest;
    return base::JsonRecord(
        "runnerproto.SetACPSessionModeRequest", base::JsonField("chat_id", &T::chat_id),
        base::JsonField("workspace_id", &T::workspace_id, base::kOmitEmpty),
        base::JsonField("account_id", &T::account_id, base::kOmitEmpty),
        base::JsonField("user_id", &T::user_id, base::kOmitEmpty),
        base::JsonField("mode_id", &T::mode_id),
        base::JsonField("snapshot_authority_id", &T::snapshot_authority_id, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(SetACPSessionModeRequest);

// "session/config/set": set one configuration option of the session.
struct SetACPSessionConfigOptionRequest {
  std::string chat_id;
  std::string workspace_id;
  std::string account_id;
  std::string user_id;
  std::string config_id;
  // Carried as text whatever the option holds, so a number or a switch has to be put in string
  // form by the sender.
  std::string value;
  std::string snapshot_authority_id;

  static constexpr auto JsonFields() {
    using T = SetACPSessionConfigOptionRequest;
    // "value" is written even when empty, which keeps setting an option to "" distinct from
    // sending no value. Chat "c1", option "model" and an empty value give
    // {"chat_id":"c1","config_id":"model","value":""}.
    return base::JsonRecord(
        "runnerproto.SetACPSessionConfigOptionRequest", base::JsonField("chat_id", &T::chat_id),
        base::JsonField("workspace_id", &T::workspace_id, base::kOmitEmpty),
        base::JsonField("account_id", &T::account_id, base::kOmitEmpty),
        base::JsonField("user_id", &T::user_id, base::kOmitEmpty),
        base::JsonField("config_id", &T::config_id), base::JsonField("value", &T::value),
        base::JsonField("snapshot_authority_id", &T::snapshot_authority_id, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(SetACPSessionConfigOptionRequest);

// "session/debug/set": switch debug capture on or off.
struct SetACPDebugEnabledRequest {
  // The request has no chat_id, so it does not single out one chat's session.
  bool enabled = false;

  static constexpr auto JsonFields() {
    using T = SetACPDebugEnabledRequest;
    // Without an omit option, switching off is stated outright as {"enabled":false}; dropping the
    // key would leave the receiver to guess.
    return base::JsonRecord("runnerproto.SetACPDebugEnabledRequest",
                            base::JsonField("enabled", &T::enabled));
  }
};
KV_JSON_DECLARE(SetACPDebugEnabledRequest);

// "session/runtime-config/set": change the runner's runtime configuration;
// an absent (or null) "debug_enabled" leaves debug capture as it is.
struct SetACPRuntimeConfigRequest {
  // The optional keeps three cases apart: unset, false and true. A plain bool would turn an absent
  // key into false and so switch capture off when the sender meant to leave it alone.
  std::optional<bool> debug_enabled;

  static constexpr auto JsonFields() {
    using T = SetACPRuntimeConfigRequest;
    // Unset gives {}, and a set false gives {"debug_enabled":false}. kNullable tests whether the
    // optional is set, not whether its value is false, so an explicit false is kept.
    return base::JsonRecord("runnerproto.SetACPRuntimeConfigRequest",
                            base::JsonField("debug_enabled", &T::debug_enabled, base::kNullable));
  }
};
KV_JSON_DECLARE(SetACPRuntimeConfigRequest);

// "session/process/stop": stop the chat's agent process. The expected
// fields make the stop conditional on the process still being the one the
// engine saw; an empty (zero) one does not constrain.
struct StopACPProcessRequest {
  std::string chat_id;
  std::string reason;
  std::string expected_provider;
  std::string requested_provider;
  // Zero stands for no constraint, so a sender cannot use this field to demand generation 0.
  WireUint64 expected_process_generation;
  std::string expected_process_id;
  std::string expected_acp_session_id;

  static constexpr auto JsonFields() {
    using T = StopACPProcessRequest;
    // For the expected fields an absent key and an empty value mean the same, so kOmitEmpty loses
    // nothing. A stop of chat "c1" with no conditions and no reason is {"chat_id":"c1"}, while
    // adding expected_process_id "p1" limits it to that process.
    return base::JsonRecord(
        "runnerproto.StopACPProcessRequest", base::JsonField("chat_id", &T::chat_id),
        base::JsonField("reason", &T::reason, base::kOmitEmpty),
        base::JsonField("expected_provider", &T::expected_provider, base::kOmitEmpty),
        base::JsonField("requested_provider", &T::requested_provider, base::kOmitEmpty),
        base::JsonField("expected_process_generation", &T::expected_process_generation,
                        base::kOmitEmpty),
        base::JsonField("expected_process_id", &T::expected_process_id, base::kOmitEmpty),
        base::JsonField("expected_acp_session_id", &T::expected_acp_session_id, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(StopACPProcessRequest);

// Why a stop request stopped nothing.
inline constexpr std::string_view kStopSkippedNoProcess = "no_process";
// Part of the message format: a reader compares against this exact text.
inline constexpr std::string_view kStopSkippedProviderMismatch = "provider_mismatch";
inline constexpr std::string_view kStopSkippedRuntimeFenceMismatch = "runtime_fence_mismatch";

// Whether the process was stopped, which one, and if not, why not.
struct StopACPProcessResponse {
  bool stopped = false;
  std::string chat_id;
  std::string provider_name;
  std::string process_id;
  std::string acp_session_id;
  std::string state;
  // A plain string, so the type does not limit it to the three kStopSkipped values above. Code
  // that branches on it needs a path for a value it does not know.
  std::string skipped_reason;

  static constexpr auto JsonFields() {
    using T = StopACPProcessResponse;
    // "stopped" is written even when false, so a skipped stop still states its outcome: with only
    // the reason filled in, the text is {"stopped":false,"skipped_reason":"no_process"}. The other
    // keys appear when they have something to say.
    return base::JsonRecord(
        "runnerproto.StopACPProcessResponse", base::JsonField("stopped", &T::stopped),
        base::JsonField("chat_id", &T::chat_id, base::kOmitEmpty),
        base::JsonField("provider_name", &T::provider_name, base::kOmitEmpty),
        base::JsonField("process_id", &T::process_id, base::kOmitEmpty),
        base::JsonField("acp_session_id", &T::acp_session_id, base::kOmitEmpty),
        base::JsonField("state", &T::state, base::kOmitEmpty),
        base::JsonField("skipped_reason", &T::skipped_reason, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(StopACPProcessResponse);

// "request/cancel" (a notification, both directions): from the engine it
// cancels the runner's handling of an earlier request; from the runner it
// withdraws one of its callbacks.
struct CancelRequest {
  // Names the earlier request, not this message. Both directions share the type and it carries no
  // direction of its own, so the receiver has to look the id up among the requests that came from
  // the sender, not among those it sent itself.
  RequestID request_id;

  static constexpr auto JsonFields() {
    using T = CancelRequest;
    // The id is the whole content of the message, so its key has no omit option.
    return base::JsonRecord("runnerproto.CancelRequest",
                            base::JsonField("request_id", &T::request_id));
  }
};
KV_JSON_DECLARE(CancelRequest);

}  // namespace kelvara::runnerproto
