// The runner's hello to the engine with its capability report, the
// engine's answer, and the heartbeat.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/go_type_name.h"
#include "base/json.h"
#include "base/time.h"
#include "runnerproto/protocol_version.h"
#include "runnerproto/runner_runtime_config.h"
#include "runnerproto/runtime_inventory.h"
#include "runnerproto/wire_numbers.h"

namespace kelvara::runnerproto {

inline constexpr std::string_view kMethodRunnerHello = "runner/hello";
inline constexpr std::string_view kMethodRunnerHeartbeat = "runner/heartbeat";

// The "health" of a heartbeat from a runner that works.
inline constexpr std::string_view kRunnerHealthOK = "ok";

// What the runner can do, as capability words per group. An empty group is
// left out.
struct RunnerCapabilityReport {
  // The groups go out in the order of JsonFields, `mcp` first and `usage` last, whatever order
  // they were filled in.
  std::vector<std::string> mcp;
  std::vector<std::string> project;
  std::vector<std::string> fs;
  std::vector<std::string> git;
  std::vector<std::string> terminal;
  std::vector<std::string> command;
  std::vector<std::string> skill;
  std::vector<std::string> agent;
  std::vector<std::string> diagnostics;
  std::vector<std::string> provider;
  std::vector<std::string> turn;
  std::vector<std::string> preview;
  std::vector<std::string> usage;

  // Compares the groups as ordered lists, so the same words in another order make two reports
  // unequal: {"llm", "acp"} is not {"acp", "llm"}.
  bool operator==(const RunnerCapabilityReport&) const = default;

  static constexpr auto JsonFields() {
    using T = RunnerCapabilityReport;
    // With kOmitEmpty on each group, an empty report encodes as {}, and the text does not show
    // whether a group was empty or unknown to the sender. A new group needs a member and a line
    // here; its place in this list is its place in the encoded text.
    return base::JsonRecord("runnerproto.RunnerCapabilityReport",
                            base::JsonField("mcp", &T::mcp, base::kOmitEmpty),
                            base::JsonField("project", &T::project, base::kOmitEmpty),
                            base::JsonField("fs", &T::fs, base::kOmitEmpty),
                            base::JsonField("git", &T::git, base::kOmitEmpty),
                            base::JsonField("terminal", &T::terminal, base::kOmitEmpty),
                            base::JsonField("command", &T::command, base::kOmitEmpty),
                            base::JsonField("skill", &T::skill, base::kOmitEmpty),
                            base::JsonField("agent", &T::agent, base::kOmitEmpty),
                            base::JsonField("diagnostics", &T::diagnostics, base::kOmitEmpty),
                            base::JsonField("provider", &T::provider, base::kOmitEmpty),
                            base::JsonField("turn", &T::turn, base::kOmitEmpty),
                            base::JsonField("preview", &T::preview, base::kOmitEmpty),
                            base::JsonField("usage", &T::usage, base::kOmitEmpty));
  }
};
// Goes with a KV_JSON_DEFINE in runner_hello.cpp; a record added here needs both.
KV_JSON_DECLARE(RunnerCapabilityReport);

// "runner/hello": who the runner is (id, version, process identity,
// activation and measured runtime), where it runs and what it can do.
struct RunnerHelloRequest {
  std::string runner_id;
  // The key is "protocol_version" in the hello but "protocol" in the answer and the heartbeat, so
  // the three records cannot share one key name.
  ProtocolVersion protocol_version;
  std::string runner_version;
  // Plain text as far as this record goes. IsRunnerProcessInstanceID is the separate test for the
  // 43-character form.
  std::string runner_process_instance_id;
  std::string runner_host_process_id;
  // Travels as a digit string: 7 is written as "7", and a bare 7 is refused even by a lenient
  // read. Zero is left out, so a generation of 0 and no generation look the same on the wire.
  WireInt64 activation_generation;
  std::string runtime_template_ref;
  std::string runtime_bundle_sha256;
  std::string runtime_source_sha;
  // Left out when there is none. Test has_value() before reaching into it.
  std::optional<RuntimeComponentInventory> runtime_component_inventory;
  std::string runtime_component_inventory_digest;
  std::string environment_id;
  std::string sandbox_id;
  // Written even when no group is filled, as {}, because it has no omit flag.
  RunnerCapabilityReport capabilities;

  static constexpr auto JsonFields() {
    using T = RunnerHelloRequest;
    // Only `runner_id`, `protocol_version` and `capabilities` have no flag, so a default hello
    // still carries these three keys. Adding or dropping a flag changes the bytes that are sent.
    return base::JsonRecord(
        "runnerproto.RunnerHelloRequest", base::JsonField("runner_id", &T::runner_id),
        base::JsonField("protocol_version", &T::protocol_version),
        base::JsonField("runner_version", &T::runner_version, base::kOmitEmpty),
        base::JsonField("runner_process_instance_id", &T::runner_process_instance_id,
                        base::kOmitEmpty),
        base::JsonField("runner_host_process_id", &T::runner_host_process_id, base::kOmitEmpty),
        base::JsonField("activation_generation", &T::activation_generation, base::kOmitEmpty),
        base::JsonField("runtime_template_ref", &T::runtime_template_ref, base::kOmitEmpty),
        base::JsonField("runtime_bundle_sha256", &T::runtime_bundle_sha256, base::kOmitEmpty),
        base::JsonField("runtime_source_sha", &T::runtime_source_sha, base::kOmitEmpty),
        base::JsonField("runtime_component_inventory", &T::runtime_component_inventory,
                        base::kNullable),
        base::JsonField("runtime_component_inventory_digest",
                        &T::runtime_component_inventory_digest, base::kOmitEmpty),
        base::JsonField("environment_id", &T::environment_id, base::kOmitEmpty),
        base::JsonField("sandbox_id", &T::sandbox_id, base::kOmitEmpty),
        base::JsonField("capabilities", &T::capabilities));
  }
};
KV_JSON_DECLARE(RunnerHelloRequest);

// The engine's answer to the hello: its protocol (anything but 1.0 ends
// the dial), the heartbeat interval, the runtime configuration and the
// capabilities it accepted.
struct RunnerHelloResponse {
  // Starts as 0.0, so an answer in which it was never set does not pass for protocol 1.0.
  ProtocolVersion protocol;
  // A plain integer and not a WireInt64, so 15 seconds travels as the bare number 15. Zero is left
  // out, which makes 0 mean that no interval was given.
  std::int64_t heartbeat_interval_seconds = 0;
  // A null on the wire reads as none, and none is written by leaving the key out, so null is never
  // written back.
  std::optional<RunnerRuntimeConfig> runtime_config;
  // One flat list, unlike the grouped report in the hello; a word can carry its group in front, as
  // in "fs.stat".
  std::vector<std::string> accepted_capabilities;

  static constexpr auto JsonFields() {
    using T = RunnerHelloResponse;
    return base::JsonRecord(
        "runnerproto.RunnerHelloResponse", base::JsonField("protocol", &T::protocol),
        base::JsonField("heartbeat_interval_seconds", &T::heartbeat_interval_seconds,
                        base::kOmitEmpty),
        base::JsonField("runtime_config", &T::runtime_config, base::kNullable),
        base::JsonField("accepted_capabilities", &T::accepted_capabilities, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(RunnerHelloResponse);

// "runner/heartbeat": the runner is alive. `sequence` counts the
// heartbeats of one transport from 0.
struct RunnerHeartbeat {
  std::string runner_id;
  std::string environment_id;
  ProtocolVersion protocol;
  // Has no omit flag because 0 is a real value: the first heartbeat of a transport must still show
  // "sequence":"0".
  WireInt64 sequence;
  // Written even when it was never set, in which case it reads 0001-01-01T00:00:00Z. The sender
  // has to fill it in for each heartbeat.
  base::Time sent_at;
  // Free text, empty by default and then left out; kRunnerHealthOK has to be assigned explicitly.
  std::string health;
  std::string capability_checksum;

  static constexpr auto JsonFields() {
    using T = RunnerHeartbeat;
    return base::JsonRecord(
        "runnerproto.RunnerHeartbeat", base::JsonField("runner_id", &T::runner_id),
        base::JsonField("environment_id", &T::environment_id, base::kOmitEmpty),
        base::JsonField("protocol", &T::protocol), base::JsonField("sequence", &T::sequence),
        base::JsonField("sent_at", &T::sent_at),
        base::JsonField("health", &T::health, base::kOmitEmpty),
        base::JsonField("capability_checksum", &T::capability_checksum, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(RunnerHeartbeat);

}  // namespace kelvara::runnerproto
