// What the runner reports about a chat's agent session and agent process:
// session state snapshots ("session/state"), process states
// ("session/process/state") and debug events ("session/debug/event").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/go_type_name.h"
#include "base/json.h"
#include "base/time.h"
#include "runnerproto/acp_provider_spec.h"
#include "runnerproto/wire_numbers.h"

namespace kelvara::runnerproto {

// The agent process behind a session, as far as it is known.
struct ACPSessionProcessStatus {
  std::string process_id;
  std::string session_id;
  std::string provider_name;
  std::string state;

  static constexpr auto JsonFields() {
    using T = ACPSessionProcessStatus;
    return base::JsonRecord("runnerproto.ACPSessionProcessStatus",
                            base::JsonField("process_id", &T::process_id, base::kOmitEmpty),
                            base::JsonField("session_id", &T::session_id, base::kOmitEmpty),
                            base::JsonField("provider_name", &T::provider_name, base::kOmitEmpty),
                            base::JsonField("state", &T::state, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(ACPSessionProcessStatus);

// The agent's own name and version.
struct ACPAgentInfo {
  std::string name;
  std::string version;

  static constexpr auto JsonFields() {
    using T = ACPAgentInfo;
    return base::JsonRecord("runnerproto.ACPAgentInfo",
                            base::JsonField("name", &T::name, base::kOmitEmpty),
                            base::JsonField("version", &T::version, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(ACPAgentInfo);

// The hint shown for a slash command's input.
struct ACPAvailableCommandInput {
  std::string hint;

  static constexpr auto JsonFields() {
    using T = ACPAvailableCommandInput;
    return base::JsonRecord("runnerproto.ACPAvailableCommandInput",
                            base::JsonField("hint", &T::hint));
  }
};
KV_JSON_DECLARE(ACPAvailableCommandInput);

// One slash command the agent offers.
struct ACPAvailableCommand {
  std::string name;
  std::string description;
  std::optional<ACPAvailableCommandInput> input;

  static constexpr auto JsonFields() {
    using T = ACPAvailableCommand;
    return base::JsonRecord("runnerproto.ACPAvailableCommand", base::JsonField("name", &T::name),
                            base::JsonField("description", &T::description),
                            base::JsonField("input", &T::input, base::kNullable));
  }
};
KV_JSON_DECLARE(ACPAvailableCommand);

// One session mode the agent offers.
struct ACPSessionMode {
  std::string id;
  std::string name;
  std::string description;

  static constexpr auto JsonFields() {
    using T = ACPSessionMode;
    return base::JsonRecord("runnerproto.ACPSessionMode", base::JsonField("id", &T::id),
                            base::JsonField("name", &T::name),
                            base::JsonField("description", &T::description, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(ACPSessionMode);

// The session's current mode and the modes it may switch to.
struct ACPSessionModes {
  std::string current_mode_id;
  std::optional<std::vector<ACPSessionMode>> available_modes;

  static constexpr auto JsonFields() {
    using T = ACPSessionModes;
    return base::JsonRecord("runnerproto.ACPSessionModes",
                            base::JsonField("current_mode_id", &T::current_mode_id),
                            base::JsonField("available_modes", &T::available_modes));
  }
};
KV_JSON_DECLARE(ACPSessionModes);

// One value a configuration option may take.
struct ACPConfigOptionValue {
  std::string value;
  std::string name;
  std::string description;

  static constexpr auto JsonFields() {
    using T = ACPConfigOptionValue;
    return base::JsonRecord("runnerproto.ACPConfigOptionValue", base::JsonField("value", &T::value),
                            base::JsonField("name", &T::name),
                            base::JsonField("description", &T::description, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(ACPConfigOptionValue);

// One configuration option of the session (a model choice, for example),
// its current value and the values it may take. "type" is the agent's and
// passed through.
struct ACPConfigOption {
  std::string id;
  std::string name;
  std::string description;
  std::string category;
  std::string type;
  std::string current_value;
  std::vector<ACPConfigOptionValue> options;

  static constexpr auto JsonFields() {
    using T = ACPConfigOption;
    return base::JsonRecord("runnerproto.ACPConfigOption", base::JsonField("id", &T::id),
                            base::JsonField("name", &T::name),
                            base::JsonField("description", &T::description, base::kOmitEmpty),
                            base::JsonField("category", &T::category, base::kOmitEmpty),
                            base::JsonField("type", &T::type),
                            base::JsonField("current_value", &T::current_value),
                            base::JsonField("options", &T::options, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(ACPConfigOption);

// The state of a chat's agent session, pushed as "session/state" and
// returned by the session-control methods. Every snapshot the runner sends
// is stamped with the snapshot authority it was published under.
// `runner_connection_id` is kept locally and never travels.
struct ACPSessionStateSnapshot {
  static constexpr std::string_view kMessageType = "runnerproto.ACPSessionStateSnapshot";

  std::string runner_id;
  std::string chat_id;
  std::string workspace_id;
  std::string account_id;
  std::string user_id;
  std::string snapshot_authority_id;
  // A method name ("session/state/get"), or a method name, a colon and the
  // turn id or provider.
  std::string snapshot_authority_operation;
  WireInt64 seq;
  WireUint64 process_generation;
  std::optional<ACPConfigCacheProvenance> config_cache_provenance;
  bool active = false;
  std::optional<ACPSessionProcessStatus> process;
  std::optional<ACPAgentInfo> agent_info;
  std::optional<ACPSessionModes> modes;
  std::optional<std::vector<ACPAvailableCommand>> commands;
  std::optional<std::vector<ACPConfigOption>> config_options;

  std::string runner_connection_id;  // local only

  static constexpr auto JsonFields() {
    using T = ACPSessionStateSnapshot;
    return base::JsonRecord(
        "runnerproto.ACPSessionStateSnapshot",
        base::JsonField("runner_id", &T::runner_id, base::kOmitEmpty),
        base::JsonField("chat_id", &T::chat_id),
        base::JsonField("workspace_id", &T::workspace_id, base::kOmitEmpty),
        base::JsonField("account_id", &T::account_id, base::kOmitEmpty),
        base::JsonField("user_id", &T::user_id, base::kOmitEmpty),
        base::JsonField("snapshot_authority_id", &T::snapshot_authority_id, base::kOmitEmpty),
        base::JsonField("snapshot_authority_operation", &T::snapshot_authority_operation,
                        base::kOmitEmpty),
        base::JsonField("seq", &T::seq, base::kOmitEmpty),
        base::JsonField("process_generation", &T::process_generation, base::kOmitEmpty),
        base::JsonField("config_cache_provenance", &T::config_cache_provenance, base::kNullable),
        base::JsonField("active", &T::active),
        base::JsonField("process", &T::process, base::kNullable),
        base::JsonField("agent_info", &T::agent_info, base::kNullable),
        base::JsonField("modes", &T::modes, base::kNullable),
        base::JsonField("commands", &T::commands),
        base::JsonField("config_options", &T::config_options));
  }
};
KV_JSON_DECLARE(ACPSessionStateSnapshot);

// The state of a chat's agent process, pushed as "session/process/state".
struct ACPProcessState {
  static constexpr std::string_view kMessageType = "runnerproto.ACPProcessState";

  std::string runner_id;
  std::string workspace_id;
  std::string account_id;
  std::string chat_id;
  std::string process_id;
  std::string provider_name;
  std::string session_id;
  std::string state;
  base::Time started_at;
  base::Time last_activity_at;
  bool debug_enabled = false;
  std::int64_t debug_message_count = 0;
  std::int64_t debug_buffer_bytes = 0;
  std::int64_t pid = 0;
  bool active = false;

  static constexpr auto JsonFields() {
    using T = ACPProcessState;
    return base::JsonRecord(
        "runnerproto.ACPProcessState",
        base::JsonField("runner_id", &T::runner_id, base::kOmitEmpty),
        base::JsonField("workspace_id", &T::workspace_id),
        base::JsonField("account_id", &T::account_id, base::kOmitEmpty),
        base::JsonField("chat_id", &T::chat_id), base::JsonField("process_id", &T::process_id),
        base::JsonField("provider_name", &T::provider_name, base::kOmitEmpty),
        base::JsonField("session_id", &T::session_id, base::kOmitEmpty),
        base::JsonField("state", &T::state, base::kOmitEmpty),
        base::JsonField("started_at", &T::started_at),
        base::JsonField("last_activity_at", &T::last_activity_at),
        base::JsonField("debug_enabled", &T::debug_enabled),
        base::JsonField("debug_message_count", &T::debug_message_count, base::kOmitEmpty),
        base::JsonField("debug_buffer_bytes", &T::debug_buffer_bytes, base::kOmitEmpty),
        base::JsonField("pid", &T::pid, base::kOmitEmpty), base::JsonField("active", &T::active));
  }
};
KV_JSON_DECLARE(ACPProcessState);

// Directions of a captured debug message.
inline constexpr std::string_view kDebugDirectionStdin = "stdin";    // runner to agent
inline constexpr std::string_view kDebugDirectionStdout = "stdout";  // agent to runner

// One message between the runner and the agent, captured while debug
// capture is on and pushed as "session/debug/event". "data" is redacted by
// its producer.
struct ACPDebugEvent {
  static constexpr std::string_view kMessageType = "runnerproto.ACPDebugEvent";

  std::string id;
  std::string runner_id;
  std::string workspace_id;
  std::string chat_id;
  std::string process_id;
  std::string provider_name;
  std::string session_id;
  base::Time timestamp;
  std::string direction;
  std::string data;

  static constexpr auto JsonFields() {
    using T = ACPDebugEvent;
    return base::JsonRecord(
        "runnerproto.ACPDebugEvent", base::JsonField("id", &T::id, base::kOmitEmpty),
        base::JsonField("runner_id", &T::runner_id, base::kOmitEmpty),
        base::JsonField("workspace_id", &T::workspace_id), base::JsonField("chat_id", &T::chat_id),
        base::JsonField("process_id", &T::process_id),
        base::JsonField("provider_name", &T::provider_name, base::kOmitEmpty),
        base::JsonField("session_id", &T::session_id, base::kOmitEmpty),
        base::JsonField("timestamp", &T::timestamp), base::JsonField("direction", &T::direction),
        base::JsonField("data", &T::data));
  }
};
KV_JSON_DECLARE(ACPDebugEvent);

}  // namespace kelvara::runnerproto
