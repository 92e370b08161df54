// Terminals: "terminal/open" and "terminal/close", the engine's input and
// resize notifications, and the runner's output and exit notifications.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/go_type_name.h"
#include "base/json.h"
#include "runnerproto/capability_lease.h"
#include "runnerproto/execution_scope.h"
#include "runnerproto/operation_result.h"
#include "runnerproto/project_ref.h"

namespace kelvara::runnerproto {

// Open and close are requests with a response struct each. The other four go one way, and their
// structs carry a kMessageType that open and close lack.
inline constexpr std::string_view kMethodTerminalOpen = "terminal/open";
inline constexpr std::string_view kMethodTerminalClose = "terminal/close";
inline constexpr std::string_view kMethodTerminalInput = "terminal/input";
inline constexpr std::string_view kMethodTerminalResize = "terminal/resize";
inline constexpr std::string_view kMethodTerminalOutput = "terminal/output";
inline constexpr std::string_view kMethodTerminalExit = "terminal/exit";

// "terminal/open": open (or reattach to) the terminal `terminal_id`, which
// the engine chose, in `cwd` with the given size and extra environment.
struct TerminalOpenRequest {
  ExecutionScope scope;
  ProjectRef project;
  std::optional<CapabilityLease> lease;
  // The key that ties the messages together: close, input, resize, output and exit each carry a
  // terminal_id as well.
  std::string terminal_id;
  std::string cwd;
  // Zero stands for not given, since both sizes are left out at 0. A request with cols 80 and rows
  // 0 sends only "cols":80, so the receiver must be ready for either one to be missing.
  std::int64_t cols = 0;
  std::int64_t rows = 0;
  // A std::map iterates in key order, so the order in which variables were added is lost. An empty
  // map is left out.
  std::map<std::string, std::string> env;
  std::string permission_mode;

  static constexpr auto JsonFields() {
    using T = TerminalOpenRequest;
    // Only scope, project and terminal_id are written in every request; the remaining keys appear
    // when they hold something.
    return base::JsonRecord(
        "runnerproto.TerminalOpenRequest", base::JsonField("scope", &T::scope),
        base::JsonField("project", &T::project),
        base::JsonField("lease", &T::lease, base::kNullable),
        base::JsonField("terminal_id", &T::terminal_id),
        base::JsonField("cwd", &T::cwd, base::kOmitEmpty),
        base::JsonField("cols", &T::cols, base::kOmitEmpty),
        base::JsonField("rows", &T::rows, base::kOmitEmpty),
        base::JsonField("env", &T::env, base::kOmitEmpty),
        base::JsonField("permission_mode", &T::permission_mode, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(TerminalOpenRequest);

// The opened terminal: its folder and shell process, and whether its
// buffered output is being replayed.
struct TerminalOpenResponse {
  OperationResult result;
  std::string terminal_id;
  std::string cwd;
  // Left out at 0, so a missing pid means that none was reported.
  std::int64_t pid = 0;
  // Written only when true; a missing key reads as no replay.
  bool buffer_replay = false;

  static constexpr auto JsonFields() {
    using T = TerminalOpenResponse;
    // The result's keys sit at the same level as terminal_id, so a new field must not share a name
    // with one of them.
    return base::JsonRecord("runnerproto.TerminalOpenResponse", base::JsonEmbedded(&T::result),
                            base::JsonField("terminal_id", &T::terminal_id),
                            base::JsonField("cwd", &T::cwd, base::kOmitEmpty),
                            base::JsonField("pid", &T::pid, base::kOmitEmpty),
                            base::JsonField("buffer_replay", &T::buffer_replay, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(TerminalOpenResponse);

// "terminal/close": close the terminal, killing its processes when `kill`.
// It carries no lease.
struct TerminalCloseRequest {
  ExecutionScope scope;
  ProjectRef project;
  std::string terminal_id;
  // Left out when false, so the killing form of close has to be asked for with "kill":true.
  bool kill = false;

  static constexpr auto JsonFields() {
    using T = TerminalCloseRequest;
    return base::JsonRecord("runnerproto.TerminalCloseRequest", base::JsonField("scope", &T::scope),
                            base::JsonField("project", &T::project),
                            base::JsonField("terminal_id", &T::terminal_id),
                            base::JsonField("kill", &T::kill, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(TerminalCloseRequest);

// Whether the terminal was closed.
struct TerminalCloseResponse {
  OperationResult result;
  std::string terminal_id;
  // Written even when false, unlike kill in the request, so the answer states the outcome
  // outright.
  bool closed = false;

  static constexpr auto JsonFields() {
    using T = TerminalCloseResponse;
    return base::JsonRecord("runnerproto.TerminalCloseResponse", base::JsonEmbedded(&T::result),
                            base::JsonField("terminal_id", &T::terminal_id),
                            base::JsonField("closed", &T::closed));
  }
};
KV_JSON_DECLARE(TerminalCloseResponse);

// "terminal/input" (engine to runner): bytes typed into the terminal.
struct TerminalInput {
  // Repeats the name passed to JsonRecord below. Keep the two strings the same, since messages are
  // matched to their methods by type name.
  static constexpr std::string_view kMessageType = "runnerproto.TerminalInput";

  ExecutionScope scope;
  ProjectRef project;
  std::string terminal_id;
  // Bytes and not a string, because keystrokes include control codes and need not form valid text.
  // The optional keeps an unset value apart from an empty one, so check it before reading.
  std::optional<std::vector<std::uint8_t>> data;

  static constexpr auto JsonFields() {
    using T = TerminalInput;
    return base::JsonRecord("runnerproto.TerminalInput", base::JsonField("scope", &T::scope),
                            base::JsonField("project", &T::project),
                            base::JsonField("terminal_id", &T::terminal_id),
                            base::JsonField("data", &T::data));
  }
};
KV_JSON_DECLARE(TerminalInput);

// "terminal/resize" (engine to runner): the terminal's new size.
struct TerminalResize {
  static constexpr std::string_view kMessageType = "runnerproto.TerminalResize";

  ExecutionScope scope;
  ProjectRef project;
  std::string terminal_id;
  // Unlike in the open request, both sizes are written even at 0. A resize thus names the full new
  // size and leaves no half to be guessed from the earlier one.
  std::int64_t cols = 0;
  std::int64_t rows = 0;

  static constexpr auto JsonFields() {
    using T = TerminalResize;
    return base::JsonRecord("runnerproto.TerminalResize", base::JsonField("scope", &T::scope),
                            base::JsonField("project", &T::project),
                            base::JsonField("terminal_id", &T::terminal_id),
                            base::JsonField("cols", &T::cols), base::JsonField("rows", &T::rows));
  }
};
KV_JSON_DECLARE(TerminalResize);

// "terminal/output" (runner to engine): bytes the terminal printed.
struct TerminalOutput {
  static constexpr std::string_view kMessageType = "runnerproto.TerminalOutput";

  // Messages from the runner carry the scope but no project, whereas input and resize carry both.
  ExecutionScope scope;
  std::string terminal_id;
  // Output may be cut at any byte, so one character can be split over two messages: "é" is C3 A9
  // in UTF-8, and C3 may end one chunk while A9 starts the next. Join the bytes before decoding
  // them as text.
  std::optional<std::vector<std::uint8_t>> data;

  static constexpr auto JsonFields() {
    using T = TerminalOutput;
    return base::JsonRecord("runnerproto.TerminalOutput", base::JsonField("scope", &T::scope),
                            base::JsonField("terminal_id", &T::terminal_id),
                            base::JsonField("data", &T::data));
  }
};
KV_JSON_DECLARE(TerminalOutput);

// "terminal/exit" (runner to engine): the terminal's shell ended, with its
// exit code (left out when 0) and why.
struct TerminalExit {
  static constexpr std::string_view kMessageType = "runnerproto.TerminalExit";

  ExecutionScope scope;
  std::string terminal_id;
  // A missing key must be read as 0, that is, as success by shell convention and not as unknown.
  // An exit with code 3 sends "exit_code":3.
  std::int64_t exit_code = 0;
  std::string reason;

  static constexpr auto JsonFields() {
    using T = TerminalExit;
    // With code 0 and no reason, only scope and terminal_id are sent, so the arrival of the
    // message is itself the news that the shell ended.
    return base::JsonRecord("runnerproto.TerminalExit", base::JsonField("scope", &T::scope),
                            base::JsonField("terminal_id", &T::terminal_id),
                            base::JsonField("exit_code", &T::exit_code, base::kOmitEmpty),
                            base::JsonField("reason", &T::reason, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(TerminalExit);

}  // namespace kelvara::runnerproto
