// One remote server's MCP endpoint behind the bridge: the Model Context
// Protocol over streamable HTTP, stateless, one JSON answer per request,
// protocol version "2026-07-28" only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "runnerproto/callbacks.h"
#include "runnertool/kelvaracommand/routes.h"
#include "runnertool/remotemcp/catalogue.h"

namespace kelvara::remotemcp {

struct MCPTool {
  std::string name;
  std::string description;
  base::RawJSON input_schema;
};

// What the endpoint asks of the bridge for the methods that need it.
struct MCPEndpointHooks {
  // Runs one tool call and answers the MCP tool result; the error text
  // goes to the client as is.
  std::function<base::Result<std::string>(
      const base::Context& request_ctx, std::string_view tool, std::string_view arguments)>
      call;
  // After a successful "server/discover".
  std::function<void()> discovered_server;
  // After a successful "tools/list", with the number of tools listed.
  std::function<void(std::size_t)> listed_tools;
};

class MCPEndpoint {
 public:
  // The endpoint of `server_name` with the server's tool definitions (as
  // Catalogue::Definitions gives them). A definition that does not read
  // as a tool whose input schema has "type" "object" fails with "invalid
  // prepared MCP tool definition".
  static base::Result<std::unique_ptr<MCPEndpoint>> New(std::string server_name,
                                                        const std::vector<std::string>& definitions);

  // Answers one POSTed JSON-RPC message.
  kelvaracommand::Response Handle(const base::Context& request_ctx, std::string_view body,
                                  const MCPEndpointHooks& hooks) const;

  const std::string& Name() const { return name_; }
  const std::vector<MCPTool>& Tools() const { return tools_; }

 private:
  std::string name_;
  std::vector<MCPTool> tools_;
  std::set<std::string, std::less<>> names_;
};

// The tool result in MCP form, or nullopt when it does not have it.
std::optional<std::string> MCPToolResult(const runnerproto::RemoteMCPToolCallResult& result);

// The JSON-RPC error answer to a request whose protocol version the bridge
// refuses; `id` is the request's id as sent.
std::string ProtocolVersionRefusal(std::string_view id);

}  // namespace kelvara::remotemcp
