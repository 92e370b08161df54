// The marker of records that may be sent as notifications on the engine
// link, and the JSON-RPC method of each runner-to-engine one.
#pragma once

#include <array>
#include <concepts>
#include <string_view>
#include <utility>

namespace kelvara::runnerproto {

// A record carries the marker by declaring its Go type name inside itself:
//   static constexpr std::string_view kMessageType = "runnerproto.TurnEvent";
// (the same name as its JsonRecord declaration; %T-style texts print it).
template <typename T>
concept Message = requires {
  { T::kMessageType } -> std::convertible_to<std::string_view>;
};

template <Message T>
constexpr std::string_view MessageTypeName() {
  return T::kMessageType;
}

// The ten runner-to-engine notification records and their methods. Any
// other marked record (DispatchTurn, CancelTurn, TerminalInput,
// TerminalResize travel the other way) has no method.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 10>
    kRunnerToEngineMethods = {{
        {"runnerproto.TurnEvent", "turn/update"},
        {"runnerproto.TurnLifecycle", "turn/lifecycle"},
        {"runnerproto.ACPSessionStateSnapshot", "session/state"},
        {"runnerproto.ACPProcessState", "session/process/state"},
        {"runnerproto.ACPDebugEvent", "session/debug/event"},
        {"runnerproto.AuditEvent", "audit/event"},
        {"runnerproto.RunnerOperationalLog", "runner/log"},
        {"runnerproto.TerminalOutput", "terminal/output"},
        {"runnerproto.TerminalExit", "terminal/exit"},
        {"runnerproto.WorkspaceChanged", "workspace/changed"},
    }};

// The method of a runner-to-engine record by its Go type name; empty when
// the record is not one of the ten.
constexpr std::string_view RunnerToEngineMethod(std::string_view message_type) {
  for (const auto& [type, method] : kRunnerToEngineMethods) {
    if (type == message_type) return method;
  }
  return {};
}

}  // namespace kelvara::runnerproto
