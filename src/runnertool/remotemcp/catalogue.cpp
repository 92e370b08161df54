/*
 * Holds the tools a chat may use, made of the servers of a remote bundle and an optional section
 * of native product tools, and turns a tool call into a checked request on the turn's callback.
 * New and NewNative validate their input before a catalogue exists, and later changes are made on
 * a copy, so one catalogue can be shared. Call checks the turn first, then either matches the tool
 * against the bundle or goes to CallKelvara, which may pass "evaluate" on to a local runner.
 * RunCommandLocally reaches the same runner from the command side. The free functions at the end
 * accept a null catalogue.
 */
#include "runnertool/remotemcp/catalogue.h"

#include <array>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/json_digest.h"
#include "base/json_value.h"
#include "base/unicode.h"

namespace kelvara::remotemcp {

namespace {

using runnerproto::RemoteMCPToolCallResult;

// The role of a product-tool definition; only `name` matters here.
struct ExecutionKelvara {
  std::string execution;
  std::string capability;
  static constexpr auto JsonFields() {
    using T = ExecutionKelvara;
    return base::JsonRecord("remotemcp.executionKelvara",
                            base::JsonField("execution", &T::execution),
                            base::JsonField("capability", &T::capability));
  }
};
struct ExecutionMeta {
  ExecutionKelvara kelvara;
  static constexpr auto JsonFields() {
    using T = ExecutionMeta;
    return base::JsonRecord("remotemcp.executionMeta", base::JsonField("kelvara", &T::kelvara));
  }
};
// Matches the part of a definition shaped like
// {"name":"post","_meta":{"kelvara":{"execution":"...","capability":"..."}}}.
struct ExecutionMetadata {
  std::string name;
  ExecutionMeta meta;
  static constexpr auto JsonFields() {
    using T = ExecutionMetadata;
    return base::JsonRecord("remotemcp.executionMetadata", base::JsonField("name", &T::name),
                            base::JsonField("_meta", &T::meta));
  }
};

// One published tool definition of a remote server.
struct PublishedTool {
  // The alias is left out on purpose of this record: a server's endpoint lists its tools by plain
  // name. The schema is written as "inputSchema" here, while the bundle spells it input_schema.
  std::string name;
  std::string description;
  base::RawJSON input_schema;
  static constexpr auto JsonFields() {
    using T = PublishedTool;
    return base::JsonRecord("remotemcp.publishedTool", base::JsonField("name", &T::name),
                            base::JsonField("description", &T::description),
                            base::JsonField("inputSchema", &T::input_schema));
  }
};

struct IdentityErrorBody {
  std::string error_type;
  std::string message;
  static constexpr auto JsonFields() {
    using T = IdentityErrorBody;
    return base::JsonRecord("remotemcp.identityErrorBody",
                            base::JsonField("errorType", &T::error_type),
                            base::JsonField("message", &T::message));
  }
};
// Encodes as {"error":{"errorType":"...","message":"..."}}, the payload that MCPResult builds.
struct IdentityErrorObject {
  IdentityErrorBody error;
  static constexpr auto JsonFields() {
    using T = IdentityErrorObject;
    return base::JsonRecord("remotemcp.identityErrorObject", base::JsonField("error", &T::error));
  }
};
// Used in both directions: MCPResult writes one, and RunCommandLocally reads one back from a
// tool's answer.
struct TextContent {
  std::string type;
  std::string text;
  static constexpr auto JsonFields() {
    using T = TextContent;
    return base::JsonRecord("remotemcp.textContent", base::JsonField("type", &T::type),
                            base::JsonField("text", &T::text));
  }
};

// The size must match the list. A larger number than there are names would leave empty entries,
// and NeedsToolCallIdentity would then say yes to an empty tool name.
constexpr std::array<std::string_view, 7> kIdentityTools = {
    "create_chat",        "create_document",    "update_document",   "edit_document",
    "accept_document",    "send_slack_message", "send_teams_message"};

// Text that does not parse gives false, just like an array, a number or null.
bool IsObject(std::string_view json) {
  auto v = base::JsonValue::Parse(json);
  return v.has_value() && v->IsObject();
}

bool IsValidJSON(std::string_view json) { return base::JsonValue::Parse(json).has_value(); }

// An empty list passes, so a tool may answer with no content items as long as the list itself is
// present.
bool AllValid(const std::vector<base::RawJSON>& items) {
  for (const auto& item : items) {
    if (!IsValidJSON(item.text)) return false;
  }
  return true;
}

bool TrimmedEmpty(std::string_view s) { return base::TrimSpace(s).empty(); }

// Server names and aliases must be unique across the bundle, but tool names only within their
// server: two servers may both offer "search" if their aliases differ. A missing server or tool
// list is an error, whereas an empty one is accepted.
base::Status ValidateBundle(const runnerproto::RemoteMCPBundle& bundle) {
  if (TrimmedEmpty(bundle.bundle_digest) || TrimmedEmpty(bundle.catalogue_digest) ||
      !bundle.servers.has_value()) {
    return base::Unexpected("remote MCP catalogue is incomplete");
  }
  // The sets hold views into the bundle's own strings, which outlive them because the bundle is
  // not changed here.
  std::set<std::string_view> server_names;
  std::set<std::string_view> aliases;
  for (const auto& server : *bundle.servers) {
    // The insert doubles as the duplicate test, its second value being false when the name was
    // already there. The name kKelvaraToolsServer is reserved for the native tools.
    if (server.name.empty() || server.name == kKelvaraToolsServer ||
        server.definition_id.empty() || !server_names.insert(server.name).second ||
        !server.tools.has_value()) {
      return base::Unexpected("remote MCP server catalogue is invalid");
    }
    std::set<std::string_view> tool_names;
    for (const auto& tool : *server.tools) {
      if (tool.name.empty() || tool.alias.empty() || !aliases.insert(tool.alias).second ||
          !tool_names.insert(tool.name).second || !IsObject(tool.input_schema.text)) {
        return base::Unexpected("remote MCP tool catalogue is invalid");
      }
    }
  }
  return base::Ok();
}

// A native section may be present in another state; it then counts towards RuntimeDigest but
// offers no tools.
bool NativeAvailable(const std::optional<runnerproto::KelvaraTools>& native) {
  return native.has_value() && native->state == runnerproto::kKelvaraToolsAvailable;
}

// Callers treat an unreadable definition differently: ResolveAlias skips it, while CallKelvara
// fails the call.
std::optional<ExecutionMetadata> ReadMetadata(const base::RawJSON& definition) {
  auto meta = base::Decode<ExecutionMetadata>(definition.text);
  if (!meta) return std::nullopt;
  return std::move(*meta);
}

// Falls back to the cancelled error if the context gives no cause, so callers have an error to
// return.
base::Error ContextError(const base::Context& ctx) {
  return ctx.Err().value_or(base::ErrContextCanceled());
}

}  // namespace

bool NeedsToolCallIdentity(std::string_view tool) {
  for (auto name : kIdentityTools) {
    if (name == tool) return true;
  }
  return false;
}

// Presents the refusal as a tool result flagged as an error, so it reaches the caller as an answer
// to read and not as a failed call. The same JSON goes out twice, as text and as structured
// content.
RemoteMCPToolCallResult InvocationIdentityError::MCPResult() const {
  IdentityErrorObject object;
  object.error.error_type = error_type.empty() ? "temporarily_unavailable" : error_type;
  // Trimming drops the joining space when either part is empty: "A." with no guidance stays "A.".
  object.error.message = std::string(base::TrimSpace(message + " " + guidance));
  // Plain records of strings always encode.
  std::string encoded = base::Encode(object).value();
  RemoteMCPToolCallResult result;
  result.content.emplace();
  // Copies the encoded text, so it must run before the next line moves that text away.
  result.content->push_back(base::RawJSON(base::Encode(TextContent{"text", encoded}).value()));
  result.structured_content = base::RawJSON(std::move(encoded));
  result.is_error = true;
  return result;
}

// No bundle is not an error: the result then succeeds with a null pointer, which callers have to
// check for or hand to the free functions below.
base::Result<CataloguePtr> Catalogue::New(
    const std::optional<runnerproto::RemoteMCPBundle>& bundle) {
  if (!bundle.has_value()) return CataloguePtr();
  KV_RETURN_IF_ERROR(ValidateBundle(*bundle));
  auto catalogue = std::shared_ptr<Catalogue>(new Catalogue());
  catalogue->bundle_ = *bundle;
  return CataloguePtr(std::move(catalogue));
}

// The bundle is validated first, and without a native section the outcome is that of New, null
// included. A native section alone is enough for a catalogue, whose bundle then stays empty.
base::Result<CataloguePtr> Catalogue::NewNative(
    const std::optional<runnerproto::RemoteMCPBundle>& bundle,
    const std::optional<runnerproto::KelvaraTools>& native) {
  KV_ASSIGN_OR_RETURN(CataloguePtr from_bundle, New(bundle));
  if (!native.has_value()) return from_bundle;
  KV_ASSIGN_OR_RETURN(std::string digest, runnerproto::DigestKelvaraTools(*native));
  // The digest has to match only in the available state, but it is computed in every state, so a
  // section that cannot be digested is refused either way.
  if (native->state == runnerproto::kKelvaraToolsAvailable && digest != native->catalogue_digest) {
    return base::Unexpected("kelvara tool catalogue digest differs");
  }
  // Starts from a copy of the bundle's catalogue, or from an empty one if there was no bundle.
  auto catalogue = from_bundle ? std::make_shared<Catalogue>(*from_bundle)
                               : std::shared_ptr<Catalogue>(new Catalogue());
  // A copy through the wire form, so nothing is shared with the request.
  KV_ASSIGN_OR_RETURN(std::string encoded, base::Encode(*native));
  KV_ASSIGN_OR_RETURN(runnerproto::KelvaraTools copy,
                      base::Decode<runnerproto::KelvaraTools>(encoded));
  catalogue->native_ = std::move(copy);
  return CataloguePtr(std::move(catalogue));
}

// Without a native section this is the bundle's digest unchanged, such as "cd". Otherwise it
// hashes four parts joined by newlines, "cd\navailable\n<native digest>\n<reason>", so a mere
// change of state or reason gives a new value. Changing the order or the separators would change
// each such digest.
std::string Catalogue::RuntimeDigest() const {
  if (!native_.has_value()) return bundle_.catalogue_digest;
  return base::Sha256Hex(bundle_.catalogue_digest + "\n" + native_->state + "\n" +
                         native_->catalogue_digest + "\n" + native_->reason);
}

std::vector<runnerproto::RemoteMCPServer> Catalogue::Servers() const {
  // A catalogue with native tools alone has an empty bundle, which fails validation and gives an
  // empty list. The check also guarantees that the list dereferenced below is there.
  if (!ValidateBundle(bundle_)) return {};
  return *bundle_.servers;
}

// Native tools have no separate alias and are found by name. They are searched first, so a native
// name wins over an equal alias in the bundle. In the bundle, an alias like "alpha_search"
// resolves to the definition id and plain name, {"def-a", "search"}.
std::optional<Catalogue::Resolved> Catalogue::ResolveAlias(std::string_view alias) const {
  if (NativeAvailable(native_) && native_->definitions.has_value()) {
    for (const auto& definition : *native_->definitions) {
      auto meta = ReadMetadata(definition);
      if (meta && meta->name == alias) {
        return Resolved{std::string(kKelvaraToolsServer), meta->name};
      }
    }
  }
  if (bundle_.servers.has_value()) {
    for (const auto& server : *bundle_.servers) {
      if (!server.tools.has_value()) continue;
      for (const auto& tool : *server.tools) {
        if (tool.alias == alias) return Resolved{server.definition_id, tool.name};
      }
    }
  }
  return std::nullopt;
}

// Looks the server up by name, not by definition id. A known server without tools gives an empty
// list, an unknown one an error, and one tool that cannot be encoded fails the whole listing.
base::Result<std::vector<std::string>> Catalogue::Definitions(std::string_view server_name) const {
  if (bundle_.servers.has_value()) {
    for (const auto& server : *bundle_.servers) {
      if (server.name != server_name) continue;
      std::vector<std::string> out;
      if (server.tools.has_value()) {
        for (const auto& tool : *server.tools) {
          KV_ASSIGN_OR_RETURN(std::string encoded,
                              base::Encode(PublishedTool{tool.name, tool.description,
                                                         tool.input_schema}));
          out.push_back(std::move(encoded));
        }
      }
      return out;
    }
  }
  return base::Unexpected("MCP server is unavailable");
}

bool Catalogue::OffersKelvaraTools() const {
  return NativeAvailable(native_) && native_->definitions.has_value() &&
         !native_->definitions->empty();
}

// The checks run from the turn to the tool to the arguments, and nothing is sent until they have
// passed. The tool call id matters only to native tools; the request for a remote tool does not
// carry it.
base::Result<RemoteMCPToolCallResult> Catalogue::Call(
    const base::Context& ctx, runnerservices::CallbackPort* callback,
    std::string_view definition_id, std::string_view tool_name,
    const runnerproto::ExecutionScope& scope, std::string_view arguments,
    std::string_view tool_call_id) const {
  if (ctx.Done()) return base::Unexpected(ContextError(ctx));
  if (callback == nullptr || scope.chat_id.empty() || scope.turn_id.empty()) {
    return base::Unexpected("remote MCP has no active turn authority");
  }
  // Native tools leave here, before the bundle lookup and the argument check, because CallKelvara
  // applies its own.
  if (definition_id == kKelvaraToolsServer) {
    return CallKelvara(ctx, *callback, tool_name, scope, arguments, tool_call_id);
  }
  bool accepted = false;
  if (bundle_.servers.has_value()) {
    for (const auto& server : *bundle_.servers) {
      // Definition id and tool name must match within the same server entry, so a tool of one
      // server cannot be called through the id of another.
      if (server.definition_id != definition_id || !server.tools.has_value()) continue;
      for (const auto& tool : *server.tools) {
        if (tool.name == tool_name) accepted = true;
      }
    }
  }
  if (!accepted) return base::Unexpected("remote MCP tool is not in the accepted catalogue");
  if (!IsObject(arguments)) return base::Unexpected("remote MCP arguments must be an object");

  runnerproto::RemoteMCPToolCallRequest request;
  request.scope = scope;
  request.chat_id = scope.chat_id;
  request.bundle_digest = bundle_.bundle_digest;
  request.definition_id = std::string(definition_id);
  request.tool_name = std::string(tool_name);
  request.arguments = base::RawJSON(std::string(arguments));
  RemoteMCPToolCallResult answer;
  auto st = callback->Call(ctx, runnerproto::kMethodMCPToolCall, request, &answer);
  if (!st) return base::Unexpected(base::Wrap(st.error(), "remote MCP tool callback"));
  // If the turn ended while the callback ran, its answer is dropped even though the call
  // succeeded.
  if (ctx.Done()) return base::Unexpected(ContextError(ctx));
  if (!answer.content.has_value() || !AllValid(*answer.content)) {
    return base::Unexpected("remote MCP returned invalid content");
  }
  return answer;
}

base::Result<RemoteMCPToolCallResult> Catalogue::CallKelvara(
    const base::Context& ctx, runnerservices::CallbackPort& callback, std::string_view tool_name,
    const runnerproto::ExecutionScope& scope, std::string_view arguments,
    std::string_view tool_call_id) const {
  if (!NativeAvailable(native_)) return base::Unexpected("kelvara tools are unavailable");
  bool known = false;
  if (native_->definitions.has_value()) {
    for (const auto& definition : *native_->definitions) {
      auto meta = ReadMetadata(definition);
      // The loop reads the whole list without stopping at a match, so one unreadable definition
      // fails calls to the other native tools as well.
      if (!meta) return base::Unexpected("kelvara definition is invalid");
      if (meta->name == tool_name) known = true;
    }
  }
  // Comes before the object check, so the runner gets the arguments unchecked. Without evaluation
  // settings, "evaluate" is sent to the callback like other tools.
  if (known && tool_name == "evaluate" && evaluation_.has_value()) {
    return CallEvaluation(ctx, callback, arguments, scope);
  }
  if (!known || !IsObject(arguments)) {
    return base::Unexpected("kelvara tool or arguments are invalid");
  }
  // These tools are not run without an id that names the call. The refusal is a successful Result
  // holding an error answer, and the callback is not asked.
  if (NeedsToolCallIdentity(tool_name) && TrimmedEmpty(tool_call_id)) {
    InvocationIdentityError refusal;
    refusal.message = fmt::format("This call to {} names no tool call, so nothing was changed.",
                                  tool_name);
    refusal.guidance = "Call the tool from a turn that names its tool calls.";
    return refusal.MCPResult();
  }
  if (ctx.Done()) return base::Unexpected(ContextError(ctx));

  runnerproto::ToolExecuteRequest request;
  request.result_format = std::string(runnerproto::kToolResultFormatMCP);
  // This is the native section's own digest, not the combined one from RuntimeDigest.
  request.catalogue_digest = native_->catalogue_digest;
  request.scope = scope;
  request.chat_id = scope.chat_id;
  request.tool_name = std::string(tool_name);
  request.tool_input = base::RawJSON(std::string(arguments));
  request.tool_call_id = std::string(tool_call_id);
  runnerproto::ToolExecuteResult answer;
  KV_RETURN_IF_ERROR(callback.Call(ctx, runnerproto::kMethodToolExecute, request, &answer));
  if (ctx.Done()) return base::Unexpected(ContextError(ctx));
  // The answer must use the MCP branch alone: one that also fills in the result or the error is
  // refused as ambiguous.
  if (!answer.mcp_result.has_value() || !answer.mcp_result->content.has_value() ||
      !answer.result.empty() || !answer.error.empty()) {
    return base::Unexpected("kelvara tool result branch is invalid");
  }
  if (!AllValid(*answer.mcp_result->content)) {
    return base::Unexpected("kelvara tool content is invalid");
  }
  return std::move(*answer.mcp_result);
}

// Settings may be present without a runner, since WithEvaluationRunner accepts a null one; the
// call then fails here and does not fall back to the callback.
base::Result<RemoteMCPToolCallResult> Catalogue::CallEvaluation(
    const base::Context& ctx, runnerservices::CallbackPort& callback, std::string_view arguments,
    const runnerproto::ExecutionScope& scope) const {
  if (!evaluation_.has_value() || evaluator_ == nullptr) {
    return base::Unexpected("decision execution unavailable");
  }
  return evaluator_->Evaluate(ctx, callback, *this, arguments, scope);
}

// An empty optional inside a successful result means the command is not handled here, which a
// caller must keep apart from an error. With evaluation settings present, "evaluate" goes to the
// runner and its MCP answer is reshaped into a command result.
base::Result<std::optional<runnerproto::CommandResult>> Catalogue::RunCommandLocally(
    const base::Context& ctx, runnerservices::CallbackPort& callback, std::string_view tool,
    const runnerproto::ExecutionScope& scope, std::string_view input) const {
  if (tool != "evaluate" || !evaluation_.has_value()) {
    return std::optional<runnerproto::CommandResult>();
  }
  KV_ASSIGN_OR_RETURN(RemoteMCPToolCallResult result, CallEvaluation(ctx, callback, input, scope));
  // The first text item is what a person reads; the structured answer is
  // the command's output.
  std::string text;
  if (result.content.has_value() && !result.content->empty()) {
    auto item = base::Decode<TextContent>(result.content->front().text);
    // If the first item is missing, unreadable or of another type, the text stays empty and the
    // fallbacks below apply.
    if (item && item->type == "text") text = item->text;
  }
  runnerproto::CommandResult out;
  if (result.is_error) {
    // A failed tool must leave a non-empty error, hence the general message when it gave no text.
    out.error = text.empty() ? "tool execution failed" : text;
  } else if (!result.structured_content.empty() && result.structured_content.text != "null") {
    out.output = result.structured_content;
  } else {
    // With no structured answer, or a literal null, the text becomes a JSON string: hi turns into
    // "hi" with its quotes, and no text into "".
    out.output = base::RawJSON(base::Encode(text).value());
  }
  return std::optional<runnerproto::CommandResult>(std::move(out));
}

// Works on a copy, so holders of the original see no change. RuntimeDigest reads neither of the
// two members set here, so the copy keeps the original's digest and can be bound to the same
// bridge.
CataloguePtr Catalogue::WithEvaluationRunner(runnerproto::SorvelEvaluation settings,
                                             std::shared_ptr<const EvaluationRunner> runner) const {
  auto copy = std::make_shared<Catalogue>(*this);
  copy->evaluation_ = std::move(settings);
  copy->evaluator_ = std::move(runner);
  return copy;
}

// A null catalogue gives an empty digest, where an existing one would give its own.
std::string RuntimeDigest(const CataloguePtr& catalogue) {
  return catalogue ? catalogue->RuntimeDigest() : std::string();
}

std::vector<runnerproto::RemoteMCPServer> Servers(const CataloguePtr& catalogue) {
  return catalogue ? catalogue->Servers() : std::vector<runnerproto::RemoteMCPServer>();
}

std::optional<Catalogue::Resolved> ResolveAlias(const CataloguePtr& catalogue,
                                                std::string_view alias) {
  return catalogue ? catalogue->ResolveAlias(alias) : std::nullopt;
}

// The context is checked before the pointer, so an ended turn reports its own cause even without a
// catalogue. A null catalogue gives the same error as a turn that lacks its callback or ids.
base::Result<RemoteMCPToolCallResult> Call(const CataloguePtr& catalogue, const base::Context& ctx,
                                           runnerservices::CallbackPort* callback,
                                           std::string_view definition_id,
                                           std::string_view tool_name,
                                           const runnerproto::ExecutionScope& scope,
                                           std::string_view arguments,
                                           std::string_view tool_call_id) {
  if (ctx.Done()) return base::Unexpected(ContextError(ctx));
  if (!catalogue) return base::Unexpected("remote MCP has no active turn authority");
  return catalogue->Call(ctx, callback, definition_id, tool_name, scope, arguments, tool_call_id);
}

}  // namespace kelvara::remotemcp
