// The closed set of turn failure kinds that a dispatch receipt's
// "failure_kind" may take and that failed lifecycles use as the classified
// issue kind.
#pragma once

#include <array>
#include <string_view>

namespace kelvara::runnerproto {

inline constexpr std::string_view kFailureTurnStopped = "turn_stopped";
inline constexpr std::string_view kFailureRunnerShutdown = "runner_shutdown";
inline constexpr std::string_view kFailureRunnerConnectionLost = "runner_connection_lost";
inline constexpr std::string_view kFailureDispatchRevoked = "dispatch_revoked";
inline constexpr std::string_view kFailureChatExecutionBusy = "chat_execution_busy";
inline constexpr std::string_view kFailureRunnerAuthorityFenced = "runner_authority_fenced";
inline constexpr std::string_view kFailureRunnerExecutionFailed = "runner_execution_failed";
inline constexpr std::string_view kFailureRunnerExecutionOutcomeInvalid =
    "runner_execution_outcome_invalid";
inline constexpr std::string_view kFailureRunnerExecutionOutcomeMissing =
    "runner_execution_outcome_missing";
inline constexpr std::string_view kFailureAgentStateUnavailable = "agent_state_unavailable";
inline constexpr std::string_view kFailureProviderAuthenticationRequired =
    "provider_authentication_required";
inline constexpr std::string_view kFailureContextLength = "context_length";
inline constexpr std::string_view kFailureModelStreamIdleTimeout = "model_stream_idle_timeout";
inline constexpr std::string_view kFailureFactoryAgentToolsUnavailable =
    "factory_agent_tools_unavailable";
inline constexpr std::string_view kFailureACPSteeringDetached = "acp_steering_detached";
inline constexpr std::string_view kFailureACPSteeringDeliveryUncertain =
    "acp_steering_delivery_uncertain";
inline constexpr std::string_view kFailureAttachmentDeliveryFailed = "attachment_delivery_failed";
inline constexpr std::string_view kFailureAttachmentResourceUnavailable =
    "attachment_resource_unavailable";
inline constexpr std::string_view kFailureAttachmentExecutionUnsupported =
    "attachment_execution_unsupported";
inline constexpr std::string_view kFailureRuntimeSoftwareInstallFailed =
    "runtime_software_install_failed";
inline constexpr std::string_view kFailureRuntimeSoftwareIntegrityFailed =
    "runtime_software_integrity_failed";
inline constexpr std::string_view kFailureRuntimeSoftwareStorageFull =
    "runtime_software_storage_full";
inline constexpr std::string_view kFailureRuntimeSoftwareToolchainUnavailable =
    "runtime_software_toolchain_unavailable";

// Every turn failure kind, in a fixed order.
inline constexpr std::array<std::string_view, 23> kTurnFailureKinds = {
    kFailureTurnStopped,
    kFailureRunnerShutdown,
    kFailureRunnerConnectionLost,
    kFailureDispatchRevoked,
    kFailureChatExecutionBusy,
    kFailureRunnerAuthorityFenced,
    kFailureRunnerExecutionFailed,
    kFailureRunnerExecutionOutcomeInvalid,
    kFailureRunnerExecutionOutcomeMissing,
    kFailureAgentStateUnavailable,
    kFailureProviderAuthenticationRequired,
    kFailureContextLength,
    kFailureModelStreamIdleTimeout,
    kFailureFactoryAgentToolsUnavailable,
    kFailureACPSteeringDetached,
    kFailureACPSteeringDeliveryUncertain,
    kFailureAttachmentDeliveryFailed,
    kFailureAttachmentResourceUnavailable,
    kFailureAttachmentExecutionUnsupported,
    kFailureRuntimeSoftwareInstallFailed,
    kFailureRuntimeSoftwareIntegrityFailed,
    kFailureRuntimeSoftwareStorageFull,
    kFailureRuntimeSoftwareToolchainUnavailable,
};

// The error text (not a failure kind) of a receipt that an earlier runner
// process left unfinished and that was rewritten as failed at start-up.
inline constexpr std::string_view kRunnerRestartedDuringTurn = "runner_restarted_during_turn";

// True when `kind` is exactly one of kTurnFailureKinds.
constexpr bool IsTurnFailureKind(std::string_view kind) {
  for (std::string_view k : kTurnFailureKinds) {
    if (k == kind) return true;
  }
  return false;
}

// The failure-kind rule of a dispatch receipt: an empty kind always
// passes; any other only in state "failed" and only when it is a turn
// failure kind. The kind is taken as given (callers trim it).
bool TurnFailureKindAllowed(std::string_view state, std::string_view kind);

}  // namespace kelvara::runnerproto
