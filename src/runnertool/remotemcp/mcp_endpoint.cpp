/*
 * Answers JSON-RPC messages for one MCP server from a tool table that is checked once, in New, and
 * not changed afterwards. Handle parses the body, sorts out messages that need no reply, and then
 * answers by method: the presentation, ping and the tool list come from the endpoint itself, while
 * a tool call goes through the caller's hook. Ids, schemas and results travel as raw JSON, so they
 * are passed on without being modelled here. MCPToolResult and ProtocolVersionRefusal are free
 * functions that build matching texts without an endpoint.
 */
#include "runnertool/remotemcp/mcp_endpoint.h"

#include <map>
#include <optional>
#include <utility>

#include "base/json_value.h"
#include "runnertool/remotemcp/bridge.h"

namespace kelvara::remotemcp {

namespace {

// The form in which New reads a prepared definition. The schema stays raw, so that properties New
// does not check still reach the client.
struct ToolDefinition {
  std::string name;
  std::string description;
  base::RawJSON input_schema;
  static constexpr auto JsonFields() {
    using T = ToolDefinition;
    return base::JsonRecord("remotemcp.toolDefinition", base::JsonField("name", &T::name),
                            base::JsonField("description", &T::description),
                            base::JsonField("inputSchema", &T::input_schema));
  }
};

// The form in which a tool is sent to the client. Unlike ToolDefinition it leaves out an empty
// description.
struct ListedTool {
  std::string name;
  std::string description;
  base::RawJSON input_schema;
  static constexpr auto JsonFields() {
    using T = ListedTool;
    return base::JsonRecord("remotemcp.listedTool", base::JsonField("name", &T::name),
                            base::JsonField("description", &T::description, base::kOmitEmpty),
                            base::JsonField("inputSchema", &T::input_schema));
  }
};

struct CacheMeta {
  std::string cache_scope = "private";
  static constexpr auto JsonFields() {
    using T = CacheMeta;
    return base::JsonRecord("remotemcp.cacheMeta",
                            base::JsonField("io.modelcontextprotocol/cacheScope", &T::cache_scope));
  }
};

struct ToolsList {
  std::vector<ListedTool> tools;
  CacheMeta meta;
  static constexpr auto JsonFields() {
    using T = ToolsList;
    return base::JsonRecord("remotemcp.toolsList", base::JsonField("tools", &T::tools, base::kOmitEmpty),
                            base::JsonField("_meta", &T::meta));
  }
};

// Encodes as {}. It is both the result of a ping and the value that marks the tools capability as
// present.
struct EmptyObject {
  static constexpr auto JsonFields() { return base::JsonRecord("remotemcp.emptyObject"); }
};
struct ToolsCapability {
  EmptyObject tools;
  static constexpr auto JsonFields() {
    using T = ToolsCapability;
    return base::JsonRecord("remotemcp.toolsCapability", base::JsonField("tools", &T::tools));
  }
};
struct ServerInfo {
  std::string name;
  std::string version = "1";
  static constexpr auto JsonFields() {
    using T = ServerInfo;
    return base::JsonRecord("remotemcp.serverInfo", base::JsonField("name", &T::name),
                            base::JsonField("version", &T::version));
  }
};
// The result for both "initialize" and "server/discover". An emptied supported_versions is left
// out of the JSON, which is how Handle makes the two differ.
struct Presentation {
  std::string protocol_version = std::string(kMCPProtocolVersion);
  std::vector<std::string> supported_versions = {std::string(kMCPProtocolVersion)};
  ToolsCapability capabilities;
  ServerInfo server_info;
  CacheMeta meta;
  static constexpr auto JsonFields() {
    using T = Presentation;
    return base::JsonRecord("remotemcp.presentation",
                            base::JsonField("protocolVersion", &T::protocol_version),
                            base::JsonField("supportedVersions", &T::supported_versions, base::kOmitEmpty),
                            base::JsonField("capabilities", &T::capabilities),
                            base::JsonField("serverInfo", &T::server_info),
                            base::JsonField("_meta", &T::meta));
  }
};

// One type reads requests, notifications and the client's answers; which of the raw fields are
// empty tells them apart. The id is kept raw so that 1 and "a" go back exactly as they came.
struct Message {
  std::string jsonrpc;
  base::RawJSON id;
  std::string method;
  base::RawJSON params;
  base::RawJSON result;
  base::RawJSON error;
  static constexpr auto JsonFields() {
    using T = Message;
    return base::JsonRecord("remotemcp.message", base::JsonField("jsonrpc", &T::jsonrpc),
                            base::JsonField("id", &T::id), base::JsonField("method", &T::method),
                            base::JsonField("params", &T::params),
                            base::JsonField("result", &T::result),
                            base::JsonField("error", &T::error));
  }
};

struct CallParams {
  std::string name;
  base::RawJSON arguments;
  static constexpr auto JsonFields() {
    using T = CallParams;
    return base::JsonRecord("remotemcp.callParams", base::JsonField("name", &T::name),
                            base::JsonField("arguments", &T::arguments));
  }
};

struct ErrorObject {
  int code = 0;
  std::string message;
  base::RawJSON data;
  static constexpr auto JsonFields() {
    using T = ErrorObject;
    return base::JsonRecord("remotemcp.errorObject", base::JsonField("code", &T::code),
                            base::JsonField("message", &T::message),
                            base::JsonField("data", &T::data, base::kOmitEmpty));
  }
};
struct ErrorResponse {
  std::string jsonrpc = "2.0";
  base::RawJSON id;
  ErrorObject error;
  static constexpr auto JsonFields() {
    using T = ErrorResponse;
    return base::JsonRecord("remotemcp.errorResponse", base::JsonField("jsonrpc", &T::jsonrpc),
                            base::JsonField("id", &T::id), base::JsonField("error", &T::error));
  }
};
struct ResultResponse {
  std::string jsonrpc = "2.0";
  base::RawJSON id;
  base::RawJSON result;
  static constexpr auto JsonFields() {
    using T = ResultResponse;
    return base::JsonRecord("remotemcp.resultResponse", base::JsonField("jsonrpc", &T::jsonrpc),
                            base::JsonField("id", &T::id), base::JsonField("result", &T::result));
  }
};

// The shape an MCP tool result must have to be passed on.
struct ContentItem {
  std::string type;
  static constexpr auto JsonFields() {
    using T = ContentItem;
    return base::JsonRecord("remotemcp.contentItem", base::JsonField("type", &T::type));
  }
};

struct VersionData {
  std::vector<std::string> supported_versions = {std::string(kMCPProtocolVersion)};
  static constexpr auto JsonFields() {
    using T = VersionData;
    return base::JsonRecord("remotemcp.versionData",
                            base::JsonField("supportedVersions", &T::supported_versions, base::kOmitEmpty));
  }
};

// The codes JSON-RPC 2.0 defines for these failures; clients tell the cases apart by them.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

kelvaracommand::Response JSONAnswer(int status, std::string body) {
  kelvaracommand::Response r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

kelvaracommand::Response Accepted() {
  kelvaracommand::Response r;
  r.status = 202;
  return r;
}

// Builds the error text alone, without an HTTP status, so that Handle can send it with 400 or 200
// and ProtocolVersionRefusal can return it as it is.
std::string EncodeError(const base::RawJSON& id, int code, std::string message,
                        base::RawJSON data = {}) {
  ErrorResponse e;
  // Without a known id, as after a parse error, the answer carries "id":null, since an empty raw
  // value is not JSON.
  e.id = id.empty() ? base::RawJSON("null") : id;
  e.error = ErrorObject{code, std::move(message), std::move(data)};
  return base::Encode(e).value_or("");
}

// Encodes in two steps, first the result and then the envelope around it, so a result that cannot
// be encoded still becomes a JSON-RPC error under the request's id, sent with HTTP 200.
template <typename T>
kelvaracommand::Response Result(const base::RawJSON& id, const T& result) {
  auto encoded = base::Encode(result);
  if (!encoded) return JSONAnswer(200, EncodeError(id, -32603, encoded.error().Text()));
  return JSONAnswer(200, base::Encode(ResultResponse{"2.0", id, base::RawJSON(*encoded)}).value_or(""));
}

bool IsObjectText(std::string_view json) {
  auto v = base::JsonValue::Parse(json);
  return v.has_value() && v->IsObject();
}

}  // namespace

// Checks the parts before encoding the whole: content must be present, though it may be an empty
// list, and its items must be objects with a non-empty "type". Structured content and meta may be
// absent, but must be objects when given. One bad item refuses the whole result; nothing is
// dropped or repaired.
std::optional<std::string> MCPToolResult(const runnerproto::RemoteMCPToolCallResult& result) {
  if (!result.content.has_value()) return std::nullopt;
  for (const auto& item : *result.content) {
    auto content = base::Decode<ContentItem>(item.text);
    if (!IsObjectText(item.text) || !content || content->type.empty()) return std::nullopt;
  }
  if (!result.structured_content.empty() && !IsObjectText(result.structured_content.text)) {
    return std::nullopt;
  }
  if (!result.meta.empty() && !IsObjectText(result.meta.text)) return std::nullopt;
  auto encoded = base::Encode(result);
  if (!encoded) return std::nullopt;
  return std::move(*encoded);
}

// The id is put into the answer as raw JSON, so a string id must arrive with its quotes; an empty
// one becomes null.
std::string ProtocolVersionRefusal(std::string_view id) {
  auto data = base::Encode(VersionData{}).value_or("");
  return EncodeError(base::RawJSON(std::string(id)), -32022,
                     "This endpoint requires MCP 2026-07-28. Update the MCP client.",
                     base::RawJSON(data));
}

// Fails on the first bad definition and returns no partial endpoint. An empty list is accepted and
// gives an endpoint without tools.
base::Result<std::unique_ptr<MCPEndpoint>> MCPEndpoint::New(
    std::string server_name, const std::vector<std::string>& definitions) {
  auto endpoint = std::unique_ptr<MCPEndpoint>(new MCPEndpoint());
  endpoint->name_ = std::move(server_name);
  for (const auto& text : definitions) {
    auto def = base::Decode<ToolDefinition>(text);
    if (!def || def->name.empty()) return base::Unexpected("invalid prepared MCP tool definition");
    auto schema = base::JsonValue::Parse(def->input_schema.text);
    // A schema that does not parse, or has no "type", leaves this null. Only the plain string
    // "object" passes; the list ["object"] is refused.
    const base::JsonValue* type = schema ? schema->Find("type") : nullptr;
    if (type == nullptr || !type->IsString() || type->AsString() != "object") {
      return base::Unexpected("invalid prepared MCP tool definition");
    }
    // A later definition of the same name replaces the earlier one, as a
    // server's tool table does.
    if (!endpoint->names_.insert(def->name).second) {
      std::erase_if(endpoint->tools_, [&def](const MCPTool& t) { return t.name == def->name; });
    }
    endpoint->tools_.push_back(MCPTool{def->name, def->description, def->input_schema});
  }
  return endpoint;
}

kelvaracommand::Response MCPEndpoint::Handle(const base::Context& request_ctx, std::string_view body,
                                             const MCPEndpointHooks& hooks) const {
  // Parsed as plain JSON first, so that text which is not JSON gets -32700, while JSON of the
  // wrong shape gets -32600 below.
  if (!base::JsonValue::Parse(body)) {
    return JSONAnswer(400, EncodeError({}, kParseError, "Parse error"));
  }
  auto msg = base::Decode<Message>(body);
  if (!msg || msg->jsonrpc != "2.0") {
    return JSONAnswer(400, EncodeError({}, kInvalidRequest, "Invalid Request"));
  }
  // Notifications and the client's answers need no reply.
  if (msg->method.empty() && (!msg->result.empty() || !msg->error.empty())) return Accepted();
  // No id makes the message a notification, whatever its method, so a "tools/call" without an id
  // is accepted but not run.
  if (msg->id.empty()) return Accepted();
  // An id with no method, result or error is neither a request nor an answer.
  if (msg->method.empty()) {
    return JSONAnswer(400, EncodeError(msg->id, kInvalidRequest, "Invalid Request"));
  }

  if (msg->method == "initialize" || msg->method == "server/discover") {
    Presentation p;
    p.server_info.name = name_;
    // Clearing the list drops the field, so "supportedVersions" appears only in the discover
    // answer.
    if (msg->method == "initialize") p.supported_versions.clear();
    auto answer = Result(msg->id, p);
    // Called after the answer is built; a hook that is not set is skipped.
    if (msg->method == "server/discover" && hooks.discovered_server) hooks.discovered_server();
    return answer;
  }
  if (msg->method == "ping") return Result(msg->id, EmptyObject{});
  if (msg->method == "tools/list") {
    ToolsList list;
    for (const auto& tool : tools_) {
      list.tools.push_back(ListedTool{tool.name, tool.description, tool.input_schema});
    }
    auto answer = Result(msg->id, list);
    if (hooks.listed_tools) hooks.listed_tools(tools_.size());
    return answer;
  }
  if (msg->method == "tools/call") {
    // Missing params are read as {}, which leaves the name empty. New refuses empty names, so such
    // a call ends as an unknown tool.
    auto params = base::Decode<CallParams>(msg->params.empty() ? "{}" : msg->params.text);
    if (!params) return JSONAnswer(200, EncodeError(msg->id, kInvalidParams, "Invalid params"));
    if (!names_.contains(params->name)) {
      return JSONAnswer(200, EncodeError(msg->id, kInvalidParams,
                                         "unknown tool \"" + params->name + "\""));
    }
    // The hook gets a JSON text even when the client sent no arguments.
    const std::string arguments = params->arguments.empty() ? "{}" : params->arguments.text;
    // Unlike the other two hooks, this one is called without a check, so it must be set before a
    // known tool is called.
    auto tool_result = hooks.call(request_ctx, params->name, arguments);
    // A failed call is a JSON-RPC error with code 0 and the hook's text, still under HTTP 200.
    if (!tool_result) return JSONAnswer(200, EncodeError(msg->id, 0, tool_result.error().Text()));
    // The hook's text goes in as raw JSON and is not checked here, so the hook must return a valid
    // JSON value.
    return JSONAnswer(200,
                      base::Encode(ResultResponse{"2.0", msg->id, base::RawJSON(*tool_result)})
                          .value_or(""));
  }
  // The request itself was well formed, so the status is 200 and only the JSON-RPC error tells of
  // the failure.
  return JSONAnswer(200, EncodeError(msg->id, kMethodNotFound, "Method not found"));
}

}  // namespace kelvara::remotemcp
