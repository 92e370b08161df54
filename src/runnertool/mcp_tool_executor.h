// The tool executor of direct-model turns: the runner's built-in tools
// (less the frontend tools, which the engine answers), the chat's product
// tools and its remote MCP tools by alias, offered together and each call
// run where it belongs.
#pragma once

#include <memory>

#include "base/error.h"
#include "runner/client_services.h"

namespace kelvara::runnertool {

// The runner's ToolExecutorFactory: one executor per direct-model turn,
// with its own registry, path validator and pending store. Fails with
// "runnertool: register mcp tools: <cause>", the catalogue's errors, the
// decoding error of a product-tool definition, or "remote MCP tool alias
// collides with a first-party tool".
base::Result<std::shared_ptr<runner::ToolExecutor>> NewMCPToolExecutor(const runner::ToolExecutorRequest& request);

}  // namespace kelvara::runnertool
