/*
 * Keeps tools by name and runs them. A call goes from ExecutorAdapter::Execute to
 * ToolRegistry::Execute, which runs the handler and turns its error into a flagged text result;
 * the adapter turns a flagged result with content back into an error for its own caller. The map
 * serves lookups and order_ keeps registration order, and both change together under the write
 * lock.
 */
#include "mcp/registry.h"

#include <array>
#include <chrono>
#include <utility>

#include "base/unicode.h"

namespace kelvara::mcp {

KV_JSON_DEFINE(ContentBlock);
KV_JSON_DEFINE(ToolResult);

base::Error MakeToolExecutionError(std::string message) {
  // Copied because the message is used twice, as the error's text and in its detail, and the
  // second use moves it away.
  std::string text = message;
  return base::Error::WithDetail(std::move(text), ToolExecutionError{std::move(message)});
}

std::string NormalizeToolArguments(std::string_view arguments) {
  std::string_view trimmed = base::TrimSpace(arguments);
  if (trimmed.empty() || trimmed == "null") return "{}";
  return std::string(arguments);
}

ToolResult NewTextResult(std::string text) {
  ToolResult result;
  result.content = std::vector<ContentBlock>{{.type = "text", .text = std::move(text)}};
  return result;
}

ToolRegistry::ToolRegistry() : logger_(logging::Default().With({{"component", "tool_registry"}})) {}

std::shared_ptr<ToolRegistry> NewToolRegistry() { return std::make_shared<ToolRegistry>(); }

base::Status ToolRegistry::Register(llm::Tool tool, ToolKind kind, ToolHandler handler) {
  if (tool.name.empty()) return base::Unexpected("tool name cannot be empty");
  if (!handler) return base::Unexpected("handler cannot be nil");
  // A copy, since tool is moved into the map while the name is still needed for the log line.
  std::string name = tool.name;
  {
    base::WriterLock lock(mu_);
    // Check and insert share one write lock, so two threads registering the same name cannot both
    // pass. Testing before push_back also keeps a refused name from appearing twice in order_.
    if (tools_.contains(name)) return base::Unexpected("tool already registered");
    order_.push_back(name);
    tools_.emplace(name, RegisteredTool{std::move(tool), kind, std::move(handler)});
  }
  logger_.Debug("tool registered", {{"name", name}, {"kind", kind}});
  return base::Ok();
}

base::Result<ToolResult> ToolRegistry::Execute(const base::Context& ctx, std::string_view name,
                                               std::string_view arguments) const {
  // Copying the handler lets the lock go before the call, so a slow tool does not hold up
  // Register. Since Register refuses empty handlers, an empty one after the lookup means the name
  // is unknown.
  ToolHandler handler;
  {
    base::ReaderLock lock(mu_);
    auto it = tools_.find(name);
    if (it != tools_.end()) handler = it->second.handler;
  }
  if (!handler) {
    logger_.Warn("tool not found", {{"name", name}});
    return base::Unexpected("tool not found");
  }
  // Checked after the lookup, so an unknown name reports "tool not found" even when the context is
  // already done.
  if (auto err = ctx.Err()) return base::Unexpected(*err);

  auto start = std::chrono::steady_clock::now();
  base::Result<ToolResult> result = handler(ctx, NormalizeToolArguments(arguments));
  int64_t duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
  if (!result) {
    logger_.Error("tool execution failed",
                  {{"name", name}, {"error", result.error()}, {"duration_ms", duration_ms}});
    // The returned Result holds a value from here on, so callers must look at is_error to see that
    // the tool failed.
    ToolResult failed = NewTextResult(result.error().Text());
    failed.is_error = true;
    return failed;
  }
  logger_.Debug("tool execution complete",
                {{"name", name}, {"duration_ms", duration_ms}, {"is_error", result->is_error}});
  return result;
}

std::vector<llm::Tool> ToolRegistry::List() const {
  base::ReaderLock lock(mu_);
  std::vector<llm::Tool> out;
  out.reserve(order_.size());
  // The find cannot miss: Register adds each name to both containers under one lock, and entries
  // are not removed.
  for (const std::string& name : order_) out.push_back(tools_.find(name)->second.tool);
  return out;
}

bool ToolRegistry::IsFrontendTool(std::string_view name) const {
  static constexpr std::array<std::string_view, 4> kFrontendNames = {
      "human_approval", "options_selector", "show_diff", "form_input"};
  base::ReaderLock lock(mu_);
  auto it = tools_.find(name);
  // The name alone is not enough: a tool registered as show_diff with kind "read" gives false.
  if (it == tools_.end() || it->second.kind != kToolKindOther) return false;
  for (std::string_view frontend : kFrontendNames) {
    if (name == frontend) return true;
  }
  return false;
}

base::Result<std::string> ExecutorAdapter::Execute(const base::Context& ctx, std::string_view name,
                                                   std::string_view arguments) {
  KV_ASSIGN_OR_RETURN(ToolResult result, registry_->Execute(ctx, name, arguments));
  if (!result.content || result.content->empty()) return std::string();
  const ContentBlock& first = result.content->front();
  // The ToolExecutionError detail marks a failure reported by the tool itself; an unknown name or
  // a done context has already returned above with the registry's own error.
  if (result.is_error) return base::Unexpected(MakeToolExecutionError(first.text));
  if (first.type == "text") return first.text;
  return std::string();
}

std::string ExecutorAdapter::GetFrontendToolType(std::string_view name) const {
  return IsFrontendTool(name) ? std::string(name) : std::string();
}

bool ExecutorAdapter::IsFrontendTool(std::string_view name) const {
  return registry_->IsFrontendTool(name);
}

}  // namespace kelvara::mcp
