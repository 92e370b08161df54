// The MCP servers a new agent session is given, the transports an agent
// may take, and the failure of a chat that must continue its existing
// agent session exactly.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "providers/acp/classified_error.h"
#include "providers/acp/types.h"

namespace kelvara::acp {

struct StartProcessRequest;

// One MCP server to mount. An empty type means "stdio".
struct MCPMount {
  std::string name;
  std::string type;
  std::string command;             // stdio
  std::vector<std::string> args;   // stdio
  std::vector<EnvVariable> env;    // stdio
  std::string url;                 // http, sse
  std::vector<EnvVariable> headers;  // http, sse
};

struct MCPMountRequest {
  const StartProcessRequest& request;
  // As the agent reported them at initialize; nullopt when it reported none.
  std::optional<AgentCapabilities> agent_capabilities;
};

class MCPMountProvider {
 public:
  virtual ~MCPMountProvider() = default;
  // The context carries the deadline of the manager's initialize step.
  virtual base::Result<std::vector<MCPMount>> MountsForACPSession(const base::Context& ctx,
                                                                  const MCPMountRequest& request) = 0;
};

// "MCP mount %q requires unsupported transport %q".
struct MCPTransportUnsupportedError {
  std::string server;
  std::string transport;
};
base::Error MakeMCPTransportUnsupportedError(std::string server, std::string transport);

// The shared MCP-reconnect-required value: "Restore the previous MCP
// configuration or retry reconnecting this chat's existing agent session".
// Every exact-resume failure matches it through base::Is.
const base::Error& ErrMCPReconnectRequired();

// The detail of an exact-resume failure; the error wraps its cause and the
// reconnect-required value.
struct ExactResumeError {
  std::string reason;
  NormalizedError normalized;
  struct Details {
    std::string reason;
    std::string stage;
    std::string message;
    std::int64_t code = 0;
  };
  Details ResumeFailureDetails() const {
    return {reason, normalized.stage, normalized.message, normalized.code};
  }
};

inline constexpr std::size_t kExactResumeMessageLimit = 2048;

base::Result<MCPServerConfig> MCPMountToServerConfig(std::string_view provider,
                                                     const std::optional<AgentCapabilities>& caps,
                                                     const MCPMount& mount);
bool SupportsMCPMountTransport(std::string_view provider,
                               const std::optional<AgentCapabilities>& caps,
                               std::string_view transport);
std::vector<MCPServerConfig> UpsertMCPServer(std::vector<MCPServerConfig> servers,
                                             MCPServerConfig server);

}  // namespace kelvara::acp
