// "sandbox/processes/list": the processes of the sandbox, grouped by what
// they belong to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/go_type_name.h"
#include "base/json.h"
#include "base/time.h"
#include "runnerproto/wire_numbers.h"

namespace kelvara::runnerproto {

inline constexpr std::string_view kMethodSandboxProcessesList = "sandbox/processes/list";

// The request has no keys.
struct SandboxProcessesListRequest {
  static constexpr auto JsonFields() {
    return base::JsonRecord("runnerproto.SandboxProcessesListRequest");
  }
};
KV_JSON_DECLARE(SandboxProcessesListRequest);

// One process. "cpu_percent" is always written, as null when it could not
// be measured (for example a process seen only once).
struct SandboxProcess {
  std::int64_t pid = 0;
  std::int64_t parent_pid = 0;
  std::string command;
  base::Time started_at;
  std::optional<double> cpu_percent;
  WireInt64 memory_bytes;

  static constexpr auto JsonFields() {
    using T = SandboxProcess;
    return base::JsonRecord("runnerproto.SandboxProcess", base::JsonField("pid", &T::pid),
                            base::JsonField("parent_pid", &T::parent_pid),
                            base::JsonField("command", &T::command),
                            base::JsonField("started_at", &T::started_at),
                            base::JsonField("cpu_percent", &T::cpu_percent),
                            base::JsonField("memory_bytes", &T::memory_bytes));
  }
};
KV_JSON_DECLARE(SandboxProcess);

// The processes of one owner (a chat's agent, a terminal, the runner, ...)
// with their totals; "cpu_percent" is null when unknown.
struct SandboxProcessGroup {
  std::string kind;
  std::string chat_id;
  std::string provider;
  std::string state;
  std::optional<std::vector<SandboxProcess>> processes;
  std::int64_t process_count = 0;
  std::optional<double> cpu_percent;
  WireInt64 memory_bytes;

  static constexpr auto JsonFields() {
    using T = SandboxProcessGroup;
    return base::JsonRecord("runnerproto.SandboxProcessGroup", base::JsonField("kind", &T::kind),
                            base::JsonField("chat_id", &T::chat_id, base::kOmitEmpty),
                            base::JsonField("provider", &T::provider, base::kOmitEmpty),
                            base::JsonField("state", &T::state, base::kOmitEmpty),
                            base::JsonField("processes", &T::processes),
                            base::JsonField("process_count", &T::process_count),
                            base::JsonField("cpu_percent", &T::cpu_percent),
                            base::JsonField("memory_bytes", &T::memory_bytes));
  }
};
KV_JSON_DECLARE(SandboxProcessGroup);

// The listing: whether this platform can list processes, when and over
// which sampling window it was measured, the machine's CPUs and memory,
// and the groups.
struct SandboxProcessesListResponse {
  bool supported = false;
  base::Time measured_at;
  std::int64_t window_ms = 0;
  double cpu_count = 0;
  WireInt64 memory_total_bytes;
  std::optional<std::vector<SandboxProcessGroup>> groups;

  static constexpr auto JsonFields() {
    using T = SandboxProcessesListResponse;
    return base::JsonRecord(
        "runnerproto.SandboxProcessesListResponse", base::JsonField("supported", &T::supported),
        base::JsonField("measured_at", &T::measured_at),
        base::JsonField("window_ms", &T::window_ms), base::JsonField("cpu_count", &T::cpu_count),
        base::JsonField("memory_total_bytes", &T::memory_total_bytes),
        base::JsonField("groups", &T::groups));
  }
};
KV_JSON_DECLARE(SandboxProcessesListResponse);

}  // namespace kelvara::runnerproto
