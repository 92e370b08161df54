// The registry of the runner's built-in tools: tools held by name, run by
// name, and the result record every tool returns. The direct-model tool
// executor reaches it through the Executor interface.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "logging/logger.h"
#include "providers/llm/tool.h"

namespace kelvara::mcp {

// What a tool does. Only "other" changes behaviour here (IsFrontendTool).
using ToolKind = std::string;
inline constexpr std::string_view kToolKindRead = "read";
inline constexpr std::string_view kToolKindEdit = "edit";
inline constexpr std::string_view kToolKindSearch = "search";
inline constexpr std::string_view kToolKindExecute = "execute";
inline constexpr std::string_view kToolKindOther = "other";
inline constexpr std::string_view kToolKindFetch = "fetch";
inline constexpr std::string_view kToolKindWebSearch = "websearch";

// One piece of a result. The built-in tools only make "text" blocks.
struct ContentBlock {
  std::string type = {};
  std::string text = {};
  std::string data = {};
  std::string mime_type = {};

  bool operator==(const ContentBlock&) const = default;

  static constexpr auto JsonFields() {
    using T = ContentBlock;
    return base::JsonRecord("mcp.ContentBlock", base::JsonField("type", &T::type),
                            base::JsonField("text", &T::text, base::kOmitEmpty),
                            base::JsonField("data", &T::data, base::kOmitEmpty),
                            base::JsonField("mime_type", &T::mime_type, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(ContentBlock);

// What one tool call returns. `content` unset is Go's nil list.
struct ToolResult {
  std::optional<std::vector<ContentBlock>> content;
  base::RawJSON structured_content;
  bool is_error = false;

  bool operator==(const ToolResult&) const = default;

  static constexpr auto JsonFields() {
    using T = ToolResult;
    return base::JsonRecord("mcp.ToolResult", base::JsonField("content", &T::content),
                            base::JsonField("structuredContent", &T::structured_content,
                                            base::kOmitEmpty),
                            base::JsonField("is_error", &T::is_error, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(ToolResult);

// Runs one call: the call's context and its arguments as raw JSON (already
// normalised, never empty). An error becomes an error result in Execute.
using ToolHandler =
    std::function<base::Result<ToolResult>(const base::Context& ctx, std::string_view arguments)>;

struct RegisteredTool {
  llm::Tool tool;
  ToolKind kind;
  ToolHandler handler;
};

// Detail of the adapter's failure for an error result; the error's text is
// `message` unchanged.
struct ToolExecutionError {
  std::string message;
};
base::Error MakeToolExecutionError(std::string message);

// "{}" for arguments that are empty, white space only, or "null" within
// white space; any other arguments unchanged (their white space included).
std::string NormalizeToolArguments(std::string_view arguments);

// A result holding one "text" block with `text`; not an error.
ToolResult NewTextResult(std::string text);

// Built-in tools by name. Entries are never removed and a name is taken
// once. Safe for concurrent use: Register takes the write lock, lookups the
// read lock only while they read the map, and handlers run outside it, on
// the caller's thread, possibly several at once.
class ToolRegistry {
 public:
  // Logs through the process-wide logger, tagged component=tool_registry.
  ToolRegistry();
  ToolRegistry(const ToolRegistry&) = delete;
  ToolRegistry& operator=(const ToolRegistry&) = delete;

  // Registers under tool.name: "tool name cannot be empty", "handler cannot
  // be nil", "tool already registered" (the first registration stays).
  base::Status Register(llm::Tool tool, ToolKind kind, ToolHandler handler);

  // Runs one call. Fails with "tool not found" for an unknown name and with
  // the context's error when ctx is already done (the handler is not
  // called); a handler's error comes back as an error result holding its
  // text, never as an error.
  base::Result<ToolResult> Execute(const base::Context& ctx, std::string_view name,
                                   std::string_view arguments) const;

  // The definitions of every registered tool, in registration order.
  std::vector<llm::Tool> List() const;

  // True only for a registered tool of kind "other" named human_approval,
  // options_selector, show_diff or form_input.
  bool IsFrontendTool(std::string_view name) const;

 private:
  logging::Logger logger_;
  mutable base::SharedMutex mu_;
  std::map<std::string, RegisteredTool, std::less<>> tools_ KV_GUARDED_BY(mu_);
  std::vector<std::string> order_ KV_GUARDED_BY(mu_);
};

// An empty registry (shared: the executor and its adapter both hold it).
std::shared_ptr<ToolRegistry> NewToolRegistry();

// How the direct-model tool executor runs built-in tools.
class Executor {
 public:
  virtual ~Executor() = default;
  // The call's text, or an error (a ToolExecutionError for an error result).
  virtual base::Result<std::string> Execute(const base::Context& ctx, std::string_view name,
                                            std::string_view arguments) = 0;
  virtual std::string GetFrontendToolType(std::string_view name) const = 0;
  virtual bool IsFrontendTool(std::string_view name) const = 0;
};

// Executor over one registry. Only the first block of a result is used:
// an error result fails with a ToolExecutionError holding its first block's
// text; a first "text" block gives its text; anything else empty text.
class ExecutorAdapter final : public Executor {
 public:
  explicit ExecutorAdapter(std::shared_ptr<const ToolRegistry> registry)
      : registry_(std::move(registry)) {}

  base::Result<std::string> Execute(const base::Context& ctx, std::string_view name,
                                    std::string_view arguments) override;
  // Nothing calls it: the name itself for a frontend tool, else empty
  // text.
  std::string GetFrontendToolType(std::string_view name) const override;
  bool IsFrontendTool(std::string_view name) const override;

 private:
  std::shared_ptr<const ToolRegistry> registry_;
};

}  // namespace kelvara::mcp
