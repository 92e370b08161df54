/*
 * Builds the tool executor for a model's turn and runs the calls the model makes.
 * NewMCPToolExecutor registers the built-in tools, builds the catalogue of product and remote
 * tools, and merges both into one offered list. Execute then sends each call one of three ways: to
 * the catalogue when the name resolves as an alias, to the engine callback for a frontend tool, or
 * else to the runner's own executor. Because aliases are tried first, OfferCatalogueTools refuses
 * one that equals an already offered name. Failures from tools and from transport both come back
 * as error results.
 */
#include "runnertool/mcp_tool_executor.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_value.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "mcp/registry.h"
#include "mcp/tools/builtin_tools.h"
#include "mcp/tools/path_validator.h"
#include "mcp/tools/pending_requests.h"
#include "runnerproto/callbacks.h"
#include "runnertool/remotemcp/catalogue.h"
#include "runnertool/remotemcp/evaluation.h"

namespace kelvara::runnertool {
namespace {

namespace rp = runnerproto;

// A product-tool definition as offered to the model; other keys are ignored.
struct NativeDefinition {
  std::string name;
  std::string description;
  base::RawJSON input_schema;

  static constexpr auto JsonFields() {
    using T = NativeDefinition;
    return base::JsonRecord("runnertool.nativeDefinition", base::JsonField("name", &T::name),
                            base::JsonField("description", &T::description),
                            base::JsonField("inputSchema", &T::input_schema));
  }
};

llm::Tool OfferedTool(std::string name, std::string description, base::RawJSON input_schema) {
  llm::Tool tool;
  tool.name = std::move(name);
  tool.description = std::move(description);
  tool.input_schema = std::move(input_schema);
  return tool;
}

// executableOfferedTools: the registry's tools the runner runs itself.
std::vector<llm::Tool> ExecutableOfferedTools(const mcp::ToolRegistry& registry, const mcp::Executor& executor) {
  std::vector<llm::Tool> offered;
  for (auto& tool : registry.List()) {
    // Frontend tools are left out of this list, yet Execute still sends a call that names one to
    // the engine.
    if (!executor.IsFrontendTool(tool.name)) offered.push_back(std::move(tool));
  }
  return offered;
}

bool Offers(const std::vector<llm::Tool>& offered, std::string_view name) {
  for (const auto& tool : offered) {
    if (tool.name == name) return true;
  }
  return false;
}

// A content block that only repeats the structured content as text.
bool RepeatsStructuredContent(const base::RawJSON& block, const base::RawJSON& structured) {
  // The block must have exactly the two keys type and text, and the text must equal the structured
  // JSON byte for byte. For {"id":1}, a text of {"id":1} is a repeat, but { "id": 1 } is not. A
  // third key or a block that does not parse also means it is kept, so nothing beyond the repeat
  // is lost.
  auto value = base::JsonValue::Parse(block.text);
  if (!value || !value->IsObject() || value->AsObject().size() != 2) return false;
  const base::JsonValue* type = value->Find("type");
  const base::JsonValue* text = value->Find("text");
  return type != nullptr && type->IsString() && type->AsString() == "text" && text != nullptr && text->IsString() &&
         text->AsString() == structured.text;
}

// modelMCPResult: the text the model gets for a catalogue result.
base::Result<std::string> ModelMCPResult(std::string_view server, rp::RemoteMCPToolCallResult result) {
  // Only successful results of the product-tool server with structured content are shortened.
  // Other results, errors among them, are encoded whole below.
  if (server == remotemcp::kKelvaraToolsServer && !result.structured_content.empty() && !result.is_error) {
    std::vector<base::RawJSON> kept;
    if (result.content) {
      for (auto& block : *result.content) {
        if (!RepeatsStructuredContent(block, result.structured_content)) kept.push_back(std::move(block));
      }
    }
    // With no other content and no meta left, the model gets the bare structured JSON. If either
    // remains, the full result is encoded, without the repeated blocks.
    if (kept.empty() && result.meta.empty()) {
      // This text skips Encode, so its validity has to be checked here.
      if (!base::JsonValue::Parse(result.structured_content.text)) {
        return base::Unexpected("invalid kelvara structured result");
      }
      return std::move(result.structured_content.text);
    }
    // May store an empty list: that happens when only meta kept the result from being shortened.
    result.content = std::move(kept);
  }
  return base::Encode(result);
}

class MCPToolExecutor final : public runner::ToolExecutor {
 public:
  // Copies the ids and the scope, so the request need not outlive construction. The callback is
  // kept as a plain pointer and has to stay valid as long as calls can be made.
  MCPToolExecutor(std::shared_ptr<mcp::Executor> executor, std::vector<llm::Tool> tools,
                  const runner::ToolExecutorRequest& request, remotemcp::CataloguePtr remote)
      : executor_(std::move(executor)),
        tools_(std::move(tools)),
        cb_(request.callback),
        turn_id_(request.turn_id),
        chat_id_(request.chat_id),
        remote_(std::move(remote)),
        scope_(request.scope) {}

  std::vector<llm::Tool> Tools() override { return tools_; }

  base::Result<std::string> Execute(const base::Context& ctx, std::string_view tool_call_id, std::string_view name,
                                    const base::RawJSON& arguments) override {
    // Checked before the call is routed, so even a tool that runs locally needs an id, although
    // only the remote and engine paths pass it on. An id of nothing but spaces counts as missing.
    if (base::TrimSpace(tool_call_id).empty()) {
      return base::Unexpected(fmt::format(
          "runnertool: tool {} has no tool-call identity; the model must issue an identified call", base::Quote(name)));
    }
    // Tried before the built-in tools: a name that resolves here never reaches them.
    if (auto resolved = remotemcp::ResolveAlias(remote_, name)) {
      KV_ASSIGN_OR_RETURN(rp::RemoteMCPToolCallResult result,
                          remotemcp::Call(remote_, ctx, cb_, resolved->definition_id, resolved->tool_name, scope_,
                                          arguments.text, tool_call_id));
      // Read before result is moved into ModelMCPResult, after which it can no longer be relied
      // on.
      bool is_error = result.is_error;
      auto text = ModelMCPResult(resolved->definition_id, std::move(result));
      if (!text) return base::Unexpected(base::Wrap(text.error(), "encode remote MCP result"));
      // A tool's own failure is returned as an error that carries the encoded result, so the
      // details it gave are kept.
      if (is_error) return base::Unexpected(std::move(*text));
      return text;
    }
    // Has to come before the local Execute, since a frontend tool is answered by the engine and
    // not in the runner.
    if (executor_->IsFrontendTool(name)) return ExecuteViaEngine(ctx, tool_call_id, name, arguments);
    auto text = executor_->Execute(ctx, name, arguments.text);
    if (!text) return base::Unexpected(base::Wrap(text.error(), fmt::format("runnertool: execute {}", base::Quote(name))));
    return text;
  }

 private:
  // executeViaEngine: a frontend tool answered by the engine in its plain
  // form.
  base::Result<std::string> ExecuteViaEngine(const base::Context& ctx, std::string_view tool_call_id,
                                             std::string_view name, const base::RawJSON& arguments) {
    // The callback may be null; that fails only the calls that need the engine, while local tools
    // go on working.
    if (cb_ == nullptr) {
      return base::Unexpected(
          fmt::format("runnertool: tool {} requires the Engine but no callback channel is wired", base::Quote(name)));
    }
    rp::ToolExecuteRequest request;
    // The scope sent here is made from the chat and turn ids alone; the stored scope_ goes with
    // remote catalogue calls.
    request.scope.chat_id = chat_id_;
    request.scope.turn_id = turn_id_;
    request.chat_id = chat_id_;
    request.tool_name = std::string(name);
    request.tool_input = arguments;
    request.tool_call_id = std::string(tool_call_id);
    rp::ToolExecuteResult answer;
    // A failed call and an engine that answers with an error are told apart: this one wraps the
    // transport error, the check below reports the engine's own text.
    if (auto st = cb_->Call(ctx, rp::kMethodToolExecute, request, &answer); !st) {
      return base::Unexpected(
          base::Wrap(st.error(), fmt::format("runnertool: engine tool_execute {}", base::Quote(name))));
    }
    if (!answer.error.empty()) {
      return base::Unexpected(fmt::format("runnertool: engine tool {} failed: {}", base::Quote(name), answer.error));
    }
    // The result text is passed on as it came, with no check that it is JSON.
    return std::move(answer.result);
  }

  const std::shared_ptr<mcp::Executor> executor_;
  const std::vector<llm::Tool> tools_;
  runner::CallbackPort* const cb_;
  const std::string turn_id_;
  const std::string chat_id_;
  const remotemcp::CataloguePtr remote_;
  const rp::ExecutionScope scope_;
};

// Appends the catalogue's product tools (when available) and its remote
// tools by alias.
base::Status OfferCatalogueTools(const remotemcp::CataloguePtr& catalogue, std::vector<llm::Tool>& offered) {
  // No catalogue is not an error: the offered list simply stays as it was.
  if (catalogue == nullptr) return base::Ok();
  const auto& native = catalogue->Native();
  // Definitions are offered only in the available state; in another state they are passed over
  // without an error.
  if (native && native->state == rp::kKelvaraToolsAvailable && native->definitions) {
    for (const auto& definition : *native->definitions) {
      // One definition that does not decode fails the whole setup, because the macro returns its
      // error at once.
      KV_ASSIGN_OR_RETURN(NativeDefinition d, base::Decode<NativeDefinition>(definition.text));
      offered.push_back(OfferedTool(std::move(d.name), std::move(d.description), std::move(d.input_schema)));
    }
  }
  for (auto& server : catalogue->Servers()) {
    if (!server.tools) continue;
    for (auto& tool : *server.tools) {
      // Compares with what has been offered so far: built-in tools, product tools and the aliases
      // of earlier servers. On a clash the list may already be partly extended, so the caller must
      // drop it, as NewMCPToolExecutor does by returning the error.
      if (Offers(offered, tool.alias)) return base::Unexpected("remote MCP tool alias collides with a first-party tool");
      offered.push_back(OfferedTool(std::move(tool.alias), std::move(tool.description), std::move(tool.input_schema)));
    }
  }
  return base::Ok();
}

}  // namespace

// Each step that can fail returns its error, so the caller gets either a complete executor or
// none.
base::Result<std::shared_ptr<runner::ToolExecutor>> NewMCPToolExecutor(const runner::ToolExecutorRequest& request) {
  auto registry = mcp::NewToolRegistry();
  auto validator = std::make_shared<tools::PathValidator>(request.working_dir);
  // The attachment root and chat id are filled in before the validator is handed to the tools at
  // registration.
  validator->attached_files.store.root = request.attachment_store ? request.attachment_store->root : std::string();
  validator->attached_files.chat_id = request.chat_id;
  auto pending = std::make_shared<tools::PendingRequestStore>();
  if (auto st = tools::RegisterAllTools(*registry, validator, pending, nullptr); !st) {
    return base::Unexpected(base::Wrap(st.error(), "runnertool: register mcp tools"));
  }
  auto adapter = std::make_shared<mcp::ExecutorAdapter>(registry);
  // Taken before the catalogue is added, so built-in tools come first in the list and the alias
  // check can see them.
  std::vector<llm::Tool> offered = ExecutableOfferedTools(*registry, *adapter);

  KV_ASSIGN_OR_RETURN(remotemcp::CataloguePtr catalogue,
                      remotemcp::NewNativeCatalogue(request.remote_mcp, request.kelvara_tools));
  // The turn's evaluation settings, checked against the catalogue's
  // definitions, make "evaluate" run in the runner.
  KV_ASSIGN_OR_RETURN(catalogue, remotemcp::WithEvaluation(catalogue, request.sorvel_evaluation));
  // Runs after WithEvaluation so that the offered tools come from the same final catalogue that
  // Execute will resolve names against.
  KV_RETURN_IF_ERROR(OfferCatalogueTools(catalogue, offered));
  return std::shared_ptr<runner::ToolExecutor>(
      std::make_shared<MCPToolExecutor>(std::move(adapter), std::move(offered), request, std::move(catalogue)));
}

}  // namespace kelvara::runnertool
