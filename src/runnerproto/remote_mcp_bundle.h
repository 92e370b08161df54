// The remote MCP servers and tools a dispatched turn's agent may use.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/go_type_name.h"
#include "base/json.h"

namespace kelvara::runnerproto {

// One tool of a remote MCP server; the agent sees it under `alias`.
struct RemoteMCPTool {
  std::string name;
  std::string alias;
  std::string description;
  base::RawJSON input_schema;  // JSON Schema

  bool operator==(const RemoteMCPTool&) const = default;

  static constexpr auto JsonFields() {
    using T = RemoteMCPTool;
    return base::JsonRecord("runnerproto.RemoteMCPTool", base::JsonField("name", &T::name),
                            base::JsonField("alias", &T::alias),
                            base::JsonField("description", &T::description),
                            base::JsonField("input_schema", &T::input_schema));
  }
};
KV_JSON_DECLARE(RemoteMCPTool);

// One remote MCP server and the tools it offers.
struct RemoteMCPServer {
  std::string definition_id;
  std::string name;
  std::optional<std::vector<RemoteMCPTool>> tools;

  bool operator==(const RemoteMCPServer&) const = default;

  static constexpr auto JsonFields() {
    using T = RemoteMCPServer;
    return base::JsonRecord("runnerproto.RemoteMCPServer",
                            base::JsonField("definition_id", &T::definition_id),
                            base::JsonField("name", &T::name),
                            base::JsonField("tools", &T::tools));
  }
};
KV_JSON_DECLARE(RemoteMCPServer);

// The remote MCP bundle of a turn. Both digests are the engine's, opaque
// here and compared byte for byte.
struct RemoteMCPBundle {
  std::string bundle_digest;
  std::string catalogue_digest;
  std::optional<std::vector<RemoteMCPServer>> servers;

  bool operator==(const RemoteMCPBundle&) const = default;

  static constexpr auto JsonFields() {
    using T = RemoteMCPBundle;
    return base::JsonRecord("runnerproto.RemoteMCPBundle",
                            base::JsonField("bundle_digest", &T::bundle_digest),
                            base::JsonField("catalogue_digest", &T::catalogue_digest),
                            base::JsonField("servers", &T::servers));
  }
};
KV_JSON_DECLARE(RemoteMCPBundle);

}  // namespace kelvara::runnerproto
