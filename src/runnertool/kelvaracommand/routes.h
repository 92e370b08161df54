// The in-chat command routes behind a chat's loopback bridge: the chat's
// command catalogue ("commands") and one command run ("commands/<tool>")
// while the agent's turn is running. The in-chat client reads the status:
// a tool's own refusal is 200, every failure on the way to the tool 4xx
// or 5xx.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runnerproto/callbacks.h"
#include "runnerproto/execution_scope.h"
#include "runnerproto/kelvara_tools.h"
#include "runnerservices/callback_port.h"

namespace kelvara::kelvaracommand {

// Request bodies of both the routes and the bridge stop here.
inline constexpr std::size_t kMaxBodyBytes = 4 * 1024 * 1024;

// One HTTP request as the bridge's server read it.
struct Request {
  std::string method;
  // The body, at most kMaxBodyBytes; nullopt when it could not be read or
  // was longer.
  std::optional<std::string> body;
  // Ends when the client goes away.
  base::Context context = base::Context::Background();
};

// One HTTP answer.
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The turn's local runner: a result, or nullopt when it leaves the command
// to the engine.
using LocalRunner = std::function<base::Result<std::optional<runnerproto::CommandResult>>(
    const base::Context& ctx, std::string_view tool, std::string_view input)>;

// The live turn a command runs in; made per request by the bridge.
struct Turn {
  base::Context context;  // the turn is over once it has ended
  runnerproto::ExecutionScope scope;
  runnerservices::CallbackPort* callback = nullptr;
  LocalRunner local;  // may be empty
};

// Answers one request. `route` is the path after the bridge's "cli/",
// already percent-decoded.
Response Serve(const Request& request, const runnerproto::KelvaraTools* bundle, const Turn* turn,
               std::string_view route);

}  // namespace kelvara::kelvaracommand
