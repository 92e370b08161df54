// A chat's tool catalogue: the remote MCP servers the engine accepted and
// the chat's product tools, validated once and never changed. Every tool
// call goes back to the engine; the runner opens no connection to a remote
// MCP server itself.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runnerproto/callbacks.h"
#include "runnerproto/execution_scope.h"
#include "runnerproto/kelvara_tools.h"
#include "runnerproto/remote_mcp_bundle.h"
#include "runnerproto/turn_dispatch.h"
#include "runnerservices/callback_port.h"

namespace kelvara::remotemcp {

// The server name under which the product tools are called; no remote
// server may take it.
inline constexpr std::string_view kKelvaraToolsServer = "kelvara-tools";

class Catalogue;
// No catalogue at all is nullptr, a value several operations accept.
using CataloguePtr = std::shared_ptr<const Catalogue>;

// The structured evaluation that runs inside the runner for the product
// tool "evaluate". Attached together with the evaluation settings; while
// none is attached the tool is answered "decision execution unavailable".
class EvaluationRunner {
 public:
  virtual ~EvaluationRunner() = default;
  virtual base::Result<runnerproto::RemoteMCPToolCallResult> Evaluate(
      const base::Context& ctx, runnerservices::CallbackPort& callback, const Catalogue& catalogue,
      std::string_view arguments, const runnerproto::ExecutionScope& scope) const = 0;
};

// The refusal of a product tool that changes something outside the
// conversation when the call names no tool call.
struct InvocationIdentityError {
  std::string error_type;  // "temporarily_unavailable" when empty
  std::string message;
  std::string guidance;

  runnerproto::RemoteMCPToolCallResult MCPResult() const;
};

// Whether `tool` must name its tool call (it changes chats, documents or
// posts messages).
bool NeedsToolCallIdentity(std::string_view tool);

class Catalogue {
 public:
  // Copies and validates the bundle; no bundle gives nullptr.
  static base::Result<CataloguePtr> New(const std::optional<runnerproto::RemoteMCPBundle>& bundle);
  // The bundle's catalogue joined with the chat's product tools; nullptr
  // when both are absent.
  static base::Result<CataloguePtr> NewNative(
      const std::optional<runnerproto::RemoteMCPBundle>& bundle,
      const std::optional<runnerproto::KelvaraTools>& native);

  // What bridges are compared by: the bundle's catalogue digest, or with
  // product tools a SHA-256 over it and the tools' state, digest and
  // reason. Evaluation settings never enter it.
  std::string RuntimeDigest() const;
  // A fresh copy of the accepted servers (empty for product tools only).
  std::vector<runnerproto::RemoteMCPServer> Servers() const;
  // The server's definition id (or "kelvara-tools") and the tool's own
  // name for the name a model sees; nullopt when nothing matches.
  struct Resolved {
    std::string definition_id;
    std::string tool_name;
  };
  std::optional<Resolved> ResolveAlias(std::string_view alias) const;
  // The MCP tool definitions (name, description, inputSchema) of the
  // server named `server_name`, in tool order.
  base::Result<std::vector<std::string>> Definitions(std::string_view server_name) const;

  // Runs one tool through the engine: "mcp/tool/call" for a remote tool,
  // "tool/execute" for a product tool (definition id "kelvara-tools").
  // `arguments` is raw JSON; `tool_call_id` may be empty.
  base::Result<runnerproto::RemoteMCPToolCallResult> Call(
      const base::Context& ctx, runnerservices::CallbackPort* callback,
      std::string_view definition_id, std::string_view tool_name,
      const runnerproto::ExecutionScope& scope, std::string_view arguments,
      std::string_view tool_call_id) const;

  // Runs an in-chat command inside the runner when it is the evaluation
  // of a catalogue with evaluation settings; nullopt (and no error) when
  // the command belongs to the engine.
  base::Result<std::optional<runnerproto::CommandResult>> RunCommandLocally(
      const base::Context& ctx, runnerservices::CallbackPort& callback, std::string_view tool,
      const runnerproto::ExecutionScope& scope, std::string_view input) const;

  // A copy with the evaluation settings and the runner that serves them.
  // The checks of the settings against the definitions are the caller's.
  CataloguePtr WithEvaluationRunner(runnerproto::SorvelEvaluation settings,
                                    std::shared_ptr<const EvaluationRunner> runner) const;

  const runnerproto::RemoteMCPBundle& Bundle() const { return bundle_; }
  const std::optional<runnerproto::KelvaraTools>& Native() const { return native_; }
  const std::optional<runnerproto::SorvelEvaluation>& Evaluation() const { return evaluation_; }
  // True when the product tools are "available" and hold a definition.
  bool OffersKelvaraTools() const;

 private:
  base::Result<runnerproto::RemoteMCPToolCallResult> CallKelvara(
      const base::Context& ctx, runnerservices::CallbackPort& callback, std::string_view tool_name,
      const runnerproto::ExecutionScope& scope, std::string_view arguments,
      std::string_view tool_call_id) const;
  base::Result<runnerproto::RemoteMCPToolCallResult> CallEvaluation(
      const base::Context& ctx, runnerservices::CallbackPort& callback, std::string_view arguments,
      const runnerproto::ExecutionScope& scope) const;

  runnerproto::RemoteMCPBundle bundle_;
  std::optional<runnerproto::KelvaraTools> native_;
  std::optional<runnerproto::SorvelEvaluation> evaluation_;
  std::shared_ptr<const EvaluationRunner> evaluator_;
};

// The same operations where no catalogue (nullptr) is a valid value.
inline base::Result<CataloguePtr> NewCatalogue(
    const std::optional<runnerproto::RemoteMCPBundle>& bundle) {
  return Catalogue::New(bundle);
}
inline base::Result<CataloguePtr> NewNativeCatalogue(
    const std::optional<runnerproto::RemoteMCPBundle>& bundle,
    const std::optional<runnerproto::KelvaraTools>& native) {
  return Catalogue::NewNative(bundle, native);
}
std::string RuntimeDigest(const CataloguePtr& catalogue);  // "" for none
std::vector<runnerproto::RemoteMCPServer> Servers(const CataloguePtr& catalogue);
std::optional<Catalogue::Resolved> ResolveAlias(const CataloguePtr& catalogue,
                                                std::string_view alias);
base::Result<runnerproto::RemoteMCPToolCallResult> Call(
    const CataloguePtr& catalogue, const base::Context& ctx,
    runnerservices::CallbackPort* callback, std::string_view definition_id,
    std::string_view tool_name, const runnerproto::ExecutionScope& scope,
    std::string_view arguments, std::string_view tool_call_id);

}  // namespace kelvara::remotemcp
